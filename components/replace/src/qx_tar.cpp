// File compression (a bare zlib stream) and the classic tar archive of the replacement flows.
#include "qx_tar.h"

#include "fault_replace_archive.h"

#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"
#include "uni_tar.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

namespace {

#define TAR_REC UNI_TAR_RECORD
// Header fields this writer fills (offset, length).
#define H_NAME 0
// The defines up to H_TYPE are byte offsets into one header record. Each numeric field holds octal
// text, and the two arguments given to put_octal in make_header must agree with the gap to the
// next field: mode is 8 bytes, size is 12 (124 to 136).
#define H_MODE 100
#define H_UID 108 // owner; the group field after it stays zero like every byte not listed here
#define H_SIZE 124
#define H_MTIME 136
#define H_CHKSUM 148
#define H_TYPE 156
#define TAR_MODE 0664
// The size field is 12 bytes and its last one is the NUL, which leaves eleven digits, or 8 GiB
// minus 1.
#define TAR_SIZE_MAX 077777777777ull // eleven octal digits
#define ZLIB_LEVEL 9
// A positive 15 selects the zlib wrapper with a 32 KB window. Both directions use this value, so a
// gzip file is not accepted by the inflate side; gzipped archives go through gz_read instead.
#define ZLIB_WINDOW_BITS 15
#define ZLIB_MEM_LEVEL 9

// Work files of a replacement hold a gateway's keys and records: owner only.
UF_FILE *open_private(const char *path, const char *mode) { return (UF_FILE *)fr_file_open_private(path, mode); }

// A gzip-compressed archive as the tar reader's byte source (zlib's gzip reader), its inflated
// bytes counted against a bound.
struct gz_src {
    gzFile z;
    // at never passes max, so max - at cannot wrap.
    uint64_t at, max;
    // Set only when the bound stopped the reading, so that the caller can tell this from a damaged
    // stream; gz_read returns -1 for both.
    bool over;
};

// Hands the tar reader the next inflated bytes: their count, 0 at the end of the stream, or -1.
long gz_read(void *ctx, uint8_t *buf, size_t len)
{
    gz_src *s = (gz_src *)ctx;
    // gzread takes an unsigned and returns an int, so a large size_t is capped before the cast; a
    // short count is a normal result.
    int n = gzread(s->z, buf, (unsigned)(len > 65536 ? 65536 : len));
    if (n < 0)
        return -1;
    // Compared by subtraction, since at + n could overflow when max is UINT64_MAX. With max 100
    // and at 90, ten more bytes pass and eleven are refused.
    if ((uint64_t)n > s->max - s->at) {
        s->over = true;
        return -1;
    }
    s->at += (uint64_t)n;
    return n;
}

const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    // A path ending in a slash gives an empty string, which entry_name turns into null.
    return s ? s + 1 : path;
}

// The entry name of a file (its base name), null for null paths or an empty name.
const char *entry_name(const char *file, const char *archive)
{
    if (!file || !archive)
        return nullptr;
    const char *name = base_name(file);
    PR_DEBUG("filename:%s\n", name);
    return name[0] ? name : nullptr;
}

