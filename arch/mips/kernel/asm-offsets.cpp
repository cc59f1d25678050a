// The assembly code's view of the kernel's layouts, checked against the C++
// definitions: any drift fails the build here.
#include <veska/extable.h>
#include <mips/asm-offsets.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <stddef.h>

#define CHECK_REG(n) static_assert(offsetof(trap_frame, regs) + 4 * (n) == TF_R##n)
CHECK_REG(0); CHECK_REG(1); CHECK_REG(2); CHECK_REG(3); CHECK_REG(4); CHECK_REG(5);
CHECK_REG(6); CHECK_REG(7); CHECK_REG(8); CHECK_REG(9); CHECK_REG(10); CHECK_REG(11);
CHECK_REG(12); CHECK_REG(13); CHECK_REG(14); CHECK_REG(15); CHECK_REG(16); CHECK_REG(17);
CHECK_REG(18); CHECK_REG(19); CHECK_REG(20); CHECK_REG(21); CHECK_REG(22); CHECK_REG(23);
CHECK_REG(24); CHECK_REG(25); CHECK_REG(26); CHECK_REG(27); CHECK_REG(28); CHECK_REG(29);
CHECK_REG(30); CHECK_REG(31);

static_assert(offsetof(trap_frame, args) + 4 * 4 == TF_ARG4);
static_assert(offsetof(trap_frame, args) + 4 * 5 == TF_ARG5);
static_assert(offsetof(trap_frame, args) + 4 * 6 == TF_ARG6);
static_assert(offsetof(trap_frame, args) + 4 * 7 == TF_ARG7);

static_assert(offsetof(mips_thread_state, reg16) + 4 == THREAD_S1);
static_assert(offsetof(mips_thread_state, reg18) == THREAD_S2);
static_assert(offsetof(mips_thread_state, reg19) == THREAD_S3);
static_assert(offsetof(mips_thread_state, reg20) == THREAD_S4);
static_assert(offsetof(mips_thread_state, reg21) == THREAD_S5);
static_assert(offsetof(mips_thread_state, reg22) == THREAD_S6);

static_assert(sizeof(extable_entry) == EXTABLE_ENTRY_SIZE);
static_assert(TI_SIZE <= THREAD_SIZE - KERNEL_STACK_RESERVE - TF_SIZE);
