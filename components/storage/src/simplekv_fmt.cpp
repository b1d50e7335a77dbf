// Pure functions over the key-value file layout (see simplekv_fmt.h).
#include "simplekv_fmt.h"

#include "pal_system.h"

#include <mbedtls/aes.h>
#include <string.h>
#include <strings.h>
#include <zlib.h>

// ---------------------------------------------------------------------------------------------
// CRC-32: zlib's (the same IEEE 802.3 CRC, table-driven); the byte table below serves the
// one-bit repair of a header area.

static uint32_t s_crc_table[256];
// Set to 1 once s_crc_table is filled. It is accessed with atomic operations because several
// threads may enter kvf_hd_repair_bit at the same time.
static int s_crc_ready;

// Entry i is the register that byte i leaves after its eight bits have passed through the
// reflected polynomial; entry 1, for example, is 0x77073096.
static void crc_table_init(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        s_crc_table[i] = c;
    }
    // The release store comes after the last table entry and pairs with the acquire load in
    // kvf_hd_repair_bit: a thread that reads 1 also sees the whole table.
    __atomic_store_n(&s_crc_ready, 1, __ATOMIC_RELEASE);
}

uint32_t kv_crc32(const void *data, uint32_t len) { return (uint32_t)crc32(0L, (const Bytef *)data, len); }

// ---------------------------------------------------------------------------------------------
// Header area.

int kvf_hd_size_for(uint32_t requested, uint32_t *size)
{
    // 0 asks for the default. Other sizes are cut to a multiple of 4 and then raised by 4, so
    // 30000 and 30003 both give 30004: the result exceeds the request even when that was aligned.
    // On -1 *size is left unwritten.
    if (requested == 0) {
        *size = KV_HD_SIZE_DEF;
        return 0;
    }
    if (requested < KV_HD_SIZE_MIN)
        return -1;
    *size = (requested & ~3u) + 4u;
    return 0;
}

// Resets the counters but keeps data_hd_size and mag_rec_max, which must already be set, and
// leaves the old record bytes in place. crc32 is not updated either; it has to be computed once
// the area is final.
void kvf_hd_init(uint8_t *area)
{
    DATA_HD_S *hd = KV_HD(area);
    hd->magic = KV_HD_MAGIC;
    hd->version = KV_VERSION_CUR;
    hd->mag_rec_cnt = 0;
    hd->wr_count = 0;
}

// The area must hold size bytes, and size must be at least the header's. The wipe comes first
// because it would erase the fields set after it.
void kvf_hd_create(uint8_t *area, uint32_t size)
{
    memset(area, 0, size);
    DATA_HD_S *hd = KV_HD(area);
    hd->data_hd_size = size;
    // As many whole records as fit behind the header: 28700 bytes give (28700 - 28) / 56 = 512,
    // and 2048 bytes give 36 with 4 bytes left over.
    hd->mag_rec_max = (size - (uint32_t)sizeof(DATA_HD_S)) / (uint32_t)sizeof(MAG_REC_S);
    kvf_hd_init(area);
}

// Covers everything behind the crc32 field up to the last record in use: 24 header bytes plus 56
// per record. Table entries past mag_rec_cnt are outside it, so their contents do not matter.
uint32_t kvf_hd_crc(const uint8_t *area)
{
    const DATA_HD_S *hd = (const DATA_HD_S *)(const void *)area;
    // The count is capped at the table's capacity so that a damaged count does not stretch the
    // range beyond what mag_rec_max allows.
    uint32_t cnt = hd->mag_rec_cnt <= hd->mag_rec_max ? hd->mag_rec_cnt : hd->mag_rec_max;
    return kv_crc32(area + 4, 24u + (uint32_t)sizeof(MAG_REC_S) * cnt);
}

// The order matters: the length is tested before any field is read, and the count is bounded
// before the CRC, whose length depends on it.
int kvf_hd_check(const uint8_t *area, uint32_t area_len)
{
    const DATA_HD_S *hd = (const DATA_HD_S *)(const void *)area;
    if (area_len < sizeof(DATA_HD_S))
        return KVF_ERR_SIZE;
    if (hd->magic != KV_HD_MAGIC)
        return KVF_ERR_MAGIC;
    if (hd->mag_rec_cnt > hd->mag_rec_max)
        return KVF_ERR_CNT;
    // The records in use must lie inside the area that was read.
    if ((uint64_t)sizeof(DATA_HD_S) + (uint64_t)sizeof(MAG_REC_S) * hd->mag_rec_cnt > area_len)
        return KVF_ERR_CNT;
    if (kvf_hd_crc(area) != hd->crc32)
        return KVF_ERR_CRC;
    return KVF_OK;
}

// Adds the fixed geometry of the current version to the general check. Code that relies on
// KV_HD_SIZE_DEF and KV_REC_MAX_DEF needs this one; a different version is reported as
// KVF_ERR_SIZE too.
int kvf_hd_check_v2(const uint8_t *area, uint32_t area_len)
{
    int r = kvf_hd_check(area, area_len);
    if (r != KVF_OK)
        return r;
    const DATA_HD_S *hd = (const DATA_HD_S *)(const void *)area;
    if (hd->version != KV_VERSION_CUR || hd->data_hd_size != KV_HD_SIZE_DEF || hd->mag_rec_max != KV_REC_MAX_DEF)
        return KVF_ERR_SIZE;
    return KVF_OK;
}

// Returns 0, 1 or 2, or -1 for a newer version. The header size outranks the version number: a
// version-1 header of 2048 bytes counts as layout 0.
int kvf_layout_of(const DATA_HD_S *hd)
{
    if (hd->version > 2)
        return -1;
    if (hd->version == 0 || hd->data_hd_size == KV_HD_SIZE_V0)
        return 0;
    return (int)hd->version;
}

