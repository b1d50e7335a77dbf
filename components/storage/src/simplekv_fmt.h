// Layout of the key-value database file, and the pure functions over it.
//
// Data file "kora_user.db": a header area (DATA_HD_S and a table of mag_rec_max records MAG_REC_S,
// 28700 bytes in every file this system creates) followed by the value area. Every integer is
// little-endian. Values are stored AES-128-ECB-encrypted with PKCS#7 padding under the value key
// and protected by a CRC-32 each; the header area is protected by its own CRC-32 over the fixed
// header after the CRC and the records in use.
//
// Nothing here touches a file: the functions work on an in-memory header area or a whole file
// image, so that the file layer above can be tested byte for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the key-value file layout is read in place: little-endian targets only"
#endif

#define KV_DATA_FILE "kora_user.db"
#define KV_BAK_FILE "kora_user.db_bak"
#define KV_KEY_FILE "kora_enckey.db"
// The store's journal: every change as one entry (its value and the header sectors it changed),
// synced before the change is acknowledged; the data file is brought up to date from it at a
// checkpoint (see the journal format below).
#define KV_JNL_FILE "kora_user.db_jnl"
// The second journal: the two take turns, so that changes go on into one while a checkpoint brings
// the other's into the data file. Either is read as described below; at open the entries of both
// are written over the data file in sequence order.
#define KV_JNL2_FILE "kora_user.db_jnl2"
// Suffix of a file that is written whole and then renamed over its target.
#define KV_TMP_SUFFIX ".tmp"

#define KV_HD_MAGIC 0x55AA55AAu
#define KV_VERSION_CUR 2u
#define KV_HD_SIZE_DEF 28700u // 28 + 512 x 56
#define KV_HD_SIZE_V0 2048u   // header area of the files of layout version 0
#define KV_HD_SIZE_MIN 140u
#define KV_REC_MAX_DEF 512u
#define KV_KEY_LEN_MAX 32u
#define KV_KEY_LEN_REFUSE 1000u // keys this long are refused before any other test
#define KV_STORED_MAX 65535u    // datalen is 16 bits
#define KV_VALUE_MAX 65519u     // largest caller value whose ciphertext fits datalen
#define KV_ENC_KEY_LEN 16u
#define KV_SLOT_SPARE 64u
#define KV_REBUILD_SPARE 128u

typedef struct {
    uint32_t crc32;        // CRC-32 from offset 4 over 24 + 56 x mag_rec_cnt bytes
    uint32_t version;      // 0, 1 or 2
    uint32_t wr_count;     // increased before every header write
    uint32_t data_hd_size; // size of the header area; the value area begins here
    uint32_t magic;        // KV_HD_MAGIC
    uint32_t mag_rec_max;  // (data_hd_size - 28) / 56
    uint32_t mag_rec_cnt;  // records in use from the start of the table
} DATA_HD_S;

typedef struct {
    uint32_t valid;        // 1 holds a key, 0 free; readers take any non-zero value as in use
    char key[KV_KEY_LEN_MAX + 1];
    uint8_t pad1[3];
    uint32_t size;         // capacity of the value slot
    uint32_t start;        // file offset of the value slot
    uint16_t datalen;      // length of the stored (encrypted) value
    uint8_t pad2[2];
    uint32_t crc32;        // CRC-32 of the datalen stored bytes
} MAG_REC_S;

static_assert(sizeof(DATA_HD_S) == 28, "DATA_HD_S is 28 bytes on disk");
static_assert(sizeof(MAG_REC_S) == 56, "mag_rec is 56 bytes on disk");
static_assert(__builtin_offsetof(MAG_REC_S, size) == 40, "mag_rec.size at 40");
static_assert(__builtin_offsetof(MAG_REC_S, datalen) == 48, "mag_rec.datalen at 48");
static_assert(__builtin_offsetof(MAG_REC_S, crc32) == 52, "mag_rec.crc32 at 52");

#define KV_HD(area) ((DATA_HD_S *)(void *)(area))
#define KV_REC(area, i) ((MAG_REC_S *)(void *)((uint8_t *)(area) + sizeof(DATA_HD_S) + 56u * (uint32_t)(i)))

