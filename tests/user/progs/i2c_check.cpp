// /init of the i2c archive, on the emulated board whose device tree has the
// GPIO I2C bus with a 24c02 and a PCF8575: the adapter's and clients'
// files, clients made and deleted through "new_device" and
// "delete_device" with their refusals, the expander's lines through the
// GPIO sysfs interface (a tied-low pin, a pin linked to a SoC output the
// program drives), and the LED on an expander line. Reports in TAP, then
// powers the board off.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// Any stat failure counts as absent, not just a missing file, so a false result does not say why.
bool exists(const char *path) {
  vu_stat64 st;
  return sys_stat64(path, &st) == 0;
}

// One buffer serves each at() call: a returned path holds until the next call overwrites it, so
// use it at once and do not keep two. A path over 127 characters is cut short.
char path_buf[128];
const char *at(const char *fmt, unsigned n) {
  snprintf(path_buf, sizeof path_buf, fmt, n);
  return path_buf;
}

// The expander's first line number, from its gpiochip directory.
int expander_base() {
  // The base is found by its label, as the number is not fixed here. A base with no gpiochip
  // directory gives a null text and is skipped, and the compare includes the newline that sysfs
  // ends the label with.
  for (unsigned base = 0; base < 512; base++) {
    const char *label = read_text(at("/sys/class/gpio/gpiochip%u/label", base));
    if (label && strcmp(label, "pcf8575\n") == 0) return (int)base;
  }
  // No valid line number is negative, so expander_lines can test for base >= 0.
  return -1;
}

// Reads what the board set up at boot and changes nothing, so it has to run before the cases that
// add clients or drive lines.
void adapter_and_clients() {
  TAP_STREQ(read_text("/sys/bus/i2c/devices/i2c-0/name"), "i2c\n", "the adapter is named after its device");
  TAP_STREQ(read_text("/sys/bus/i2c/devices/0-0050/name"), "24c02\n", "the EEPROM's client name");
  TAP_STREQ(read_text("/sys/bus/i2c/devices/0-0050/modalias"), "i2c:24c02\n", "its module alias");
  TAP_STREQ(read_text("/sys/bus/i2c/devices/0-0020/name"), "pcf8575\n", "the expander's client name");
  const char *ev = read_text("/sys/bus/i2c/devices/0-0050/uevent");
  // strstr, since the event text may hold other lines besides this one.
  tap_ok(ev && strstr(ev, "MODALIAS=i2c:24c02\n"), "the client's event carries MODALIAS");
  vu_stat64 st;
  // The mask drops the file-type bits of st_mode, which leaves the permissions: 0444 is read for
  // all, write for none.
  tap_ok(sys_stat64("/sys/module/i2c_algo_bit/parameters/bit_test", &st) == 0 && (st.st_mode & 0777) == 0444,
         "bit_test is a read-only parameter file");
  TAP_STREQ(read_text("/sys/module/i2c_algo_bit/parameters/bit_test"), "1\n", "set to 1 by the command line");
}

// The writes build on each other: the duplicate needs 0x57 to be there, and the second delete
// needs it gone. Both clients made here are deleted again.
void user_space_clients() {
  const char *nd = "/sys/bus/i2c/devices/i2c-0/new_device", *dd = "/sys/bus/i2c/devices/i2c-0/delete_device";
  // A write that succeeds returns its full length: 5 for the type, 1 blank, 4 for the address and
  // 1 newline make 11.
  TAP_EQ(write_text(nd, "24c02 0x57\n"), 11, "new_device makes a client");
  tap_ok(exists("/sys/bus/i2c/devices/0-0057"), "0-0057 exists");
  TAP_EQ(write_text(nd, "24c02 0x57\n"), -EINVAL, "a second client at the address is refused");
  // Adding 0xa000 to the address marks ten-bit addressing, so 0xa057 does not clash with the
  // seven-bit 0x57 made above.
  TAP_EQ(write_text(nd, "24c02 0xa057\n"), 13, "a ten-bit client");
  tap_ok(exists("/sys/bus/i2c/devices/0-a057"), "0-a057 exists");
  TAP_EQ(write_text(nd, "24c02"), -EINVAL, "no address");
  TAP_EQ(write_text(nd, "24c02 0x58 more"), -EINVAL, "words after the address");
  // The type field has room for 20 bytes with the ending zero, so 19 characters is the longest
  // that fits.
  TAP_EQ(write_text(nd, "abcdefghijklmnopqrst 0x58"), -EINVAL, "a type of 20 characters");
  TAP_EQ(write_text(dd, "0x57\n"), 5, "delete_device removes it");
  tap_ok(!exists("/sys/bus/i2c/devices/0-0057"), "0-0057 is gone");
  TAP_EQ(write_text(dd, "0x57\n"), -ENOENT, "deleting it again");
  // delete_device takes just the clients that new_device made.
  TAP_EQ(write_text(dd, "0x50\n"), -ENOENT, "the tree's client cannot be deleted from user space");
  TAP_EQ(write_text(dd, "0xa057"), 6, "the ten-bit client goes");
  TAP_EQ(write_text(nd, "x"), -EINVAL, "a line without a blank");
}

