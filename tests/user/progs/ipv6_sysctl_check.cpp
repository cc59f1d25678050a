// /init of the IPv6 settings archive: every entry of /proc/sys/net/ipv6
// (outside conf and neigh), net/ipv6/route and net/ipv6/icmp with its
// default, unit and mode, the bounded ones' refusals, and two settings
// seen where the stack reads them.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/tap.h>

namespace {

constexpr int SOL_IPV6 = 41, IPV6_V6ONLY = 26;

// Shared by each get(), so a returned string lasts only until the next read; compare it before
// calling get() again.
char buf[512];

// The result points to one static buffer that the next call overwrites. A name may hold a slash:
// "route/flush" gives /proc/sys/net/ipv6/route/flush.
const char *path_of(const char *name) {
  static char path[128];
  snprintf(path, sizeof path, "/proc/sys/net/ipv6/%s", name);
  return path;
}

// A failed read gives an empty string, not the previous entry's text, so a missing entry fails its
// comparison. Reading one byte less than the buffer leaves room for the terminator.
const char *get(const char *name) {
  long n = read_file(path_of(name), buf, sizeof buf - 1);
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

// The checks expect the count of bytes taken, 1 for "3" and 3 for "250", or a negative error.
long put(const char *name, const char *text) { return write_file(path_of(name), text); }

// Permission bits only, with the file type masked off. A failed stat gives 0, which matches
// neither mode expected here.
unsigned mode_of(const char *name) {
  vu_stat64 st;
  if (sys_stat64(path_of(name), &st)) return 0;
  return st.st_mode & 07777;
}

void defaults() {
  struct {
    const char *name, *value;
  } rows[] = {
      {"bindv6only", "0\n"},
      {"anycast_src_echo_reply", "0\n"},
      {"flowlabel_consistency", "1\n"},
      {"auto_flowlabels", "1\n"},
      {"fwmark_reflect", "0\n"},
      {"idgen_retries", "3\n"},
      {"idgen_delay", "1\n"},  // 100 ticks, shown in seconds
      {"flowlabel_state_ranges", "0\n"},
      {"ip_nonlocal_bind", "0\n"},
      {"mld_max_msf", "64\n"},
      {"mld_qrv", "2\n"},
      {"ip6frag_high_thresh", "4194304\n"},
      {"ip6frag_low_thresh", "3145728\n"},
      {"ip6frag_time", "60\n"},
      {"ip6frag_secret_interval", "0\n"},
      {"route/gc_thresh", "1024\n"},
      {"route/max_size", "4096\n"},
      {"route/gc_min_interval", "0\n"},  // 50 ticks: under a second
      {"route/gc_timeout", "60\n"},
      {"route/gc_interval", "30\n"},
      {"route/gc_elasticity", "9\n"},
      {"route/mtu_expires", "600\n"},
      {"route/min_adv_mss", "1220\n"},
      {"route/gc_min_interval_ms", "500\n"},
      {"icmp/ratelimit", "1000\n"},  // 100 ticks in milliseconds
  };
  for (auto &r : rows) {
    TAP_STREQ(get(r.name), r.value, "%s starts at its default", r.name);
    TAP_EQ(mode_of(r.name), 0644, "%s is 0644", r.name);
  }
  // Kept out of the table because it has no value to read back and a different mode.
  TAP_EQ(mode_of("route/flush"), 0200, "route/flush is write-only");
  TAP_EQ(read_file(path_of("route/flush"), buf, sizeof buf) < 0, 1, "and cannot be read");
  TAP_EQ(put("route/flush", "0"), 1, "but can be written");
}

void refusals() {
  struct {
    const char *name, *value;
    long want;
  } rows[] = {
      {"auto_flowlabels", "4", -EINVAL}, {"auto_flowlabels", "-1", -EINVAL}, {"auto_flowlabels", "3", 1},
      {"mld_qrv", "0", -EINVAL},         {"mld_qrv", "1", 1},
  };
  // Rows for one name build on each other: the last accepted write is what the reads below find.
  for (auto &r : rows) TAP_EQ(put(r.name, r.value), r.want, "%s takes \"%s\" as it should", r.name, r.value);
  TAP_STREQ(get("auto_flowlabels"), "3\n", "a refused write leaves the accepted value");
  TAP_STREQ(get("mld_qrv"), "1\n", "mld_qrv keeps 1");
  // Put the defaults back, since defaults() expects untouched values.
  put("auto_flowlabels", "1");
  put("mld_qrv", "2");
  // Seconds shown, ticks stored; milliseconds the same way.
  TAP_EQ(put("idgen_delay", "3"), 1, "idgen_delay takes 3 seconds");
  TAP_STREQ(get("idgen_delay"), "3\n", "and shows 3");
  put("idgen_delay", "1");
  // At 100 ticks a second 250 ms is exactly 25 ticks, so the value reads back without rounding.
  TAP_EQ(put("icmp/ratelimit", "250"), 3, "icmp/ratelimit takes 250 ms");
  TAP_STREQ(get("icmp/ratelimit"), "250\n", "and shows 250");
  put("icmp/ratelimit", "1000");
}

// Gives 0 or 1 from the socket, or -1 if it can't be made or queried, so a failure matches neither
// expected value.
int v6only_of_new_socket() {
  int fd = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
  int v = -1, len = sizeof v;
  if (fd < 0 || sys_getsockopt(fd, SOL_IPV6, IPV6_V6ONLY, &v, &len)) v = -1;
  sys_close(fd);
  return v;
}

void effects() {
  TAP_EQ(v6only_of_new_socket(), 0, "a new socket is dual-stack by default");
  TAP_EQ(put("bindv6only", "1"), 1, "bindv6only 1");
  // The option is read from a fresh socket each time, because the setting supplies a new socket's
  // starting value.
  TAP_EQ(v6only_of_new_socket(), 1, "then a new socket starts IPv6-only");
  put("bindv6only", "0");
  TAP_EQ(v6only_of_new_socket(), 0, "and dual-stack again after 0");
}

const tap_case cases[] = {
    {"defaults, units and modes", defaults},
    {"bounds and units", refusals},
    {"settings take effect", effects},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  // Must come before the cases: each path they use lies under /proc/sys.
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  return tap_run_cases(cases);
}
