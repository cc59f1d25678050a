// Shared between the registry's lookup and registration halves.
#pragma once
#include <veska/crypto.h>

crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
void crypto_alg_put(crypto_alg *alg);
