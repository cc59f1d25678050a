// Every kind of device -device takes, for `-device help` and `-device
// KIND,help`: one table, so the lists cannot miss a kind the parser takes.
#pragma once

#include <string>
#include <vector>

namespace emu {

// Where a kind's description goes once it is parsed.
enum class DeviceClass { net, board_chip, pci };

struct DeviceKind {
  const char *name;
  DeviceClass cls;
  const char *summary;     // one line
  const char *properties;  // one line per property (PCI kinds: from the PCI code)
};

const std::vector<DeviceKind> &device_kinds();
// The kind of that name, or nullptr.
const DeviceKind *find_device_kind(const std::string &name);
// `-device help`: every kind with its summary.
std::string device_kinds_help();
// `-device KIND,help`: the kind's properties; empty for an unknown kind.
std::string device_kind_help(const std::string &name);

}  // namespace emu
