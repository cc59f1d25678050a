// The protocol and offload handler tables of IPv4. Registration happens at
// start-up; readers index the slots under RCU without taking a lock.
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/protocol.h>

const net_protocol *inet_protocol_handlers[MAX_INET_PROTOS];
const net_offload *inet_offloads[MAX_INET_PROTOS];

namespace {

template <typename T>
int slot_install(const T **slot, const T *rec) {
  const T *expected = nullptr;
  return __atomic_compare_exchange_n(slot, &expected, rec, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED) ? 0 : -1;
}

// Clears the slot only when it holds `rec`; readers that loaded the old
// pointer are waited for in every case, so the caller may reuse the record.
template <typename T>
int slot_remove(const T **slot, const T *rec) {
  const T *expected = rec;
  int ret = __atomic_compare_exchange_n(slot, &expected, (const T *)nullptr, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)
                ? 0
                : -1;
  synchronize_net();
  return ret;
}

}  // namespace

int inet_add_protocol(const net_protocol *prot, unsigned protocol) {
  if (!(prot->flags & NET_PROTO_NETNS_OK)) {
    pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
    return -EINVAL;
  }
  return slot_install(&inet_protocol_handlers[protocol & 0xff], prot);
}

int inet_del_protocol(const net_protocol *prot, unsigned protocol) {
  return slot_remove(&inet_protocol_handlers[protocol & 0xff], prot);
}

int inet_add_offload(const net_offload *prot, unsigned protocol) {
  return slot_install(&inet_offloads[protocol & 0xff], prot);
}

int inet_del_offload(const net_offload *prot, unsigned protocol) {
  return slot_remove(&inet_offloads[protocol & 0xff], prot);
}
