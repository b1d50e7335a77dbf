// Streaming tar reader: 512-byte records, one header before each entry's data, the data padded
// with zeros to a whole record, a zero record at the end.
#include "uni_tar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Header fields: offset and width.
enum {
    H_NAME = 0,
    H_NAME_W = 100,
    H_MODE = 100,
    H_SIZE = 124,
    H_MTIME = 136,
    H_CHKSUM = 148,
    H_TYPE = 156,
    H_LINK = 157,
    H_LINK_W = 100,
    H_MAGIC = 257,
    H_PREFIX = 345,
    H_PREFIX_W = 155,
};

int fault(uni_tar_reader *r, int code)
{
    if (!r->fault)
        r->fault = code;
    return r->fault;
}

// Exactly n bytes, or a fault: bytes that end early are a truncated archive.
int read_full(uni_tar_reader *r, uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        long k = r->read(r->ctx, buf + got, n - got);
        if (k < 0 || (size_t)k > n - got)
            return fault(r, UNI_TAR_ERR_READ);
        if (k == 0)
            return fault(r, UNI_TAR_ERR_TRUNCATED);
        got += (size_t)k;
    }
    return 0;
}

int skip(uni_tar_reader *r, uint64_t n)
{
    uint8_t scratch[4096];
    while (n > 0) {
        size_t k = n < sizeof(scratch) ? (size_t)n : sizeof(scratch);
        if (read_full(r, scratch, k) != 0)
            return r->fault;
        n -= k;
    }
    return 0;
}

uint32_t pad_of(uint64_t size)
{
    return (uint32_t)((UNI_TAR_RECORD - size % UNI_TAR_RECORD) % UNI_TAR_RECORD);
}

// A number field: octal text (leading blanks, then digits, then blanks or NULs), or GNU base-256
// (first byte 0x80, the rest big-endian). An empty field is 0. -1 when malformed or above 2^63.
int parse_number(const uint8_t *f, size_t w, uint64_t *out)
{
    uint64_t v = 0;
    if (f[0] == 0x80) {
        for (size_t i = 1; i < w; i++) {
            if (v >> 55)
                return -1;
            v = (v << 8) | f[i];
        }
        *out = v;
        return 0;
    }
    if (f[0] & 0x80)
        return -1; // a negative base-256 value
    size_t i = 0;
    while (i < w && f[i] == ' ')
        i++;
    for (; i < w && f[i] >= '0' && f[i] <= '7'; i++) {
        if (v >> 60)
            return -1;
        v = (v << 3) | (uint64_t)(f[i] - '0');
    }
    for (; i < w; i++)
        if (f[i] != ' ' && f[i] != '\0')
            return -1;
    *out = v;
    return 0;
}

bool all_zero(const uint8_t *h)
{
    for (int i = 0; i < UNI_TAR_RECORD; i++)
        if (h[i])
            return false;
    return true;
}

// The stored checksum against the sum of the header with its checksum field as blanks; old
// writers summed signed bytes, so either sum is taken.
bool checksum_ok(const uint8_t *h)
{
    uint64_t stored;
    if (parse_number(h + H_CHKSUM, 8, &stored) != 0)
        return false;
    uint64_t usum = 0;
    int64_t ssum = 0;
    for (int i = 0; i < UNI_TAR_RECORD; i++) {
        uint8_t c = (i >= H_CHKSUM && i < H_CHKSUM + 8) ? (uint8_t)' ' : h[i];
        usum += c;
        ssum += (int8_t)c;
    }
    return stored == usum || (int64_t)stored == ssum;
}

// A field of up to w bytes (not always terminated) into out; -1 when it does not fit.
int copy_field(char *out, size_t cap, const uint8_t *f, size_t w)
{
    size_t n = 0;
    while (n < w && f[n])
        n++;
    if (n >= cap)
        return -1;
    memcpy(out, f, n);
    out[n] = '\0';
    return 0;
}