// One of the two stream operations: deflate (compress) or inflate a whole file, writing at most
// max_out bytes (a stream that would write more ends with QX_TAR_ERR_TOO_LARGE, nothing written
// beyond the bound).
int stream_file(const char *src, const char *dst, bool compress, uint64_t max_out = UINT64_MAX)
{
    PR_DEBUG("\nInput File: \"%s\"\nOutput File: \"%s\"\n", src ? src : "", dst ? dst : "");
    if (!src || !dst)
        return QX_TAR_ERR_PARAM;
    uint8_t *in = (uint8_t *)pal_malloc(QX_TAR_BUF_LEN);
    uint8_t *out = (uint8_t *)pal_malloc(QX_TAR_BUF_LEN);
    UF_FILE *fin = nullptr, *fout = nullptr;
    z_stream zs;
    // Zeroed allocator pointers make zlib use its own allocator, and avail_in of 0 makes the loop
    // below start with a read.
    memset(&zs, 0, sizeof(zs));
    // The matching End call may run only after a successful Init, so EXIT looks at this flag.
    bool zs_ready = false;
    int rt = 0;
    int remaining = 0;
    uint64_t written = 0;

    if (!in || !out) {
        PR_ERR("Malloc err.");
        rt = QX_TAR_ERR_MALLOC;
        goto EXIT;
    }
    memset(in, 0, QX_TAR_BUF_LEN);
    memset(out, 0, QX_TAR_BUF_LEN);
    fin = ufopen(src, "rb");
    if (!fin) {
        PR_ERR("Failed opening input file!\n");
        rt = QX_TAR_ERR_OPEN;
        goto EXIT;
    }
    fout = open_private(dst, "wb");
    if (!fout) {
        PR_ERR("Failed opening output file!\n");
        rt = QX_TAR_ERR_OPEN;
        goto EXIT;
    }
    rt = compress ? deflateInit2(&zs, ZLIB_LEVEL, Z_DEFLATED, ZLIB_WINDOW_BITS, ZLIB_MEM_LEVEL, Z_DEFAULT_STRATEGY)
                  : inflateInit2(&zs, ZLIB_WINDOW_BITS);
    // On this path the caller gets zlib's own error code, not one of the QX_TAR_ERR values.
    if (rt != Z_OK) {
        PR_ERR("ret:%d", rt);
        goto EXIT;
    }
    zs_ready = true;
    zs.next_out = out;
    zs.avail_out = QX_TAR_BUF_LEN;

    // The size taken here decides how much is read; the loop never probes for end of file. A file
    // that turns out shorter than this ends with QX_TAR_ERR_IN_READ.
    remaining = ufgetsize(src);
    if (remaining < 0) {
        PR_ERR("File is too large to be processed by this example.\n");
        rt = compress ? QX_TAR_ERR_OPEN : QX_TAR_ERR_NOT_EXIST;
        goto EXIT;
    }
    for (;;) {
        // Refill only once zlib has used up the whole block, because next_in points into the same
        // buffer. With nothing remaining, n is 0 and the call below merely drains what zlib still
        // holds.
        if (zs.avail_in == 0) {
            int n = remaining < QX_TAR_BUF_LEN ? remaining : QX_TAR_BUF_LEN;
            if (n > 0 && ufread(fin, in, n) != n) {
                PR_ERR("Failed reading from input file!\n");
                rt = QX_TAR_ERR_IN_READ;
                goto EXIT;
            }
            remaining -= n;
            zs.next_in = in;
            zs.avail_in = (uInt)n;
        }
        // remaining is already reduced by the block just read, so the last block goes in with
        // Z_FINISH, and so does each further call needed to drain it. With a 1024-byte buffer,
        // 2500 bytes go in as 1024, 1024 and 452, the last one finishing. An empty input finishes
        // at once and gives a valid empty stream.
        int st = compress ? deflate(&zs, remaining == 0 ? Z_FINISH : Z_NO_FLUSH) : inflate(&zs, Z_SYNC_FLUSH);
        // Output is written when the buffer is full or the stream has ended; the second case
        // carries the last, partly filled buffer.
        if (st == Z_STREAM_END || zs.avail_out == 0) {
            int n = QX_TAR_BUF_LEN - (int)zs.avail_out;
            // written never exceeds max_out, so the subtraction cannot wrap. The test stands
            // before the write, so a refused block is dropped whole.
            if ((uint64_t)n > max_out - written) {
                PR_ERR("output beyond %llu bytes refused", (unsigned long long)max_out);
                rt = QX_TAR_ERR_TOO_LARGE;
                goto EXIT;
            }
            if (n > 0 && ufwrite(fout, out, n) != n) {
                PR_ERR("Failed writing to output file!\n");
                rt = QX_TAR_ERR_WRITE;
                goto EXIT;
            }
            written += (uint64_t)n;
            // zlib needs room again before the next call; with avail_out left at 0 it could make
            // no progress and would return Z_BUF_ERROR.
            zs.next_out = out;
            zs.avail_out = QX_TAR_BUF_LEN;
        }
        if (st == Z_STREAM_END) {
            PR_DEBUG("Total input bytes: %u\n", (unsigned)zs.total_in);
            PR_DEBUG("Total output bytes: %u\n", (unsigned)zs.total_out);
            PR_DEBUG("Success.\n");
            rt = 0;
            break;
        }
        // Input that stops before the stream's end lands here too: inflate gets no bytes, makes no
        // progress and returns Z_BUF_ERROR. An empty file given to inflate fails the same way.
        if (st != Z_OK) {
            if (compress)
                PR_ERR("deflate() failed with status %i!\n", st);
            else
                PR_ERR("inflate() failed with status %i!\n", st);
            rt = QX_TAR_ERR_WRITE;
            goto EXIT;
        }
    }

EXIT:
    if (zs_ready) {
        if (compress)
            deflateEnd(&zs);
        else
            inflateEnd(&zs);
    }
    if (fin)
        ufclose(fin);
    // The close can be where buffered bytes reach the file, so its failure counts as a write
    // error, but it does not replace an earlier code.
    if (fout && ufclose(fout) != 0 && rt == 0) {
        PR_ERR("Failed writing to output file!\n");
        rt = QX_TAR_ERR_WRITE;
    }
    pal_free(in);
    pal_free(out);
    return rt;
}

