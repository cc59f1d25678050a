// /init of the modules archive: loads the test modules of /lib/modules
// with init_module (the image read into memory) and finit_module, checks
// /proc/modules and /sys/module, removes them with delete_module, runs the
// table of images and calls the loader must refuse, and leaves the
// kernel's messages for the boot test to check on the console. Powers the
// board off when every check passed.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/mman.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// Scratch space shared by all loads from memory. read_image overwrites it from the start and
// nothing clears it, so the bytes of the last file read stay behind, and run_refusals relies on
// that for its short image. A module loaded through init_module has to fit in these 96 KiB.
char image[96 * 1024];

// The file's bytes into `image`; its length or the error.
long read_image(const char *path) {
  // A failed open comes back as the negative error, which init_module_file passes on in place of a
  // load result. The loop stops at end of file and on a read error alike, returning the bytes
  // gathered so far.
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  long len = 0;
  for (;;) {
    // The room left shrinks by what is already stored, so a read can never run past `image`. Once
    // the buffer is full the requested size is 0, the read returns 0 and the loop ends.
    long n = sys_read((int)fd, image + len, sizeof image - (size_t)len);
    if (n <= 0) break;
    len += n;
  }
  sys_close((int)fd);
  return len;
}

// The length is the caller's and need not match a whole file. run_refusals uses this to hand over
// only the first 51 bytes of an image.
long init_module_mem(const void *p, long len, const char *args) {
  return vu_syscall(NR_init_module, (long)p, len, (long)args);
}

long init_module_file(const char *path, const char *args) {
  long len = read_image(path);
  if (len < 0) return len;
  return init_module_mem(image, len, args);
}

// Returns 0 or a negative error, and an open failure takes the same form as a refusal by the
// loader. The descriptor is closed whatever the load returned, so repeated refusals do not use up
// descriptors.
long finit_module(const char *path, const char *args, int flags = 0) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  long r = vu_syscall(NR_finit_module, fd, (long)args, flags);
  sys_close((int)fd);
  return r;
}

long delete_module(const char *name) { return vu_syscall(NR_delete_module, (long)name, 0); }

// Holds the one line modules_line returns. The next call overwrites it, so a caller must finish
// with the pointer before asking for another module.
char line_buf[256];

// The /proc/modules line of a module, without its newline; null when the
// module is not listed.
const char *modules_line(const char *name) {
  const char *t = read_text("/proc/modules");
  if (!t) return nullptr;
  size_t n = strlen(name);
  for (const char *p = t; *p;) {
    const char *end = p;
    while (*end && *end != '\n') end++;
    // The space after the name makes this a match of the whole name and not of a prefix. Looking
    // for vtest_user in the line of vtest_user2 finds '2' at p[10] and moves on. The length test
    // comes first so that p[n] still lies inside the line.
    if ((size_t)(end - p) > n && strncmp(p, name, n) == 0 && p[n] == ' ') {
      // A line longer than 255 characters is cut, which leaves one byte for the terminator.
      size_t len = (size_t)(end - p) < sizeof line_buf - 1 ? (size_t)(end - p) : sizeof line_buf - 1;
      memcpy(line_buf, p, len);
      line_buf[len] = 0;
      return line_buf;
    }
    // Steps over the newline, but stays on the terminator when the last line has no newline, so
    // the loop condition ends the walk there.
    p = *end ? end + 1 : end;
  }
  return nullptr;
}

// Compares the whole contents, so `want` must include the newline that sysfs attributes end with.
// A file that cannot be read counts as a mismatch, and the diagnostic tells the two cases apart.
bool file_is(const char *path, const char *want) {
  const char *t = read_text(path);
  if (t && strcmp(t, want) == 0) return true;
  tap_diag("  %s: got '%s', want '%s'", path, t ? t : "(unreadable)", want);
  return false;
}

// "NAME SIZE COUNT USERS STATE 0xADDRESS": the line's fields after the name
// up to the address, which the caller checks separately.
bool line_matches(const char *name, const char *middle) {
  // The size depends on the build, so it is skipped and not compared. For "vtest_basic 1234 0 -
  // Live 0x..." `sp` stands before 1234 and `rest` before the 0, which is why `middle` has to
  // begin with a space, as in " 0 - Live".
  const char *l = modules_line(name);
  if (!l) {
    tap_diag("  %s is not in /proc/modules", name);
    return false;
  }
  const char *sp = strstr(l, " ");
  const char *rest = sp ? strstr(sp + 1, " ") : nullptr;  // after the size
  // Only the start of `rest` is compared with `middle`, and the address merely has to be present
  // after it, since its value changes from load to load.
  bool ok = rest && strncmp(rest, middle, strlen(middle)) == 0 && strstr(rest, " 0x") != nullptr;
  if (!ok) tap_diag("  line '%s', want '%s NNN%s 0x...'", l, name, middle);
  return ok;
}