// ---------------------------------------------------------------------------------------------
// Records.

static size_t rec_key_len(const MAG_REC_S *r) { return strnlen(r->key, sizeof(r->key)); }

// Exact and case-sensitive. The lengths are compared first, so a key that is merely a prefix of
// the other does not match.
static int rec_key_is(const MAG_REC_S *r, const char *key, size_t klen)
{
    return rec_key_len(r) == klen && memcmp(r->key, key, klen) == 0;
}

// Unlike rec_key_is this ignores case; an empty prefix matches every record.
static int rec_key_has_prefix(const MAG_REC_S *r, const char *prefix, size_t plen)
{
    return rec_key_len(r) >= plen && strncasecmp(r->key, prefix, plen) == 0;
}

// Returns the table position of a live record, or -1. index counts matches from 1 and matters in
// fuzzy mode alone: with prefix "net" and index 2 the second live record starting with "net" is
// returned. 0 is taken as 1.
int kvf_find(const uint8_t *area, const char *key, int fuzzy, uint32_t index)
{
    const DATA_HD_S *hd = (const DATA_HD_S *)(const void *)area;
    size_t klen = strlen(key);
    if (index == 0)
        index = 1;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < hd->mag_rec_cnt; i++) {
        const MAG_REC_S *r = KV_REC(area, i);
        if (r->valid == 0)
            continue;
        if (!fuzzy) {
            if (rec_key_is(r, key, klen))
                return (int)i;
        } else if (rec_key_has_prefix(r, key, klen)) {
            if (++seen >= index)
                return (int)i;
        }
    }
    return -1;
}

// Plans where n stored bytes for key will go without changing the area; kvf_place_apply carries
// the plan out and kvf_place_undo reverts it. On -100 there is no target, so the plan must not be
// applied or undone.
int kvf_place(const uint8_t *area, const char *key, uint32_t n, int in_place, kvf_place_s *pl)
{
    const DATA_HD_S *hd = (const DATA_HD_S *)(const void *)area;
    size_t klen = strlen(key);
    memset(pl, 0, sizeof(*pl));
    // -1 means "no record"; 0 would be a real table position.
    pl->superseded = -1;
    pl->target = -1;
    for (uint32_t i = 0; i < hd->mag_rec_cnt; i++) {
        const MAG_REC_S *r = KV_REC(area, i);
        if (r->valid != 0 && rec_key_is(r, key, klen)) {
            pl->superseded = (int)i;
            break;
        }
    }
    // In-place mode may overwrite the key's own slot when it is large enough. Otherwise the value
    // goes to another slot and the old bytes stay intact while the new ones are written.
    if (pl->superseded >= 0 && in_place && KV_REC(area, pl->superseded)->size >= n)
        pl->target = pl->superseded;
    if (pl->target < 0) {
        // First fit: the first free slot of at least n bytes is taken, even if a later one would
        // fit more closely.
        for (uint32_t i = 0; i < hd->mag_rec_cnt; i++) {
            const MAG_REC_S *r = KV_REC(area, i);
            // In-place mode treats any mark other than 1 as free, the other mode just 0.
            int free_rec = in_place ? (r->valid != 1) : (r->valid == 0);
            if (free_rec && (int)i != pl->superseded && r->size >= n) {
                pl->target = (int)i;
                break;
            }
        }
    }
    memcpy(&pl->hd_copy, hd, sizeof(DATA_HD_S));
    if (pl->target < 0) {
        if (hd->mag_rec_cnt >= hd->mag_rec_max)
            return -100;
        // Slots lie end to end in table order, so a new one begins where the last record's slot
        // ends, or right behind the header area when the table is empty. The sum is 64 bits wide
        // so it cannot wrap before the limit test.
        uint64_t start = hd->data_hd_size;
        if (hd->mag_rec_cnt > 0) {
            const MAG_REC_S *last = KV_REC(area, hd->mag_rec_cnt - 1);
            start = (uint64_t)last->start + last->size;
        }
        uint32_t size = kvf_slot_size(n);
        if (start + size > 0x7FFFFFFFull) // the value area would pass what a file offset can hold
            return -100;
        pl->target = (int)hd->mag_rec_cnt;
        pl->appended = 1;
        pl->start = (uint32_t)start;
        pl->size = size;
    } else {
        // A reused slot keeps its start and full size even if n is smaller. Shrinking it would
        // lose the space, and for the last record it would move the point where the next slot is
        // appended.
        pl->start = KV_REC(area, pl->target)->start;
        pl->size = KV_REC(area, pl->target)->size;
    }
    // For an appended record this saves the unused table entry, so the undo can restore those
    // bytes as well.
    memcpy(&pl->rec_copy, KV_REC(area, pl->target), sizeof(MAG_REC_S));
    if (pl->superseded >= 0)
        pl->superseded_valid = KV_REC(area, pl->superseded)->valid;
    return 0;
}

// Changes the table in memory alone: the value bytes, wr_count and the header CRC are left to the
// caller. n must fit the 16-bit datalen.
void kvf_place_apply(uint8_t *area, const kvf_place_s *pl, const char *key, uint32_t n, uint32_t crc)
{
    DATA_HD_S *hd = KV_HD(area);
    if (pl->appended)
        hd->mag_rec_cnt++;
    // The old record is cleared before the target is marked live because both may be the same
    // record; in the reverse order an in-place update would end up invalid.
    if (pl->superseded >= 0)
        KV_REC(area, pl->superseded)->valid = 0;
    MAG_REC_S *r = KV_REC(area, pl->target);
    r->valid = 1;
    // The field is zeroed first so that no tail of a longer earlier key remains behind a shorter
    // one. key must therefore not point into this record.
    memset(r->key, 0, sizeof(r->key));
    memcpy(r->key, key, strnlen(key, KV_KEY_LEN_MAX));
    r->size = pl->size;
    r->start = pl->start;
    r->datalen = (uint16_t)n;
    r->crc32 = crc;
}