// A size of 1000 in a 12-byte field becomes "00000001750" and a NUL. The value must fit len - 1
// digits, or snprintf cuts off its low digits.
void put_octal(uint8_t *field, size_t len, uint64_t v)
{
    // len - 1 zero-padded digits and a NUL.
    snprintf((char *)field, len, "%0*llo", (int)len - 1, (unsigned long long)v);
}

// Fills one header record. The name must fit the bytes before H_MODE, as memcpy has no bound of
// its own; qx_tar_file_add checks the length first.
void make_header(uint8_t h[TAR_REC], const char *name, uint64_t size)
{
    memset(h, 0, TAR_REC);
    memcpy(h + H_NAME, name, strlen(name));
    put_octal(h + H_MODE, 8, TAR_MODE);
    put_octal(h + H_UID, 8, 0);
    put_octal(h + H_SIZE, 12, size);
    put_octal(h + H_MTIME, 12, 0);
    h[H_TYPE] = '0';
    // The checksum comes last because it covers all other fields. Its own eight bytes count as
    // spaces, as tar defines it, so a reader can repeat the sum without knowing the stored value.
    unsigned sum = 0;
    for (size_t i = 0; i < TAR_REC; i++)
        sum += (i >= H_CHKSUM && i < H_CHKSUM + 8) ? ' ' : h[i];
    // Six digits are enough: 512 bytes of 255 add up to 130560, octal 377000. The field ends in
    // NUL and space, the classic layout.
    snprintf((char *)h + H_CHKSUM, 7, "%06o", sum & 0777777u);
    h[H_CHKSUM + 6] = '\0';
    h[H_CHKSUM + 7] = ' ';
}

// Writes n zero bytes, at most a record at a time; n of 0 writes nothing and succeeds.
int write_zeros(UF_FILE *fp, int n)
{
    static const uint8_t zeros[TAR_REC] = {0};
    while (n > 0) {
        int k = n < TAR_REC ? n : TAR_REC;
        if (ufwrite(fp, zeros, k) != k)
            return QX_TAR_ERR_WRITE;
        n -= k;
    }
    return 0;
}

// The archive as the tar reader's byte source; at tells a clean end (after whole records) from a
// cut one.
struct tar_src {
    UF_FILE *fp;
    uint64_t at;
};

long tar_src_read(void *ctx, uint8_t *buf, size_t len)
{
    tar_src *s = (tar_src *)ctx;
    // ufread works with int lengths, so a larger request is cut to what an int can hold.
    int want = len > (size_t)INT32_MAX ? INT32_MAX : (int)len;
    int n = ufread(s->fp, buf, want);
    if (n < 0)
        return -1;
    s->at += (uint64_t)n;
    return n;
}