// Gives the MemFree figure in kB, or -1 when the file or the field is missing. case_refusals tests
// for a positive value so that -1 is not taken for a measurement.
long mem_free_kb() {
  const char *t = read_text("/proc/meminfo");
  const char *p = t ? strstr(t, "MemFree:") : nullptr;
  if (!p) return -1;
  // "MemFree:" is 8 characters long. The spaces that align the column are skipped next, and the
  // digits are read up to the first other character.
  p += 8;
  while (*p == ' ') p++;
  long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return v;
}

// Follows vtest_basic through its whole life. It has to be loaded before its two users and can
// only go after them, so the order of loads and removals is part of the test. At the end none of
// the three is loaded, which later cases need in order to load vtest_basic again.
void case_load_and_remove() {
  TAP_EQ(finit_module("/lib/modules/vtest_basic.ko", "answer=42 label=hi"), 0, "finit_module loads vtest_basic");
  tap_ok(line_matches("vtest_basic", " 0 - Live"), "/proc/modules: no users, live");
  tap_ok(file_is("/sys/module/vtest_basic/initstate", "live\n"), "initstate reads live");
  tap_ok(file_is("/sys/module/vtest_basic/initsize", "0\n"), "initsize reads 0 after init");
  tap_ok(file_is("/sys/module/vtest_basic/refcnt", "0\n"), "refcnt reads 0");
  tap_ok(file_is("/sys/module/vtest_basic/taint", "\n"), "taint is empty");
  tap_ok(file_is("/sys/module/vtest_basic/version", "1.2\n"), "version comes from .modinfo");
  tap_ok(file_is("/sys/module/vtest_basic/srcversion", "VTESTBASIC0001\n"), "srcversion comes from .modinfo");
  tap_ok(file_is("/sys/module/vtest_basic/parameters/answer", "42\n"), "the parameter string set answer");
  tap_ok(file_is("/sys/module/vtest_basic/parameters/label", "hi\n"), "the parameter string set label");
  {
    // `size` points at the space before the size field, and the loop reads the digits after it. If
    // the module is not listed n stays 0, and the n > 0 test fails the check before any file is
    // compared.
    const char *l = modules_line("vtest_basic");
    char want[32];
    const char *size = l ? strstr(l, " ") : nullptr;
    long n = 0;
    if (size)
      for (const char *p = size + 1; *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
    // The newline is added because file_is compares the complete attribute text.
    snprintf(want, sizeof want, "%ld\n", n);
    tap_ok(n > 0 && file_is("/sys/module/vtest_basic/coresize", want), "coresize is the listed size after init");
  }
  {
    // The socket is bound before anything is written to uevent, because a netlink broadcast
    // reaches only sockets already listening. In the address the port id 0 lets the kernel choose
    // one, and the last field is the group mask, here group 1.
    int ev = (int)sys_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 1};
    TAP_EQ(sys_bind(ev, &a, sizeof a), 0, "listen to device events");
    // The expected 3 is the length of "add", so the attribute must report the complete write as
    // consumed. The same holds for the 5 of "bogus" below, although that word triggers no event.
    TAP_EQ(write_text("/sys/module/vtest_basic/uevent", "add"), 3, "writing add to uevent consumes the buffer");
    static char event[512];
    // MSG_DONTWAIT turns a missing event into -EAGAIN, where a blocking receive would hang the
    // boot test. One byte is kept back, so the zeroed static buffer stays terminated. strcmp sees
    // only the first string of the message, since the fields behind it are separated by null
    // bytes.
    long n = sys_recv(ev, event, sizeof event - 1, MSG_DONTWAIT);
    tap_ok(n > 0 && strcmp(event, "add@/module/vtest_basic") == 0, "and sends the add event of the module");
    TAP_EQ(write_text("/sys/module/vtest_basic/uevent", "bogus"), 5, "an unknown action word is consumed too");
    // The add event was already taken from the queue above, so -EAGAIN here shows that the unknown
    // word queued nothing.
    TAP_EQ(sys_recv(ev, event, sizeof event - 1, MSG_DONTWAIT), -EAGAIN, "and sends nothing");
    sys_close(ev);
  }

  TAP_EQ(init_module_file("/lib/modules/vtest_user.ko", ""), 0, "init_module loads vtest_user from memory");
  tap_ok(line_matches("vtest_basic", " 1 vtest_user, Live"), "/proc/modules names the user, count 1");
  tap_ok(file_is("/sys/module/vtest_basic/refcnt", "1\n"), "refcnt counts the user");
  vu_stat64 st;
  TAP_EQ(sys_lstat64("/sys/module/vtest_basic/holders/vtest_user", &st), 0, "holders/ links the user");
  // vtest_user is still loaded and holds a reference. The refused removal must leave the module
  // usable, which the load of a second user right after depends on.
  TAP_EQ(delete_module("vtest_basic"), -EAGAIN, "a module another uses cannot go");
  TAP_EQ(finit_module("/lib/modules/vtest_user2.ko", ""), 0, "a second user");
  tap_ok(line_matches("vtest_basic", " 2 vtest_user2,vtest_user, Live"), "/proc/modules names both users, newest first");
  TAP_EQ(sys_lstat64("/sys/module/vtest_basic/holders/vtest_user2", &st), 0, "holders/ links the second user");
  // Removing only the newer user must take away its own link and leave the older user's reference
  // in place.
  TAP_EQ(delete_module("vtest_user2"), 0, "the second user goes");
  TAP_EQ(sys_lstat64("/sys/module/vtest_basic/holders/vtest_user2", &st), -ENOENT, "and so does its link");
  TAP_EQ(delete_module("vtest_user"), 0, "delete_module removes vtest_user");
  TAP_EQ(delete_module("vtest_basic"), 0, "then vtest_basic");
  tap_ok(modules_line("vtest_basic") == nullptr, "/proc/modules no longer lists it");
  TAP_EQ(sys_lstat64("/sys/module/vtest_basic", &st), -ENOENT, "its /sys/module directory is gone");
  TAP_EQ(delete_module("vtest_basic"), -ENOENT, "delete_module of an unknown name");
}

