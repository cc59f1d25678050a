// Marks the measured part of a benchmark, so that the emulator's profiler
// can count just that part: -profile-range
// selftest_bench_begin,selftest_bench_end (tools/profile-bench). The calls
// stand outside the cycle-counter readings, so they change no figure.
#pragma once

extern "C" void selftest_bench_begin();
extern "C" void selftest_bench_end();