// Needs the plan from before the apply. The saved header also brings back crc32, wr_count and
// mag_rec_cnt, so it covers a CRC update made in between.
void kvf_place_undo(uint8_t *area, const kvf_place_s *pl)
{
    memcpy(area, &pl->hd_copy, sizeof(DATA_HD_S));
    memcpy(KV_REC(area, pl->target), &pl->rec_copy, sizeof(MAG_REC_S));
    // When the target replaced the key's own slot, the record copy has already restored its valid
    // mark.
    if (pl->superseded >= 0 && pl->superseded != pl->target)
        KV_REC(area, pl->superseded)->valid = pl->superseded_valid;
}

// ---------------------------------------------------------------------------------------------
// Key file rearrangement: stored byte i is key byte (7 i + 5) mod 16.

static inline unsigned enckey_pos(unsigned i) { return (i * 7u + 5u) & 15u; }

// 7 and 16 share no factor, so the 16 positions are all different and no key byte is lost: out[0]
// = in[5], out[1] = in[12], out[2] = in[3]. in and out must not overlap.
void kvf_enckey_encode(const uint8_t in[KV_ENC_KEY_LEN], uint8_t out[KV_ENC_KEY_LEN])
{
    for (unsigned i = 0; i < KV_ENC_KEY_LEN; i++)
        out[i] = in[enckey_pos(i)];
}

// The inverse of kvf_enckey_encode: the same position formula is applied to the output index
// instead of the input index.
void kvf_enckey_decode(const uint8_t in[KV_ENC_KEY_LEN], uint8_t out[KV_ENC_KEY_LEN])
{
    for (unsigned i = 0; i < KV_ENC_KEY_LEN; i++)
        out[enckey_pos(i)] = in[i];
}

// ---------------------------------------------------------------------------------------------
// Values.

int kvf_encrypt(const uint8_t key[KV_ENC_KEY_LEN], const uint8_t *in, uint32_t n, uint8_t **out,
                uint32_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    // An empty value is refused here, which lets pkcs7_check treat a value made of padding alone
    // as an error.
    if (n == 0 || n > KV_VALUE_MAX || !in)
        return -2;
    uint32_t len = kvf_cipher_len(n);
    uint8_t *buf = (uint8_t *)pal_malloc(len);
    if (!buf)
        return -3;
    memcpy(buf, in, n);
    // Each padding byte holds the padding length, which is how kvf_decrypt finds the end: 20 value
    // bytes in a 32-byte buffer are followed by twelve bytes of 12.
    uint8_t p = (uint8_t)(len - n);
    memset(buf + n, p, p);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int r = mbedtls_aes_setkey_enc(&aes, key, 128);
    // AES-128 in ECB mode, block by block within the same buffer. r in the loop condition stops at
    // the first error and skips the loop if setting the key failed.
    for (uint32_t off = 0; r == 0 && off < len; off += 16)
        r = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, buf + off, buf + off);
    mbedtls_aes_free(&aes);
    if (r != 0) {
        // On failure the buffer is released here and *out stays null; on success the caller owns
        // it and frees it with pal_free.
        pal_free(buf);
        return r;
    }
    *out = buf;
    *out_len = len;
    return 0;
}

// The padding at the end of the last plain block of a len-byte stored value: p bytes, each p, with
// p from 1 to 16 and below len (an empty value is never stored). A value under a wrong key fails this
// with a probability of about 255 in 256.
static int pkcs7_check(const uint8_t last[16], uint32_t len)
{
    uint8_t p = last[15];
    if (p == 0 || p > 16)
        return -2;
    // p is at most 16 and len a multiple of 16, so this can fire just for len 16 with p 16, a
    // block that is all padding.
    if (p >= len)
        return -3;
    // Differences are collected over the last p bytes; one wrong byte leaves diff non-zero.
    uint8_t diff = 0;
    for (unsigned i = 16u - p; i < 16u; i++)
        diff |= (uint8_t)(last[i] ^ p);
    return diff ? -2 : 0;
}

int kvf_decrypt(const uint8_t key[KV_ENC_KEY_LEN], const uint8_t *in, uint32_t len, uint8_t **out,
                uint32_t *value_len)
{
    *out = nullptr;
    *value_len = 0;
    // Stored values are whole AES blocks, so any other length cannot come from kvf_encrypt.
    if (len == 0 || len % 16 != 0)
        return -1;
    // One extra byte leaves room for the zero set below.
    uint8_t *buf = (uint8_t *)pal_malloc((size_t)len + 1);
    if (!buf)
        return -4;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int r = mbedtls_aes_setkey_dec(&aes, key, 128);
    for (uint32_t off = 0; r == 0 && off < len; off += 16)
        r = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, in + off, buf + off);
    mbedtls_aes_free(&aes);
    if (r != 0) {
        pal_free(buf);
        return r;
    }
    // The zero sits behind the padding, not directly behind the value, so callers must use
    // *value_len as the length: 32 bytes ending in 12 give 20.
    buf[len] = 0;
    r = pkcs7_check(buf + len - 16, len);
    if (r != 0) {
        pal_free(buf);
        return r;
    }
    *out = buf;
    *value_len = len - buf[len - 1];
    return 0;
}

