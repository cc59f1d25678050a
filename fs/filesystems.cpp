// The file-system type registry: a list in registration order, which is
// also lookup order. Built-in types have no owner module, so taking a type
// reference cannot fail.
#include <veska/bug.h>
#include <veska/fs.h>
#include <veska/rcupdate.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/page.h>

namespace {

file_system_type *file_systems;
// Readers walk under the read side; compiled to nothing on one processor.
[[maybe_unused]] spinlock_t file_systems_lock;

// Whether `type` is the `len` bytes at `name` exactly: its first `len`
// bytes are those, none of them its end, and its end follows. Most names
// differ in their first byte, so none is measured first.
bool fs_name_is(const char *type, const char *name, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (type[i] != name[i] || !type[i]) return false;
  return type[len] == '\0';
}

file_system_type **find_filesystem(const char *name, size_t len) {
  file_system_type **p;
  for (p = &file_systems; *p; p = &(*p)->next)
    if (fs_name_is((*p)->name, name, len)) break;
  return p;
}

file_system_type *fs_type_lookup(const char *name, size_t len) {
  file_system_type *fs = *find_filesystem(name, len);
  if (fs) fs_type_get(fs);
  return fs;
}

}  // namespace

void fs_type_get(file_system_type *fs) { (void)fs; }
void fs_type_put(file_system_type *fs) { (void)fs; }

int register_filesystem(file_system_type *fs) {
  BUG_ON(strchr(fs->name, '.'));
  if (fs->next) return -EBUSY;
  file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
  if (*p) return -EBUSY;
  *p = fs;
  return 0;
}

int unregister_filesystem(file_system_type *fs) {
  for (file_system_type **p = &file_systems; *p; p = &(*p)->next) {
    if (*p != fs) continue;
    *p = fs->next;
    fs->next = nullptr;
    // Lock-free readers of the list must be done before the caller may
    // free the record.
    synchronize_rcu();
    return 0;
  }
  return -EINVAL;
}

file_system_type *get_fs_type(const char *name) {
  const char *dot = strchr(name, '.');
  size_t len = dot ? (size_t)(dot - name) : strlen(name);
  file_system_type *fs = fs_type_lookup(name, len);
  if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
    fs_type_put(fs);
    fs = nullptr;
  }
  return fs;
}

int filesystem_list_print(char *buf) {
  int len = 0;
  for (file_system_type *p = file_systems; p && len < (int)PAGE_SIZE - 80; p = p->next)
    len += snprintf(buf + len, PAGE_SIZE - len, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev",
                    p->name);
  return len;
}
