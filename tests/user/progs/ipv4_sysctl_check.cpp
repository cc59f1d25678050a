// /init of the IPv4 settings archive: the files of /proc/sys/net/ipv4 that
// are neither per device nor per route, their defaults, the bounds the
// bounded ones keep, the seconds-in-ticks ones, and the special handlers of
// the local port range, the ping group range and the reserved ports.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/tap.h>

namespace {

// Holds the text of the latest get(). The pointer get() returns is into this array, so a caller
// that needs a value beyond its next get() must copy it out first, as port_range() does. One byte
// is kept back from the read for the terminator, which leaves room for 511 bytes of text.
char buf[512];

// A failed read leaves the empty string, so a setting that is absent fails the text comparison in
// the caller with no separate error path. The file's own newline is kept, which is why the
// expected texts end in one.
const char *get(const char *name) {
  char path[128];
  snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
  long n = read_file(path, buf, sizeof buf - 1);
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

// Hands back the result of the write itself: the cases expect the number of bytes taken, or the
// negated error. Writing "127" should thus give 3, and a value out of bounds -EINVAL.
long put(const char *name, const char *text) {
  char path[128];
  snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
  return write_file(path, text);
}

// Stands first in the case table because bounds(), port_range() and ping_groups() write some of
// the same files.
void defaults() {
  struct {
    const char *name, *value;
  } rows[] = {
      {"ip_default_ttl", "64\n"},      {"ip_early_demux", "1\n"},      {"tcp_keepalive_time", "7200\n"},
      {"tcp_keepalive_intvl", "75\n"}, {"tcp_fin_timeout", "60\n"},    {"inet_peer_minttl", "120\n"},
      {"inet_peer_maxttl", "600\n"},   {"tcp_notsent_lowat", "-1\n"},  {"tcp_invalid_ratelimit", "500\n"},
      {"icmp_msgs_per_sec", "1000\n"}, {"icmp_msgs_burst", "50\n"},    {"igmp_max_memberships", "20\n"},
      {"ip_no_pmtu_disc", "0\n"},      {"igmp_link_local_mcast_reports", "1\n"},
      // ICMP's, set when its control socket is made.
      {"icmp_echo_ignore_all", "0\n"}, {"icmp_echo_ignore_broadcasts", "1\n"},
      {"icmp_ignore_bogus_error_responses", "1\n"}, {"icmp_errors_use_inbound_ifaddr", "0\n"},
      {"icmp_ratelimit", "1000\n"},    {"icmp_ratemask", "6168\n"},
      // Reassembly's.
      {"ipfrag_high_thresh", "4194304\n"}, {"ipfrag_low_thresh", "3145728\n"}, {"ipfrag_time", "30\n"},
      {"ipfrag_max_dist", "64\n"},     {"ipfrag_secret_interval", "0\n"},
      // The socket family's ranges.
      {"ip_local_port_range", "32768\t60999\n"}, {"ping_group_range", "1\t0\n"},
  };
  for (auto &r : rows) TAP_STREQ(get(r.name), r.value, "%s starts at its default", r.name);
}

void bounds() {
  struct {
    const char *name, *value;
    long want;
  } rows[] = {
      {"tcp_syn_retries", "0", -EINVAL},  {"tcp_syn_retries", "128", -EINVAL}, {"tcp_syn_retries", "127", 3},
      {"tcp_early_retrans", "5", -EINVAL}, {"tcp_early_retrans", "4", 1},      {"ip_default_ttl", "0", -EINVAL},
      {"ip_default_ttl", "256", -EINVAL},  {"tcp_adv_win_scale", "-32", -EINVAL}, {"tcp_autocorking", "2", -EINVAL},
      // Each fragment threshold is bounded by the other.
      {"ipfrag_low_thresh", "4194305", -EINVAL}, {"ipfrag_high_thresh", "3145727", -EINVAL},
      {"ipfrag_max_dist", "-1", -EINVAL},
  };
  // The rows run in order and leave their effect behind. The fragment rows sit one step past the
  // other threshold: 4194305 for the low one is just above the high default 4194304, and 3145727
  // for the high one just under the low default 3145728.
  for (auto &r : rows) TAP_EQ(put(r.name, r.value), r.want, "%s takes \"%s\" as it should", r.name, r.value);
  TAP_STREQ(get("tcp_syn_retries"), "127\n", "a refused write leaves the accepted value");
  TAP_STREQ(get("ip_default_ttl"), "64\n", "ip_default_ttl keeps its value after refusals");
  // Of the rows above, those with a positive result changed something, so these two settings are
  // written again before other cases run.
  put("tcp_syn_retries", "6");
  put("tcp_early_retrans", "3");
  // Seconds shown, ticks stored: the value reads back as written.
  TAP_EQ(put("tcp_keepalive_time", "60"), 2, "tcp_keepalive_time takes 60 seconds");
  TAP_STREQ(get("tcp_keepalive_time"), "60\n", "and shows 60");
  put("tcp_keepalive_time", "7200");
}

void port_range() {
  const char *start = get("ip_local_port_range");
  char old[64];
  // start points into buf, which the get() two checks below overwrites. Without the copy that
  // check would compare the buffer with itself and pass whatever the file held.
  strcpy(old, start);
  TAP_EQ(put("ip_local_port_range", "40000 30000"), -EINVAL, "a reversed port range is refused");
  TAP_STREQ(get("ip_local_port_range"), old, "and the old range stays");
  TAP_EQ(put("ip_local_port_range", "0 65535"), -EINVAL, "port 0 is below the range's minimum");
  // The result 10 is the length of "1024 65535". The file shows a tab between the numbers although
  // a space was written, so the text read back differs from the text put in.
  TAP_EQ(put("ip_local_port_range", "1024 65535"), 10, "1024 65535 is accepted");
  TAP_STREQ(get("ip_local_port_range"), "1024\t65535\n", "and reads back");
  // Same parity at both ends: accepted, with a warning the boot test counts.
  TAP_EQ(put("ip_local_port_range", "2000 4000"), 9, "2000 4000 is accepted");
  TAP_EQ(put("ip_local_port_range", "2002 4002"), 9, "so is 2002 4002");
  // old goes back just as it was read, tab and newline included.
  put("ip_local_port_range", old);
}

void ping_groups() {
  // Unlike the port range, a reversed group range is no error: the write reports its 6 bytes. What
  // gets stored is 1 to 0, a range whose low end lies above its high end and which therefore holds
  // no group.
  TAP_EQ(put("ping_group_range", "100 50"), 6, "a reversed group range is taken");
  TAP_STREQ(get("ping_group_range"), "1\t0\n", "and stored as nobody");
  TAP_EQ(put("ping_group_range", "0 10"), 4, "0 10 is taken");
  TAP_STREQ(get("ping_group_range"), "0\t10\n", "and reads back");
  TAP_EQ(put("ping_group_range", "-1 10"), -EINVAL, "a negative group is below the minimum");
  put("ping_group_range", "1 0");
}

void reserved_ports() {
  TAP_STREQ(get("ip_local_reserved_ports"), "\n", "no port is reserved at first");
  TAP_EQ(put("ip_local_reserved_ports", "8080,9000-9002"), 14, "a list with a range is taken");
  TAP_STREQ(get("ip_local_reserved_ports"), "8080,9000-9002\n", "and reads back");
  put("ip_local_reserved_ports", "");
}

// Cases share the kernel's settings, so a new case that writes one should put it back, and one
// that checks defaults belongs near the top.
const tap_case cases[] = {
    {"defaults", defaults},     {"bounds and ticks", bounds},      {"local port range", port_range},
    {"ping group range", ping_groups}, {"reserved ports", reserved_ports},
};

}  // namespace

int main(int, char **, char **) {
  // Descriptors and the proc mount come before the cases, since get() and put() work through paths
  // under /proc.
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  return tap_run_cases(cases);
}
