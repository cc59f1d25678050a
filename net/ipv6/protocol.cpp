// The IPv6 upper-protocol and offload tables: 256 slots each, indexed by
// the next-header value, read under RCU and written by one
// compare-and-exchange per slot.
#include <veska/ipv6.h>
#include <veska/netdevice.h>

const ip6_proto_handler *inet6_protos[256];
const net_offload *inet6_offloads[256];

namespace {

template <typename T>
int slot_install(const T **slot, const T *rec) {
  const T *expected = nullptr;
  return __atomic_compare_exchange_n(slot, &expected, rec, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED) ? 0 : -1;
}

// Clears the slot only when it holds `rec`, then waits for running readers
// whatever the outcome: the caller may free the record on return.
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

int inet6_add_protocol(const ip6_proto_handler *prot, unsigned char value) {
  return slot_install(&inet6_protos[value], prot);
}

int inet6_del_protocol(const ip6_proto_handler *prot, unsigned char value) {
  return slot_remove(&inet6_protos[value], prot);
}

int inet6_add_offload(const net_offload *prot, unsigned char value) {
  return slot_install(&inet6_offloads[value], prot);
}

int inet6_del_offload(const net_offload *prot, unsigned char value) {
  return slot_remove(&inet6_offloads[value], prot);
}
