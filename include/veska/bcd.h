// Packed binary-coded decimal, as real-time clock chips keep their fields.
#pragma once
#include <veska/types.h>

unsigned int _bcd2bin(u8 val);
u8 _bin2bcd(unsigned int val);
