// Extended attributes: named values on inodes, by name space prefix. The
// system calls check the name-space rules and call the inode's attribute
// operations; file systems can use the handler-table dispatch as those
// operations, and memory-backed ones keep their values in an xattr_list.
#pragma once
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/spinlock.h>

// In the setxattr(2) interface, XATTR_CREATE fails if the name already exists and XATTR_REPLACE
// fails if it doesn't; flags of 0 accept either case.
#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2
// The limit leaves out the terminating null, so a buffer for the longest name takes 256 bytes.
#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

// Each prefix includes its dot. sizeof also counts the null: sizeof(XATTR_USER_PREFIX) is 6, while
// the text to compare is 5 characters.
#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_USER_PREFIX "user."
// The program file's capabilities.
#define XATTR_NAME_CAPS "security.capability"

// The callbacks receive the handler itself, so one function can serve several prefixes and tell
// them apart by prefix or flags.
struct xattr_prefix_handler {
  const char *prefix;
  int flags;
  // The result is unsigned, so unlike get and set this callback can't return a negative error.
  size_t (*list)(const xattr_prefix_handler *h, dentry *d, char *list, size_t size, const char *name, size_t len);
  int (*get)(const xattr_prefix_handler *h, dentry *d, const char *name, void *buffer, size_t size);
  int (*set)(const xattr_prefix_handler *h, dentry *d, const char *name, const void *value, size_t size,
             int flags);
};

// An empty list head points at itself, so an initialised xattr_list must not be copied or moved by
// plain assignment.
struct xattr_list {
  list_head head;
  spinlock_t lock;
};

struct xattr_list_entry {
  list_head list;
  char *name;
  size_t size;
  // The value bytes follow the header in the same allocation, and sizeof(xattr_list_entry) doesn't
  // count them: a 20-byte value needs sizeof plus 20.
  char value[];
};

int vfs_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
ssize_t vfs_getxattr(dentry *d, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(dentry *d, char *list, size_t size);
int vfs_removexattr(dentry *d, const char *name);

ssize_t generic_getxattr(dentry *d, const char *name, void *buffer, size_t size);
int generic_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
ssize_t generic_listxattr(dentry *d, char *buffer, size_t size);
const char *xattr_full_name(const xattr_prefix_handler *h, const char *name);
ssize_t xattr_getsecurity(inode *ino, const char *name, void *value, size_t size);

void xattr_list_init(xattr_list *xl);
void xattr_list_free(xattr_list *xl);
int xattr_list_get(xattr_list *xl, const char *name, void *buffer, size_t size);
int xattr_list_set(xattr_list *xl, const char *name, const void *value, size_t size, int flags);
int xattr_list_remove(xattr_list *xl, const char *name);
ssize_t xattr_list_names(xattr_list *xl, char *buffer, size_t size);

extern "C" {
// User addresses travel as u32, not as pointers, so they can't be dereferenced directly. The l
// variants act on a symbolic link itself, the f variants on an open descriptor.
long sys_setxattr(u32 path, u32 name, u32 value, u32 size, int flags);
long sys_lsetxattr(u32 path, u32 name, u32 value, u32 size, int flags);
long sys_fsetxattr(unsigned int fd, u32 name, u32 value, u32 size, int flags);
long sys_getxattr(u32 path, u32 name, u32 value, u32 size);
long sys_lgetxattr(u32 path, u32 name, u32 value, u32 size);
long sys_fgetxattr(unsigned int fd, u32 name, u32 value, u32 size);
long sys_listxattr(u32 path, u32 list, u32 size);
long sys_llistxattr(u32 path, u32 list, u32 size);
long sys_flistxattr(unsigned int fd, u32 list, u32 size);
long sys_removexattr(u32 path, u32 name);
long sys_lremovexattr(u32 path, u32 name);
long sys_fremovexattr(unsigned int fd, u32 name);
}
