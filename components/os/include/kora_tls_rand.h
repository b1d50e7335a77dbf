// Random generator of the TLS client: mbedTLS's CTR-DRBG seeded from the operating system's entropy.
#pragma once

#include <stddef.h>

// Seeds the generator; 0, or the seeding error (the generator is then freed again).
int kora_tls_rand_init(void);
// Fills len bytes from the seeded generator; an mbedTLS random callback (ctx is not used).
// 0 on success, the generator's error, or -1 when it has not been seeded.
int kora_tls_drbg_random(void *ctx, unsigned char *out, size_t len);
// Frees the generator and its entropy context; it must be seeded again before use. 0.
int kora_tls_rand_deinit(void);
