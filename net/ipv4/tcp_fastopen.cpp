// TCP fast open, server side: see tcp_fastopen.h.
#include <veska/crypto.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net.h>
#include <veska/once.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/request_sock.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysctl.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_metrics.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>

tfo_context *tcp_fastopen_ctx;
DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

namespace {

constexpr unsigned long TFO_RESET_HOLD = 60 * HZ;  // a reset child's request stays this long

tfo_context *ctx_get() { return __atomic_load_n(&tcp_fastopen_ctx, __ATOMIC_ACQUIRE); }

void key_init(bool publish) {
  u8 key[TCP_FASTOPEN_KEY_LENGTH];
  get_random_bytes(key, sizeof key);
  if (publish) (void)tcp_fastopen_key_install(key, sizeof key);
  memset(key, 0, sizeof key);
}

}  // namespace

void tcp_fastopen_ctx_release(deferred_callback *head) {
  tfo_context *ctx = (tfo_context *)((u8 *)head - offsetof(tfo_context, rcu));
  crypto_free_tfm(ctx->tfm);
  memset(ctx->key, 0, sizeof ctx->key);
  kfree(ctx);
}

int tcp_fastopen_key_install(const void *key, unsigned len) {
  auto *ctx = (tfo_context *)kzalloc(sizeof(tfo_context), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  crypto_tfm *tfm = crypto_alloc_cipher("aes", 0, 0);
  if (IS_ERR(tfm)) {
    int err = (int)PTR_ERR(tfm);
    kfree(ctx);
    pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
    return err;
  }
  int err = crypto_cipher_setkey(tfm, (const u8 *)key, len);
  if (err) {
    pr_err("TCP: TFO cipher key error: %d\n", err);
    crypto_free_tfm(tfm);
    kfree(ctx);
    return err;
  }
  ctx->tfm = tfm;
  memcpy(ctx->key, key, len < sizeof ctx->key ? len : sizeof ctx->key);
  tfo_context *old;
  {
    spin_lock_guard g(&tcp_fastopen_ctx_lock);
    old = tcp_fastopen_ctx;
    __atomic_store_n(&tcp_fastopen_ctx, ctx, __ATOMIC_RELEASE);
  }
  // A cookie being made meanwhile still uses the old cipher.
  if (old) call_rcu_sched(&old->rcu, tcp_fastopen_ctx_release);
  return 0;
}

void tcp_fastopen_key_init_once(bool publish) { DO_ONCE(key_init, publish); }

bool tcp_fastopen_cookie_make(const u8 block[16], tfo_cookie *foc) {
  rcu_read_guard g;
  tfo_context *ctx = ctx_get();
  if (!ctx) return false;
  crypto_cipher_encrypt_one(ctx->tfm, foc->val, block);
  foc->len = TCP_FASTOPEN_COOKIE_SIZE;
  return true;
}

bool tcp_fastopen_cookie_gen(request_sock *req, skbuff *syn, tfo_cookie *foc) {
  int family = req->rsk_ops ? req->rsk_ops->family : AF_INET;
  if (family == AF_INET) {
    const iphdr *iph = ip_hdr(syn);
    be32 path[4] = {iph->saddr, iph->daddr, be32{0}, be32{0}};
    return tcp_fastopen_cookie_make((const u8 *)path, foc);
  }
  if (family == AF_INET6) {
    // A CBC-MAC of the two addresses: AES(AES(source) XOR destination).
    const u8 *ip6 = skb_network_header(syn);
    tfo_cookie tmp;
    if (!tcp_fastopen_cookie_make(ip6 + 8, &tmp)) return false;
    u8 buf[16];
    memcpy(buf, tmp.val, 16);
    for (int i = 0; i < 16; i++) buf[i] ^= ip6[24 + i];
    return tcp_fastopen_cookie_make(buf, foc);
  }
  return false;
}

namespace {

// Room on the listener's fast-open queue, making it by dropping the
// oldest reset request once its hold time is over.
bool fastopen_queue_check(sock *sk) {
  fastopen_queue *q = &inet_csk(sk)->icsk_accept_queue.fastopenq;
  if (q->max_qlen == 0) return false;
  if (q->qlen >= q->max_qlen) {
    request_sock *req1;
    {
      spin_lock_guard g(&q->lock);
      req1 = q->rskq_rst_head;
      if (!req1 || time_after(req1->rsk_timer.expires, jiffies)) return false;
      q->rskq_rst_head = req1->dl_next;
      q->qlen--;
    }
    reqsk_put(req1);
  }
  return true;
}

sock *fastopen_create_child(sock *sk, skbuff *skb, request_sock *req) {
  req->num_retrans = 0;
  req->num_timeout = 0;
  req->sk = nullptr;
  bool own_req;
  sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
  if (!child) return nullptr;
  fastopen_queue *q = &inet_csk(sk)->icsk_accept_queue.fastopenq;
  {
    spin_lock_guard g(&q->lock);
    q->qlen++;
  }
  tcp_sock *tp = tcp_sk(child);
  tp->fastopen_rsk = req;
  tcp_rsk(req)->tfo_listener = 1;
  // The window of a SYN is never scaled.
  tp->snd_wnd = be16_to_cpu(tcp_hdr(skb)->window);
  tp->max_window = tp->snd_wnd;
  // The child resends its SYN-ACK itself: the request is in no table.
  inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
  __atomic_store_n(&req->rsk_refcnt, 2, __ATOMIC_RELAXED);
  inet_csk(child)->icsk_af_ops->rebuild_header(child);
  tcp_ca_start(child);
  tcp_mtup_init(child);
  tcp_metrics_init_socket(child);
  tcp_rcv_space_init(child);

  u32 seq = TCP_SKB_CB(skb)->seq;
  u32 end_seq = TCP_SKB_CB(skb)->end_seq;
  if (end_seq != seq + 1) {
    skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
    if (likely(skb2)) {
      skb_dst_drop(skb2);
      __skb_pull(skb2, tcp_hdrlen(skb));
      skb_set_owner_r(skb2, child);
      __skb_queue_tail(&child->sk_receive_queue, skb2);
      tp->syn_data_acked = 1;
      tp->bytes_received = end_seq - seq - 1;
    } else {
      // Not acknowledged: the client sends the data again.
      end_seq = seq + 1;
    }
  }
  tcp_rsk(req)->rcv_nxt = tp->rcv_nxt = end_seq;
  return child;
}

}  // namespace

sock *tcp_fastopen_accept_syn(sock *sk, skbuff *skb, request_sock *req, tfo_cookie *foc, dst_entry *) {
  tfo_cookie valid_foc = {.val = {}, .len = -1, .exp = 0};
  bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
  if (!((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) && fastopen_queue_check(sk))) {
    foc->len = -1;
    return nullptr;
  }
  bool accept = syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD);
  if (!accept && foc->len >= 0 && tcp_fastopen_cookie_gen(req, skb, &valid_foc) &&
      foc->len == TCP_FASTOPEN_COOKIE_SIZE && foc->len == valid_foc.len &&
      !memcmp(foc->val, valid_foc.val, TCP_FASTOPEN_COOKIE_SIZE))
    accept = true;
  if (accept) {
    sock *child = fastopen_create_child(sk, skb, req);
    if (child) {
      foc->len = -1;
      return child;
    }
    // No child: answered as a wrong cookie would be.
    if (valid_foc.len < 0) (void)tcp_fastopen_cookie_gen(req, skb, &valid_foc);
  }
  // The client gets the right cookie (or its request for one is answered).
  valid_foc.exp = foc->exp;
  *foc = valid_foc;
  return nullptr;
}

