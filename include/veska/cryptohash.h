// Block functions of MD5, SHA-1 and half-MD4. Each folds one block into a
// caller-owned state; padding, length encoding and any final byte order are
// the caller's.
#pragma once
#include <veska/types.h>

#define MD5_HASH_WORDS 4
#define MD5_BLOCK_WORDS 16
#define MD5_DIGEST_SIZE 16

#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES 64
#define SHA_WORKSPACE_WORDS 16
#define SHA1_DIGEST_SIZE 20

// One MD5 block: `in` holds the block's sixteen little-endian words, already
// converted to host order.
void md5_transform(u32 hash[MD5_HASH_WORDS], const u32 in[MD5_BLOCK_WORDS]);

void sha_init(u32 digest[SHA_DIGEST_WORDS]);
// One SHA-1 block of 64 bytes at any alignment. `workspace` is scratch that
// keeps message-derived words afterwards: clear it when that matters.
void sha_transform(u32 digest[SHA_DIGEST_WORDS], const void *data, u32 workspace[SHA_WORKSPACE_WORDS]);

// Three MD4 rounds over eight words, for hashing; returns the new buf[1].
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
