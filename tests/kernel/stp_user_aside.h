// The bridge's spanning tree is the STP access point's standing user:
// cases that register a spanning-tree user of their own step it aside for
// their run and put it back afterwards.
#pragma once
#include <veska/llc.h>

extern const stp_proto br_stp_proto;

struct [[nodiscard]] stp_user_aside {
  stp_user_aside() { stp_proto_unregister(&br_stp_proto); }
  ~stp_user_aside() { (void)stp_proto_register(&br_stp_proto); }
  stp_user_aside(const stp_user_aside &) = delete;
  stp_user_aside &operator=(const stp_user_aside &) = delete;
};
