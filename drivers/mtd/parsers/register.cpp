// The parsers register in a fixed order: the list is searched newest
// first, so this order decides which parser of a kind is tried first.
#include <veska/init.h>
#include <veska/mtd.h>

#include "parsers.h"


namespace {

int mtdsplit_init() {
  register_mtd_parser(&mtdsplit_seama_parser);
  register_mtd_parser(&mtdsplit_squashfs_parser);
  register_mtd_parser(&mtdsplit_lzma_parser);
  register_mtd_parser(&mtdsplit_wrgg_parser);
  return 0;
}

int mtd_parsers_init() {
  register_mtd_parser(&mtdsplit_uimage_parser);
  register_mtd_parser(&mtdsplit_netgear_parser);
  register_mtd_parser(&mtdsplit_edimax_parser);
  register_mtd_parser(&ofpart_parser);
  register_mtd_parser(&ofoldpart_parser);
  register_mtd_parser(&redboot_parser);
  cmdlinepart_take_parameter();
  register_mtd_parser(&cmdline_parser);
  register_mtd_parser(&myloader_parser);
  register_mtd_parser(&tplink_parser);
  register_mtd_parser(&tplink64k_parser);
  register_mtd_parser(&cybertan_parser);
  return 0;
}

}  // namespace

subsys_initcall(mtdsplit_init);
// After the MTD core, before the chip drivers' own device-level start-up.
fs_initcall_sync(mtd_parsers_init);
