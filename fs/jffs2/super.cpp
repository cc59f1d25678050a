// Start-up of the flash journalling file system: its compressors and the
// object caches of its in-core records.
#include <veska/init.h>
#include <veska/printk.h>

#include "nodelist.h"

static int __init init_jffs2_fs() {
  (void)jffs2_compressors_init();
  int ret = jffs2_create_slab_caches();
  if (ret) {
    pr_err("jffs2: error: Failed to initialise slab caches\n");
    jffs2_compressors_exit();
  }
  return ret;
}
fs_initcall(init_jffs2_fs);
