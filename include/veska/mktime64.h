// Seconds since 1970-01-01 00:00:00 UTC from a Gregorian date and time
// (month 1-12); portable, so the host tests use the same code.
#pragma once
#include <veska/types.h>

u64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
             unsigned int sec);
