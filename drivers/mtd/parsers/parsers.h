// The partition parsers of this directory, registered in a fixed order by
// register.cpp (the list is searched newest first).
#pragma once
#include <veska/mtd.h>

extern mtd_part_parser mtdsplit_squashfs_parser, mtdsplit_seama_parser, mtdsplit_uimage_parser,
    mtdsplit_netgear_parser, mtdsplit_edimax_parser, mtdsplit_lzma_parser, mtdsplit_wrgg_parser;
extern mtd_part_parser cmdline_parser, ofpart_parser, ofoldpart_parser, redboot_parser, myloader_parser,
    tplink_parser, tplink64k_parser, cybertan_parser;

// Two- and one-entry tables of split results, zeroed.
mtd_part_spec *mtdsplit_alloc_table(int n);

// Takes the "mtdparts=" text the command line gave, before the parsers register.
void cmdlinepart_take_parameter();

// "redboot.directory": the directory's block, negative counting from the end.
extern int redboot_directory;
