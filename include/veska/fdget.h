// The descriptor lookup of the read and write calls, inline in them: a
// table nobody else holds lends its reference (no count, no lock) unless
// the file's position is shared with another holder.
#pragma once
#include <veska/file.h>
#include <veska/sched.h>

// The general lookup: a shared table, or the position lock to take.
[[nodiscard]] fd_handle fdget_pos_locked(unsigned int fd);

[[nodiscard]] static __always_inline fd_handle fdget_pos_inline(unsigned int fd) {
  files_table *files = current->files;
  if (files && __atomic_load_n(&files->count, __ATOMIC_RELAXED) == 1) {
    fd_array *fdt = files->fdt;
    if (fd >= fdt->max_fds) return 0;
    file *f = fdt->fd[fd];
    if (!f || (f->f_mode & FMODE_PATH)) return 0;
    if (!(f->f_mode & FMODE_ATOMIC_POS) || file_count(f) <= 1) return (fd_handle)f;
  }
  return fdget_pos_locked(fd);
}

// The light part of that lookup alone: the file, when neither the table nor
// the position needs a reference or a lock; null leaves the descriptor,
// and every refusal, to the whole lookup.
[[nodiscard]] static __always_inline file *fdget_pos_light(unsigned int fd) {
  files_table *files = current->files;
  if (!files || __atomic_load_n(&files->count, __ATOMIC_RELAXED) != 1) return nullptr;
  fd_array *fdt = files->fdt;
  if (fd >= fdt->max_fds) return nullptr;
  file *f = fdt->fd[fd];
  if (!f || (f->f_mode & FMODE_PATH)) return nullptr;
  if ((f->f_mode & FMODE_ATOMIC_POS) && file_count(f) > 1) return nullptr;
  return f;
}