// Result codes of the checks below.
#define KVF_OK 0
#define KVF_ERR_MAGIC (-1)
#define KVF_ERR_CNT (-2)
#define KVF_ERR_CRC (-3)
#define KVF_ERR_SIZE (-4)

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement).
uint32_t kv_crc32(const void *data, uint32_t len);

// Size of a header area for a requested size: 0 gives 28700; below 140 is refused (-1); any other
// s gives (s rounded down to a multiple of 4) + 4.
int kvf_hd_size_for(uint32_t requested, uint32_t *size);
// Zeroes the area and sets data_hd_size and mag_rec_max, then initialises it as kvf_hd_init does.
void kvf_hd_create(uint8_t *area, uint32_t size);
// magic, version 2, mag_rec_cnt 0, wr_count 0; data_hd_size, mag_rec_max and the table stay.
void kvf_hd_init(uint8_t *area);
// The CRC the header area should carry (mag_rec_cnt taken as at most mag_rec_max).
uint32_t kvf_hd_crc(const uint8_t *area);
// Checks magic, the record count against mag_rec_max and the area's length, and the CRC.
int kvf_hd_check(const uint8_t *area, uint32_t area_len);
// What the check of a header area that this system writes also asks: version 2 and 28700 bytes.
int kvf_hd_check_v2(const uint8_t *area, uint32_t area_len);

// Layout version of a file by its first 28 bytes: 0, 1 or 2; -1 for any other version.
// A data_hd_size of 2048 counts as version 0 whatever the version field says.
int kvf_layout_of(const DATA_HD_S *hd);

// Capacity of a new slot for a first stored value of n bytes.
static inline uint32_t kvf_slot_size(uint32_t n) { return ((n + KV_SLOT_SPARE) & ~3u) + 4u; }
// Length of the ciphertext of an n-byte value.
static inline uint32_t kvf_cipher_len(uint32_t n) { return 16u * (n / 16u + 1u); }

// Record lookup in table order over the records in use. Exact: same text and length. Fuzzy: the
// index-th record (from 1; 0 counts as 1) whose key begins with the prefix, ignoring case.
// Returns the record number or -1.
int kvf_find(const uint8_t *area, const char *key, int fuzzy, uint32_t index);

// Slot choice of a write of n stored bytes under a key. The superseded record is the first record
// in use with the key. With in_place set (used only on a file image that is replaced whole) the
// superseded record is also the target when its slot is large enough; otherwise the target is the
// first free record (valid 0) with a slot large enough, and a live value is never overwritten
// before the header area that replaces it is in place. With no target the slot is appended.
typedef struct {
    int superseded;     // record number or -1
    int target;         // record number
    int appended;       // 1 when the target is a new record at the end of the table
    uint32_t start;     // slot of the target
    uint32_t size;
    DATA_HD_S hd_copy;  // for putting the area back after a failure
    MAG_REC_S rec_copy;
    uint32_t superseded_valid;
} kvf_place_s;

// Returns 0, or -100 when the table is full (nothing changed).
int kvf_place(const uint8_t *area, const char *key, uint32_t n, int in_place, kvf_place_s *pl);
// Makes the change in the area: the superseded record freed, the target filled.
void kvf_place_apply(uint8_t *area, const kvf_place_s *pl, const char *key, uint32_t n, uint32_t crc);
// Puts the area back as before kvf_place_apply.
void kvf_place_undo(uint8_t *area, const kvf_place_s *pl);

// The 16 key bytes as stored in the key file, and back: a fixed permutation of the bytes.
void kvf_enckey_encode(const uint8_t in[KV_ENC_KEY_LEN], uint8_t out[KV_ENC_KEY_LEN]);
void kvf_enckey_decode(const uint8_t in[KV_ENC_KEY_LEN], uint8_t out[KV_ENC_KEY_LEN]);

// PKCS#7 padding and AES-128-ECB. Encrypt: a new buffer of kvf_cipher_len(n) bytes (-2 for an
// empty value or one above KV_VALUE_MAX, -3 no memory, or the cipher's code).
int kvf_encrypt(const uint8_t key[KV_ENC_KEY_LEN], const uint8_t *in, uint32_t n, uint8_t **out,
                uint32_t *out_len);