// vtest_noexit cannot be removed, so it stays loaded for the rest of the run. case_permission and
// case_disabled later use its name for their removal attempts.
void case_states() {
  TAP_EQ(finit_module("/lib/modules/vtest_noexit.ko", ""), 0, "a module without exit loads");
  tap_ok(line_matches("vtest_noexit", " 0 [permanent], Live"), "and is listed permanent");
  TAP_EQ(delete_module("vtest_noexit"), -EBUSY, "and cannot be removed");
  // The failed init must undo the whole load, so the next check expects no line for the module in
  // /proc/modules.
  TAP_EQ(finit_module("/lib/modules/vtest_enodev.ko", ""), -ENODEV, "an init failing with -19 fails the load");
  tap_ok(modules_line("vtest_enodev") == nullptr, "and the module is gone");
  TAP_EQ(finit_module("/lib/modules/vtest_positive.ko", ""), 0, "an init returning 1 still loads");
  tap_ok(file_is("/sys/module/vtest_positive/initstate", "live\n"), "and the module is live");
  TAP_EQ(delete_module("vtest_positive"), 0, "its exit runs on removal");
  TAP_EQ(finit_module("/lib/modules/vtest_pair.ko", ""), 0, "two HI16 and one LO16 of one symbol");
  TAP_EQ(delete_module("vtest_pair"), 0, "vtest_pair goes");
  // This load is kept until the end of the case, because the two duplicate checks below need a
  // live module of the same name.
  TAP_EQ(finit_module("/lib/modules/vtest_basic.ko", "bogus=1 dyndbg=+p -- after"), 0,
         "unknown parameters are ignored");
  TAP_EQ(finit_module("/lib/modules/vtest_basic.ko", ""), -EEXIST, "the same name twice");
  // Apart from testing the duplicate, this call leaves the contents of vtest_basic.ko in `image`,
  // whose first 51 bytes run_refusals submits in the next case.
  TAP_EQ(init_module_file("/lib/modules/vtest_basic.ko", ""), -EEXIST, "the same name twice from memory");
  TAP_EQ(delete_module("vtest_basic"), 0, "vtest_basic goes");
}