// Data of an extended header (long name, long link, pax records), read whole with its padding
// into buf, which holds cap bytes and gets a terminator.
int read_extended(uni_tar_reader *r, uint8_t *buf, size_t cap, uint64_t size, int too_long)
{
    if (size >= cap)
        return fault(r, too_long);
    if (read_full(r, buf, (size_t)size) != 0 || skip(r, pad_of(size)) != 0)
        return r->fault;
    buf[size] = '\0';
    return 0;
}

// A pax value into out (cap bytes): no NUL inside, and room for the terminator.
int pax_copy(char *out, size_t cap, const char *v, size_t n)
{
    if (n >= cap || memchr(v, '\0', n))
        return -1;
    memcpy(out, v, n);
    out[n] = '\0';
    return 0;
}

// Records "<length> <key>=<value>\n" of a pax extended header (len bytes in p). path and linkpath
// go into e, size into *size (set *has_size). Other keys are read past.
int parse_pax(const char *p, size_t len, uni_tar_entry *e, bool *has_name, bool *has_link, uint64_t *size,
              bool *has_size)
{
    size_t at = 0;
    while (at < len) {
        size_t rec = 0, i = at;
        while (i < len && p[i] >= '0' && p[i] <= '9') {
            rec = rec * 10 + (size_t)(p[i] - '0');
            if (rec > len)
                return UNI_TAR_ERR_HEADER;
            i++;
        }
        if (i == at || i >= len || p[i] != ' ' || rec < i - at + 3 || at + rec > len || p[at + rec - 1] != '\n')
            return UNI_TAR_ERR_HEADER;
        const char *key = p + i + 1, *end = p + at + rec - 1;
        const char *eq = (const char *)memchr(key, '=', (size_t)(end - key));
        if (!eq)
            return UNI_TAR_ERR_HEADER;
        size_t klen = (size_t)(eq - key), vlen = (size_t)(end - eq - 1);
        const char *v = eq + 1;
        if (klen == 4 && memcmp(key, "path", 4) == 0) {
            if (pax_copy(e->name, sizeof(e->name), v, vlen) != 0)
                return UNI_TAR_ERR_NAME;
            *has_name = true;
        } else if (klen == 8 && memcmp(key, "linkpath", 8) == 0) {
            if (pax_copy(e->link, sizeof(e->link), v, vlen) != 0)
                return UNI_TAR_ERR_LINK;
            *has_link = true;
        } else if (klen == 4 && memcmp(key, "size", 4) == 0) {
            uint64_t s = 0;
            if (vlen == 0 || vlen > 19)
                return UNI_TAR_ERR_HEADER;
            for (size_t k = 0; k < vlen; k++) {
                if (v[k] < '0' || v[k] > '9')
                    return UNI_TAR_ERR_HEADER;
                s = s * 10 + (uint64_t)(v[k] - '0');
            }
            *size = s;
            *has_size = true;
        }
        at += rec;
    }
    return 0;
}

// Components of a relative path, each "." or empty one left out: the count of ".." taken away
// from the depth (walking stops below depth 0, answering -1), or the depth reached.
int walk_depth(const char *path, int depth)
{
    const char *p = path;
    while (*p) {
        const char *slash = strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0)
                return -1;
        } else if (!(n == 0 || (n == 1 && p[0] == '.'))) {
            depth++;
        }
        p += n;
        if (*p == '/')
            p++;
    }
    return depth;
}

// The depth of an entry's folder below the archive's: its components but the last.
int parent_depth(const char *name)
{
    size_t n = strlen(name);
    while (n > 0 && name[n - 1] == '/')
        n--;
    while (n > 0 && name[n - 1] != '/')
        n--;
    char parent[UNI_TAR_NAME_MAX];
    memcpy(parent, name, n);
    parent[n] = '\0';
    return walk_depth(parent, 0);
}

