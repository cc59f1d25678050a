// The file calls made by a user program through the system-call entry:
// arguments in registers and on the user stack, names and buffers in user
// memory, results and the error flag back in v0 and a3.
#include <veska/errno.h>
#include <veska/selftest.h>
#include "usermode.h"
#include "vfs_test.h"

namespace {

// Each call stores (v0, a3) in the next two words at UM_DATA; the strings
// sit at fixed offsets of the program (the page is mapped at UM_BASE).
#define STORE(off) "sw $2, " #off "($22)\n sw $7, " #off "+4($22)\n"
UM_PROGRAM(file_calls,
           "lui $22, 0x40\n ori $22, $22, 0xc00\n"
           // mkdir("/t_um", 0755)
           "li $4, 0x400800\n li $5, 493\n li $2, 4039\n syscall\n" STORE(0)
           // open("/t_um/f", O_CREAT | O_RDWR, 0644)
           "li $4, 0x400810\n li $5, 0x102\n li $6, 420\n li $2, 4005\n syscall\n" STORE(8)
           "move $16, $2\n"
           // write(fd, "hello", 5)
           "move $4, $16\n li $5, 0x400850\n li $6, 5\n li $2, 4004\n syscall\n" STORE(16)
           // lseek(fd, 1, SEEK_SET)
           "move $4, $16\n li $5, 1\n li $6, 0\n li $2, 4019\n syscall\n" STORE(24)
           // read(fd, UM_DATA + 0x100, 4)
           "move $4, $16\n addiu $5, $22, 0x100\n li $6, 4\n li $2, 4003\n syscall\n" STORE(32)
           // pread64(fd, UM_DATA + 0x110, 2, 0, position 3 in slots five and six)
           "move $4, $16\n addiu $5, $22, 0x110\n li $6, 2\n li $7, 0\n sw $0, 16($29)\n li $8, 3\n"
           "sw $8, 20($29)\n li $2, 4200\n syscall\n" STORE(40)
           // stat64("/t_um/f", UM_DATA + 0x120)
           "li $4, 0x400810\n addiu $5, $22, 0x120\n li $2, 4213\n syscall\n" STORE(48)
           // open("/t_um/missing", O_RDONLY)
           "li $4, 0x400830\n li $5, 0\n li $2, 4005\n syscall\n" STORE(56)
           // close(fd)
           "move $4, $16\n li $2, 4006\n syscall\n" STORE(64)
           // rename("/t_um/f", "/t_um/g")
           "li $4, 0x400810\n li $5, 0x400820\n li $2, 4038\n syscall\n" STORE(72)
           // unlink("/t_um/g"), rmdir("/t_um")
           "li $4, 0x400820\n li $2, 4010\n syscall\n" STORE(80)
           "li $4, 0x400800\n li $2, 4040\n syscall\n" STORE(88)
           // close(fd) again: the descriptor is gone
           "move $4, $16\n li $2, 4006\n syscall\n" STORE(96)
           UM_EXIT
           ".org 0x800\n .asciz \"/t_um\"\n"
           ".org 0x810\n .asciz \"/t_um/f\"\n"
           ".org 0x820\n .asciz \"/t_um/g\"\n"
           ".org 0x830\n .asciz \"/t_um/missing\"\n"
           ".org 0x850\n .asciz \"hello\"\n"
           ".align 2\n");
#undef STORE

}  // namespace

SELFTEST(vfs_user, file_calls_from_user_mode) {
  um_result r = um_run(UM_CODE(file_calls));
  ASSERT_EXITED(r);
  struct result {
    const char *what;
    u32 v0, a3;
  } want[] = {
      {"mkdir", 0, 0},    {"open", 0, 0},   {"write", 5, 0},           {"lseek", 1, 0},
      {"read", 4, 0},     {"pread64", 2, 0}, {"stat64", 0, 0},         {"open missing", ENOENT, 1},
      {"close", 0, 0},    {"rename", 0, 0}, {"unlink", 0, 0},          {"rmdir", 0, 0},
      {"close again", EBADF, 1},
  };
  u32 fd = *um_word(UM_DATA + 8);
  EXPECT_TRUE(fd < 32);
  for (unsigned i = 0; i < sizeof want / sizeof want[0]; i++) {
    u32 v0 = *um_word(UM_DATA + 8 * i), a3 = *um_word(UM_DATA + 8 * i + 4);
    if (i == 1) v0 = 0;  // the descriptor number itself was checked above
    if (v0 != want[i].v0) selftest_fail(__st, __FILE__, __LINE__, want[i].what, v0, want[i].v0);
    if (a3 != want[i].a3) selftest_fail(__st, __FILE__, __LINE__, want[i].what, a3, want[i].a3);
  }
  EXPECT_EQ(memcmp(um_word(UM_DATA + 0x100), "ello", 4), 0);
  EXPECT_EQ(memcmp(um_word(UM_DATA + 0x110), "lo", 2), 0);
  // stat64: regular file, size 5 in the low word of the 64-bit size.
  EXPECT_EQ(*um_word(UM_DATA + 0x120 + 24) & S_IFMT, (u32)S_IFREG);
  EXPECT_EQ(*um_word(UM_DATA + 0x120 + 60), 5u);
  kernel_buffers g;
  EXPECT_EQ(ino_of("/t_um"), 0ull);
}
