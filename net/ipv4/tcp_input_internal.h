// Calls of TCP input into parts of TCP that are not in the tree yet.
#pragma once
#include <veska/types.h>

struct sock;
struct request_sock;

// Fast open's passive side (its children exist only once it is built).
[[gnu::weak]] void reqsk_fastopen_detach(sock *sk, request_sock *req, bool reset);

