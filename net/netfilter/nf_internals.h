// What the hook core (core.cpp) and the queue handler (nf_queue.cpp) call of
// each other.
#pragma once
#include <veska/netfilter.h>

unsigned nf_iterate(list_head *head, skbuff *skb, nf_hook_point_state *state, nf_hook_ops **elemp);
int nf_queue(skbuff *skb, nf_hook_ops *elem, nf_hook_point_state *state, unsigned queuenum);
void nf_queue_nf_hook_drop(net_namespace *net, const nf_hook_ops *ops);
