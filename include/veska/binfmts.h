// Program execution: the exec record, the binary formats that load files,
// and the steps of an exec that the loaders call.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

struct core_params;
struct cred;
struct file;
struct mm_struct;
struct module;
struct pathname;
struct vm_area_struct;
struct page;

#define BINPRM_BUF_SIZE 128
#define MAX_ARG_STRLEN 131072
#define MAX_ARG_STRINGS 0x7fffffff
#define BINPRM_MAX_RECURSION 5

// Unsafe reasons of an exec.
#define LSM_UNSAFE_SHARE 0x1
#define LSM_UNSAFE_PTRACE 0x2
#define LSM_UNSAFE_PTRACE_CAP 0x4
#define LSM_UNSAFE_NO_NEW_PRIVS 0x8

// Interpreter flags.
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1
#define BINPRM_FLAGS_EXECFD 0x2
#define BINPRM_FLAGS_PATH_INACCESSIBLE 0x4

// One exec in progress. Owns a reference on the file (with writers denied),
// the new credentials, and the new address space until it is installed.
struct binprm {
  char buf[BINPRM_BUF_SIZE];
  vm_area_struct *vma;
  unsigned long vma_pages;
  mm_struct *mm;
  unsigned long p;
  unsigned int cred_prepared : 1;
  unsigned int cap_elevated : 1;
  unsigned int recursion_depth;
  file *file;
  cred *cred;
  unsigned int unsafe;
  unsigned int per_clear;
  int argc, envc;
  const char *filename;
  const char *interp;
  unsigned int interp_flags;
  unsigned int interp_data;
  unsigned long loader, exec;
  // Exec-private: the new program's entry and the auxiliary values the
  // loader collected.
  page *held_page;
  unsigned long held_index;
};

struct binfmt {
  list_head lh;
  module *module;
  int (*load_binary)(binprm *bprm);
  int (*load_shlib)(file *f);
  int (*core_dump)(core_params *cprm);
  unsigned long min_coredump;
};

void __register_binfmt(binfmt *fmt, int insert);
static inline void register_binfmt(binfmt *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(binfmt *fmt);

[[nodiscard]] int execve_by_path(pathname *name, u32 argv, u32 envp);
// execveat: `name` relative to the directory descriptor `fd`.
[[nodiscard]] int execve_by_dirfd(int fd, pathname *name, u32 argv, u32 envp, int flags);
// Whether programs may not run from here: the mount says no-exec, or the
// file system forbids execution altogether.
struct path;
bool path_is_noexec(const path *p);
// The kernel's own start of a program: kernel argument and environment
// vectors.
[[nodiscard]] int execve_kernel(const char *path, const char *const *argv, const char *const *envp);
[[nodiscard]] int execve_common(int fd, pathname *name, u32 argv, u32 envp, int flags, const char *const *kargv,
                                const char *const *kenvp);

[[nodiscard]] int search_binary_handler(binprm *bprm);
[[nodiscard]] int prepare_binprm(binprm *bprm);
[[nodiscard]] int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm);
[[nodiscard]] int remove_arg_zero(binprm *bprm);
[[nodiscard]] int bprm_change_interp(const char *interp, binprm *bprm);
void would_dump(binprm *bprm, file *f);
[[nodiscard]] file *open_exec(const char *name);
[[nodiscard]] long kernel_read(file *f, u64 offset, void *buf, unsigned long count);
[[nodiscard]] long read_code(file *f, unsigned long addr, u64 pos, unsigned long len);
[[nodiscard]] int flush_old_exec(binprm *bprm);
void setup_new_exec(binprm *bprm);
[[nodiscard]] int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(binprm *bprm);
void set_binfmt(binfmt *fmt);
void mm_set_dumpable(mm_struct *mm, int value);
int mm_get_dumpable(mm_struct *mm);
// Whether the exec changes privilege (AT_SECURE).
bool cap_bprm_is_secure(binprm *bprm);
[[nodiscard]] int cap_bprm_compute_creds(binprm *bprm);

extern binfmt script_binfmt, elf_binfmt;

extern "C" {
long sys_execve(u32 filename, u32 argv, u32 envp);
long sys_execveat(int fd, u32 filename, u32 argv, u32 envp, int flags);
}