// The last component of name is a real one (not empty, not ".").
bool names_a_file(const char *name)
{
    const char *last = strrchr(name, '/');
    last = last ? last + 1 : name;
    return *last && strcmp(last, ".") != 0;
}

} // namespace

int uni_tar_name_safe(const char *name)
{
    if (!name || !*name || name[0] == '/')
        return 0;
    for (const char *p = name; *p;) {
        const char *slash = strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return 0;
        p += n;
        if (*p == '/')
            p++;
    }
    return 1;
}

void uni_tar_reader_init(uni_tar_reader *r, uni_tar_read_fn read, void *ctx, uint64_t entry_max)
{
    if (!r)
        return;
    memset(r, 0, sizeof(*r));
    r->read = read;
    r->ctx = ctx;
    r->entry_max = entry_max;
    if (!read)
        r->fault = UNI_TAR_ERR_PARAM;
}

int uni_tar_next(uni_tar_reader *r, uni_tar_entry *e)
{
    if (!r)
        return UNI_TAR_ERR_PARAM;
    if (!e)
        return fault(r, UNI_TAR_ERR_PARAM);
    if (r->fault)
        return r->fault;
    if (r->ended)
        return 0;
    if (skip(r, r->left + r->pad) != 0)
        return r->fault;
    r->left = 0;
    r->pad = 0;

    memset(e, 0, sizeof(*e));
    bool has_name = false, has_link = false, has_size = false, extended = false;
    uint64_t pax_size = 0, size = 0;
    uint8_t h[UNI_TAR_RECORD];
    for (;;) {
        if (read_full(r, h, sizeof(h)) != 0)
            return r->fault;
        if (all_zero(h)) {
            if (extended) // an extended header describes the entry after it, not the end
                return fault(r, UNI_TAR_ERR_TRUNCATED);
            r->ended = 1;
            return 0;
        }
        if (!checksum_ok(h))
            return fault(r, UNI_TAR_ERR_HEADER);
        if (parse_number(h + H_SIZE, 12, &size) != 0)
            return fault(r, UNI_TAR_ERR_HEADER);
        char type = (char)h[H_TYPE];
        if (type == 'L' || type == 'K') { // GNU long name or long link target
            char *dst = type == 'L' ? e->name : e->link;
            if (read_extended(r, (uint8_t *)dst, UNI_TAR_NAME_MAX, size,
                              type == 'L' ? UNI_TAR_ERR_NAME : UNI_TAR_ERR_LINK) != 0)
                return r->fault;
            (type == 'L' ? has_name : has_link) = true;
            extended = true;
            continue;
        }
        if (type == 'x' || type == 'g') { // pax records: of the next entry, or global
            uint8_t *buf = (uint8_t *)malloc(UNI_TAR_PAX_MAX);
            if (!buf)
                return fault(r, UNI_TAR_ERR_READ);
            int rc = read_extended(r, buf, UNI_TAR_PAX_MAX, size, UNI_TAR_ERR_HEADER);
            if (rc == 0 && type == 'x')
                rc = parse_pax((const char *)buf, (size_t)size, e, &has_name, &has_link, &pax_size, &has_size);
            free(buf);
            if (rc != 0)
                return fault(r, rc);
            extended = extended || type == 'x';
            continue;
        }

        switch (type) {
        case '0':
        case '\0':
        case '7': // contiguous file: a regular one elsewhere
            e->kind = UNI_TAR_FILE;
            break;
        case '1':
            e->kind = UNI_TAR_HARDLINK;
            break;
        case '2':
            e->kind = UNI_TAR_SYMLINK;
            break;
        case '5':
            e->kind = UNI_TAR_DIR;
            break;
        default: // devices, FIFOs, sparse, multi-volume, volume labels, unknown kinds
            return fault(r, UNI_TAR_ERR_TYPE);
        }
        if (!has_name) {
            // POSIX ustar keeps the leading part of a long name in its prefix field.
            char name[H_NAME_W + 1];
            if (copy_field(name, sizeof(name), h + H_NAME, H_NAME_W) != 0)
                return fault(r, UNI_TAR_ERR_NAME);
            if (memcmp(h + H_MAGIC, "ustar\0", 6) == 0 && h[H_PREFIX]) {
                char prefix[H_PREFIX_W + 1];
                copy_field(prefix, sizeof(prefix), h + H_PREFIX, H_PREFIX_W);
                snprintf(e->name, sizeof(e->name), "%s/%s", prefix, name);
            } else {
                memcpy(e->name, name, sizeof(name));
            }
        }
        if (!has_link && copy_field(e->link, sizeof(e->link), h + H_LINK, H_LINK_W) != 0)
            return fault(r, UNI_TAR_ERR_LINK);
        if (has_size)
            size = pax_size;
        uint64_t v;
        if (parse_number(h + H_MODE, 8, &v) != 0)
            return fault(r, UNI_TAR_ERR_HEADER);
        e->mode = (uint32_t)(v & 07777);
        if (parse_number(h + H_MTIME, 12, &v) != 0)
            return fault(r, UNI_TAR_ERR_HEADER);
        e->mtime = (int64_t)v;
        break;
    }

    size_t n = strlen(e->name);
    if (e->kind == UNI_TAR_FILE && n > 0 && e->name[n - 1] == '/')
        e->kind = UNI_TAR_DIR; // the old form marks a folder by its trailing slash
    if (!uni_tar_name_safe(e->name) || (e->kind != UNI_TAR_DIR && !names_a_file(e->name)))
        return fault(r, UNI_TAR_ERR_NAME);
    if (e->kind == UNI_TAR_HARDLINK && (!uni_tar_name_safe(e->link) || !names_a_file(e->link)))
        return fault(r, UNI_TAR_ERR_LINK);
    if (e->kind == UNI_TAR_SYMLINK &&
        (!e->link[0] || e->link[0] == '/' || walk_depth(e->link, parent_depth(e->name)) < 0))
        return fault(r, UNI_TAR_ERR_LINK);
    if (e->kind != UNI_TAR_SYMLINK && e->kind != UNI_TAR_HARDLINK)
        e->link[0] = '\0';
    if (size > r->entry_max)
        return fault(r, UNI_TAR_ERR_SIZE);
    e->size = size;
    r->left = size;
    r->pad = pad_of(size);
    return 1;
}

