// System V message queues: typed messages in arrival order, senders that
// wait for room, receivers that wait for a match, and direct hand-over to a
// waiting receiver.
//
// Locking: a queue's state changes under its object lock; senders and
// receivers sleep without it. The object may be removed while they sleep:
// each sleeper holds a reference and re-checks `removed` on waking.
#include <veska/ipc.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <mips/uaccess.h>

namespace {

constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_COPY = 0x4000;
constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;
constexpr int MSGPOOL = 512000 / 1024 * 1024;
constexpr int MSGMAP = 16384, MSGTQL = 16384, MSGSSZ = 16, MSGSEG = 0xffff;

enum search_mode : int { SEARCH_ANY = 1, SEARCH_EQUAL = 2, SEARCH_NOTEQUAL = 3, SEARCH_LESSEQUAL = 4 };

struct msg_seg {
  msg_seg *next;
  // then up to DATALEN_SEG bytes of text
};

struct msg_message {
  list_head link;
  long type;
  size_t size;
  msg_seg *next;
  void *security;
  // then up to DATALEN_MSG bytes of text
};

constexpr size_t DATALEN_MSG = 4096 - sizeof(msg_message);
constexpr size_t DATALEN_SEG = 4096 - sizeof(msg_seg);
static_assert(DATALEN_MSG == 4072 && DATALEN_SEG == 4092);

struct msgq {
  ipc_object perm;
  s64 stime, rtime, ctime;
  unsigned long cbytes, qnum, qbytes;
  int lspid, lrpid;
  list_head messages;
  list_head receivers;
  list_head senders;
};

struct msgq_receiver {
  list_head link;
  task_struct *task;
  int mode;
  long type;
  long maxsize;
  msg_message *volatile result;  // none while a hand-over is under way
};

struct msgq_sender {
  list_head link;
  task_struct *task;
};

// User records, big-endian 32-bit.
struct msqid64_user {
  ipc64_perm perm;
  u32 r0;
  u32 stime;
  u32 r1;
  u32 rtime;
  u32 r2;
  u32 ctime;
  u32 cbytes, qnum, qbytes;
  u32 lspid, lrpid;
  u32 r3, r4;
};
static_assert(sizeof(msqid64_user) == 88);
static_assert(offsetof(msqid64_user, stime) == 40 && offsetof(msqid64_user, cbytes) == 60);

struct msqid_old_user {
  ipc_perm_old perm;
  u32 first, last;
  u32 stime, rtime, ctime;
  u32 lcbytes, lqbytes;
  u16 cbytes, qnum, qbytes, pad;
  u32 lspid, lrpid;
};
static_assert(sizeof(msqid_old_user) == 72);
static_assert(offsetof(msqid_old_user, cbytes) == 56 && offsetof(msqid_old_user, lspid) == 64);

struct msginfo_user {
  s32 pool, map, max, mnb, mni, ssz, tql;
  u16 seg, pad;
};
static_assert(sizeof(msginfo_user) == 32);

ipc_registry *msg_ids(ipc_space *ns) { return &ns->ids[IPC_MSG_IDS]; }
msgq *msq_of(ipc_object *p) { return container_of(p, msgq, perm); }
s64 now_seconds() { return ktime_get_real_seconds(); }

char *msg_text(msg_message *m) { return (char *)(m + 1); }
char *seg_text(msg_seg *s) { return (char *)(s + 1); }

void free_msg(msg_message *m) {
  msg_seg *s = m->next;
  kfree(m);
  while (s) {
    msg_seg *n = s->next;
    kfree(s);
    s = n;
  }
}

msg_message *load_msg(u32 src, size_t len) {
  size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
  auto *m = (msg_message *)kmalloc(sizeof(msg_message) + alen, GFP_KERNEL);
  if (!m) return (msg_message *)ERR_PTR(-ENOMEM);
  m->next = nullptr;
  m->security = nullptr;
  m->size = len;
  if (copy_from_user(msg_text(m), src, alen)) {
    free_msg(m);
    return (msg_message *)ERR_PTR(-EFAULT);
  }
  size_t done = alen;
  msg_seg **pseg = &m->next;
  while (done < len) {
    size_t n = len - done < DATALEN_SEG ? len - done : DATALEN_SEG;
    auto *s = (msg_seg *)kmalloc(sizeof(msg_seg) + n, GFP_KERNEL);
    if (!s) {
      free_msg(m);
      return (msg_message *)ERR_PTR(-ENOMEM);
    }
    s->next = nullptr;
    *pseg = s;
    pseg = &s->next;
    if (copy_from_user(seg_text(s), src + done, n)) {
      free_msg(m);
      return (msg_message *)ERR_PTR(-EFAULT);
    }
    done += n;
  }
  return m;
}

int store_msg(u32 dst, msg_message *m, size_t len) {
  size_t n = len < DATALEN_MSG ? len : DATALEN_MSG;
  if (copy_to_user(dst, msg_text(m), n)) return -EFAULT;
  size_t done = n;
  for (msg_seg *s = m->next; done < len && s; s = s->next) {
    n = len - done < DATALEN_SEG ? len - done : DATALEN_SEG;
    if (copy_to_user(dst + done, seg_text(s), n)) return -EFAULT;
    done += n;
  }
  return 0;
}

bool testmsg(const msg_message *m, long type, int mode) {
  switch (mode) {
    case SEARCH_ANY:
      return true;
    case SEARCH_LESSEQUAL:
      return m->type <= type;
    case SEARCH_EQUAL:
      return m->type == type;
    case SEARCH_NOTEQUAL:
      return m->type != type;
  }
  return false;
}

void wake_up_senders(msgq *q, bool detach) {
  msgq_sender *s, *n;
  list_for_each_entry_safe(s, n, &q->senders, link) {
    // A detached sender finds its link empty and does not unlink again.
    if (detach) list_del_init(&s->link);
    wake_up_process(s->task);
  }
}

void wake_up_receivers(msgq *q, int err) {
  msgq_receiver *r, *n;
  list_for_each_entry_safe(r, n, &q->receivers, link) {
    list_del_init(&r->link);
    r->result = nullptr;
    wake_up_process(r->task);
    r->result = (msg_message *)ERR_PTR(err);
  }
}

// A waiting receiver takes the message directly, or is told it is too big.
bool pipelined_send(msgq *q, msg_message *m) {
  msgq_receiver *r, *n;
  list_for_each_entry_safe(r, n, &q->receivers, link) {
    if (!testmsg(m, r->type, r->mode)) continue;
    list_del_init(&r->link);
    if (r->maxsize < (long)m->size) {
      r->result = nullptr;
      wake_up_process(r->task);
      r->result = (msg_message *)ERR_PTR(-E2BIG);
      continue;
    }
    q->lrpid = r->task->tgid;
    q->rtime = now_seconds();
    r->result = nullptr;
    wake_up_process(r->task);
    r->result = m;
    return true;
  }
  return false;
}

void freeque(ipc_space *ns, msgq *q) {
  wake_up_receivers(q, -EIDRM);
  wake_up_senders(q, true);
  ipc_remove_id(msg_ids(ns), &q->perm);
  msg_message *m, *n;
  list_for_each_entry_safe(m, n, &q->messages, link) {
    __atomic_sub_fetch(&ns->msg_hdrs, 1, __ATOMIC_RELAXED);
    free_msg(m);
  }
  __atomic_sub_fetch(&ns->msg_bytes, (int)q->cbytes, __ATOMIC_RELAXED);
  ipc_object_putref(&q->perm);
}

int newque(ipc_space *ns, ipc_params *params) {
  auto *q = (msgq *)ipc_object_alloc(sizeof(msgq));
  if (!q) return -ENOMEM;
  q->perm.mode = (u16)(params->flg & 0x1FF);
  q->perm.key = params->key;
  q->ctime = now_seconds();
  q->qbytes = (unsigned long)ns->msg_ctlmnb;
  INIT_LIST_HEAD(&q->messages);
  INIT_LIST_HEAD(&q->receivers);
  INIT_LIST_HEAD(&q->senders);
  int err = ipc_add_id(msg_ids(ns), &q->perm, ns->msg_ctlmni);
  if (err < 0) {
    ipc_object_putref(&q->perm);
    return err;
  }
  return q->perm.id;
}

constinit const ipc_ops msg_ops = {.getnew = newque, .associate = nullptr, .more_checks = nullptr};

msgq *msq_obtain_check(ipc_space *ns, int id) {
  ipc_object *p = ipc_obtain_object_check(msg_ids(ns), id);
  return IS_ERR(p) ? (msgq *)p : msq_of(p);
}

long do_msgsnd(int id, long type, u32 text, size_t size, int flg) {
  ipc_space *ns = &init_ipc_space;
  if ((long)size > ns->msg_ctlmax || (long)size < 0 || id < 0) return -EINVAL;
  if (type < 1) return -EINVAL;
  msg_message *m = load_msg(text, size);
  if (IS_ERR(m)) return PTR_ERR(m);
  m->type = type;

  msgq *q = msq_obtain_check(ns, id);
  long err = 0;
  if (IS_ERR(q)) {
    err = PTR_ERR(q);
    goto out_free;
  }
  for (;;) {
    if (ipc_perms(ns, &q->perm, 0222)) {
      err = -EACCES;
      goto out_free;
    }
    if (!ipc_valid_object(&q->perm)) {
      err = -EIDRM;
      goto out_free;
    }
    // The number of messages is bounded by the byte limit as well.
    if (q->cbytes + size <= q->qbytes && q->qnum + 1 <= q->qbytes) break;
    if (flg & IPC_NOWAIT) {
      err = -EAGAIN;
      goto out_free;
    }
    msgq_sender s;
    s.task = current;
    list_add_tail(&s.link, &q->senders);
    if (!ipc_object_getref(&q->perm)) {
      list_del(&s.link);
      err = -EIDRM;
      goto out_free;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    bool removed = !ipc_valid_object(&q->perm);
    ipc_object_putref(&q->perm);
    if (removed) {
      err = -EIDRM;
      goto out_free;
    }
    if (!list_empty(&s.link)) list_del(&s.link);
    if (signal_pending(current)) {
      err = -ERESTARTNOHAND;
      goto out_free;
    }
  }
  q->lspid = current->tgid;
  q->stime = now_seconds();
  if (!pipelined_send(q, m)) {
    list_add_tail(&m->link, &q->messages);
    q->cbytes += size;
    q->qnum++;
    __atomic_add_fetch(&ns->msg_bytes, (int)size, __ATOMIC_RELAXED);
    __atomic_add_fetch(&ns->msg_hdrs, 1, __ATOMIC_RELAXED);
  }
  return 0;
out_free:
  free_msg(m);
  return err;
}

msg_message *find_msg(msgq *q, long *type, int mode) {
  msg_message *found = nullptr, *m;
  list_for_each_entry(m, &q->messages, link) {
    if (!testmsg(m, *type, mode)) continue;
    if (mode == SEARCH_LESSEQUAL && m->type != 1) {
      // Keep looking for a lower type.
      *type = m->type - 1;
      found = m;
      continue;
    }
    return m;
  }
  return found ? found : (msg_message *)ERR_PTR(-EAGAIN);
}

long do_msgrcv(int id, u32 buf, long bufsz, long type, int flg) {
  ipc_space *ns = &init_ipc_space;
  if (id < 0 || bufsz < 0) return -EINVAL;
  if (flg & MSG_COPY) return (flg & IPC_NOWAIT) && !(flg & MSG_EXCEPT) ? -ENOSYS : -EINVAL;
  int mode;
  if (type == 0)
    mode = SEARCH_ANY;
  else if (type < 0) {
    mode = SEARCH_LESSEQUAL;
    // The smallest long has no negation; its bound is above every type.
    type = type == LONG_MIN ? LONG_MAX : -type;
  } else
    mode = (flg & MSG_EXCEPT) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;

  msg_message *m;
  for (;;) {
    msgq *q = msq_obtain_check(ns, id);
    if (IS_ERR(q)) return PTR_ERR(q);
    if (ipc_perms(ns, &q->perm, 0444)) return -EACCES;
    if (!ipc_valid_object(&q->perm)) return -EIDRM;
    long want = type;
    m = find_msg(q, &want, mode);
    if (!IS_ERR(m)) {
      if ((long)m->size > bufsz && !(flg & MSG_NOERROR)) return -E2BIG;
      list_del(&m->link);
      q->qnum--;
      q->rtime = now_seconds();
      q->lrpid = current->tgid;
      q->cbytes -= m->size;
      __atomic_sub_fetch(&ns->msg_bytes, (int)m->size, __ATOMIC_RELAXED);
      __atomic_sub_fetch(&ns->msg_hdrs, 1, __ATOMIC_RELAXED);
      wake_up_senders(q, false);
      break;
    }
    if (flg & IPC_NOWAIT) return -ENOMSG;

    msgq_receiver r;
    r.task = current;
    r.mode = mode;
    r.type = type;
    r.maxsize = (flg & MSG_NOERROR) ? 2147483647 : bufsz;
    r.result = (msg_message *)ERR_PTR(-EAGAIN);
    list_add_tail(&r.link, &q->receivers);
    // The queue may go while we sleep; the reference keeps its memory.
    bool ref = ipc_object_getref(&q->perm);
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    // A sender may be between its two hand-over steps.
    msg_message *res;
    while (!(res = r.result)) __asm__ __volatile__("" ::: "memory");
    if (res != (msg_message *)ERR_PTR(-EAGAIN)) {
      if (ref) ipc_object_putref(&q->perm);
      if (IS_ERR(res)) return PTR_ERR(res);
      m = res;
      break;
    }
    if (!list_empty(&r.link)) list_del(&r.link);
    if (ref) ipc_object_putref(&q->perm);
    if (signal_pending(current)) return -ERESTARTNOHAND;
  }
  long n = bufsz < (long)m->size ? bufsz : (long)m->size;
  long err = 0;
  if (put_user_u32((u32)m->type, buf) || store_msg(buf + 4, m, (size_t)n)) err = -EFAULT;
  free_msg(m);
  return err ? err : n;
}

void fill_msginfo(ipc_space *ns, msginfo_user *mi, int cmd) {
  memset(mi, 0, sizeof *mi);
  mi->max = ns->msg_ctlmax;
  mi->mnb = ns->msg_ctlmnb;
  mi->mni = ns->msg_ctlmni;
  mi->ssz = MSGSSZ;
  mi->seg = MSGSEG;
  if (cmd == MSG_INFO) {
    mi->pool = msg_ids(ns)->count;
    mi->map = __atomic_load_n(&ns->msg_hdrs, __ATOMIC_RELAXED);
    mi->tql = __atomic_load_n(&ns->msg_bytes, __ATOMIC_RELAXED);
  } else {
    mi->pool = MSGPOOL;
    mi->map = MSGMAP;
    mi->tql = MSGTQL;
  }
}

u16 clamp16(unsigned long v) { return v > 65535 ? 65535 : (u16)v; }

long msgctl_stat(ipc_space *ns, int id, int cmd, int version, u32 buf) {
  ipc_object *p = ipc_obtain_for_stat(ns, msg_ids(ns), id, cmd == MSG_STAT);
  if (IS_ERR(p)) return PTR_ERR(p);
  msgq *q = msq_of(p);
  ipc64_perm perm;
  ipc_perm_to_user(p, &perm);
  long ret = cmd == MSG_STAT ? p->id : 0;
  if (version == IPC_64) {
    msqid64_user u;
    memset(&u, 0, sizeof u);
    u.perm = perm;
    u.stime = (u32)q->stime;
    u.rtime = (u32)q->rtime;
    u.ctime = (u32)q->ctime;
    u.cbytes = (u32)q->cbytes;
    u.qnum = (u32)q->qnum;
    u.qbytes = (u32)q->qbytes;
    u.lspid = (u32)q->lspid;
    u.lrpid = (u32)q->lrpid;
    return copy_to_user(buf, &u, sizeof u) ? -EFAULT : ret;
  }
  msqid_old_user u;
  memset(&u, 0, sizeof u);
  ipc_perm_to_old(&perm, &u.perm);
  u.stime = (u32)q->stime;
  u.rtime = (u32)q->rtime;
  u.ctime = (u32)q->ctime;
  u.lcbytes = (u32)q->cbytes;
  u.lqbytes = (u32)q->qbytes;
  u.cbytes = clamp16(q->cbytes);
  u.qnum = clamp16(q->qnum);
  u.qbytes = clamp16(q->qbytes);
  u.lspid = (u32)q->lspid;
  u.lrpid = (u32)q->lrpid;
  return copy_to_user(buf, &u, sizeof u) ? -EFAULT : ret;
}

long msgctl_down(ipc_space *ns, int id, int cmd, int version, u32 buf) {
  ipc64_perm perm;
  unsigned long qbytes = 0;
  if (cmd == IPC_SET) {
    if (version == IPC_64) {
      msqid64_user u;
      if (copy_from_user(&u, buf, sizeof u)) return -EFAULT;
      perm = u.perm;
      qbytes = u.qbytes;
    } else {
      msqid_old_user u;
      if (copy_from_user(&u, buf, sizeof u)) return -EFAULT;
      memset(&perm, 0, sizeof perm);
      perm.uid = u.perm.uid;
      perm.gid = u.perm.gid;
      perm.mode = u.perm.mode;
      qbytes = u.qbytes ? u.qbytes : u.lqbytes;
    }
  }
  rwsem_write_guard g(&msg_ids(ns)->rwsem);
  ipc_object *p = ipc_ctl_owner_check(ns, msg_ids(ns), id);
  if (IS_ERR(p)) return PTR_ERR(p);
  msgq *q = msq_of(p);
  if (cmd == IPC_RMID) {
    freeque(ns, q);
    return 0;
  }
  if (qbytes > (unsigned long)ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) return -EPERM;
  int err = ipc_set_owner_mode(&perm, p);
  if (err) return err;
  q->qbytes = qbytes;
  q->ctime = now_seconds();
  // Receivers search again under the new permissions; senders may have room.
  wake_up_receivers(q, -EAGAIN);
  wake_up_senders(q, false);
  return 0;
}

}  // namespace

void msg_space_init(ipc_space *ns) {
  ns->msg_ctlmax = 8192;
  ns->msg_ctlmnb = 16384;
  ns->msg_ctlmni = 32000;
  ns->msg_bytes = 0;
  ns->msg_hdrs = 0;
  ipc_registry_init(msg_ids(ns));
}

long msgget(s32 key, int msgflg) {
  ipc_params params = {.key = key, .flg = msgflg, .size = 0};
  ipc_space *ns = &init_ipc_space;
  return ipc_get(ns, msg_ids(ns), &msg_ops, &params);
}

long msgsnd(int msqid, u32 msgp, size_t msgsz, int msgflg) {
  u32 type;
  if (get_user_u32(type, msgp)) return -EFAULT;
  return do_msgsnd(msqid, (long)(s32)type, msgp + 4, msgsz, msgflg);
}

long msgrcv(int msqid, u32 msgp, size_t msgsz, long msgtyp, int msgflg) {
  return do_msgrcv(msqid, msgp, (long)msgsz, msgtyp, msgflg);
}

long msgctl(int msqid, int cmd, u32 buf) {
  if (msqid < 0 || cmd < 0) return -EINVAL;
  ipc_space *ns = &init_ipc_space;
  int version = ipc_cmd_version(&cmd);
  switch (cmd) {
    case IPC_INFO:
    case MSG_INFO: {
      msginfo_user mi;
      fill_msginfo(ns, &mi, cmd);
      int max;
      {
        rwsem_read_guard g(&msg_ids(ns)->rwsem);
        max = ipc_highest_index(msg_ids(ns));
      }
      if (copy_to_user(buf, &mi, sizeof mi)) return -EFAULT;
      return max < 0 ? 0 : max;
    }
    case IPC_STAT:
    case MSG_STAT:
      return msgctl_stat(ns, msqid, cmd, version, buf);
    case IPC_SET:
    case IPC_RMID:
      return msgctl_down(ns, msqid, cmd, version, buf);
  }
  return -EINVAL;
}