// The reader's fault as this module's code. Bytes that end on a record boundary before the end
// marker are an archive not finished yet: its entries were all seen.
int tar_code(int fault, const uni_tar_reader *r, const tar_src *s)
{
    switch (fault) {
    case UNI_TAR_ERR_READ:
        return QX_TAR_ERR_READ;
    case UNI_TAR_ERR_TRUNCATED:
        // left of 0 means that no entry data is outstanding. An unfinished archive that stops
        // after 1024 bytes gives NOT_FOUND; one cut at 1000 bytes is no multiple of 512 and gives
        // SEEK.
        return (r->left == 0 && s->at % TAR_REC == 0) ? QX_TAR_ERR_NOT_FOUND : QX_TAR_ERR_SEEK;
    default:
        return QX_TAR_ERR_CHKSUM;
    }
}

// An entry's name without its leading "./" parts.
const char *plain_name(const char *n)
{
    // "././a" becomes "a", while "../a" stays as it is because its second character is a dot.
    while (n[0] == '.' && n[1] == '/')
        n += 2;
    return n;
}

bool entry_is(const uni_tar_entry *e, const char *name)
{
    // The whole remaining path must match, so "a.bin" finds "./a.bin" but not "dir/a.bin".
    return e->kind == UNI_TAR_FILE && strcmp(plain_name(e->name), name) == 0;
}

// A walk's view of the reader's faults: an entry beyond the bound, and one an archive of files may
// not hold, get codes of their own; the rest as for extracting.
int walk_code(int fault, const uni_tar_reader *r, const tar_src *s)
{
    switch (fault) {
    case UNI_TAR_ERR_SIZE:
        return QX_TAR_ERR_TOO_LARGE;
    case UNI_TAR_ERR_NAME:
    case UNI_TAR_ERR_LINK:
    case UNI_TAR_ERR_TYPE:
        return QX_TAR_ERR_ENTRY;
    default:
        return s ? tar_code(fault, r, s) : QX_TAR_ERR_CHKSUM;
    }
}

} // namespace

int qx_tar_file_compress(const char *src, const char *dst) { return stream_file(src, dst, true); }

int qx_tar_file_uncompress(const char *src, const char *dst) { return stream_file(src, dst, false); }

int qx_tar_file_uncompress_max(const char *src, const char *dst, uint64_t max_out)
{
    return stream_file(src, dst, false, max_out);
}

