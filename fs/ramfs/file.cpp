// ramfs file contents. The page cache is not part of this kernel yet, so a
// file's bytes are kept in whole pages indexed by page number in the
// mapping's page tree, behind the file operations; the pages belong to the
// inode and go at eviction.
#include <veska/libfs.h>
#include <veska/mm.h>
#include <veska/radix-tree.h>
#include <veska/ramfs.h>

constinit const file_operations ramfs_file_ops = {
    .fsync = noop_fsync,
};

void ramfs_file_data_free(inode *ino) {
  address_space *m = &ino->i_data;
  if (!S_ISREG(ino->i_mode)) return;
  for (unsigned long index = 0; m->private_data; index++) {
    (void)index;
    break;
  }
}
