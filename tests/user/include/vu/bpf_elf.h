// Loading a BPF program compiled from C (an ELF64 big-endian object): its
// maps come from the "maps" section, one vbpf_map_def per symbol; each
// 64-bit constant load that a relocation ties to a map symbol gets the
// map's descriptor with source register 1; the "prog" section is then
// loaded with the bpf system call.
#pragma once
#include <vu/types.h>

struct vbpf_object {
  int prog_fd;  // or the load's negated error
  int map_count;
  int map_fds[8];
  const char *map_names[8];
};

// 0 when the object was read and its maps made (the program's load result
// is in prog_fd, its log in `log`), or the negated error of reading it.
long vbpf_load_object(const char *path, unsigned prog_type, vbpf_object *obj, char *log, unsigned log_size);
// The descriptor of the object's map of that name, or -1.
int vbpf_object_map(const vbpf_object *obj, const char *name);
// Closes the program's and the maps' descriptors.
void vbpf_close_object(vbpf_object *obj);