// Tests whether a stored value fits the key without allocating or decrypting all of it. ECB blocks
// are independent, so the last one can be decrypted alone.
int kvf_check_padding(const uint8_t key[KV_ENC_KEY_LEN], const uint8_t *in, uint32_t len)
{
    if (len == 0 || len % 16 != 0)
        return -1;
    uint8_t last[16];
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int r = mbedtls_aes_setkey_dec(&aes, key, 128);
    if (r == 0)
        r = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, in + len - 16, last);
    mbedtls_aes_free(&aes);
    if (r == 0)
        r = pkcs7_check(last, len);
    memset(last, 0, sizeof(last));
    return r;
}

// ---------------------------------------------------------------------------------------------
// Header repair and journal.

// CRC register after one more zero byte (the CRC is linear: a flipped bit changes the CRC by the
// register that bit alone leaves behind it).
static inline uint32_t crc_zero_step(uint32_t c) { return s_crc_table[c & 0xFFu] ^ (c >> 8); }

// Undoes a single flipped bit. Returns 0 with *off set to the start of the repaired field or the
// repaired byte, or 0 if nothing was wrong; returns -1 when no single bit explains the damage.
int kvf_hd_repair_bit(uint8_t *area, uint32_t area_len, uint32_t *off)
{
    if (area_len < sizeof(DATA_HD_S))
        return -1;
    if (!__atomic_load_n(&s_crc_ready, __ATOMIC_ACQUIRE))
        crc_table_init(); // idempotent: concurrent first callers compute the same table
    DATA_HD_S *hd = KV_HD(area);
    // The number of records that can lie in the bytes given, taken from area_len because
    // mag_rec_max in the header may itself be damaged.
    uint32_t max = area_len < KV_HD_SIZE_DEF ? (area_len - (uint32_t)sizeof(DATA_HD_S)) / 56u : KV_REC_MAX_DEF;
    if (hd->mag_rec_cnt <= max) {
        uint32_t n = 24u + 56u * hd->mag_rec_cnt;
        // The XOR of the computed and stored CRC depends on the flipped bits alone, not on the
        // data, so it can be compared with what each single bit would cause.
        uint32_t syn = kv_crc32(area + 4, n) ^ hd->crc32;
        if (syn == 0)
            return kvf_hd_check(area, area_len) == KVF_OK ? (*off = 0, 0) : -1;
        if ((syn & (syn - 1)) == 0) { // one bit of the stored CRC itself
            hd->crc32 ^= syn;
            *off = 0;
            return 0;
        }
        // The register each bit k of byte b leaves at the end, from the last byte backwards.
        uint32_t reg[8];
        // These are the registers for a flip in the last covered byte. Every step towards the
        // front adds one zero byte behind the flip, so the search needs no new CRC per candidate.
        for (unsigned k = 0; k < 8; k++)
            reg[k] = s_crc_table[1u << k];
        for (uint32_t b = n; b-- > 0;) {
            for (unsigned k = 0; k < 8; k++) {
                if (reg[k] == syn) {
                    area[4 + b] ^= (uint8_t)(1u << k);
                    // A matching CRC does not prove the magic and counts right, so the full check
                    // decides.
                    if (kvf_hd_check(area, area_len) == KVF_OK) {
                        *off = 4 + b;
                        return 0;
                    }
                    // Within an area this short, different single bits leave different registers.
                    // No other position can match, so the flip is taken back and the search ends.
                    area[4 + b] ^= (uint8_t)(1u << k);
                    return -1;
                }
                reg[k] = crc_zero_step(reg[k]);
            }
        }
    }
    // A flipped bit of the record count: the CRC then covers a different length.
    uint32_t cnt = hd->mag_rec_cnt;
    // Tries each count that is one bit away and within max. A count of 3 stored as 67 comes back
    // at j = 6, since 67 ^ 64 = 3.
    for (unsigned j = 0; j < 32; j++) {
        uint32_t c = cnt ^ (1u << j);
        if (c > max)
            continue;
        // The candidate must be written into the area because kvf_hd_check takes the count from
        // there; the damaged value is put back if none passes.
        hd->mag_rec_cnt = c;
        if (kvf_hd_check(area, area_len) == KVF_OK) {
            *off = 24;
            return 0;
        }
    }
    hd->mag_rec_cnt = cnt;
    return -1;
}

static inline int dirty_bit(const uint32_t dirty[KV_DIRTY_WORDS], uint32_t i)
{
    return (dirty[i / 32u] >> (i % 32u)) & 1u;
}

// Marks the sectors that record i touches. Positions outside the table are ignored, which also
// keeps the bitmap index in range.
void kvf_mark_rec(uint32_t dirty[KV_DIRTY_WORDS], uint32_t i)
{
    if (i >= KV_REC_MAX_DEF)
        return;
    // A record can cross a sector boundary, so its first and last byte are both located: record 8
    // takes bytes 476 to 531.
    uint32_t first = ((uint32_t)sizeof(DATA_HD_S) + 56u * i) / KV_SECTOR;
    uint32_t last = ((uint32_t)sizeof(DATA_HD_S) + 56u * i + 55u) / KV_SECTOR;
    for (uint32_t k = first; k <= last; k++)
        dirty[k / 32u] |= 1u << (k % 32u);
}

