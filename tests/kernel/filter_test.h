// Fixtures of the socket-filter and program-type self-tests: a bare socket
// record that only carries a filter, attaching a ready program to it, and
// a linear packet holding given bytes from its link header on.
#pragma once
#include <veska/types.h>

struct sock;
struct skbuff;
struct bpf_prog;

sock *filter_test_sock();
// Detaches the filter, if any, and frees the record.
void filter_test_sock_free(sock *sk);
// Charges and installs `prog` (which the socket then owns); 0 or -ENOMEM.
int filter_test_attach(sock *sk, bpf_prog *prog);
// The link header starts the data; the network header follows 14 bytes on.
skbuff *filter_test_skb(const u8 *bytes, unsigned len);