// Decrypt: a new buffer of len + 1 bytes (the value, its padding, a zero byte) and the value's
// length. The whole PKCS#7 padding is checked: len 0 or not a multiple of 16 gives -1, a pad byte of
// 0 or above 16, or any of the p padding bytes not equal to p, gives -2, a pad byte not below len
// gives -3; -4 no memory.
int kvf_decrypt(const uint8_t key[KV_ENC_KEY_LEN], const uint8_t *in, uint32_t len, uint8_t **out,
                uint32_t *value_len);
// The padding check of kvf_decrypt on the last block only (all the padding lies there): 0 when a
// stored value of len bytes decrypts under the key to a whole PKCS#7 padding, else as kvf_decrypt.
int kvf_check_padding(const uint8_t key[KV_ENC_KEY_LEN], const uint8_t *in, uint32_t len);

// Mends a header area that fails its CRC by one flipped bit (in the CRC, in the bytes it covers, or
// in mag_rec_cnt, which sets how many bytes it covers). 0 when the area then passes kvf_hd_check,
// with *off the byte changed; -1 (area unchanged) when no single bit explains the damage.
int kvf_hd_repair_bit(uint8_t *area, uint32_t area_len, uint32_t *off);

// Journal of the earlier form (still read at open): at offset 0 one entry of header pieces,
//   u32 KV_JNL_MAGIC, u32 length of the entry (its CRC included), u32 piece count,
//   per piece: u32 offset in the header area, u32 length, the bytes;
//   u32 CRC-32 of every byte before it.
// Its pieces are the 512-byte sectors of the header area that the last change wrote: the first one
// (it holds the fixed header with the area's CRC) and those of the records it changed, adjacent
// sectors as one piece. Written over a header area that a crash left torn, they mend it.
#define KV_JNL_MAGIC 0x4C4E4A4Bu // "KJNL"
#define KV_SECTOR 512u
#define KV_SECTORS ((KV_HD_SIZE_DEF + KV_SECTOR - 1u) / KV_SECTOR) // 57
#define KV_DIRTY_WORDS ((KV_SECTORS + 31u) / 32u)
// Marks the sectors of record i in a sector bitmap (bit s of word s / 32 for sector s).
void kvf_mark_rec(uint32_t dirty[KV_DIRTY_WORDS], uint32_t i);
// The pieces of a change in order: the first sector with the dirty sectors that follow it, then
// every run of adjacent dirty sectors, the last one cut at the end of the area. *it is 0 for the
// first call; returns 1 with the piece's offset and length in the area, 0 after the last.
int kvf_piece_next(const uint32_t dirty[KV_DIRTY_WORDS], uint32_t *it, uint32_t *off, uint32_t *len);
// Builds the entry of the pieces of the sector bitmap from the area: a new buffer (pal_free) and its
// length; -3 no memory.
int kvf_jnl_build(const uint8_t *area, const uint32_t dirty[KV_DIRTY_WORDS], uint8_t **out, uint32_t *out_len);
// Checks an entry read from the journal (len bytes available) and writes its pieces over the
// area: 0, or -1 (area unchanged) when the entry is torn, stale or malformed.
int kvf_jnl_apply(uint8_t *area, const uint8_t *entry, uint32_t len);

// The journal as it is written now: a header, then one entry per change, one after the other.
//   header at offset 0: u32 KV_JLOG_MAGIC, u32 KV_JLOG_HDR_LEN, u64 sequence number of the first
//     entry, u32 CRC-32 of the 16 bytes before it;
//   entry: u32 KV_JLOG_ENTRY_MAGIC, u32 length of the entry (its CRC included), u64 sequence
//     number, u32 piece count, per piece: u32 offset in the data file, u32 length, the bytes;
//     u32 CRC-32 of every byte of the entry before it.
// The pieces of an entry are the change's value (its whole slot, zeros after the value, when the
// slot is new) and the header sectors it changed, as in kvf_piece_next. Written over the data file
// in order, the entries since the header bring it from the state of the last checkpoint to the
// last acknowledged change. The first entry carries the header's sequence number or a later one
// (a journal emptied ahead of its turn; every entry left in it from before has a lower one); an
// entry that fails its CRC, is cut short or does not carry the next sequence number ends the
// journal: it was never acknowledged, or it is left from before the header was written. A
// checkpoint writes a new header with the next sequence number. Of two journals, the one whose
// entries begin with the lower sequence number is written over the data file first, the other
// after it when its entries carry on the sequence.
#define KV_JLOG_MAGIC 0x474C4A4Bu       // "KJLG"
#define KV_JLOG_ENTRY_MAGIC 0x544E454Bu // "KENT"
#define KV_JLOG_HDR_LEN 20u
#define KV_JLOG_ENTRY_BASE 24u // an entry without pieces
#define KV_JLOG_PIECE_BASE 8u
// Largest piece: the new slot of the longest stored value.
#define KV_JLOG_PIECE_MAX (((KV_STORED_MAX + KV_SLOT_SPARE) & ~3u) + 4u)

