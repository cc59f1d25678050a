// TCP fast open, server side: the cookie (AES-128 of the address pair
// under a host key), the key's context, and the SYN that makes a child at
// once. The key is drawn at random the first time it is needed or written
// by the administrator; none is built in.
#pragma once
#include <veska/rcupdate.h>
#include <veska/spinlock.h>
#include <veska/types.h>

struct crypto_tfm;
struct sysctl_table;
struct sock;
struct skbuff;
struct request_sock;
struct dst_entry;
struct tfo_cookie;

constexpr unsigned TCP_FASTOPEN_KEY_LENGTH = 16;
constexpr int TCP_FASTOPEN_COOKIE_SIZE = 8;  // the cookies this host makes
// `tcp_fastopen` bits.
constexpr int TFO_CLIENT_ENABLE = 0x1, TFO_SERVER_ENABLE = 0x2, TFO_SERVER_COOKIE_NOT_REQD = 0x200,
              TFO_SERVER_WO_SOCKOPT1 = 0x400;

struct tfo_context {
  crypto_tfm *tfm;
  u8 key[TCP_FASTOPEN_KEY_LENGTH];
  deferred_callback rcu;
};

// The current context, replaced whole under the lock; readers use RCU.
extern tfo_context *tcp_fastopen_ctx;
extern spinlock_t tcp_fastopen_ctx_lock;

// 0, -ENOMEM or the cipher's error; the old context stays on failure.
int tcp_fastopen_key_install(const void *key, unsigned len);
void tcp_fastopen_key_init_once(bool publish);
// false when no key exists.
bool tcp_fastopen_cookie_make(const u8 block[16], tfo_cookie *foc);
// The cookie of the SYN's address pair, by the request's family.
bool tcp_fastopen_cookie_gen(request_sock *req, skbuff *syn, tfo_cookie *foc);
void tcp_fastopen_ctx_release(deferred_callback *head);
// A child in SYN-RECEIVED that already holds the SYN's data, or none; on
// return *foc is what the SYN-ACK carries.
sock *tcp_fastopen_accept_syn(sock *sk, skbuff *skb, request_sock *req, tfo_cookie *foc, dst_entry *dst);
// A fast-open child lets go of its request: at the handshake's end, or
// when reset (the request then waits 60 s on the listener's reset list).
void reqsk_fastopen_detach(sock *child, request_sock *req, bool reset);
// The "tcp_fastopen_key" setting (mode 0600): four 8-digit hexadecimal
// words joined by '-'.
int proc_tcp_fastopen_key(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