constexpr unsigned INPUTS[] = {2, 3};

// A line's directory exists only between export and unexport, so each line is exported before its
// direction or value is touched, and all are given back at the end.
void expander_lines() {
  int base = expander_base();
  if (!tap_ok(base >= 0, "the expander's lines are in /sys/class/gpio")) return;
  char num[16];
  // SoC line 8 drives expander line 3.
  TAP_EQ(write_text("/sys/class/gpio/export", "8"), 1, "export SoC line 8");
  // "low" makes the line an output and sets its level in one write, so the linked pin has a known
  // level before it is first read.
  TAP_EQ(write_text("/sys/class/gpio/gpio8/direction", "low"), 3, "line 8 drives low");
  for (unsigned off : INPUTS) {
    // With a base of 100 this writes "102" and then "103", and each write should return 3.
    snprintf(num, sizeof num, "%u", (unsigned)base + off);
    TAP_EQ(write_text("/sys/class/gpio/export", num), (long)strlen(num), "export expander line %u", off);
    TAP_EQ(write_text(at("/sys/class/gpio/gpio%u/direction", (unsigned)base + off), "in"), 2,
           "expander line %u is an input", off);
  }
  TAP_STREQ(read_text(at("/sys/class/gpio/gpio%u/value", (unsigned)base + 2)), "0\n", "a pin tied low reads 0");
  TAP_STREQ(read_text(at("/sys/class/gpio/gpio%u/value", (unsigned)base + 3)), "0\n", "the linked pin follows line 8");
  TAP_EQ(write_text("/sys/class/gpio/gpio8/value", "1"), 1, "line 8 goes high");
  TAP_STREQ(read_text(at("/sys/class/gpio/gpio%u/value", (unsigned)base + 3)), "1\n", "and the linked pin with it");
  tap_ok(exists(at("/sys/class/gpio/gpio%u/edge", (unsigned)base + 3)), "an expander line with INT has \"edge\"");
  for (unsigned off : INPUTS) {
    snprintf(num, sizeof num, "%u", (unsigned)base + off);
    TAP_EQ(write_text("/sys/class/gpio/unexport", num), (long)strlen(num), "unexport expander line %u", off);
  }
  TAP_EQ(write_text("/sys/class/gpio/unexport", "8"), 1, "unexport line 8");
}

// The trigger file shows the active trigger in brackets. It is read before and after the
// brightness write, because writing 0 also detaches the trigger.
void expander_led() {
  const char *b = "/sys/class/leds/tboard:red:exp/brightness";
  TAP_STREQ(read_text("/sys/class/leds/tboard:red:exp/trigger"), "none timer [default-on] netdev \n",
            "the expander LED's default trigger");
  TAP_EQ(write_text(b, "0"), 1, "switch it off");
  TAP_STREQ(read_text(b), "0\n", "it reads 0");
  TAP_STREQ(read_text("/sys/class/leds/tboard:red:exp/trigger"), "[none] timer default-on netdev \n",
            "0 removed the trigger");
  TAP_STREQ(read_text("/sys/class/leds/tboard:keep/brightness"), "255\n", "\"keep\" on a high line starts on");
}

}  // namespace

int main(int, char **, char **) {
  // The device-tree board has no console: the report goes to the log.
  report_to_kmsg();
  (void)sys_mkdir("/sys", 0755);
  // All the cases read under /sys, so a failed mount ends the run here.
  if (!tap_ok(sys_mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0, "mount /sys")) return tap_finish();
  static const tap_case cases[] = {
      {"adapter and clients", adapter_and_clients},
      {"user-space clients", user_space_clients},
      {"expander lines", expander_lines},
      {"expander LED", expander_led},
  };
  // The cases run in table order, and the summary line is printed once the last has returned.
  for (const tap_case &c : cases) {
    tap_diag("%s", c.name);
    c.run();
  }
  printf("i2c_check: %s\n", tap_failures() ? "FAILED" : "passed");
  return tap_finish();
}
