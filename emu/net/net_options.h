// The network part of the command line: PHYs, back ends, their binding to
// the MACs, capture filters and timed monitor commands.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/phy_model.h"

namespace emu {

struct PhyOption {
  std::string bus;   // "mdio0" or "mdio1"
  std::string wire;  // "gmac0"/"gmac1"; empty: the bus's own MAC
  PhyConfig cfg;
};

struct NetdevOption {
  std::string type;  // "pcap", "socket"
  std::string id;
  std::string in, out;          // pcap
  uint64_t interval = 0;        // pcap: cycles between replayed frames (0: the time stamps)
  std::string udp, localaddr;   // socket
  std::string ifname;           // tap
  int fd = -1;                  // tap: an open TAP descriptor
};

struct GmacBinding {
  unsigned unit;
  std::string netdev;
  // A MAC on a PHY of a switch (the `switches` entry; -1: none): that
  // PHY's link follows the back end.
  int switch_phy_of = -1;
  unsigned phy = 0;
};

struct DumpOption {
  std::string id, netdev, file;
};

// -device builtin-switch|ar8216|...,KEY=VALUE,...: checked when the
// network is built (the machine decides what exists).
struct SwitchOption {
  std::string model;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string board;  // the board machine whose own switch it is, else empty
};

struct NetOptions {
  std::vector<SwitchOption> switches;
  unsigned soc_type = 0;  // the machine's SoC type code (which switch it has built in)
  std::vector<PhyOption> phys;
  std::vector<NetdevOption> netdevs;
  std::vector<GmacBinding> bindings;
  std::vector<DumpOption> dumps;
  std::vector<std::pair<uint64_t, std::string>> at;  // -at N,COMMAND
  std::string trace_mdio;
  std::string monitor;  // -monitor unix:PATH,server=on,wait=off: the socket path
};

// Handles one option with its value; returns 1 when taken, 0 when the
// option is not a network option, -1 after printing an error.
int parse_net_option(const std::string &opt, const std::string &value, NetOptions &out);
// True for the network options that take a value.
bool is_net_option(const std::string &opt);

extern const char kNetUsage[];

}  // namespace emu