void reqsk_fastopen_detach(sock *child, request_sock *req, bool reset) {
  sock *lsk = req->rsk_listener;
  fastopen_queue *q = &inet_csk(lsk)->icsk_accept_queue.fastopenq;
  tcp_sk(child)->fastopen_rsk = nullptr;
  {
    spin_lock_guard g(&q->lock);
    q->qlen--;
    tcp_rsk(req)->tfo_listener = 0;
    if (req->sk) return;  // not accepted yet: the accept queue still holds it
    if (reset && lsk->sk_state == TCP_LISTEN) {
      // Kept on the reset list, counted against the queue, for 60 s: a
      // spoofed flood of data SYNs cannot make children without end.
      req->rsk_timer.expires = jiffies + TFO_RESET_HOLD;
      if (!q->rskq_rst_head) q->rskq_rst_head = req;
      else q->rskq_rst_tail->dl_next = req;
      req->dl_next = nullptr;
      q->rskq_rst_tail = req;
      q->qlen++;
      return;
    }
  }
  reqsk_put(req);
}

// ---------------------------------------------------------------------------
// The key setting.

namespace {

bool parse_key_words(const char *s, u32 w[4]) {
  for (int i = 0; i < 4; i++) {
    u32 v = 0;
    int digits = 0;
    while (*s == ' ') s++;
    for (;; s++, digits++) {
      char c = *s;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) break;
      if (digits >= 8 && v >> 28) return false;
      v = v << 4 | (u32)d;
    }
    if (!digits) return false;
    w[i] = v;
    if (i < 3) {
      if (*s != '-') return false;
      s++;
    }
  }
  while (*s == ' ' || *s == '\n') s++;
  return *s == 0;
}

}  // namespace

int proc_tcp_fastopen_key(sysctl_table *, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  constexpr int LEN = TCP_FASTOPEN_KEY_LENGTH * 2 + 10;
  char *buf = (char *)kmalloc(LEN, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  u32 key[4] = {};
  {
    rcu_read_guard g;
    tfo_context *ctx = ctx_get();
    if (ctx) memcpy(key, ctx->key, sizeof key);
  }
  snprintf(buf, LEN, "%08x-%08x-%08x-%08x", key[0], key[1], key[2], key[3]);
  sysctl_table tbl = {.procname = nullptr, .data = buf, .maxlen = LEN, .mode = 0600, .child = nullptr,
                      .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr};
  int ret = proc_dostring(&tbl, write, ubuf, lenp, ppos);
  if (write && ret == 0) {
    if (!parse_key_words(buf, key)) {
      ret = -EINVAL;
    } else {
      // The random key must not replace this one later.
      tcp_fastopen_key_init_once(false);
      ret = tcp_fastopen_key_install(key, TCP_FASTOPEN_KEY_LENGTH);
    }
  }
  memset(key, 0, sizeof key);
  memset(buf, 0, LEN);
  kfree(buf);
  return ret;
}
