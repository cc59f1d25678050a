// The character-class table: one byte of class bits per ISO 8859-1 code.
#include <veska/ctype.h>

// clang-format off
extern "C" constinit const unsigned char _ctype[256] = {
    _C, _C, _C, _C, _C, _C, _C, _C,                                 // 0x00-0x07
    _C, _C | _S, _C | _S, _C | _S, _C | _S, _C | _S, _C, _C,        // 0x08-0x0f
    _C, _C, _C, _C, _C, _C, _C, _C,                                 // 0x10-0x17
    _C, _C, _C, _C, _C, _C, _C, _C,                                 // 0x18-0x1f
    _S | _SP, _P, _P, _P, _P, _P, _P, _P,                           // 0x20-0x27
    _P, _P, _P, _P, _P, _P, _P, _P,                                 // 0x28-0x2f
    _D, _D, _D, _D, _D, _D, _D, _D,                                 // 0x30-0x37
    _D, _D, _P, _P, _P, _P, _P, _P,                                 // 0x38-0x3f
    _P, _U | _X, _U | _X, _U | _X, _U | _X, _U | _X, _U | _X, _U,   // 0x40-0x47
    _U, _U, _U, _U, _U, _U, _U, _U,                                 // 0x48-0x4f
    _U, _U, _U, _U, _U, _U, _U, _U,                                 // 0x50-0x57
    _U, _U, _U, _P, _P, _P, _P, _P,                                 // 0x58-0x5f
    _P, _L | _X, _L | _X, _L | _X, _L | _X, _L | _X, _L | _X, _L,   // 0x60-0x67
    _L, _L, _L, _L, _L, _L, _L, _L,                                 // 0x68-0x6f
    _L, _L, _L, _L, _L, _L, _L, _L,                                 // 0x70-0x77
    _L, _L, _L, _P, _P, _P, _P, _C,                                 // 0x78-0x7f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 // 0x80-0x8f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 // 0x90-0x9f
    _S | _SP, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, // 0xa0-0xaf
    _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, // 0xb0-0xbf
    _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, // 0xc0-0xcf
    _U, _U, _U, _U, _U, _U, _U, _P, _U, _U, _U, _U, _U, _U, _U, _L, // 0xd0-0xdf
    _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, // 0xe0-0xef
    _L, _L, _L, _L, _L, _L, _L, _P, _L, _L, _L, _L, _L, _L, _L, _L, // 0xf0-0xff
};
// clang-format on
