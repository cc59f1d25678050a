// Byte offsets and sizes shared by the assembly entry code and C++. The C++
// side checks every value against the real layouts (asm-offsets.cpp), so a
// layout change that forgets this file fails to compile.
#pragma once

#define THREAD_SIZE 8192
#define THREAD_MASK (THREAD_SIZE - 1)
// Room left above a task's user frame at the top of its kernel stack.
#define KERNEL_STACK_RESERVE 32

// trap_frame: argument save area, the 32 general registers, CP0 state.
#define TF_SIZE 184
#define TF_ARG4 16
#define TF_ARG5 20
#define TF_ARG6 24
#define TF_ARG7 28
#define TF_R0 32
#define TF_R1 36
#define TF_R2 40
#define TF_R3 44
#define TF_R4 48
#define TF_R5 52
#define TF_R6 56
#define TF_R7 60
#define TF_R8 64
#define TF_R9 68
#define TF_R10 72
#define TF_R11 76
#define TF_R12 80
#define TF_R13 84
#define TF_R14 88
#define TF_R15 92
#define TF_R16 96
#define TF_R17 100
#define TF_R18 104
#define TF_R19 108
#define TF_R20 112
#define TF_R21 116
#define TF_R22 120
#define TF_R23 124
#define TF_R24 128
#define TF_R25 132
#define TF_R26 136
#define TF_R27 140
#define TF_R28 144
#define TF_R29 148
#define TF_R30 152
#define TF_R31 156
#define TF_STATUS 160
#define TF_HI 164
#define TF_LO 168
#define TF_BADVADDR 172
#define TF_CAUSE 176
#define TF_EPC 180

// thread_info, at the base of every kernel stack.
#define TI_TASK 0
#define TI_FLAGS 4
#define TI_TP_VALUE 8
#define TI_CPU 12
#define TI_PREEMPT_COUNT 16
#define TI_ADDR_LIMIT 20
#define TI_REGS 24
#define TI_SYSCALL 28
#define TI_SIZE 32

// mips_thread_state: what a context switch keeps.
#define THREAD_S0 0
#define THREAD_S1 4
#define THREAD_S2 8
#define THREAD_S3 12
#define THREAD_S4 16
#define THREAD_S5 20
#define THREAD_S6 24
#define THREAD_S7 28
#define THREAD_SP 32
#define THREAD_FP 36
#define THREAD_RA 40
#define THREAD_STATUS 44

// extable_entry.
#define EXTABLE_ENTRY_SIZE 8
