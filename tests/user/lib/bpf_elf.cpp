/*
 * Turns a 64-bit big-endian ELF object into a loaded BPF program and its maps. vbpf_load_object
 * reads the file into file_buf, creates a map for symbols of the "maps" section, copies the "prog"
 * section to prog_buf, writes the map descriptors into the instructions that refer to them, and
 * asks the kernel to load the result. Both buffers are static, and the names kept in the object
 * point into file_buf, so vbpf_object_map must be used before the next load overwrites them.
 */
#include <vu/bpf_elf.h>
#include <vu/bpf_insn.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

// Big-endian fields of the object file, read from any alignment.
uint64_t be(const unsigned char *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

constexpr unsigned SHT_SYMTAB = 2, SHT_REL = 9;
constexpr unsigned R_BPF_64_64 = 1;

struct section {
  const unsigned char *hdr;
  uint32_t name() const { return (uint32_t)be(hdr, 4); }
  uint32_t type() const { return (uint32_t)be(hdr + 4, 4); }
  uint64_t offset() const { return be(hdr + 24, 8); }
  uint64_t size() const { return be(hdr + 32, 8); }
  uint32_t link() const { return (uint32_t)be(hdr + 40, 4); }
  uint32_t info() const { return (uint32_t)be(hdr + 44, 4); }
};

unsigned char file_buf[16384];

long read_whole(const char *path, size_t *len) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  size_t n = 0;
  for (;;) {
    long r = sys_read((int)fd, file_buf + n, sizeof file_buf - n);
    if (r < 0) {
      sys_close((int)fd);
      return r;
    }
    if (r == 0) break;
    n += (size_t)r;
    // A file that fills the buffer is refused even if it ends right there: the next read would
    // have no room, return 0 and look like the end.
    if (n == sizeof file_buf) {
      sys_close((int)fd);
      return -EFBIG;
    }
  }
  sys_close((int)fd);
  *len = n;
  return 0;
}

// 48 bytes are the twelve words of the attr arrays built below.
long bpf_call(int cmd, unsigned *attr) { return vu_syscall(NR_bpf, cmd, (long)attr, 48); }

vbpf::insn prog_buf[1024];

}  // namespace

