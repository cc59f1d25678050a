// Socket-level control messages: parsing a send's descriptors and
// credentials, appending control messages to a receive, and installing
// passed descriptors in the receiving process.
#include <mips/uaccess.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/pid.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

namespace {

int scm_fp_copy(const cmsghdr *cmsg, scm_file_list **fplp) {
  int num = (int)(cmsg->cmsg_len - sizeof(cmsghdr)) / 4;
  if (num <= 0) return 0;
  if (num > SCM_MAX_FD) return -EINVAL;
  scm_file_list *fpl = *fplp;
  if (!fpl) {
    fpl = (scm_file_list *)kmalloc(sizeof(scm_file_list), GFP_KERNEL);
    if (!fpl) return -ENOMEM;
    *fplp = fpl;
    fpl->count = 0;
    fpl->max = SCM_MAX_FD;
    fpl->user = nullptr;
  }
  if (fpl->count + num > fpl->max) return -EINVAL;
  const s32 *fdp = (const s32 *)(cmsg + 1);
  for (int i = 0; i < num; i++) {
    s32 fd = fdp[i];
    file *f = fd < 0 ? nullptr : fget_raw((unsigned)fd);
    if (!f) return -EBADF;
    fpl->fp[fpl->count++] = f;
  }
  if (!fpl->user) fpl->user = get_uid(current_cred()->user);
  return num;
}

bool id_is_own(u32 id, u32 a, u32 b, u32 c) { return id == a || id == b || id == c; }

}  // namespace

void __scm_destroy(scm_record *scm) {
  scm_file_list *fpl = scm->fp;
  if (fpl) {
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--) fput(fpl->fp[i]);
    if (fpl->user) uid_record_put(fpl->user);
    kfree(fpl);
  }
  if (scm->pid_) {
    put_pid(scm->pid_);
    scm->pid_ = nullptr;
  }
}

int __scm_send(socket *sock, sock_msg *m, scm_record *p) {
  if (m->msg_controllen < sizeof(cmsghdr)) return 0;
  const u8 *base = (const u8 *)m->msg_control;
  size_t total = m->msg_controllen, off = 0;
  int err = 0;
  while (off + sizeof(cmsghdr) <= total) {
    const cmsghdr *cmsg = (const cmsghdr *)(base + off);
    err = -EINVAL;
    if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - off) goto error;
    if (cmsg->cmsg_level == SOL_SOCKET) {
      switch (cmsg->cmsg_type) {
        case SCM_RIGHTS:
          if (!sock->ops || sock->ops->family != AF_UNIX) goto error;
          err = scm_fp_copy(cmsg, &p->fp);
          if (err < 0) goto error;
          break;
        case SCM_CREDENTIALS: {
          if (cmsg->cmsg_len != CMSG_LEN(sizeof(ucred))) goto error;
          ucred creds;
          memcpy(&creds, cmsg + 1, sizeof creds);
          if (creds.uid == 0xffffffffu || creds.gid == 0xffffffffu) goto error;
          const cred *c = current_cred();
          err = -EPERM;
          if (creds.pid != task_tgid_vnr(current) && !ns_capable(nullptr, CAP_SYS_ADMIN)) goto error;
          if (!id_is_own(creds.uid, c->uid, c->euid, c->suid) && !ns_capable(nullptr, CAP_SETUID)) goto error;
          if (!id_is_own(creds.gid, c->gid, c->egid, c->sgid) && !ns_capable(nullptr, CAP_SETGID)) goto error;
          p->creds = creds;
          if (!p->pid_ || pid_vnr(p->pid_) != creds.pid) {
            pid *pd = find_get_pid(creds.pid);
            err = -ESRCH;
            if (!pd) goto error;
            if (p->pid_) put_pid(p->pid_);
            p->pid_ = pd;
          }
          break;
        }
        default:
          goto error;
      }
    }
    off += CMSG_ALIGN(cmsg->cmsg_len);
  }
  if (p->fp && !p->fp->count) {
    if (p->fp->user) uid_record_put(p->fp->user);
    kfree(p->fp);
    p->fp = nullptr;
  }
  return 0;
error:
  __scm_destroy(p);
  return err;
}

int put_cmsg(sock_msg *m, int level, int type, int len, const void *data) {
  if (!m->msg_control_user || m->msg_controllen < sizeof(cmsghdr)) {
    m->msg_flags |= MSG_CTRUNC;
    return 0;
  }
  u32 cmlen = CMSG_LEN((u32)len);
  if (m->msg_controllen < cmlen) {
    m->msg_flags |= MSG_CTRUNC;
    cmlen = (u32)m->msg_controllen;
  }
  cmsghdr h = {cmlen, level, type};
  u32 dst = m->msg_control_user;
  if (copy_to_user(dst, &h, sizeof h)) return -EFAULT;
  if (cmlen > sizeof h && copy_to_user(dst + (u32)sizeof h, data, cmlen - (u32)sizeof h)) return -EFAULT;
  u32 adv = CMSG_SPACE((u32)len);
  if (adv > m->msg_controllen) adv = (u32)m->msg_controllen;
  m->msg_control_user += adv;
  m->msg_controllen -= adv;
  return 0;
}

void scm_detach_fds(sock_msg *m, scm_record *scm) {
  int fdmax = 0;
  if (m->msg_controllen > sizeof(cmsghdr)) fdmax = (int)(m->msg_controllen - sizeof(cmsghdr)) / 4;
  scm_file_list *fpl = scm->fp;
  int count = fpl ? fpl->count : 0;
  unsigned o_flags = (m->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
  int i = 0;
  u32 cmfptr = m->msg_control_user + (u32)sizeof(cmsghdr);
  for (; i < fdmax && i < count; i++, cmfptr += 4) {
    int new_fd = get_unused_fd_flags(o_flags);
    if (new_fd < 0) break;
    s32 v = new_fd;
    if (copy_to_user(cmfptr, &v, 4)) {
      put_unused_fd((unsigned)new_fd);
      break;
    }
    file *f = fpl->fp[i];
    __atomic_fetch_add(&f->f_count, 1, __ATOMIC_RELAXED);
    fd_install((unsigned)new_fd, f);
  }
  if (i > 0) {
    cmsghdr h = {CMSG_LEN((u32)(i * 4)), SOL_SOCKET, SCM_RIGHTS};
    if (!copy_to_user(m->msg_control_user, &h, sizeof h)) {
      u32 adv = CMSG_SPACE((u32)(i * 4));
      if (adv > m->msg_controllen) adv = (u32)m->msg_controllen;
      m->msg_control_user += adv;
      m->msg_controllen -= adv;
    }
  }
  if (i < count || (count && fdmax <= 0)) m->msg_flags |= MSG_CTRUNC;
  __scm_destroy(scm);
}

scm_file_list *scm_fp_dup(scm_file_list *fpl) {
  if (!fpl) return nullptr;
  auto *n = (scm_file_list *)kmalloc(sizeof(scm_file_list), GFP_KERNEL);
  if (!n) return nullptr;
  n->count = n->max = fpl->count;
  for (int i = 0; i < fpl->count; i++) {
    n->fp[i] = fpl->fp[i];
    __atomic_fetch_add(&n->fp[i]->f_count, 1, __ATOMIC_RELAXED);
  }
  n->user = fpl->user ? get_uid(fpl->user) : nullptr;
  return n;
}