// `file` is the bare name, to which run_refusals adds the directory and ".ko". `want` is the
// negative error exactly as the system call returns it.
struct refusal {
  const char *file;
  long want;
};
// Every row expects -ENOEXEC except vtest_unknown, which expects -ENOENT. A new row needs only its
// name and error, because run_refusals walks the whole table.
const refusal refusals[] = {
    {"bad_truncated", -ENOEXEC},  {"bad_machine", -ENOEXEC},   {"bad_n32", -ENOEXEC},
    {"bad_fp64", -ENOEXEC},       {"bad_norecord", -ENOEXEC},  {"bad_stripped", -ENOEXEC},
    {"bad_rela", -ENOEXEC},       {"bad_symindex", -ENOEXEC},  {"bad_shndx", -ENOEXEC},
    {"bad_stname", -ENOEXEC},     {"bad_strtab_nul", -ENOEXEC}, {"bad_shlink", -ENOEXEC},
    {"bad_shinfo", -ENOEXEC},     {"bad_reloffset", -ENOEXEC}, {"bad_name_unterminated", -ENOEXEC},
    {"bad_rtype", -ENOEXEC},      {"bad_bss", -ENOEXEC},      {"vtest_unknown", -ENOENT},  {"vtest_dupexport", -ENOEXEC},
    {"bad_lo16", -ENOEXEC},       {"vtest_hi16", -ENOEXEC},    {"vtest_r26", -ENOEXEC},
    {"vtest_common", -ENOEXEC},
};

// One pass over the refusal table; the number of rows that gave another
// result (each reported when `report`).
int run_refusals(bool report) {
  // Mismatches are counted whether or not they are reported. That lets case_refusals report the
  // first pass row by row and then repeat the work quietly, checking only the total.
  int wrong = 0;
  char path[96];
  for (const refusal &r : refusals) {
    snprintf(path, sizeof path, "/lib/modules/%s.ko", r.file);
    long got = finit_module(path, "");
    if (got != r.want) wrong++;
    if (report) TAP_EQ(got, r.want, "%s is refused", r.file);
  }
  // A 32-bit ELF header takes 52 bytes, so 51 bytes cannot hold a complete one, however good the
  // image they were taken from.
  long got = init_module_mem(image, 51, "");
  if (report) TAP_EQ(got, -ENOEXEC, "51 bytes through init_module");
  if (got != -ENOEXEC) wrong++;
  // Depends on case_refusals having created /empty. Without the file the wrapper would return the
  // error of the open instead.
  got = finit_module("/empty", "");
  if (report) TAP_EQ(got, -EINVAL, "an empty file through finit_module");
  if (got != -EINVAL) wrong++;
  // The value 4 sets bit 2 alone. The file is one that loads elsewhere in this program, so the
  // flags are what the refusal has to come from.
  got = finit_module("/lib/modules/vtest_basic.ko", "", 4);
  if (report) TAP_EQ(got, -EINVAL, "finit_module flags beyond bits 0-1");
  if (got != -EINVAL) wrong++;
  // Calls the kernel directly because the wrapper opens a path and so always passes an open
  // descriptor. This row expects -ENOEXEC, not -EBADF.
  got = vu_syscall(NR_finit_module, 99, (long)"", 0);
  if (report) TAP_EQ(got, -ENOEXEC, "finit_module of a descriptor that is not open");
  if (got != -ENOEXEC) wrong++;
  return wrong;
}

void case_refusals() {
  // O_CREAT leaves a file of length zero, and closing it at once is all the setup the empty-file
  // check needs.
  long fd = sys_open("/empty", O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) sys_close((int)fd);
  TAP_EQ(run_refusals(true), 0, "every refusal gave its error");
  // Measured after the reported pass, so memory the kernel sets aside on first use is already
  // missing from the baseline and is not mistaken for a leak.
  long before = mem_free_kb();
  int wrong = 0;
  // One pass makes 27 calls, 23 from the table and 4 after it, so this loop adds 1350 refused
  // calls between the two measurements.
  for (int i = 0; i < 50; i++) wrong += run_refusals(false);
  long after = mem_free_kb();
  TAP_EQ(wrong, 0, "fifty more passes over the table gave the same errors");
  // Each load copies its image into a virtually mapped block; freed blocks
  // give back their virtual range in batches, and until a batch is purged
  // its bookkeeping and page tables stay allocated (at most 32 MiB of range).
  // A leak of the images or blocks themselves would take megabytes.
  tap_ok(before > 0 && after >= before - 512, "free memory is back within the vmalloc purge batch (%ld kB, then %ld kB)",
         before, after);
  TAP_EQ(finit_module("/lib/modules/vtest_basic.ko", ""), 0, "a good module still loads afterwards");
  TAP_EQ(delete_module("vtest_basic"), 0, "and goes");
}

