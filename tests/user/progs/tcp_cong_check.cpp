// /init of the congestion-control settings archive: the available and
// allowed lists, the default, and the refusals of unknown names, which
// leave everything as it was.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/tap.h>

namespace {

// Every get() call overwrites this buffer, so a returned pointer holds its text only until the
// next call; lists() therefore copies each result out.
char buf[512];

// A negative read count yields an empty string; otherwise the text keeps the file's trailing
// newline. One byte is held back for the terminator.
const char *get(const char *name) {
  char path[128];
  snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
  long n = read_file(path, buf, sizeof buf - 1);
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

long put(const char *name, const char *text) {
  char path[128];
  snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
  return write_file(path, text);
}

// Filled by lists() and used by the later cases as the expected and restored state, newline
// included.
char available[256], allowed[256], def[32];

void lists() {
  strcpy(available, get("tcp_available_congestion_control"));
  strcpy(allowed, get("tcp_allowed_congestion_control"));
  strcpy(def, get("tcp_congestion_control"));
  // Reno is always there, last; the default leads the list.
  size_t n = strlen(available);
  // The length test comes first so that the pointer never falls before the array.
  TAP_EQ(n >= 5 && strcmp(available + n - 5, "reno\n") == 0, true, "reno ends the available list");
  TAP_STREQ(allowed, available, "every built-in algorithm is allowed");
  // Length without the newline: "reno\n" gives 4, and available[4] must then end the name, so a
  // longer name sharing the prefix does not match.
  size_t d = strlen(def) - 1;
  TAP_EQ(strncmp(available, def, d) == 0 && (available[d] == ' ' || available[d] == '\n'), true,
         "the default leads the list");
  TAP_EQ(put("tcp_available_congestion_control", "reno"), -EACCES, "the available list is read-only");
}

void refusals() {
  TAP_EQ(put("tcp_congestion_control", "nosuchalg"), -ENOENT, "an unknown default is refused");
  TAP_STREQ(get("tcp_congestion_control"), def, "and the default stays");
  // A known name precedes the unknown one, so the next check can catch a list that was applied in
  // part.
  TAP_EQ(put("tcp_allowed_congestion_control", "reno foo"), -ENOENT, "an unknown name in the allowed list");
  TAP_STREQ(get("tcp_allowed_congestion_control"), allowed, "changes nothing");
}

void changes() {
  // 4 is the length of "reno", written without a newline.
  TAP_EQ(put("tcp_allowed_congestion_control", "reno"), 4, "the allowed list takes reno alone");
  TAP_STREQ(get("tcp_allowed_congestion_control"), "reno\n", "and reads it back");
  TAP_STREQ(get("tcp_congestion_control"), def, "the default is not touched");
  TAP_EQ(put("tcp_congestion_control", "reno"), 4, "reno becomes the default");
  TAP_STREQ(get("tcp_congestion_control"), "reno\n", "and reads back");
  TAP_EQ(strncmp(get("tcp_available_congestion_control"), "reno", 4), 0, "at the head of the list");
  // Back as it was.
  char old[32];
  strcpy(old, def);
  old[strlen(old) - 1] = 0;
  // This write must succeed while the allowed list still holds reno alone.
  TAP_EQ(put("tcp_congestion_control", old) > 0, true, "the old default comes back");
  char list[256];
  // Trimmed in a copy, because the last check needs allowed intact.
  strcpy(list, allowed);
  list[strlen(list) - 1] = 0;
  TAP_EQ(put("tcp_allowed_congestion_control", list) > 0, true, "and the allowed list");
  TAP_STREQ(get("tcp_available_congestion_control"), available, "the available list is as at start");
  TAP_STREQ(get("tcp_allowed_congestion_control"), allowed, "so is the allowed one");
}

// The order matters: lists() takes the snapshots before anything is changed.
const tap_case cases[] = {{"lists", lists}, {"refusals", refusals}, {"changes", changes}};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  return tap_run_cases(cases);
}