void kvf_jlog_hdr(uint8_t out[KV_JLOG_HDR_LEN], uint64_t first_seq);
// 0 with the first entry's sequence number when buf (len bytes) starts with a sound header, else -1.
int kvf_jlog_hdr_check(const uint8_t *buf, uint32_t len, uint64_t *first_seq);
// The value piece of an entry: len bytes at off in the data file, of which the first n are data
// and the rest zeros. len 0: the change has no value (a delete, a format).
typedef struct {
    uint32_t off;
    uint32_t len;
    const uint8_t *data;
    uint32_t n;
} kvf_value_piece_s;
// Builds the entry of a change: a new buffer (pal_free), its length, and where the value's bytes
// begin in it (0 without a value). -3 no memory.
int kvf_jlog_entry_build(uint64_t seq, const kvf_value_piece_s *value, const uint8_t *area,
                         const uint32_t dirty[KV_DIRTY_WORDS], uint8_t **out, uint32_t *out_len,
                         uint32_t *value_pos);
// Checks the entry at buf (avail bytes there) that must carry sequence number seq: 0 with its
// length, or -1. Every piece lies whole in the header area or whole behind it.
int kvf_jlog_entry_check(const uint8_t *buf, uint32_t avail, uint64_t seq, uint32_t *len);
// The pieces of a checked entry in order: *it is 0 for the first call; returns 1 with the piece's
// offset in the data file, its length and its bytes, 0 after the last.
int kvf_jlog_piece_next(const uint8_t *entry, uint32_t *it, uint32_t *off, uint32_t *len, const uint8_t **bytes);

// Checks every value of a header area against a whole file image: each record in use must lie in
// the image and its datalen bytes must match its CRC. Returns 0 or the failing record number + 1
// as a negative number.
int kvf_check_values(const uint8_t *area, const uint8_t *image, size_t image_len);

// Converts a whole file image of layout version 0 or 1 into a version-2 image, as the conversion
// in place would leave it: the header area widened to 28700 bytes (version 0), every value
// encrypted under the key in its own slot, every free slot overwritten with 'X' bytes. Returns 0
// and a new image (freed with pal_free), or the code of the step that failed: -6 no memory,
// -7 the version-0 header area does not fit the file, -10 the version-1 header area is invalid,
// -9 a value fails its check or cannot be rewritten.
int kvf_convert_image(const uint8_t *old, size_t old_len, const uint8_t key[KV_ENC_KEY_LEN],
                      uint8_t **image, size_t *image_len);

// The header area of a file image of layout 0 or 1 checked in its own layout: magic, record count
// and CRC as kvf_hd_check (a failure there is damage), then the layout: 2048 bytes with 36 records
// for layout 0, 28700 bytes with 512 records for version 1 (KVF_ERR_SIZE: a header that passes its
// CRC but is not of its layout). KVF_OK or the failed check.
int kvf_plain_hd_check(const uint8_t *old, size_t old_len);
// Whether the values of a file image of layout 0 or 1 are already encrypted, as version-2 values
// are: 1 when more than half of the values in use decrypt under the key to a whole PKCS#7 padding (a
// plain value almost never does: its length must be a multiple of 16 and its last block decrypt
// to a valid padding), else 0 (also for no value in use or a header area that fails
// kvf_plain_hd_check).
int kvf_plain_values_encrypted(const uint8_t *old, size_t old_len, const uint8_t key[KV_ENC_KEY_LEN]);