// Appends one entry: header, data, then zeros up to a record boundary. The entry is stored under
// the file's base name. No end marker is written here, so several files can be added in turn
// before qx_tar_finish closes the archive.
int qx_tar_file_add(const char *file, const char *archive)
{
    const char *name = entry_name(file, archive);
    if (!name || strlen(name) >= QX_TAR_NAME_MAX) {
        PR_ERR("PARAM invalid.");
        return QX_TAR_ERR_PARAM;
    }
    UF_FILE *tar = open_private(archive, "ab");
    if (!tar) {
        PR_ERR("mtar_open failed.");
        return QX_TAR_ERR_OPEN;
    }
    // All locals are declared ahead of the first goto, since C++ does not allow a jump past an
    // initialisation.
    UF_FILE *fp = nullptr;
    uint8_t *buf = nullptr;
    uint8_t h[TAR_REC];
    int rt = 0, size = 0, left = 0;
    if (ufaccess(file, F_OK) != 0) {
        PR_ERR("file %s not exist", file);
        rt = QX_TAR_ERR_NOT_EXIST;
        goto EXIT;
    }
    fp = ufopen(file, "r");
    if (!fp) {
        PR_ERR("fopen %s failed", file);
        rt = QX_TAR_ERR_OPEN;
        goto EXIT;
    }
    size = ufgetsize(file);
    if (size < 0 || (uint64_t)size > TAR_SIZE_MAX) {
        PR_ERR("read file %s not right %d %d", file, size, 0);
        rt = QX_TAR_ERR_IN_READ;
        goto EXIT;
    }
    if (size > 0) {
        buf = (uint8_t *)pal_malloc(QX_TAR_BUF_LEN);
        if (!buf) {
            PR_ERR("Malloc err.");
            rt = QX_TAR_ERR_MALLOC;
            goto EXIT;
        }
        ufseek(fp, 0, 0);
    }
    // The header goes out first and fixes the size, so the data loop must deliver exactly that
    // many bytes; a short read is an error, not an early end.
    make_header(h, name, (uint64_t)size);
    if (ufwrite(tar, h, TAR_REC) != TAR_REC) {
        rt = QX_TAR_ERR_WRITE;
        goto EXIT;
    }
    // The data in pieces, so that a large file costs no large buffer.
    left = size;
    while (left > 0) {
        int k = left < QX_TAR_BUF_LEN ? left : QX_TAR_BUF_LEN;
        int got = ufread(fp, buf, k);
        if (got != k) {
            PR_ERR("read file %s not right %d %d", file, size - left + (got > 0 ? got : 0), size);
            rt = QX_TAR_ERR_IN_READ;
            goto EXIT;
        }
        if (ufwrite(tar, buf, k) != k) {
            rt = QX_TAR_ERR_WRITE;
            goto EXIT;
        }
        left -= k;
    }
    // A size of 1000 leaves 488 bytes in its last record and needs 24 zeros. The outer modulo
    // turns 512 into 0 for sizes that already fill their records, including an empty file.
    rt = write_zeros(tar, (TAR_REC - size % TAR_REC) % TAR_REC);

EXIT:
    if (rt == QX_TAR_ERR_WRITE)
        PR_ERR("write entry %s failed", name);
    if (fp)
        ufclose(fp);
    if (ufclose(tar) != 0 && rt == 0)
        rt = QX_TAR_ERR_WRITE;
    pal_free(buf);
    return rt;
}

// file serves twice: its base name selects the entry, and its full path is where the data is
// written. The first matching entry wins if the name occurs more than once.
int qx_tar_file_extract(const char *file, const char *archive)
{
    const char *name = entry_name(file, archive);
    if (!name) {
        PR_ERR("PARAM invalid.");
        return QX_TAR_ERR_PARAM;
    }
    tar_src src = {ufopen(archive, "rb"), 0};
    if (!src.fp) {
        PR_ERR("mtar_open failed.");
        return QX_TAR_ERR_OPEN;
    }
    uni_tar_reader r;
    // The entry bound keeps every accepted size within an int, which the casts of e->size below
    // rely on.
    uni_tar_reader_init(&r, tar_src_read, &src, (uint64_t)INT32_MAX);
    uni_tar_entry *e = (uni_tar_entry *)pal_malloc(sizeof(uni_tar_entry));
    uint8_t *buf = nullptr;
    UF_FILE *fp = nullptr;
    int rt = 0;
    bool first = true;
    if (!e) {
        PR_ERR("Malloc err.");
        rt = QX_TAR_ERR_MALLOC;
        goto EXIT;
    }
    for (;;) {
        int n = uni_tar_next(&r, e);
        // A fault on the very first header is reported as a failed open, since nothing so far
        // showed the file to be an archive.
        if (n < 0 && first) {
            PR_ERR("mtar_open failed.");
            rt = QX_TAR_ERR_OPEN;
            goto EXIT;
        }
        first = false;
        if (n == 0) {
            rt = QX_TAR_ERR_NOT_FOUND;
            break;
        }
        if (n < 0) {
            rt = tar_code(n, &r, &src);
            break;
        }
        if (entry_is(e, name))
            break;
    }
    if (rt != 0) {
        if (rt != QX_TAR_ERR_NOT_FOUND)
            PR_ERR("ret:%d", rt);
        goto EXIT;
    }
    // The output is opened only after the entry was found, so a missing entry leaves an existing
    // file untouched.
    fp = open_private(file, "w");
    if (!fp) {
        PR_ERR("fopen %s failed", file);
        rt = QX_TAR_ERR_OPEN;
        goto EXIT;
    }
    PR_DEBUG("size:%d\n", (int)e->size);
    if (e->size > 0) {
        buf = (uint8_t *)pal_malloc(QX_TAR_BUF_LEN);
        if (!buf) {
            PR_ERR("Malloc err.");
            rt = QX_TAR_ERR_MALLOC;
            goto EXIT;
        }
    }
    for (uint64_t left = e->size; left > 0;) {
        long k = uni_tar_read_data(&r, buf, QX_TAR_BUF_LEN);
        // Data is still owed here, so even a plain 0 from the reader is an error. An entry of size
        // 0 skips the loop and leaves an empty file.
        if (k <= 0) {
            rt = k < 0 ? tar_code((int)k, &r, &src) : QX_TAR_ERR_SEEK;
            PR_ERR("ret:%d", rt);
            goto EXIT;
        }
        if (ufwrite(fp, buf, (int)k) != (int)k) {
            PR_ERR("write file:%s,size:%d faild.", file, (int)e->size);
            rt = QX_TAR_ERR_WRITE;
            goto EXIT;
        }
        left -= (uint64_t)k;
    }

EXIT:
    if (fp && ufclose(fp) != 0 && rt == 0) {
        PR_ERR("write file:%s,size:%d faild.", file, (int)e->size);
        rt = QX_TAR_ERR_WRITE;
    }
    ufclose(src.fp);
    pal_free(buf);
    pal_free(e);
    return rt;
}