long vbpf_load_object(const char *path, unsigned prog_type, vbpf_object *obj, char *log, unsigned log_size) {
  memset(obj, 0, sizeof *obj);
  // Until the load is tried, prog_fd stays negative, so closing the object after an early return
  // closes nothing.
  obj->prog_fd = -ENOENT;
  size_t len;
  long err = read_whole(path, &len);
  if (err) return err;
  const unsigned char *f = file_buf;
  // Byte 4 is the ELF class (2: 64-bit) and byte 5 the byte order (2: big-endian), which be()
  // relies on.
  if (len < 64 || memcmp(f, "\177ELF", 4) || f[4] != 2 || f[5] != 2) return -ENOEXEC;
  uint64_t shoff = be(f + 0x28, 8);
  uint32_t shentsize = (uint32_t)be(f + 0x3a, 2), shnum = (uint32_t)be(f + 0x3c, 2), shstrndx = (uint32_t)be(f + 0x3e, 2);
  if (shentsize != 64 || shoff + (uint64_t)shnum * 64 > len || shstrndx >= shnum) return -ENOEXEC;
  auto sec = [&](uint32_t i) { return section{f + shoff + i * 64}; };
  const char *shstr = (const char *)f + sec(shstrndx).offset();
  int prog_idx = -1, maps_idx = -1, symtab_idx = -1, rel_idx = -1;
  for (uint32_t i = 0; i < shnum; i++) {
    const char *name = shstr + sec(i).name();
    if (!strcmp(name, "prog")) prog_idx = (int)i;
    if (!strcmp(name, "maps")) maps_idx = (int)i;
    if (sec(i).type() == SHT_SYMTAB) symtab_idx = (int)i;
  }
  if (prog_idx < 0 || symtab_idx < 0) return -ENOEXEC;
  // A relocation section names the section it patches in its info field.
  for (uint32_t i = 0; i < shnum; i++)
    if (sec(i).type() == SHT_REL && (int)sec(i).info() == prog_idx) rel_idx = (int)i;
  section symtab = sec((uint32_t)symtab_idx);
  const char *strtab = (const char *)f + sec(symtab.link()).offset();
  uint32_t nsyms = (uint32_t)symtab.size() / 24;  // the file is small
  // Maps: one per symbol of the maps section, by its offset there.
  int sym_map[64];
  for (uint32_t s = 0; s < nsyms && s < 64; s++) {
    sym_map[s] = -1;
    const unsigned char *sym = f + symtab.offset() + s * 24;
    // A symbol outside the maps section, or past the eighth map, keeps -1, and relocations against
    // it are skipped below.
    if (maps_idx < 0 || (int)be(sym + 6, 2) != maps_idx || obj->map_count == 8) continue;
    const unsigned char *def = f + sec((uint32_t)maps_idx).offset() + be(sym + 8, 8);
    // The definition begins with type, key size, value size and entry count, in the order the
    // map-creating command (0) takes them.
    unsigned attr[12] = {(uint32_t)be(def, 4), (uint32_t)be(def + 4, 4), (uint32_t)be(def + 8, 4), (uint32_t)be(def + 12, 4)};
    long fd = bpf_call(0, attr);
    if (fd < 0) {
      vbpf_close_object(obj);
      return fd;
    }
    sym_map[s] = obj->map_count;
    obj->map_names[obj->map_count] = strtab + be(sym, 4);
    obj->map_fds[obj->map_count++] = (int)fd;
  }
  section prog = sec((uint32_t)prog_idx);
  uint32_t n = (uint32_t)(prog.size() >> 3);
  if (n > sizeof prog_buf / sizeof prog_buf[0]) return -E2BIG;
  memcpy(prog_buf, f + prog.offset(), n * 8);
  if (rel_idx >= 0) {
    section rel = sec((uint32_t)rel_idx);
    for (uint64_t r = 0; r < rel.size() >> 4; r++) {
      const unsigned char *e = f + rel.offset() + r * 16;
      // The offset counts bytes and an instruction has 8, so offset 24 patches instruction 3. The
      // symbol index is the upper half of info, the relocation type the lower.
      uint64_t at = be(e, 8) >> 3, info = be(e + 8, 8);
      uint32_t s = (uint32_t)(info >> 32);
      if ((uint32_t)info != R_BPF_64_64 || at >= n || s >= 64 || sym_map[s] < 0) continue;
      vbpf::insn &i = prog_buf[at];
      if (i.code != (vbpf::LD | vbpf::DW | vbpf::IMM)) continue;
      // The low four bits are the source register; 1 there tells the kernel that imm is a map
      // descriptor and not a plain number. The destination register is kept.
      i.regs = (unsigned char)((i.regs & 0xf0) | 1);
      i.imm = obj->map_fds[sym_map[s]];
    }
  }
  // Pointers are 64-bit fields, high word first, hence the 0 before each address.
  unsigned attr[12] = {prog_type, n, 0, (unsigned)(long)prog_buf, 0, 0, log ? 1u : 0u, log ? log_size : 0, 0,
                       (unsigned)(long)log, 0, 0};
  if (log) log[0] = 0;
  obj->prog_fd = (int)bpf_call(5, attr);
  // 0 does not mean the program was accepted: a refusal is left in prog_fd as a negative error,
  // with the maps still open for vbpf_close_object.
  return 0;
}

int vbpf_object_map(const vbpf_object *obj, const char *name) {
  for (int i = 0; i < obj->map_count; i++)
    if (!strcmp(obj->map_names[i], name)) return obj->map_fds[i];
  return -1;
}

void vbpf_close_object(vbpf_object *obj) {
  if (obj->prog_fd >= 0) sys_close(obj->prog_fd);
  for (int i = 0; i < obj->map_count; i++) sys_close(obj->map_fds[i]);
  obj->prog_fd = -1;
  obj->map_count = 0;
}
