// Capabilities: the checks of privilege and the rules that change a task's
// capability sets (uid changes, capset, prctl). There is no other security
// model: every privilege test ends here.
#pragma once
#include <veska/byteorder.h>
#include <veska/cred.h>
#include <veska/types.h>

struct dentry;
struct file;
struct task_struct;
struct user_namespace;

// The capabilities that follow the file-system uid.
#define CAP_FS_SET (kernel_cap_t{{0x0800021fu, 0x00000001u}})

// The "security.capability" attribute of a program file, as stored: a
// word whose top byte is the revision and whose bit 0 asks for the
// permitted set to become effective, then (permitted, inheritable) pairs,
// one for revision 1, two for revision 2.
#define VFS_CAP_REVISION_MASK 0xff000000u
#define VFS_CAP_REVISION_1 0x01000000u
#define VFS_CAP_REVISION_2 0x02000000u
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001u
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
struct vfs_cap_data {
  le32 magic_etc;
  struct {
    le32 permitted;
    le32 inheritable;
  } data[2];
};
static_assert(sizeof(vfs_cap_data) == XATTR_CAPS_SZ_2);

// The same attribute checked and in host order; revision 1 leaves word 1
// of both sets 0.
struct file_caps {
  u32 magic_etc;
  kernel_cap_t permitted;
  kernel_cap_t inheritable;
};

// Whether exec honours file capabilities; the boot option "no_file_caps"
// clears it.
extern int file_caps_enabled;
int no_file_caps_option(char *value);

// securebits.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_KEEP_CAPS 4
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECBIT_LOCKS 0xaau
#define SECBIT_VALUES 0x55u
static inline bool securebit(const cred *c, int bit) { return c->securebits & (1u << bit); }

// The uid-change modes of cap_uid_change_fixup.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) {
  return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) {
  return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
static inline kernel_cap_t cap_drop_set(kernel_cap_t a, kernel_cap_t b) {
  return {{a.cap[0] & ~b.cap[0], a.cap[1] & ~b.cap[1]}};
}
static inline bool cap_isclear(kernel_cap_t a) { return !a.cap[0] && !a.cap[1]; }
static inline void cap_raise(kernel_cap_t &c, int cap) { c.cap[cap / 32] |= 1u << (cap % 32); }
static inline void cap_lower(kernel_cap_t &c, int cap) { c.cap[cap / 32] &= ~(1u << (cap % 32)); }
static inline bool cap_valid(long cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// Whether the current task holds `cap` in `ns` (nullptr: the initial user
// namespace, the only one there is). A yes marks the task as having used
// privilege.
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
bool capable_noaudit(int cap);
// The same for another task's credentials; nothing is marked.
bool task_has_capability(task_struct *t, user_namespace *ns, int cap);
// The same for the credentials that opened the file; nothing is marked.
bool file_ns_capable(const file *f, user_namespace *ns, int cap);
// Whether t is untraced or its tracer holds CAP_SYS_PTRACE in ns.
bool ptracer_has_capability(task_struct *t, user_namespace *ns);
int cap_check_capable(const cred *c, user_namespace *ns, int cap);

// Rules other calls apply.
[[nodiscard]] int cap_uid_change_fixup(cred *new_cred, const cred *old, int mode);
[[nodiscard]] int cap_task_nice_check(task_struct *p);
// The capability options of prctl; -ENOSYS when the option is none of them.
long cap_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// Setting the time needs CAP_SYS_TIME.
[[nodiscard]] int cap_settime_check();
// Setting or removing a "security." attribute: CAP_SETFCAP for the file
// capabilities, CAP_SYS_ADMIN for the rest; 0 or -EPERM.
[[nodiscard]] int cap_inode_setxattr_check(dentry *d, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int cap_inode_removexattr_check(dentry *d, const char *name);
// 1 when the file carries file capabilities, else 0; and their removal (0
// or the file system's error), which writes and truncation call.
int cap_inode_has_file_caps(dentry *d);
// Reads a program's file capabilities: 0, -ENODATA when the file has none
// (or its file system keeps no such attributes), -EINVAL for a malformed
// attribute, or the file system's error.
[[nodiscard]] int cap_file_caps_read(dentry *d, file_caps *out);
[[nodiscard]] int cap_inode_remove_file_caps(dentry *d);
// Whether the caller may use the memory kept back for administrators;
// unaudited, nothing is marked.
bool cap_vm_admin(long pages);
// Mapping below vm.mmap_min_addr needs CAP_SYS_RAWIO; 0 or -EPERM.
[[nodiscard]] int cap_mmap_addr_check(unsigned long addr);

extern "C" {
long sys_capget(u32 header, u32 data);
long sys_capset(u32 header, u32 data);
}