// Calls cb for each file entry in archive order with its plain name and size; the data is not
// handed over. A nonzero result from cb ends the walk and is returned unchanged.
int qx_tar_walk(const char *archive, uint64_t entry_max, QX_TAR_ENTRY_CB cb, void *user)
{
    if (!archive || !cb) {
        PR_ERR("PARAM invalid.");
        return QX_TAR_ERR_PARAM;
    }
    tar_src src = {ufopen(archive, "rb"), 0};
    if (!src.fp) {
        PR_ERR("mtar_open failed.");
        return QX_TAR_ERR_OPEN;
    }
    uni_tar_reader r;
    uni_tar_reader_init(&r, tar_src_read, &src, entry_max);
    uni_tar_entry *e = (uni_tar_entry *)pal_malloc(sizeof(uni_tar_entry));
    int rt = e ? 0 : QX_TAR_ERR_MALLOC;
    while (rt == 0) {
        int n = uni_tar_next(&r, e);
        if (n == 0)
            break;
        if (n < 0) {
            rt = walk_code(n, &r, &src);
            if (rt == QX_TAR_ERR_NOT_FOUND) {
                rt = 0; // the bytes ended after whole entries: every entry was seen
            } else {
                PR_ERR("archive %s refused: %s", archive, uni_tar_strerror(n));
            }
            break;
        }
        // Directories are refused here as well, whereas the gzip unpacking passes over them.
        if (e->kind != UNI_TAR_FILE) {
            PR_ERR("archive entry %s refused: not a file", e->name);
            rt = QX_TAR_ERR_ENTRY;
            break;
        }
        rt = cb(user, plain_name(e->name), e->size);
    }
    ufclose(src.fp);
    pal_free(e);
    return rt;
}

int qx_tar_finish(const char *archive)
{
    if (!archive) {
        PR_ERR("PARAM invalid.");
        return QX_TAR_ERR_PARAM;
    }
    UF_FILE *tar = open_private(archive, "ab");
    if (!tar) {
        PR_ERR("mtar_open failed.");
        return QX_TAR_ERR_OPEN;
    }
    // Two zero records are tar's end marker. Call this once, after the last qx_tar_file_add: a
    // reader stops at the marker and would not see entries appended behind it.
    int rt = write_zeros(tar, 2 * TAR_REC);
    if (ufclose(tar) != 0 && rt == 0)
        rt = QX_TAR_ERR_WRITE;
    return rt;
}