// Drivers in modules: a power supply appears in its class while its module
// is loaded, and a USB PHY's driver module stays pinned while a controller
// (another module) holds the PHY.
void case_driver_modules() {
  // Each half of this case cleans up after itself. The supply must vanish together with its
  // module, so the absence check comes after the removal.
  TAP_EQ(finit_module("/lib/modules/vtest_power.ko", ""), 0, "vtest_power registers its mains supply");
  tap_ok(file_is("/sys/class/power_supply/vtest-ac/type", "Mains\n"), "its type reads Mains");
  tap_ok(file_is("/sys/class/power_supply/vtest-ac/online", "1\n"), "and online 1");
  TAP_EQ(delete_module("vtest_power"), 0, "vtest_power goes");
  TAP_EQ(vu_syscall(NR_access, (long)"/sys/class/power_supply/vtest-ac", 0), -ENOENT, "and its supply with it");

  // Tried first without a PHY on purpose. The failed load must leave no module behind, since the
  // same file is loaded again below and would otherwise give -EEXIST.
  TAP_EQ(finit_module("/lib/modules/vtest_usbphy_user.ko", ""), -ENODEV, "with no USB2 PHY the controller fails with -19");
  TAP_EQ(finit_module("/lib/modules/vtest_usbphy.ko", ""), 0, "vtest_usbphy adds a USB2 PHY");
  TAP_EQ(vu_syscall(NR_access, (long)"/sys/module/vtest_usbphy/drivers/platform:vtest-usbphy", 0), 0,
         "its driver is linked under its /sys/module directory");
  tap_ok(file_is("/sys/module/vtest_usbphy/refcnt", "0\n"), "nobody holds it yet");
  TAP_EQ(finit_module("/lib/modules/vtest_usbphy_user.ko", ""), 0, "the controller module gets the PHY");
  tap_ok(file_is("/sys/module/vtest_usbphy/refcnt", "1\n"), "which pins the PHY's driver module");
  TAP_EQ(delete_module("vtest_usbphy"), -EAGAIN, "so the PHY's module cannot go");
  // The controller has to go first, because it holds the reference that made the removal above
  // fail. Only when refcnt is back at 0 can the PHY's module be removed.
  TAP_EQ(delete_module("vtest_usbphy_user"), 0, "the controller puts the PHY as it goes");
  tap_ok(file_is("/sys/module/vtest_usbphy/refcnt", "0\n"), "and lets go of the module");
  TAP_EQ(delete_module("vtest_usbphy"), 0, "which then goes");
}

void case_crypto_owner() {
  TAP_EQ(finit_module("/lib/modules/vtest_crypto.ko", ""), 0, "vtest_crypto registers its cipher");
  const char *t = read_text("/proc/crypto");
  // The search string spans two lines, so the module line must directly follow the driver line of
  // the same algorithm. A match elsewhere in the file would not do.
  tap_ok(t && strstr(t, "driver       : vtest-generic\nmodule       : vtest_crypto\n"),
         "/proc/crypto names the module that registered the algorithm");
  TAP_EQ(delete_module("vtest_crypto"), 0, "vtest_crypto goes");
  t = read_text("/proc/crypto");
  // `t` is tested first, so an unreadable /proc/crypto fails the check and does not pass for an
  // absent algorithm.
  tap_ok(t && !strstr(t, "vtest-generic"), "and its algorithm with it");
}

void case_nf_hook() {
  TAP_EQ(finit_module("/lib/modules/vtest_nf_hook.ko", ""), 0, "vtest_nf_hook registers its forward hook");
  TAP_EQ(delete_module("vtest_nf_hook"), 0, "and unregisters it as it goes");
}

// A socket ioctl whose handler lives in a module ("bridge") makes the kernel
// request that module; the test helper logs the name and finds no file
// for it, so the call reports the missing handler.
// Record k of vtest_relay: "r" and k in 22 digits, a newline.
void record_text(unsigned k, char *out) { snprintf(out, 25, "r%022u\n", k); }

bool records_are(const char *got, long len, unsigned first, unsigned count) {
  // A record is 'r', 22 digits and a newline, 24 bytes. Three records therefore need exactly 72
  // bytes, and a read error, a short read or leftover padding all fail here before any record is
  // compared.
  if (len != (long)count * 24) {
    tap_diag("  read %ld bytes, want %u records", len, count);
    return false;
  }
  char want[25];
  for (unsigned i = 0; i < count; i++) {
    record_text(first + i, want);
    if (memcmp(got + 24 * i, want, 24) != 0) {
      // The precision of 23 leaves the record's newline out of the diagnostic.
      tap_diag("  record %u: '%.23s', want '%.23s'", i, got + 24 * i, want);
      return false;
    }
  }
  return true;
}

