// Inner helpers of the encrypted command queue shared with its key exchange.
#pragma once

#include "kora_encrypt.h"

#include <mutex>

// AES-128-ECB: enc 1 pads with PKCS#7 (1 to 16 bytes); enc 0 leaves the padding. 0 or an error.
int encrypt_aes_ecb(const uint8_t key[16], const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_max,
                    uint32_t *out_len, int enc);
std::recursive_mutex &encrypt_mutex(void);
// Under encrypt_mutex.
kora_encrypt_key *encrypt_key_find(kora_encrypt_ctx *ctx, const char *dev_id);
kora_encrypt_key *encrypt_key_add(kora_encrypt_ctx *ctx, const char *dev_id, uint32_t uddd);
// Queue operations (they lock themselves).
// Replaces the contents of the node queued under seq, keeping its place.
int encrypt_node_put(kora_encrypt_ctx *ctx, uint16_t seq, const kora_encrypt_node *node);
int encrypt_node_del(kora_encrypt_ctx *ctx, uint16_t seq);
int gw_lock_add_cmd(kora_encrypt_ctx *ctx, kora_encrypt_node *node);
kora_encrypt_ops encrypt_ops(void);