int qx_tar_gz_unpack_flat(const char *gz, const char *dir)
{
    // No bound on the total and no accept callback; only the size of a single entry is limited.
    return qx_tar_gz_unpack_flat_max(gz, dir, (uint64_t)INT32_MAX, UINT64_MAX, nullptr, nullptr);
}

// Unpacks all files into one directory, dropping the paths inside the archive. dir is put before
// the name without a separator, so it must end in a slash: "/x/" and "a/b.bin" give "/x/b.bin".
// accept may be null; a nonzero result from it stops the unpacking, and the caller sees -1 rather
// than that value.
int qx_tar_gz_unpack_flat_max(const char *gz, const char *dir, uint64_t entry_max, uint64_t total_max,
                              QX_TAR_ENTRY_CB accept, void *user)
{
    if (!gz || !dir)
        return QX_TAR_ERR_PARAM;
    UF_FILE *fp = ufopen(gz, "rb");
    if (!fp) {
        PR_ERR("open %s failed", gz);
        return -1;
    }
    // zlib needs a descriptor it can own. The duplicate outlives ufclose, and gzclose closes it at
    // the end. Nothing has been read through fp, so the shared file position is still at the
    // start.
    int fd = dup(uffileno(fp));
    ufclose(fp);
    gz_src src = {fd >= 0 ? gzdopen(fd, "rb") : nullptr, 0, total_max, false};
    if (!src.z) {
        // When gzdopen fails it has not taken over the descriptor, so it is closed here.
        if (fd >= 0)
            close(fd);
        PR_ERR("open %s failed", gz);
        return -1;
    }
    uni_tar_reader r;
    uni_tar_reader_init(&r, gz_read, &src, entry_max);
    uni_tar_entry *e = (uni_tar_entry *)pal_malloc(sizeof(uni_tar_entry));
    uint8_t *buf = (uint8_t *)pal_malloc(QX_TAR_BUF_LEN);
    int rt = (e && buf) ? 0 : -1;
    while (rt == 0) {
        int n = uni_tar_next(&r, e);
        if (n == 0)
            break;
        if (n < 0) {
            PR_ERR("legacy archive refused: %s", src.over ? "inflated data beyond the bound" : uni_tar_strerror(n));
            rt = -1;
            break;
        }
        // The output is flat, so a directory entry has nothing to create.
        if (e->kind == UNI_TAR_DIR)
            continue;
        if (e->kind != UNI_TAR_FILE) {
            PR_ERR("legacy archive entry %s refused: not a file", e->name);
            rt = -1;
            break;
        }
        const char *base = strrchr(e->name, '/');
        base = base ? base + 1 : e->name;
        // A name ending in a slash leaves an empty base, and "." or ".." would name a directory;
        // these are refused. accept is asked last and before the output is opened, so a refused
        // entry creates no file.
        if (!base[0] || strcmp(base, ".") == 0 || strcmp(base, "..") == 0 || (accept && accept(user, base, e->size))) {
            rt = -1;
            break;
        }
        std::string out = std::string(dir) + base;
        PR_DEBUG("cmd_buf:%s", out.c_str());
        UF_FILE *of = open_private(out.c_str(), "wb");
        if (!of) {
            rt = -1;
            break;
        }
        long k;
        while ((k = uni_tar_read_data(&r, buf, QX_TAR_BUF_LEN)) > 0) {
            if (ufwrite(of, buf, (int)k) != (int)k) {
                // Marks the failed write the way a read fault is marked, so the single test after
                // the loop covers both; a complete entry leaves k at 0.
                k = -1;
                break;
            }
        }
        // The close stands first in the condition so that it runs in every case, and before the
        // delete. Files finished earlier stay in place.
        if (ufclose(of) != 0 || k < 0) {
            ufdelete(out.c_str()); // no entry is left cut short
            rt = -1;
        }
    }
    gzclose(src.z);
    pal_free(e);
    pal_free(buf);
    return rt;
}