// Walks the dirty sectors as runs and returns 0 at the end. With bits 3 and 4 set it yields sector
// 0, then sectors 3 and 4 as one piece. The bitmap must not change during the walk.
int kvf_piece_next(const uint32_t dirty[KV_DIRTY_WORDS], uint32_t *it, uint32_t *off, uint32_t *len)
{
    // *it: 0 before the first piece, else 1 + the next sector to look at.
    uint32_t k;
    if (*it == 0) {
        // The first piece starts at sector 0 whether marked or not, because the header there holds
        // the CRC and the counters that change along with any record.
        k = 0;
    } else {
        k = *it - 1;
        while (k < KV_SECTORS && !dirty_bit(dirty, k))
            k++;
        if (k >= KV_SECTORS)
            return 0;
    }
    uint32_t first = k++;
    while (k < KV_SECTORS && dirty_bit(dirty, k))
        k++;
    *off = first * KV_SECTOR;
    // The header area need not end on a sector boundary, so the last piece is cut at its end.
    uint32_t end = k * KV_SECTOR < KV_HD_SIZE_DEF ? k * KV_SECTOR : KV_HD_SIZE_DEF;
    *len = end - *off;
    *it = k + 1;
    return 1;
}

// memcpy is used because positions in an entry need not be aligned; the number is stored in the
// machine's own byte order.
static inline void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static inline uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Entry layout: magic, total length, piece count, then per piece its offset, length and bytes, and
// a CRC over everything before it. The caller owns *out.
int kvf_jnl_build(const uint8_t *area, const uint32_t dirty[KV_DIRTY_WORDS], uint8_t **out, uint32_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    // 16 is the fixed part: 12 bytes in front of the pieces and 4 for the CRC. This first walk
    // adds up the size, and the second below yields the same pieces to fill it.
    uint32_t it = 0, off, len, total = 16, count = 0;
    while (kvf_piece_next(dirty, &it, &off, &len)) {
        total += 8 + len;
        count++;
    }
    uint8_t *e = (uint8_t *)pal_malloc(total);
    if (!e)
        return -3;
    put32(e, KV_JNL_MAGIC);
    put32(e + 4, total);
    put32(e + 8, count);
    uint32_t pos = 12;
    it = 0;
    while (kvf_piece_next(dirty, &it, &off, &len)) {
        put32(e + pos, off);
        put32(e + pos + 4, len);
        memcpy(e + pos + 8, area + off, len);
        pos += 8 + len;
    }
    put32(e + pos, kv_crc32(e, pos));
    *out = e;
    *out_len = total;
    return 0;
}

// area must hold KV_HD_SIZE_DEF bytes. A rejected entry leaves it unchanged, and applying the same
// entry twice gives the same result because pieces are plain copies.
int kvf_jnl_apply(uint8_t *area, const uint8_t *entry, uint32_t len)
{
    if (len < 16 || get32(entry) != KV_JNL_MAGIC)
        return -1;
    uint32_t total = get32(entry + 4);
    // total is bounded before the CRC is computed over it. It may be less than len; bytes after
    // the entry are ignored.
    if (total < 16 || total > len || kv_crc32(entry, total - 4) != get32(entry + total - 4))
        return -1;
    uint32_t count = get32(entry + 8), pos = 12;
    // Check every piece before the area is touched.
    for (uint32_t k = 0; k < count; k++) {
        if (pos + 8 > total - 4)
            return -1;
        uint32_t off = get32(entry + pos), n = get32(entry + pos + 4);
        // off is tested first so that KV_HD_SIZE_DEF - off cannot wrap, and the test above ensures
        // the same for the remaining length.
        if (off > KV_HD_SIZE_DEF || n > KV_HD_SIZE_DEF - off || n > total - 4 - pos - 8)
            return -1;
        pos += 8 + n;
    }
    // The pieces must end exactly at the CRC, otherwise count and total disagree.
    if (pos != total - 4)
        return -1;
    pos = 12;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t off = get32(entry + pos), n = get32(entry + pos + 4);
        memcpy(area + off, entry + pos + 8, n);
        pos += 8 + n;
    }
    return 0;
}

static inline void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
static inline uint64_t get64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Magic, header length and first sequence number fill 16 bytes; the CRC over them follows at
// offset 16.
void kvf_jlog_hdr(uint8_t out[KV_JLOG_HDR_LEN], uint64_t first_seq)
{
    put32(out, KV_JLOG_MAGIC);
    put32(out + 4, KV_JLOG_HDR_LEN);
    put64(out + 8, first_seq);
    put32(out + 16, kv_crc32(out, 16));
}

// The length test stands first, so a short buffer is rejected before any field is read. *first_seq
// is written on success alone.
int kvf_jlog_hdr_check(const uint8_t *buf, uint32_t len, uint64_t *first_seq)
{
    if (len < KV_JLOG_HDR_LEN || get32(buf) != KV_JLOG_MAGIC || get32(buf + 4) != KV_JLOG_HDR_LEN ||
        get32(buf + 16) != kv_crc32(buf, 16))
        return -1;
    *first_seq = get64(buf + 8);
    return 0;
}

// Builds one entry holding an optional value and the dirty header sectors. The value piece comes
// first, so a reader taking pieces in order gets the value before the header sectors. The caller
// owns *out.
int kvf_jlog_entry_build(uint64_t seq, const kvf_value_piece_s *value, const uint8_t *area,
                         const uint32_t dirty[KV_DIRTY_WORDS], uint8_t **out, uint32_t *out_len,
                         uint32_t *value_pos)
{
    *out = nullptr;
    *out_len = 0;
    *value_pos = 0;
    int has_value = value && value->len > 0;
    uint32_t it = 0, off, len, total = KV_JLOG_ENTRY_BASE, count = 0;
    if (has_value) {
        total += KV_JLOG_PIECE_BASE + value->len;
        count++;
    }
    while (kvf_piece_next(dirty, &it, &off, &len)) {
        total += KV_JLOG_PIECE_BASE + len;
        count++;
    }
    uint8_t *e = (uint8_t *)pal_malloc(total);
    if (!e)
        return -3;
    put32(e, KV_JLOG_ENTRY_MAGIC);
    put32(e + 4, total);
    put64(e + 8, seq);
    put32(e + 16, count);
    uint32_t pos = 20;
    if (has_value) {
        put32(e + pos, value->off);
        put32(e + pos + 4, value->len);
        pos += KV_JLOG_PIECE_BASE;
        *value_pos = pos;
        // value->n bytes are real data and the rest of the piece up to value->len is zero, so n
        // must not exceed len. *value_pos tells where these bytes start, and stays 0 without a
        // value.
        memcpy(e + pos, value->data, value->n);
        memset(e + pos + value->n, 0, value->len - value->n);
        pos += value->len;
    }
    it = 0;
    while (kvf_piece_next(dirty, &it, &off, &len)) {
        put32(e + pos, off);
        put32(e + pos + 4, len);
        memcpy(e + pos + KV_JLOG_PIECE_BASE, area + off, len);
        pos += KV_JLOG_PIECE_BASE + len;
    }
    put32(e + pos, kv_crc32(e, pos));
    *out = e;
    *out_len = total;
    return 0;
}

