// The "#!" loader: runs a script through the interpreter its first line
// names, with at most one argument, by rewriting the exec's argument list
// and searching the formats again for the interpreter.
#include <veska/binfmts.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/string.h>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

int script_load_binary(binprm *bprm) {
  if (bprm->buf[0] != '#' || bprm->buf[1] != '!') return -ENOEXEC;
  if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE) return -ENOENT;

  // From here on the file is given up: a later -ENOEXEC ends the search.
  __atomic_fetch_add(&bprm->file->f_inode->i_writecount, 1, __ATOMIC_RELEASE);
  fput(bprm->file);
  bprm->file = nullptr;

  char *buf = bprm->buf;
  buf[BINPRM_BUF_SIZE - 1] = 0;
  char *cp = (char *)memchr(buf, '\n', BINPRM_BUF_SIZE);
  if (!cp) cp = buf + BINPRM_BUF_SIZE - 1;
  *cp = 0;
  while (cp > buf) {
    cp--;
    if (blank(*cp))
      *cp = 0;
    else
      break;
  }
  for (cp = buf + 2; blank(*cp); cp++) {
  }
  if (!*cp) return -ENOEXEC;
  char *name = cp;
  const char *arg = nullptr;
  for (; *cp && !blank(*cp); cp++) {
  }
  while (blank(*cp)) *cp++ = 0;
  if (*cp) arg = cp;

  // The line is lost when the interpreter's header is read: keep a copy.
  char interp[BINPRM_BUF_SIZE];
  strscpy(interp, name, sizeof interp);

  int ret = remove_arg_zero(bprm);
  if (ret) return ret;
  const char *script = bprm->interp;
  ret = copy_strings_kernel(1, &script, bprm);
  if (ret < 0) return ret;
  bprm->argc++;
  if (arg) {
    ret = copy_strings_kernel(1, &arg, bprm);
    if (ret < 0) return ret;
    bprm->argc++;
  }
  const char *first = interp;
  ret = copy_strings_kernel(1, &first, bprm);
  if (ret) return ret;
  bprm->argc++;
  ret = bprm_change_interp(interp, bprm);
  if (ret < 0) return ret;

  file *f = open_exec(interp);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  bprm->file = f;
  ret = prepare_binprm(bprm);
  if (ret < 0) return ret;
  return search_binary_handler(bprm);
}

int __init script_binfmt_init() {
  register_binfmt(&script_binfmt);
  return 0;
}
core_initcall(script_binfmt_init);

}  // namespace

binfmt script_binfmt = {
    .lh = LIST_HEAD_INIT(script_binfmt.lh),
    .module = nullptr,
    .load_binary = script_load_binary,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};
