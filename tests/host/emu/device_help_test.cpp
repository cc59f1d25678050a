// `-device help` lists every kind -device takes, each with a description,
// and `-device KIND,help` lists each kind's properties; an unknown kind is
// refused while the options are read.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace emu::test {
namespace {

// Runs -device help requests through the option parser and checks what it prints. parse builds a
// writable argv whose pointers refer to its own copies of the strings, and help_of wraps it to
// capture stdout. The listing test collects the kinds from the general help and then asks each one
// for its own, so a newly listed kind is covered too. The parser's result is -1 when help was
// given and 1 when the options were refused.
int parse(std::vector<std::string> args, MachineOptions &o) {
  args.insert(args.begin(), "veska-emu");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), o);
}

std::string help_of(const std::string &value, int *status) {
  MachineOptions o;
  testing::internal::CaptureStdout();
  *status = parse({"-device", value}, o);
  return testing::internal::GetCapturedStdout();
}

TEST(DeviceHelp, ListsEveryKindWithItsProperties) {
  int status = 0;
  std::istringstream list(help_of("help", &status));
  EXPECT_EQ(status, -1);
  std::string line;
  ASSERT_TRUE(std::getline(list, line));
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(line.rfind("Devices", 0), 0u) << line;
  std::set<std::string> kinds;
  while (std::getline(list, line)) {
    std::istringstream words(line);
    std::string kind, description;
    words >> kind;
    // What is left after the kind still has its leading spaces, so the first other character must
    // be past position 0.
    std::getline(words, description);
    EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
    EXPECT_GT(description.find_first_not_of(' '), 0u) << line;
    // Needed beside the check above: npos is the largest size_t, so a line without a description
    // passes the "greater than 0" test.
    EXPECT_NE(description.find_first_not_of(' '), std::string::npos) << "no description: " << line;
    EXPECT_TRUE(kinds.insert(kind).second) << "listed twice: " << kind;
  }
  for (const char *want : {"gmac", "phy", "mdio-gpio", "i2c-gpio", "at24c02", "pcf8574", "pcf8574a",
                           "pcf8575", "pci-ep", "pci-bridge"})
    EXPECT_TRUE(kinds.count(want)) << want << " is not listed";
  // Each listed kind answers its own help with its properties.
  for (const std::string &kind : kinds) {
    std::string props = help_of(kind + ",help", &status);
    EXPECT_EQ(status, -1) << kind;
    EXPECT_EQ(props.rfind(kind + " properties:\n", 0), 0u) << props;
    size_t lines = 0;
    for (char c : props) lines += c == '\n';
    // Two line ends are the heading and at least one property.
    EXPECT_GE(lines, 2u) << kind << " lists no property";
    EXPECT_NE(props.find("="), std::string::npos) << props;
  }
}

TEST(DeviceHelp, UnknownKindIsRefused) {
  // The message must quote the bare kind in each case, without the ",help" or ",x=1" after it.
  for (const char *bad : {"frob", "frob,help", "frob,x=1"}) {
    MachineOptions o;
    testing::internal::CaptureStderr();
    int r = parse({"-kernel", "k", "-device", bad}, o);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 1) << bad;
    EXPECT_NE(err.find("unknown device kind 'frob'"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace emu::test