// Accepts an entry only with the expected sequence number, so an intact entry left from an earlier
// round is refused despite its good CRC. *len then gives the distance to the next entry.
int kvf_jlog_entry_check(const uint8_t *buf, uint32_t avail, uint64_t seq, uint32_t *len)
{
    if (avail < KV_JLOG_ENTRY_BASE || get32(buf) != KV_JLOG_ENTRY_MAGIC)
        return -1;
    uint32_t total = get32(buf + 4);
    if (total < KV_JLOG_ENTRY_BASE || total > avail || get64(buf + 8) != seq ||
        kv_crc32(buf, total - 4) != get32(buf + total - 4))
        return -1;
    uint32_t count = get32(buf + 16), pos = 20, end = total - 4;
    for (uint32_t k = 0; k < count; k++) {
        // pos stays at or below end throughout, so these subtractions cannot wrap.
        if (end - pos < KV_JLOG_PIECE_BASE)
            return -1;
        // 64-bit variables keep off + n from wrapping in the range tests below.
        uint64_t off = get32(buf + pos), n = get32(buf + pos + 4);
        pos += KV_JLOG_PIECE_BASE;
        if (n > end - pos)
            return -1;
        int in_header = off < KV_HD_SIZE_DEF;
        // A piece that begins in the header area must also end there: offset 28672 with 28 bytes
        // is accepted, with 29 it is not. Pieces behind it are value data, limited in size and to
        // 31-bit file offsets.
        if (in_header ? off + n > KV_HD_SIZE_DEF : n > KV_JLOG_PIECE_MAX || off + n > 0x7FFFFFFFull)
            return -1;
        pos += (uint32_t)n;
    }
    if (pos != end)
        return -1;
    *len = total;
    return 0;
}

// Does no range checks of its own, so the entry must have passed kvf_jlog_entry_check. *bytes
// points into the entry and lives as long as it does.
int kvf_jlog_piece_next(const uint8_t *entry, uint32_t *it, uint32_t *off, uint32_t *len, const uint8_t **bytes)
{
    // *it: 0 before the first piece, else the position of the next one.
    uint32_t pos = *it == 0 ? 20 : *it;
    // Stops when just the CRC is left. With one piece of 100 bytes the total is 20 + 8 + 100 + 4 =
    // 132; the next position is 128, and 128 + 4 reaches 132.
    if (pos + 4 >= get32(entry + 4))
        return 0;
    *off = get32(entry + pos);
    *len = get32(entry + pos + 4);
    *bytes = entry + pos + KV_JLOG_PIECE_BASE;
    *it = pos + KV_JLOG_PIECE_BASE + *len;
    return 1;
}

