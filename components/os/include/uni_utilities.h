// Shared helpers of the gateway layer: random numbers, text and number helpers, byte checksums,
// reference-counted data blocks, a string-keyed hash map that allows several values under one key,
// and a bounded queue of fixed-size items with its own lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qx_list.h"

// Random numbers: plain bytes (0..254) until uni_random_init seeds the TLS generator.
int uni_random_init(void);
int uni_random_deinit(void);
int uni_random_bytes(uint8_t *buf, uint32_t n);
uint32_t uni_random_u31(void);
uint32_t uni_random_u32(void);
uint32_t uni_random_range(uint32_t n);
int uni_random_string(char *buf, uint32_t n); // n random characters of "0-9a-f" (no terminator)

// Big-endian writes of 16 and 32 bits at p (frames and records on the wire).
inline void uni_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void uni_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
// Little-endian writes of 16 and 32 bits at p.
inline void uni_put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void uni_put_le32(uint8_t *p, uint32_t v)
{
    uni_put_le16(p, (uint16_t)v);
    uni_put_le16(p + 2, (uint16_t)(v >> 16));
}

// Text and number helpers. Hex digits are 0-9, a-f, A-F; any other character counts as 0.
uint8_t uni_hex_value(char c);
void uni_hexstr2bytes(uint8_t *out, const char *hex, uint32_t len);
char *uni_bytes2hexstr(char *out, const uint8_t *bytes, uint32_t n);
void uni_bytes2hexstr_case(char *out, const uint8_t *bytes, uint32_t n, int upper);
int uni_strrchr_before(const char *text, uint32_t n, char c);
void uni_sort_bytes(int ascending, uint8_t *bytes, uint32_t n);
char *mm_strdup(const char *text);
bool uni_is_valid_version(const char *text);
int uni_mac_parse(const char *text, uint8_t mac[6]);
uint32_t uni_ipv4_parse(const char *text);
int uni_isalpha(int c);
int uni_tolower(int c);
int uni_toupper(int c);
int uni_strcmp(const char *a, const char *b);
int qx_strncasecmp(const char *a, const char *b, size_t n);
size_t uni_strlen(const char *s);
char *uni_strcpy(char *dst, const char *src);
char *uni_strcat(char *dst, const char *src);
bool uni_dec_parse(int *out, const char *text, uint32_t n);
int uni_digits_value(const uint8_t *digits, uint32_t start, uint32_t n);
uint32_t uni_int_to_digits(uint32_t value, uint8_t *out, uint32_t size);
void uni_reverse(uint8_t *bytes, uint32_t n);
void uni_reverse_copy(uint8_t *out, const uint8_t *in, uint32_t n);
uint32_t uni_popcount(uint32_t v);
uint32_t uni_count_leading_zeros(uint32_t v);
uint8_t uni_sum8(const uint8_t *bytes, uint32_t n);
uint16_t uni_sum16(const uint8_t *bytes, uint32_t n);

// Reference-counted data block.
typedef struct {
    void *mutex;
    int copied;
    int count;
    uint32_t len;
    void *data;
} RFC_DATA_S;

// copy 1: the data is copied behind the header; otherwise the block takes over the caller's buffer.
RFC_DATA_S *cr_rfc_data(void *data, uint32_t len, int copy, int count);
void rfc_data_add_ref(RFC_DATA_S *rfc);
void rfc_data_release(RFC_DATA_S *rfc);
void rfc_data_free(RFC_DATA_S *rfc);

// String-keyed hash map. Keys are not copied: a key text must outlive its entry. Several values
// may share one key; the newest is found first. The map has no lock and never grows.
typedef struct {
    uint32_t count;
    uint32_t bucket_cnt;
    QX_HLIST_HEAD *buckets;
} QX_HASHMAP_S;

QX_HASHMAP_S *hashmap_new(uint32_t bucket_cnt);
int hashmap_put(QX_HASHMAP_S *map, const char *key, void *value);
int hashmap_get(QX_HASHMAP_S *map, const char *key, void **value);
// cursor: null starts at the first match; afterwards the address of the found node's value field.
int hashmap_get_next(QX_HASHMAP_S *map, const char *key, void ***cursor);
int hashmap_remove(QX_HASHMAP_S *map, const char *key, void *value);
void hashmap_free(QX_HASHMAP_S *map);
uint32_t hashmap_length(const QX_HASHMAP_S *map);
// Bucket index of a key (CRC-32 then an integer mix).
uint32_t hashmap_bucket_of(const char *key, uint32_t bucket_cnt);

// Bounded first-in-first-out queue of fixed-size items, guarded by its own mutex.
typedef struct lock_msg_queue LOCK_MSG_QUEUE_S;

#define LOCK_MSG_QUEUE_EMPTY (-6)
#define LOCK_MSG_QUEUE_FULL (-24)

int lock_msg_queue_create(uint32_t capacity, uint32_t item_size, LOCK_MSG_QUEUE_S **out);
int lock_msg_queue_post(LOCK_MSG_QUEUE_S *q, const void *item);
int lock_msg_queue_post_head(LOCK_MSG_QUEUE_S *q, const void *item);
int lock_msg_queue_fetch(LOCK_MSG_QUEUE_S *q, void *item);
int lock_msg_queue_peek(LOCK_MSG_QUEUE_S *q, void *item);
// fn(item, arg) runs under the queue's mutex for each item while it returns non-zero.
int lock_msg_queue_traverse(LOCK_MSG_QUEUE_S *q, int (*fn)(void *item, void *arg), void *arg);
int lock_msg_queue_clear(LOCK_MSG_QUEUE_S *q);
int lock_msg_queue_copy_range(LOCK_MSG_QUEUE_S *q, uint32_t skip, void *out, uint32_t n);
int lock_msg_queue_drop(LOCK_MSG_QUEUE_S *q, uint32_t n);
uint32_t lock_msg_queue_free_num(LOCK_MSG_QUEUE_S *q);
uint32_t lock_msg_queue_count(LOCK_MSG_QUEUE_S *q);
uint32_t lock_msg_queue_capacity(LOCK_MSG_QUEUE_S *q);
int lock_msg_queue_release(LOCK_MSG_QUEUE_S *q);
