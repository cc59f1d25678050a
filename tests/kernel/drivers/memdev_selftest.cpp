// The memory devices of major 1 through nodes made with mknod: the sink,
// the zero source, the full device, port access and the empty minors, from
// the kernel's calls and from a user program.
#include <veska/cdev.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/poll.h>
#include <veska/string.h>
#include <veska/syslog.h>
#include <mips/setup.h>
#include "usermode.h"
#include "vfs_test.h"

namespace {

struct memdev_nodes {
  vfs_scratch s{"memdev"};
  long fd[12];
  memdev_nodes() {
    for (unsigned minor = 0; minor < 12; minor++) {
      char name[8] = {'m', (char)('a' + minor), 0};
      (void)sys_mknod(U(s.p(name)), S_IFCHR | 0666, new_encode_dev(MKDEV(1, minor)));
      fd[minor] = sys_open(U(s.p(name)), O_RDWR, 0);
    }
    // Past the table.
    (void)sys_mknod(U(s.p("big")), S_IFCHR | 0666, new_encode_dev(MKDEV(1, 12)));
  }
  ~memdev_nodes() {
    for (long f : fd)
      if (f >= 0) (void)sys_close((unsigned)f);
    fput_flush_delayed();
  }
};

}  // namespace

SELFTEST(memdev, null_zero_full_and_empty_minors) {
  kernel_buffers g;
  memdev_nodes n;
  ASSERT_TRUE(n.s.ok);
  // No physical or kernel memory device, and nothing at 0, 6, 10 or 12.
  const unsigned empty[] = {0, 1, 2, 6, 10};
  for (unsigned minor : empty) EXPECT_EQ(n.fd[minor], -ENXIO);
  EXPECT_EQ(sys_open(U(n.s.p("big")), O_RDONLY, 0), -ENXIO);
  unsigned null_fd = (unsigned)n.fd[3], zero_fd = (unsigned)n.fd[5], full_fd = (unsigned)n.fd[7];
  ASSERT_TRUE(n.fd[3] >= 0 && n.fd[5] >= 0 && n.fd[7] >= 0);
  // The sink takes a whole mebibyte without looking at it and reads as
  // end of file.
  EXPECT_EQ(sys_write(null_fd, 0x80000000u, 1u << 20), 1 << 20);
  char *buf = static_cast<char *>(kmalloc(10001, GFP_KERNEL));
  ASSERT_TRUE(buf != nullptr);
  EXPECT_EQ(sys_read(null_fd, U(buf), 100), 0);
  EXPECT_EQ(sys_lseek(null_fd, 1234, SEEK_SET), 0);
  // 10000 zeros, in page-sized pieces; the byte after is untouched.
  memset(buf, 0xa5, 10001);
  EXPECT_EQ(sys_read(zero_fd, U(buf), 10000), 10000);
  unsigned nonzero = 0;
  for (unsigned i = 0; i < 10000; i++) nonzero += buf[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  EXPECT_EQ((u8)buf[10000], 0xa5);
  EXPECT_EQ(sys_write(zero_fd, U(buf), 77), 77);
  // Full: every write is refused, reads give zeros.
  EXPECT_EQ(sys_write(full_fd, U(buf), 1), -ENOSPC);
  memset(buf, 0xa5, 16);
  EXPECT_EQ(sys_read(full_fd, U(buf), 16), 16);
  EXPECT_EQ(buf[0] | buf[15], 0);
  kfree(buf);
}

SELFTEST(memdev, port_needs_raw_io_and_ends_at_64k) {
  kernel_buffers g;
  memdev_nodes n;
  ASSERT_TRUE(n.fd[4] >= 0);
  unsigned port_fd = (unsigned)n.fd[4];
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(sys_open(U(n.s.p("me")), O_RDONLY, 0), -EPERM);
  }
  // Byte 0 of port space is what the board's port window shows there.
  u8 b[4] = {};
  EXPECT_EQ(sys_read(port_fd, U(b), 4), 4);
  EXPECT_EQ(b[2], *reinterpret_cast<volatile u8 *>(mips_io_port_base + 2));
  EXPECT_EQ(sys_lseek(port_fd, 0, SEEK_CUR), 4);
  EXPECT_EQ(sys_lseek(port_fd, 0x10000, SEEK_SET), 0x10000);
  EXPECT_EQ(sys_read(port_fd, U(b), 4), 0);
  EXPECT_EQ(sys_lseek(port_fd, 0xfffe, SEEK_SET), 0xfffe);
  EXPECT_EQ(sys_read(port_fd, U(b), 4), 2);
  EXPECT_EQ(sys_lseek(port_fd, 5, SEEK_CUR), 0x10005);
  EXPECT_EQ(sys_lseek(port_fd, 0, SEEK_END), -EINVAL);
  EXPECT_EQ(sys_lseek(port_fd, -0x20000, SEEK_CUR), -EOVERFLOW);
}

// Registers: $17 the sink, $18 the zero source, $19 the full device.
// Results (v0, a3) at 0x400e00 in pairs.
#define MEM_CALL(n) "syscall\n sw $2, " #n "*8($16)\n sw $7, " #n "*8+4($16)\n"
UM_PROGRAM(memdev_calls,
           "li $16, 0x400e00\n"
           "li $8, 0x400c00\n li $9, 0x400d00\n li $10, -1\n"
           "1: sw $10, 0($8)\n addiu $8, $8, 4\n bne $8, $9, 1b\n nop\n"
           "li $2, 4003\n move $4, $18\n li $5, 0x400c00\n li $6, 200\n" MEM_CALL(0)   // read zero
           "li $2, 4003\n move $4, $17\n li $5, 0x400c00\n li $6, 10\n" MEM_CALL(1)    // read null
           "li $2, 4004\n move $4, $17\n li $5, 0x400000\n li $6, 4096\n" MEM_CALL(2)  // write null
           "li $2, 4004\n move $4, $19\n li $5, 0x400000\n li $6, 1\n" MEM_CALL(3)     // write full
           "li $2, 4003\n move $4, $18\n li $5, 0x401000\n li $6, 16\n" MEM_CALL(4)    // unmapped
           "li $2, 4003\n move $4, $18\n li $5, 0x400ff8\n li $6, 64\n" MEM_CALL(5)    // runs off the page
           UM_EXIT);