// Checks the stored bytes of every live record against its CRC. A failure returns the position
// plus one, negated, so record 0 gives -1 and stays distinct from success.
int kvf_check_values(const uint8_t *area, const uint8_t *image, size_t image_len)
{
    const DATA_HD_S *hd = (const DATA_HD_S *)(const void *)area;
    for (uint32_t i = 0; i < hd->mag_rec_cnt; i++) {
        const MAG_REC_S *r = KV_REC(area, i);
        if (r->valid == 0)
            continue;
        if ((uint64_t)r->start + r->datalen > image_len)
            return -(int)i - 1;
        if (kv_crc32(image + r->start, r->datalen) != r->crc32)
            return -(int)i - 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Conversion of the plain layouts (versions 0 and 1) into version 2, on a whole file image.

typedef struct {
    // Allocated with pal_malloc; kvf_convert_image frees it on failure or hands it to its caller.
    uint8_t *data;
    size_t len;
} kv_image_s;

// Grows the image and zeroes the new part; it does not shrink. The data may move, so pointers into
// it are stale afterwards. On failure the old block remains in img.
static int image_reserve(kv_image_s *img, size_t len)
{
    if (len <= img->len)
        return 0;
    uint8_t *p = (uint8_t *)pal_realloc(img->data, len);
    if (!p)
        return -1;
    memset(p + img->len, 0, len - img->len);
    img->data = p;
    img->len = len;
    return 0;
}

static void hd_written(uint8_t *area)
{
    DATA_HD_S *hd = KV_HD(area);
    // wr_count lies in the range the CRC covers, so it must be raised before the CRC is computed.
    hd->wr_count++;
    hd->crc32 = kvf_hd_crc(area);
}

// Version 0 (or a header area of 2048 bytes): the header and table are widened to 28700 bytes and
// the values move behind it. shift says whether the slots' offsets move with them.
static int v0_widen(const uint8_t *old, size_t old_len, int shift, uint8_t *area, kv_image_s *img)
{
    const DATA_HD_S *ohd = (const DATA_HD_S *)(const void *)old;
    uint32_t old_hd = ohd->data_hd_size;
    // Guards the copy_end - 24 and old_len - old_hd subtractions below.
    if (old_hd < sizeof(DATA_HD_S) || old_hd > old_len)
        return -7;
    kvf_hd_create(area, KV_HD_SIZE_DEF);
    uint32_t copy_end = old_hd < KV_HD_SIZE_DEF ? old_hd : KV_HD_SIZE_DEF;
    // Byte 24 is the record count, followed by the table. The fields before it keep the fresh
    // values from kvf_hd_create, so the old size and capacity are not carried over.
    memcpy(area + 24, old + 24, copy_end - 24);
    DATA_HD_S *hd = KV_HD(area);
    if (shift) {
        // The old count has not been checked yet at this point, so the loop is limited to the new
        // table.
        uint32_t cnt = hd->mag_rec_cnt < hd->mag_rec_max ? hd->mag_rec_cnt : hd->mag_rec_max;
        // For a 2048-byte header the shift is 26652: a value at 2048 moves to 28700.
        for (uint32_t i = 0; i < cnt; i++)
            KV_REC(area, i)->start += KV_HD_SIZE_DEF - old_hd; // modulo 2^32: a shift either way
    }
    hd->version = 1;
    hd_written(area);
    size_t vlen = old_len - old_hd;
    img->data = (uint8_t *)pal_malloc(KV_HD_SIZE_DEF + vlen);
    if (!img->data)
        return -6;
    img->len = KV_HD_SIZE_DEF + vlen;
    memcpy(img->data, area, KV_HD_SIZE_DEF);
    memcpy(img->data + KV_HD_SIZE_DEF, old + old_hd, vlen);
    return 0;
}

// Encrypts each live plain value and rewrites its record. area is the working header; the copy at
// the front of img is out of date until the last step. The caller must have checked the header.
static int v1_to_v2(uint8_t *area, kv_image_s *img, const uint8_t key[KV_ENC_KEY_LEN])
{
    DATA_HD_S *hd = KV_HD(area);
    hd->version = KV_VERSION_CUR;
    // Taken once, so records appended during the loop are not visited.
    uint32_t cnt = hd->mag_rec_cnt;
    if (cnt > 0) {
        // Remembers which records were live at the start. A free slot further on may receive an
        // encrypted value during the loop, and without this it would be encrypted a second time.
        uint8_t noted[KV_REC_MAX_DEF];
        for (uint32_t i = 0; i < cnt; i++)
            noted[i] = KV_REC(area, i)->valid == 1;
        for (uint32_t i = 0; i < cnt; i++) {
            MAG_REC_S *r = KV_REC(area, i);
            if (r->valid == 0) {
                // A freed slot may still hold a plain value: wipe it (within the file).
                if (r->start < img->len) {
                    size_t end = (uint64_t)r->start + r->size < img->len ? (size_t)r->start + r->size : img->len;
                    memset(img->data + r->start, 'X', end - r->start);
                }
                continue;
            }
            if (!noted[i] || r->valid != 1)
                continue;
            // Tested before encryption: a new CRC over damaged bytes would make them look valid.
            // One bad record fails the whole conversion.
            if ((uint64_t)r->start + r->datalen > img->len || r->datalen == 0 ||
                kv_crc32(img->data + r->start, r->datalen) != r->crc32)
                return -9;
            // A terminated copy is needed because kvf_place takes the key's strlen, and because
            // kvf_place_apply clears the record's key field, possibly this very one, before
            // copying the key in.
            char k[KV_KEY_LEN_MAX + 1];
            size_t klen = strnlen(r->key, sizeof(r->key));
            if (klen > KV_KEY_LEN_MAX)
                return -9;
            memcpy(k, r->key, klen);
            k[klen] = 0;
            uint8_t *cipher;
            uint32_t clen;
            if (kvf_encrypt(key, img->data + r->start, r->datalen, &cipher, &clen) != 0)
                return -9;
            kvf_place_s pl;
            // Padding makes the value longer: 20 bytes become 32. A slot of 32 is reused, while
            // one of 24 forces the value into another free slot or a new one.
            if (kvf_place(area, k, clen, 1, &pl) != 0) {
                pal_free(cipher);
                return -9;
            }
            // Must come before the writes below, since an appended slot can reach past the end of
            // the image.
            if (image_reserve(img, (size_t)pl.start + pl.size) != 0) {
                pal_free(cipher);
                return -6;
            }
            // The slot may cover bytes the file already had behind its last slot, which
            // image_reserve does not clear.
            if (pl.appended)
                memset(img->data + pl.start, 0, pl.size);
            memcpy(img->data + pl.start, cipher, clen);
            // The record's CRC is that of the encrypted bytes, so it can be checked without the
            // key.
            kvf_place_apply(area, &pl, k, clen, kv_crc32(cipher, clen));
            pal_free(cipher);
            hd_written(area);
        }
    }
    // Also needed with an empty table, because the version field has changed.
    hd_written(area);
    if (image_reserve(img, KV_HD_SIZE_DEF) != 0)
        return -6;
    memcpy(img->data, area, KV_HD_SIZE_DEF);
    return 0;
}

// Builds a new image and leaves old untouched. Errors: -5 layout not 0 or 1, -6 memory, -7 sizes,
// -9 a record, -10 the header. On success the caller owns *image.
int kvf_convert_image(const uint8_t *old, size_t old_len, const uint8_t key[KV_ENC_KEY_LEN],
                      uint8_t **image, size_t *image_len)
{
    *image = nullptr;
    *image_len = 0;
    if (old_len < sizeof(DATA_HD_S))
        return -7;
    const DATA_HD_S *ohd = (const DATA_HD_S *)(const void *)old;
    int layout = kvf_layout_of(ohd);
    if (layout < 0 || layout > 1)
        return -5;
    uint8_t *area = (uint8_t *)pal_malloc(KV_HD_SIZE_DEF);
    if (!area)
        return -6;
    kv_image_s img = {nullptr, 0};
    int r;
    if (layout == 0) {
        // Version 0 keeps its slot offsets relative to its own file and moves them with the
        // values. A version-1 file with the old header size is taken either way: the reading
        // under which its values check is the one it was written with.
        r = v0_widen(old, old_len, 1, area, &img);
        if (r == 0 && ohd->version != 0 && kvf_check_values(area, img.data, img.len) != 0) {
            pal_free(img.data);
            // Cleared because v0_widen can fail before it allocates, and the cleanup at the end
            // would then free the old block again.
            img.data = nullptr;
            r = v0_widen(old, old_len, 0, area, &img);
            if (r == 0 && kvf_check_values(area, img.data, img.len) != 0) {
                pal_free(img.data);
                img.data = nullptr;
                // Neither reading checks, so the shifted one is restored, and v1_to_v2 then
                // decides record by record.
                r = v0_widen(old, old_len, 1, area, &img);
            }
        }
        // v0_widen has just written the magic and CRC, so what this catches is a count above 512,
        // before v1_to_v2 uses it to index noted.
        if (r == 0 && kvf_hd_check(area, KV_HD_SIZE_DEF) != KVF_OK)
            r = -10;
    } else {
        if (old_len < KV_HD_SIZE_DEF) {
            r = -10;
        } else {
            memcpy(area, old, KV_HD_SIZE_DEF);
            if (kvf_hd_check(area, KV_HD_SIZE_DEF) != KVF_OK || KV_HD(area)->data_hd_size != KV_HD_SIZE_DEF ||
                KV_HD(area)->mag_rec_max != KV_REC_MAX_DEF) {
                r = -10;
            } else {
                img.data = (uint8_t *)pal_malloc(old_len);
                r = img.data ? 0 : -6;
                if (r == 0) {
                    img.len = old_len;
                    memcpy(img.data, old, old_len);
                }
            }
        }
    }
    if (r == 0)
        r = v1_to_v2(area, &img, key);
    pal_free(area);
    if (r != 0) {
        pal_free(img.data);
        return r;
    }
    *image = img.data;
    *image_len = img.len;
    return 0;
}

// Where the stored bytes of a record of a plain image may lie: at its start (the offset in its own
// file); for a version-1 header of the 2048-byte layout also where the wider header area puts it.
static const uint8_t *plain_value_at(const uint8_t *old, size_t old_len, const MAG_REC_S *r, int alt)
{
    const DATA_HD_S *ohd = (const DATA_HD_S *)(const void *)old;
    uint64_t off = r->start;
    if (alt) {
        // The second place is start - 26652, so 28700 is read at 2048. A smaller start would go
        // below zero, and version 0 has no such second reading.
        if (ohd->data_hd_size != KV_HD_SIZE_V0 || ohd->version == 0 || off < KV_HD_SIZE_DEF - KV_HD_SIZE_V0)
            return nullptr;
        off -= KV_HD_SIZE_DEF - KV_HD_SIZE_V0;
    }
    // The bytes must lie wholly behind the header area and inside the file.
    if (r->datalen == 0 || off < ohd->data_hd_size || off + r->datalen > old_len)
        return nullptr;
    return old + off;
}

// Stricter than kvf_hd_check: size and capacity must be those of the layout, 2048 bytes with 36
// records or 28700 with 512. Layout 2 is refused.
int kvf_plain_hd_check(const uint8_t *old, size_t old_len)
{
    if (old_len < sizeof(DATA_HD_S))
        return KVF_ERR_SIZE;
    // The length is capped because a size_t may not fit the 32-bit parameter.
    int r = kvf_hd_check(old, old_len > UINT32_MAX ? UINT32_MAX : (uint32_t)old_len);
    if (r != KVF_OK)
        return r;
    const DATA_HD_S *ohd = (const DATA_HD_S *)(const void *)old;
    int layout = kvf_layout_of(ohd);
    uint32_t size = layout == 0 ? KV_HD_SIZE_V0 : layout == 1 ? KV_HD_SIZE_DEF : 0;
    if (size == 0 || ohd->data_hd_size != size || old_len < size ||
        ohd->mag_rec_max != (size - (uint32_t)sizeof(DATA_HD_S)) / (uint32_t)sizeof(MAG_REC_S))
        return KVF_ERR_SIZE;
    return KVF_OK;
}

// Tells whether a file with a plain layout already holds values encrypted under key, judged by
// their padding. Returns 0 for a header that does not check.
int kvf_plain_values_encrypted(const uint8_t *old, size_t old_len, const uint8_t key[KV_ENC_KEY_LEN])
{
    if (kvf_plain_hd_check(old, old_len) != KVF_OK)
        return 0;
    uint32_t cnt = KV_HD(old)->mag_rec_cnt, live = 0, padded = 0;
    for (uint32_t i = 0; i < cnt; i++) {
        const MAG_REC_S *r = KV_REC(old, i);
        if (r->valid != 1)
            continue;
        live++;
        for (int alt = 0; alt < 2; alt++) {
            const uint8_t *v = plain_value_at(old, old_len, r, alt);
            if (v && kvf_check_padding(key, v, r->datalen) == 0) {
                padded++;
                // A record counts once, even if both places would pass.
                break;
            }
        }
    }
    // More than half must pass, because a plain value can look padded by chance: 2 of 3 gives 1, 2
    // of 4 gives 0, and no live record gives 0.
    return live > 0 && 2 * padded > live ? 1 : 0;
}