// Record numbers run on through the whole case: 0-2, then 3-4, 5-24 and 25-28. Changing one count
// written to ctl shifts every later expectation.
void case_relay() {
  // The results of both calls are ignored, because the directory or the mount may already exist.
  // If debugfs is really missing, the stat of chan0 below fails.
  sys_mkdir("/sys/kernel/debug", 0755);
  sys_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
  TAP_EQ(finit_module("/lib/modules/vtest_relay.ko", ""), 0, "vtest_relay opens its channel");
  vu_stat64 st;
  TAP_EQ(sys_stat64("/sys/kernel/debug/vtest_relay/chan0", &st), 0, "the buffer file chan0 exists");
  TAP_EQ(st.st_mode, 0x8000u | 0400, "and is 0400");
  long fd = sys_open("/sys/kernel/debug/vtest_relay/chan0", O_RDONLY);
  TAP_EQ(fd >= 0, 1, "open the buffer file");
  static char got[4096];
  // The number written is how many records the module adds. The expected result is the count of
  // characters consumed, so "3" gives 1 and "20" further down gives 2.
  TAP_EQ(write_text("/sys/kernel/debug/vtest_relay/ctl", "3"), 1, "three records");
  long n = sys_read((int)fd, got, sizeof got);
  tap_ok(records_are(got, n, 0, 3), "read gives them without the sub-buffer padding");
  TAP_EQ(sys_lseek((int)fd, 0, 0), -ESPIPE, "seeking is refused");
  struct pollfd_rec {
    int fd;
    // 0x41 is POLLIN (1) plus POLLRDNORM (0x40). The timeout of 0 in the calls below makes poll
    // answer at once.
    short events, revents;
  } pfd = {(int)fd, 0x41, 0};
  TAP_EQ(vu_syscall(NR_poll, (long)&pfd, 1, 0), 0, "poll: nothing to read");
  TAP_EQ(write_text("/sys/kernel/debug/vtest_relay/ctl", "2"), 1, "two more");
  TAP_EQ(vu_syscall(NR_poll, (long)&pfd, 1, 0), 1, "poll: readable");
  TAP_EQ(pfd.revents, 0x41, "POLLIN | POLLRDNORM");
  // 20 more records go round the four sub-buffers: the reader was lapped
  // and, reading from the start of the file, resumes at the oldest
  // sub-buffer still intact (records 18-24).
  TAP_EQ(write_text("/sys/kernel/debug/vtest_relay/ctl", "20"), 2, "twenty more");
  sys_close((int)fd);
  fd = sys_open("/sys/kernel/debug/vtest_relay/chan0", O_RDONLY);
  n = sys_read((int)fd, got, sizeof got);
  // 25 records have been written, numbered 0 to 24, at two per sub-buffer. The four newest
  // sub-buffers hold 18-19, 20-21, 22-23 and 24 alone, which makes seven records.
  tap_ok(records_are(got, n, 18, 7), "a lapped reader resumes at the oldest intact sub-buffer");
  long bad = vu_syscall(NR_mmap2, 0, 8192, PROT_READ, MAP_SHARED, fd, 0);
  TAP_EQ(bad, -EINVAL, "mapping a length other than the buffer's");
  long map = vu_syscall(NR_mmap2, 0, 4096, PROT_READ, MAP_SHARED, fd, 0);
  // An error comes back as a small negative number, so the lower bound rejects it, and the upper
  // bound keeps the result within user addresses before it is dereferenced.
  tap_ok(map > 0 && map < 0x7fff0000, "mapping the whole buffer");
  if (map > 0 && map < 0x7fff0000) {
    char want[25];
    // Records 0 to 23 fill twelve sub-buffers, three full rounds of four. Record 24 therefore
    // begins the first sub-buffer again and is found at offset 0 of the mapping.
    record_text(24, want);
    tap_ok(memcmp((const char *)map, want, 24) == 0, "the mapping shows the sub-buffer being written");
    vu_syscall(NR_munmap, map, 4096);
  }
  int pfds[2];
  TAP_EQ(vu_syscall(NR_pipe2, (long)pfds, 0), 0, "a pipe to splice into");
  // Adds records 25 to 28. The reader has consumed everything up to 24, so 25 is the next one due.
  TAP_EQ(write_text("/sys/kernel/debug/vtest_relay/ctl", "4"), 1, "four more");
  // Record 25 completes the sub-buffer that 24 began, so only 24 bytes are left in it. One splice
  // stops at the sub-buffer's end although 4096 bytes were asked for.
  long sp = vu_syscall(NR_splice, fd, 0, pfds[1], 0, 4096, 0);
  TAP_EQ(sp, 24, "splice hands over the rest of one sub-buffer, padding skipped");
  n = sys_read(pfds[0], got, sizeof got);
  tap_ok(records_are(got, n, 25, 1), "the pipe holds record 25");
  sp = vu_syscall(NR_splice, fd, 0, pfds[1], 0, 4096, 0);
  TAP_EQ(sp, 48, "the next splice the next sub-buffer");
  n = sys_read(pfds[0], got, sizeof got);
  tap_ok(records_are(got, n, 26, 2), "records 26 and 27");
  sys_close(pfds[0]);
  sys_close(pfds[1]);
  sys_close((int)fd);
  TAP_EQ(delete_module("vtest_relay"), 0, "vtest_relay closes its channel");
  TAP_EQ(sys_stat64("/sys/kernel/debug/vtest_relay", &st), -ENOENT, "its files are gone");
}