SELFTEST(memdev, calls_from_user_mode) {
  memdev_nodes n;
  ASSERT_TRUE(n.fd[3] >= 0 && n.fd[5] >= 0 && n.fd[7] >= 0);
  um_setup setup = {};
  setup.regs[17] = (u32)n.fd[3];
  setup.regs[18] = (u32)n.fd[5];
  setup.regs[19] = (u32)n.fd[7];
  um_result r = um_run(UM_CODE(memdev_calls), &setup);
  ASSERT_EXITED(r);
  struct {
    u32 v0, a3;
  } want[] = {{200, 0}, {0, 0}, {4096, 0}, {ENOSPC, 1}, {EFAULT, 1}, {8, 0}};
  for (unsigned i = 0; i < ARRAY_SIZE(want); i++) {
    EXPECT_EQ(*um_word(UM_BASE + 0xe00 + i * 8), want[i].v0);
    EXPECT_EQ(*um_word(UM_BASE + 0xe00 + i * 8 + 4), want[i].a3);
  }
  const u8 *data = reinterpret_cast<const u8 *>(um_word(0x400c00));
  unsigned nonzero = 0;
  for (unsigned i = 0; i < 200; i++) nonzero += data[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  EXPECT_EQ(data[200], 0xff);
}

SELFTEST(memdev, kmsg_records_injection_and_positions) {
  kernel_buffers g;
  memdev_nodes n;
  ASSERT_TRUE(n.fd[11] >= 0);
  static char rec[1100];
  long r = sys_open(U(n.s.p("ml")), O_RDONLY | O_NONBLOCK, 0);
  long w = sys_open(U(n.s.p("ml")), O_WRONLY, 0);
  ASSERT_TRUE(r >= 0 && w >= 0);
  unsigned rfd = (unsigned)r, wfd = (unsigned)w;
  // A writer has no reading position.
  EXPECT_EQ(sys_lseek(wfd, 0, SEEK_END), -EBADF);
  EXPECT_EQ(sys_lseek(rfd, 1, SEEK_END), -ESPIPE);
  EXPECT_EQ(sys_lseek(rfd, 0, SEEK_CUR), -EINVAL);
  EXPECT_EQ(sys_lseek(rfd, 0, SEEK_END), 0);
  EXPECT_EQ(sys_read(rfd, U(rec), sizeof rec), -EAGAIN);
  file *rf = fget(rfd);
  ASSERT_TRUE(rf != nullptr);
  EXPECT_EQ(rf->f_op->poll(rf, nullptr), 0u);
  // "<12>": level 4, facility 1, the prefix 12 in the record's header.
  const char *msg = "<12>tkmsg one\n";
  EXPECT_EQ(sys_write(wfd, U(msg), strlen(msg)), (long)strlen(msg));
  EXPECT_EQ(rf->f_op->poll(rf, nullptr), (unsigned)(POLLIN | POLLRDNORM));
  fput(rf);
  long len = sys_read(rfd, U(rec), sizeof rec - 1);
  ASSERT_TRUE(len > 0);
  rec[len] = 0;
  EXPECT_EQ(strncmp(rec, "12,", 3), 0);
  EXPECT_TRUE(strstr(rec, ",-;tkmsg one\n") != nullptr);
  EXPECT_EQ(rec[len - 1], '\n');
  // No level prefix: the default level and the user facility.
  msg = "tkmsg two\n";
  EXPECT_EQ(sys_write(wfd, U(msg), strlen(msg)), (long)strlen(msg));
  // Too small a buffer refuses the record, which still counts as read.
  EXPECT_EQ(sys_read(rfd, U(rec), 4), -EINVAL);
  EXPECT_EQ(sys_read(rfd, U(rec), sizeof rec), -EAGAIN);
  static char big[993];
  memset(big, 'x', sizeof big);
  EXPECT_EQ(sys_write(wfd, U(big), sizeof big), -EINVAL);
  // A reader left behind by the ring's wrap hears of it once, then goes
  // on from the oldest record.
  EXPECT_EQ(sys_lseek(rfd, 0, SEEK_SET), 0);
  memcpy(big, "<7>", 3);
  big[991] = '\n';
  for (unsigned i = 0; i < 200; i++) EXPECT_EQ(sys_write(wfd, U(big), 992), 992);
  EXPECT_EQ(sys_read(rfd, U(rec), sizeof rec), -EPIPE);
  len = sys_read(rfd, U(rec), sizeof rec);
  EXPECT_TRUE(len > 0);
  (void)sys_close(rfd);
  (void)sys_close(wfd);
  // Readers pass the syslog check: with dmesg_restrict an unprivileged
  // reader is refused, a writer is not.
  EXPECT_EQ(sys_chmod(U(n.s.p("ml")), 0666), 0);
  as_user u(1000, 1000);
  ASSERT_TRUE(u.ok);
  dmesg_restrict = 1;
  EXPECT_EQ(sys_open(U(n.s.p("ml")), O_RDONLY, 0), -EPERM);
  w = sys_open(U(n.s.p("ml")), O_WRONLY, 0);
  dmesg_restrict = 0;
  EXPECT_TRUE(w >= 0);
  if (w >= 0) (void)sys_close((unsigned)w);
}