long uni_tar_read_data(uni_tar_reader *r, void *buf, size_t len)
{
    if (!r)
        return UNI_TAR_ERR_PARAM;
    if (r->fault)
        return r->fault;
    if (!buf && len)
        return fault(r, UNI_TAR_ERR_PARAM);
    if (len > r->left)
        len = (size_t)r->left;
    if (len > (size_t)0x7fffffff)
        len = 0x7fffffff;
    if (len == 0)
        return 0;
    if (read_full(r, (uint8_t *)buf, len) != 0)
        return r->fault;
    r->left -= len;
    return (long)len;
}

const char *uni_tar_strerror(int code)
{
    switch (code) {
    case 0:
        return "ok";
    case UNI_TAR_ERR_PARAM:
        return "bad argument";
    case UNI_TAR_ERR_READ:
        return "read error";
    case UNI_TAR_ERR_TRUNCATED:
        return "truncated tar archive";
    case UNI_TAR_ERR_HEADER:
        return "bad tar header";
    case UNI_TAR_ERR_SIZE:
        return "tar entry larger than the bound";
    case UNI_TAR_ERR_NAME:
        return "unsafe tar entry name";
    case UNI_TAR_ERR_LINK:
        return "unsafe tar link target";
    case UNI_TAR_ERR_TYPE:
        return "unsupported tar entry kind";
    default:
        return "tar error";
    }
}