void case_requests() {
  const char *t = read_text("/modprobe.log");
  // The log may not exist before the first request, so a null text passes here. After the ioctl
  // the same file has to exist and name the module.
  tap_ok(t == nullptr || strstr(t, "dlci") == nullptr, "no dlci module was requested so far");
  // The socket only serves as a descriptor to issue the ioctl on, and no message is sent through
  // it.
  long fd = sys_socket(AF_NETLINK, SOCK_RAW, 0);
  if (!tap_ok(fd >= 0, "a socket to ask with")) tap_diag("  socket: %ld", fd);
  char buf[32] = {};
  // The bridge is built in; frame-relay DLCIs are not.
  TAP_EQ(vu_syscall(NR_ioctl, fd, 0x8980, (long)buf), -ENOPKG, "SIOCADDDLCI without a dlci module");
  sys_close((int)fd);
  t = read_text("/modprobe.log");
  tap_ok(t && strstr(t, "dlci\n"), "the kernel requested dlci through /sbin/modprobe");
}

// What the module requests of one call added to /modprobe.log.
size_t log_length() {
  // A log that does not exist yet counts as length 0, so the first request ever made is still seen
  // as an addition.
  const char *t = read_text("/modprobe.log");
  return t ? strlen(t) : 0;
}

bool log_added(size_t from, const char *want) {
  const char *t = read_text("/modprobe.log");
  // If the log is shorter than `from` an empty string is compared, which avoids pointing past its
  // end. The comparison is exact, so an extra request or a different order fails, and an empty
  // `want` demands that nothing was added.
  const char *got = t && strlen(t) >= from ? t + from : "";
  if (strcmp(got, want) == 0) return true;
  tap_diag("  requested '%s', want '%s'", got, want);
  return false;
}

// An IPv6 socket of a protocol no entry of its type serves asks for the
// type's module, then the protocol's, and fails; so does a type with no
// entry at all. A protocol out of range is refused before any request.
void case_ipv6_socket_requests() {
  // A `want` of 0 stands for any valid descriptor, and other values must match exactly. `requests`
  // is the complete text the call should append to the log.
  struct row {
    int type, proto;
    long want;
    const char *requests;
  } rows[] = {
      {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT, "net-pf-10-proto-6-type-1\nnet-pf-10-proto-6\n"},
      {SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT, "net-pf-10-proto-0-type-5\nnet-pf-10-proto-0\n"},
      {SOCK_DGRAM, 256, -EINVAL, ""},
      {SOCK_DGRAM, IPPROTO_UDP, 0, ""},
  };
  for (const row &r : rows) {
    // The length is taken before each call, so that log_added sees only what this one call
    // requested.
    size_t at = log_length();
    long fd = sys_socket(AF_INET6, r.type, r.proto);
    if (!tap_ok(r.want ? fd == r.want : fd >= 0, "socket(10, type, protocol) answers as it should"))
      tap_diag("  type %d protocol %d: %ld, want %ld", r.type, r.proto, fd, r.want);
    if (fd >= 0) sys_close((int)fd);
    tap_ok(log_added(at, r.requests), "and makes the module requests it should, in order");
  }
  // A family nobody registered is asked for by number, once.
  size_t at = log_length();
  TAP_EQ(sys_socket(3, SOCK_DGRAM, 0), -EAFNOSUPPORT, "socket(3, ...) of an unregistered family");
  tap_ok(log_added(at, "net-pf-3\n"), "after one request for the family");
}

