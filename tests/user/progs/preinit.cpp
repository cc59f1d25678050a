// The firmware's /etc/preinit: as on a router, the read-only flash root
// becomes writable before the real first program runs. The journalling
// file system on "rootfs_data" is mounted on /overlay, an overlay of the
// flash root with its upper layer there becomes the root (the flash root
// stays reachable at /rom, the journalling file system with it at
// /rom/overlay), /tmp gets a tmpfs, and then this process
// becomes /init (the same process, so /init is still pid 1), with the
// arguments preinit was given. Without a usable "rootfs_data" the root
// stays read-only and only /tmp is mounted.
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/syscall.h>

namespace {

// The root as the flash and its writable partition make it: true once the
// overlay is the root.
bool overlay_root() {
  long err = sys_mount("mtd:rootfs_data", "/overlay", "jffs2", 0);
  if (err) {
    printf("preinit: no writable root, mounting rootfs_data failed: %ld\n", err);
    return false;
  }
  static const char *const dirs[] = {"/overlay/upper", "/overlay/work"};
  for (const char *dir : dirs) {
    err = sys_mkdir(dir, 0755);
    if (err && err != -17) {  // EEXIST: made on an earlier boot
      printf("preinit: making %s failed: %ld\n", dir, err);
      return false;
    }
  }
  err = sys_mount("overlay", "/mnt", "overlay", 0, "lowerdir=/,upperdir=/overlay/upper,workdir=/overlay/work");
  if (err) {
    printf("preinit: mounting the overlay failed: %ld\n", err);
    return false;
  }
  err = vu_syscall(NR_pivot_root, (long)"/mnt", (long)"/mnt/rom");
  if (err) {
    printf("preinit: pivot_root to the overlay failed: %ld\n", err);
    sys_umount2("/mnt");
    return false;
  }
  vu_syscall(NR_chdir, (long)"/");
  return true;
}

// Where the journalling file system is once the root has switched: the old
// root, /overlay mount and all, moved under the new root's /rom. Said from
// what statfs finds there, so the console shows where it really is.
void say_where_rootfs_data_is() {
  constexpr unsigned JFFS2_MAGIC = 0x72b6;
  vu_statfs st = {};
  const long err = sys_statfs("/rom/overlay", &st);
  if (!err && st.f_type == JFFS2_MAGIC)
    printf("preinit: rootfs_data is mounted on /rom/overlay\n");
  else
    printf("preinit: rootfs_data is not on /rom/overlay (%ld, type 0x%x)\n", err, st.f_type);
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  if (overlay_root()) {
    printf("preinit: root is the overlay of /rom and rootfs_data\n");
    say_where_rootfs_data_is();
  }
  const long err = sys_mount("tmpfs", "/tmp", "tmpfs", 0);
  if (err) printf("preinit: mounting /tmp failed: %ld\n", err);
  argv[0] = (char *)"/init";
  (void)argc;
  const long e = sys_execve("/init", argv, envp);
  printf("preinit: /init did not start: %ld\n", e);
  return 1;
}
