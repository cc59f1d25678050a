// I/O priorities: a class in bits 13-15 and its level in bits 0-12.
#pragma once
#include <veska/types.h>

struct task_struct;

constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr u16 IOPRIO_PRIO_MASK = (1u << IOPRIO_CLASS_SHIFT) - 1;
enum : int { IOPRIO_CLASS_NONE = 0, IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3 };
enum : int { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3 };
constexpr int IOPRIO_BE_NR = 8;
constexpr int IOPRIO_NORM = 4;

static constexpr int IOPRIO_PRIO_CLASS(int prio) { return (prio >> IOPRIO_CLASS_SHIFT) & 0x7; }
static constexpr int IOPRIO_PRIO_DATA(int prio) { return prio & IOPRIO_PRIO_MASK; }
static constexpr int IOPRIO_PRIO_VALUE(int cls, int data) { return (cls << IOPRIO_CLASS_SHIFT) | data; }

// The priority that wins when two requests merge.
u16 ioprio_pick_best(u16 a, u16 b);
static inline u16 ioprio_best(u16 a, u16 b) { return ioprio_pick_best(a, b); }
[[nodiscard]] int set_task_ioprio(task_struct *task, int ioprio);

extern "C" long sys_ioprio_set(int which, int who, int ioprio);
extern "C" long sys_ioprio_get(int which, int who);