int unprivileged_calls() {
  // Giving up root cannot be undone, so this has to run in a child. Exit code 10 marks a failed
  // setuid, and 1 means that one of the three calls gave something other than -EPERM.
  if (vu_syscall(NR_setuid, 65534) != 0) return 10;
  long a = finit_module("/lib/modules/vtest_basic.ko", "");
  long b = init_module_file("/lib/modules/vtest_basic.ko", "");
  long c = delete_module("vtest_noexit");
  return a == -EPERM && b == -EPERM && c == -EPERM ? 0 : 1;
}

void sleep_ms(long ms) {
  // The pair is seconds and nanoseconds, and since the seconds stay 0 the argument must be below
  // 1000. For 50 it holds 50000000 nanoseconds.
  long ts[2] = {0, ms * 1000000};
  vu_syscall(NR_nanosleep, (long)ts, 0);
}

// The error is negated to fit an exit status, so success gives 0 and a failing init gives the
// positive ENODEV.
int load_slow_ok() { return (int)-finit_module("/lib/modules/vtest_slow.ko", ""); }
int load_slow_failing() { return (int)-finit_module("/lib/modules/vtest_slow.ko", "fail=1"); }

// A load of a name whose first copy is still in its init waits for it.
void case_same_name_while_coming() {
  long pid = vu_syscall(NR_fork);
  // The child exits straight from the load result and never returns into the test cases, which
  // would otherwise run twice.
  if (pid == 0) vu_syscall(NR_exit, load_slow_ok());
  // Gives the child time to get into the module's init. The parent's load then meets a module that
  // is still coming, which is the state under test.
  sleep_ms(50);
  TAP_EQ(finit_module("/lib/modules/vtest_slow.ko", ""), -EEXIST, "a second load waits, then finds it live");
  TAP_EQ(wait_exit_code(pid), 0, "the first load succeeded");
  TAP_EQ(delete_module("vtest_slow"), 0, "vtest_slow goes");
  pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, load_slow_failing());
  sleep_ms(50);
  // The module live after this call is the parent's own copy, loaded without "fail=1", and it is
  // the one removed below.
  TAP_EQ(finit_module("/lib/modules/vtest_slow.ko", ""), 0, "a second load proceeds when the first one failed");
  TAP_EQ(wait_exit_code(pid), ENODEV, "the first load failed in its init");
  TAP_EQ(delete_module("vtest_slow"), 0, "vtest_slow goes");
}

void case_permission() {
  TAP_EQ(run_in_child(unprivileged_calls), 0, "without the module capability no load or removal");
}

void case_disabled() {
  // The kernel does not allow this switch to be set back to 0, so no later case could load a
  // module and this one has to stay last.
  TAP_EQ(write_text("/proc/sys/kernel/modules_disabled", "1"), 1, "modules_disabled set");
  TAP_EQ(finit_module("/lib/modules/vtest_basic.ko", ""), -EPERM, "no load once modules are disabled");
  TAP_EQ(init_module_file("/lib/modules/vtest_basic.ko", ""), -EPERM, "from memory either");
  // vtest_noexit is still loaded from case_states, where the same call gave -EBUSY. The -EPERM
  // here shows that the switch is checked first.
  TAP_EQ(delete_module("vtest_noexit"), -EPERM, "nor a removal");
}

// The order matters: states leaves vtest_noexit loaded and an image in the buffer for later cases,
// and disabled ends all loading.
const tap_case cases[] = {
    {"load_and_remove", case_load_and_remove},
    {"states", case_states},
    {"refusals", case_refusals},
    {"crypto_owner", case_crypto_owner},
    {"nf_hook", case_nf_hook},
    {"driver_modules", case_driver_modules},
    {"relay", case_relay},
    {"requests", case_requests},
    {"ipv6_socket_requests", case_ipv6_socket_requests},
    {"same_name_while_coming", case_same_name_while_coming},
    {"permission", case_permission},
    {"disabled", case_disabled},
};

}  // namespace

int main(int, char **, char **) {
  // The directories may already exist, so the mkdir results are ignored. The mounts are checked,
  // because nearly every case reads /proc or /sys.
  sys_mkdir("/proc", 0555);
  sys_mkdir("/sys", 0555);
  TAP_EQ(sys_mount("proc", "/proc", "proc", 0, nullptr), 0, "mount proc");
  TAP_EQ(sys_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0, "mount sysfs");
  vu_stat64 st;
  TAP_EQ(sys_stat64("/proc/modules", &st), 0, "/proc/modules exists");
  TAP_EQ(st.st_mode, 0x8000u | 0444, "/proc/modules is 0444");
  return tap_run_cases(cases);
}
