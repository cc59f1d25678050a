// The kinds of -device and their properties, as `-device help` lists them.
#include "device_kinds.h"

#include "pci/pci_bus.h"

namespace emu {

namespace {

// Shared tail of the property text for the I2C chip kinds: chip_props() puts a kind's own lines in
// front of it. Each line is indented by two spaces and its description starts at column 23, so a
// new property has to keep that spacing for the columns to line up.
constexpr const char kI2cChipCommon[] =
    "  bus=ID               the i2c-gpio bus (its id, or i2cK in order); required\n"
    "  addr=A               the chip's bus address; required\n"
    "  ten=1                answer at the ten-bit address addr\n"
    "  stretch-us=U         hold SCL low for U microseconds after each byte and acknowledge\n"
    "  hold-sda=N|forever   hold SDA low from power-on until N clock pulses have passed\n";

// Lines for the three expander kinds alone. The bus and address properties are not repeated here
// because chip_props() adds them behind this text.
constexpr const char kExpanderProps[] =
    "  id=NAME              names the pins in the GPIO trace (NAME.P; default expK in order)\n"
    "  low=MASK             pins tied low from outside\n"
    "  link=PIN:GPIO        the pin follows a SoC GPIO line (repeatable)\n"
    "  int=GPIO             the open-drain INT output on a SoC GPIO line\n";

// Joins the two texts straight together, so `own` has to end in a newline or its last property
// would run into the bus= line. The result is a new string; a caller that keeps a pointer into it
// must also keep the string.
std::string chip_props(const char *own) { return std::string(own) + kI2cChipCommon; }

}  // namespace

// Builds the table on the first call and returns the same vector from then on. Nothing changes it
// afterwards, so the pointers that find_device_kind() hands out stay valid while the program runs.
// The property strings come before the table because its rows take c_str() pointers from them.
const std::vector<DeviceKind> &device_kinds() {
  // Static because the pcf8574, pcf8574a and pcf8575 rows store this string's c_str(), not a copy.
  // As a plain local it would be destroyed on return and leave those rows pointing at freed
  // memory.
  static const std::string expander = chip_props(kExpanderProps);
  static const std::string eeprom =
      chip_props("  file=F               the first 256 bytes of F as contents (default 0xff)\n");
  // Shared by the five ar82xx and ar83xx rows, so an edit here changes the help of all of them.
  static const std::string switch_chip =
      "  bus=mdio0|mdio1|mdio-gpio  the management bus; required\n"
      "  cpu=gmacN            wires port 0 to a MAC\n"
      "  cpu6=gmacN           wires port 6 to a MAC\n"
      "  portN=ID             cable port N (1-5) to back end ID\n"
      "  rev=N                the chip's revision\n"
      "  eee=on               energy-efficient Ethernet on\n"
      "  id=ID                the chip's name for monitor commands\n";
  // Shared by both Marvell rows; where the two chips differ, as with addr=, the line itself has to
  // say so.
  static const std::string marvell_chip =
      "  bus=mdio0|mdio1      the management bus; required\n"
      "  addr=BASE            the 88E6060's base address (default 0; the 88E6063 ignores it)\n"
      "  cpu=gmacN            wires port 5 to a MAC\n"
      "  portN=ID             cable port N (0-4) to back end ID\n"
      "  rev=N                the identifier register (port register 3)\n"
      "  flow=on              the port status shows flow control\n"
      "  reset-stuck=on       a switch reset never completes\n"
      "  id=ID                the CPU link's name for -object filter-dump\n";
  // Row order is the order in which the help lists the kinds, and lookup takes the first matching
  // name, so a second row with the same name could not be found. A summary carries no newline,
  // since the listing adds it, while the property text ends each of its lines itself. The PCI rows
  // have no text here: their null pointer must not be used as a string.
  static const std::vector<DeviceKind> kinds = {
      {"gmac", DeviceClass::net, "binds a network back end to a SoC Ethernet MAC",
       "  unit=0|1             the MAC; required\n"
       "  netdev=ID            the back end (-netdev or -nic); required\n"},
      {"phy", DeviceClass::net, "an Ethernet PHY on an MDIO bus",
       "  bus=mdio0|mdio1|mdio-gpio  the management bus; required\n"
       "  addr=A               the PHY address, 0-31\n"
       "  id=0xNNNNNNNN        the identifier registers 2 and 3\n"
       "  vendor=generic|marvell|micrel|ar803x|ksz8873  register model (default generic)\n"
       "  gigabit=on|off       1000 Mb/s abilities (default on)\n"
       "  partner=LIST         the link partner's abilities joined with +, all or none (default all)\n"
       "  an-time=MS|never     autonegotiation time (default 1)\n"
       "  wire=gmac0|gmac1     the MAC whose back end is the cable (default the bus's own)\n"},
      {"builtin-switch", DeviceClass::net, "the SoC's built-in Ethernet switch, its ports cabled to back ends",
       "  portN=ID             cable port N (1-5) to back end ID; port 5 (PHY 4) may reach GE0 instead\n"
       "  version=N            the switch's revision register\n"
       "  phy-id=0xNNNN        the identifier of its port PHYs\n"},
      {"ar8216", DeviceClass::net, "an AR8216 switch chip on an MDIO bus", switch_chip.c_str()},
      {"ar8236", DeviceClass::net, "an AR8236 switch chip on an MDIO bus", switch_chip.c_str()},
      {"ar8316", DeviceClass::net, "an AR8316 switch chip on an MDIO bus", switch_chip.c_str()},
      {"ar8327", DeviceClass::net, "an AR8327 switch chip on an MDIO bus", switch_chip.c_str()},
      {"ar8337", DeviceClass::net, "an AR8337 switch chip on an MDIO bus", switch_chip.c_str()},
      {"rtl8366s", DeviceClass::net, "an RTL8366S switch chip managed on two SoC GPIO lines",
       "  sda=N, sck=M         the data and clock lines; required\n"
       "  cpu=gmacN            the MAC wired to port 5\n"
       "  portN=ID             cable port N (0-4) to back end ID\n"
       "  reset=BIT            the SoC reset-register bit that holds the chip\n"
       "  nak=on               never acknowledge a byte\n"
       "  chip-id=0xNNNN       the identification words (default 0x8366 and 0x6027)\n"
       "  rev=N                the chip version\n"
       "  mib-busy=on          the counter block stays busy\n"
       "  reset-stuck=on       the soft reset never completes\n"},
      {"rtl8366rb", DeviceClass::net, "an RTL8366RB switch chip managed on two SoC GPIO lines",
       "  sda=N, sck=M         the data and clock lines; required\n"
       "  cpu=gmacN            the MAC wired to port 5\n"
       "  portN=ID             cable port N (0-4) to back end ID\n"
       "  reset=BIT            the SoC reset-register bit that holds the chip\n"
       "  nak=on               never acknowledge a byte\n"
       "  chip-id=0xNNNN       the identification words (default 0x5937)\n"
       "  rev=N                the chip version\n"
       "  mib-busy=on          the counter block stays busy\n"
       "  reset-stuck=on       the soft reset never completes\n"},
      {"rtl8367", DeviceClass::net, "an RTL8367 switch chip managed on two SoC GPIO lines",
       "  sda=N, sck=M         the data and clock lines; required\n"
       "  cpu=gmacN            the MAC wired to port 9\n"
       "  portN=ID             cable port N (0-8) to back end ID\n"
       "  reset=BIT            the SoC reset-register bit that holds the chip\n"
       "  nak=on               never acknowledge a byte\n"
       "  chip-id=0xNNNN       the chip number (default 0x3670)\n"
       "  rev=N, mode=N        the chip revision and mode\n"
       "  phy-data=0xNNNN      PHY 0's data word that picks the set-up table\n"
       "  mib-busy=on          the counter block stays busy\n"
       "  reset-stuck=on       the soft reset never completes\n"
       "  phy-busy=on          the PHY command never completes\n"},
      {"mv88e6060", DeviceClass::net, "a Marvell 88E6060 switch chip on an MDIO bus", marvell_chip.c_str()},
      {"mv88e6063", DeviceClass::net, "a Marvell 88E6063 switch chip on an MDIO bus", marvell_chip.c_str()},
      {"mdio-gpio", DeviceClass::board_chip, "an MDIO bus bit-banged on SoC GPIO lines (one only)",
       "  mdc=N                the clock line; required\n"
       "  mdio=M               the data line; required\n"
       "  mdo=K                the master's separate data output line\n"},
      {"i2c-gpio", DeviceClass::board_chip, "an I2C bus on two SoC GPIO lines",
       "  id=ID                the bus's name for its chips' bus= (default i2cK in order)\n"
       "  sda=N                the data line; required\n"
       "  scl=M                the clock line; required\n"},
      {"at24c02", DeviceClass::board_chip, "a 256-byte I2C EEPROM", eeprom.c_str()},
      {"pcf8574", DeviceClass::board_chip, "an 8-line I2C GPIO expander", expander.c_str()},
      {"pcf8574a", DeviceClass::board_chip, "an 8-line I2C GPIO expander (the A address range)",
       expander.c_str()},
      {"pcf8575", DeviceClass::board_chip, "a 16-line I2C GPIO expander", expander.c_str()},
      {"pci-ep", DeviceClass::pci, "a PCI endpoint", nullptr},
      {"pci-bridge", DeviceClass::pci, "a PCI-to-PCI bridge", nullptr},
  };
  return kinds;
}

// Matches the whole name and its case: "rtl8366" finds neither rtl8366s nor rtl8366rb. The result
// points into the static table, so the caller must not free it.
const DeviceKind *find_device_kind(const std::string &name) {
  // The loop variable has to be a reference. With a copy, &k would be the address of a local that
  // is gone after the return.
  for (const DeviceKind &k : device_kinds())
    if (name == k.name) return &k;
  return nullptr;
}

// Builds the listing straight from the table, so a new row shows up here without further work.
std::string device_kinds_help() {
  std::string s = "Devices (-device KIND,help lists a kind's properties):\n";
  for (const DeviceKind &k : device_kinds()) {
    std::string name = k.name;
    // Pads names to 12 columns and adds one more space: "gmac" gets 8 + 1 spaces and its summary
    // starts at column 15. A name of 12 or more characters gets one space of padding instead, so
    // the 14 characters of "builtin-switch" push its summary to column 18. The size test is needed
    // because size() is unsigned: 12 - 14 would wrap to a huge count.
    s += "  " + name + std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') + " " + k.summary + "\n";
  }
  return s;
}

// Looks the name up first, so the class and the text come from the same row that the listing
// shows.
std::string device_kind_help(const std::string &name) {
  const DeviceKind *k = find_device_kind(name);
  if (!k) return "";
  // Has to come before the line below: the PCI rows hold a null properties pointer, and appending
  // a null char pointer to a std::string is undefined behaviour.
  if (k->cls == DeviceClass::pci) return pci_device_help(name);
  return name + " properties:\n" + k->properties;
}

}  // namespace emu
