// Prints the layout facts of a kernel image that start-up depends on, one
// "key value" line each, for people and for the boot tests.
#include <cstdio>

#include "elf32.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veska-imageinfo IMAGE.elf\n");
    return 2;
  }
  elf32::Image img;
  std::string err = elf32::load(argv[1], img);
  if (!err.empty()) {
    std::fprintf(stderr, "veska-imageinfo: %s\n", err.c_str());
    return 1;
  }
  unsigned loads = 0;
  const elf32::Segment *load = nullptr;
  for (const auto &s : img.segments)
    if (s.type == 1) {
      loads++;
      load = &s;
    }
  std::printf("entry 0x%08x\n", img.entry);
  std::printf("load_segments %u\n", loads);
  if (load) {
    std::printf("load_vaddr 0x%08x\nload_paddr 0x%08x\nload_offset 0x%x\nload_flags %u\n", load->vaddr,
                load->paddr, load->offset, load->flags);
    std::printf("load_filesz 0x%x\nload_memsz 0x%x\n", load->filesz, load->memsz);
  }
  for (const char *name : {"boot_entry", "kernel_start", "builtin_cmdline_buffer", "init_thread_union",
                           "__bss_start", "__bss_stop", "__init_begin", "__init_end", "_end"}) {
    auto s = img.symbol(name);
    if (s) std::printf("sym %s 0x%08x %u\n", name, s->value, s->size);
  }
  if (load) {
    auto off = img.offset_of(load->vaddr + 0x408);
    if (off && *off + 8 <= img.bytes.size())
      std::printf("marker_at_0x408 %.8s\n", (const char *)&img.bytes[*off]);
    auto j = img.offset_of(load->vaddr + 0x400);
    if (j) std::printf("word_at_0x400 0x%08x\n", elf32::be32(&img.bytes[*j]));
    unsigned zeros = 0;
    auto z = img.offset_of(load->vaddr);
    if (z)
      while (zeros < 0x100 && elf32::be32(&img.bytes[*z + zeros * 4]) == 0) zeros++;
    std::printf("leading_zero_words %u\n", zeros);
  }
  return 0;
}
