// Check of a received OTA package before it is flagged for the upgrade step.
//
// zlib inflates the gzip stream (so every member's CRC-32 and length are verified) and hands the
// bytes to the runtime's tar reader, which checks each header, name, link and size and reads every
// entry to its end. The rest of the stream is drained after the tar end marker, so a damaged
// trailer is found too.
#include "ethtftp.h"

#include "pkl_root.h"
#include "quarn_log.h"

#include "uni_tar.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>

namespace {

struct pkg_reader {
    FILE *file = nullptr;
    z_stream zs;
    bool z_ready = false;
    bool member_open = false; // inside a gzip member
    bool at_end = false;      // input used up between members
    int members = 0;
    long long unpacked = 0;
    const char *fault = nullptr;
    size_t out_at = 0, out_len = 0; // inflated bytes in out not yet taken by the tar reader
    uint8_t in[16384];
    uint8_t out[65536];
    uint8_t data[16384]; // an entry's data, read to its end and dropped
};

long fail(pkg_reader *r, const char *why)
{
    if (!r->fault)
        r->fault = why;
    return -1;
}

// Bytes inflated into r->out: more than 0, 0 at the clean end of the gzip data, -1 on a fault.
long inflate_some(pkg_reader *r)
{
    if (r->fault)
        return -1;
    r->zs.next_out = r->out;
    r->zs.avail_out = sizeof(r->out);
    while (r->zs.avail_out == sizeof(r->out) && !r->at_end) {
        if (r->zs.avail_in == 0) {
            size_t n = fread(r->in, 1, sizeof(r->in), r->file);
            if (n == 0) {
                if (ferror(r->file))
                    return fail(r, "read error");
                if (r->member_open)
                    return fail(r, "truncated gzip stream");
                r->at_end = true;
                break;
            }
            r->zs.next_in = r->in;
            r->zs.avail_in = (uInt)n;
        }
        if (!r->member_open) {
            // Another member follows (or the first begins): it must be a gzip member as well.
            if (inflateReset(&r->zs) != Z_OK)
                return fail(r, "gzip reset failed");
            r->member_open = true;
            r->members++;
        }
        int rc = inflate(&r->zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            r->member_open = false;
        else if (rc != Z_OK && !(rc == Z_BUF_ERROR && r->zs.avail_in == 0))
            return fail(r, r->zs.msg ? r->zs.msg : "gzip data error");
    }
    long produced = (long)(sizeof(r->out) - r->zs.avail_out);
    r->unpacked += produced;
    if (r->unpacked > ETHTFTP_PKG_UNPACKED_MAX)
        return fail(r, "unpacks to more than the bound");
    return produced;
}

// The tar reader's source: inflated bytes, as many as asked for and at hand.
long pkg_read(void *data, uint8_t *buf, size_t len)
{
    auto *r = static_cast<pkg_reader *>(data);
    if (r->out_at == r->out_len) {
        long n = inflate_some(r);
        if (n <= 0)
            return n;
        r->out_at = 0;
        r->out_len = (size_t)n;
    }
    size_t take = r->out_len - r->out_at;
    if (take > len)
        take = len;
    memcpy(buf, r->out + r->out_at, take);
    r->out_at += take;
    return (long)take;
}

int check(pkg_reader *r, const char *logical, const std::string &path)
{
    struct stat st;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        QUARN_DBG(QUARN_RED, "package %s: no such file", logical);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (st.st_size == 0 || st.st_size > ETHTFTP_PKG_MAX) {
        QUARN_DBG(QUARN_RED, "package %s: size %lld out of bounds", logical, (long long)st.st_size);
        close(fd);
        return -1;
    }
    r->file = fdopen(fd, "rb");
    if (!r->file) {
        close(fd);
        return -1;
    }
    memset(&r->zs, 0, sizeof(r->zs));
    if (inflateInit2(&r->zs, 16 + MAX_WBITS) != Z_OK) // gzip wrapper only
        return -1;
    r->z_ready = true;

    uni_tar_reader tar;
    uni_tar_reader_init(&tar, pkg_read, r, (uint64_t)ETHTFTP_PKG_UNPACKED_MAX);
    uni_tar_entry entry;
    int entries = 0, rc;
    while ((rc = uni_tar_next(&tar, &entry)) == 1) {
        entries++;
        long d;
        while ((d = uni_tar_read_data(&tar, r->data, sizeof(r->data))) > 0)
            ;
        if (d < 0) {
            rc = (int)d;
            break;
        }
    }
    if (rc != 0) {
        QUARN_DBG(QUARN_RED, "package %s: %s", logical, r->fault ? r->fault : uni_tar_strerror(rc));
        return -1;
    }
    if (entries == 0) {
        QUARN_DBG(QUARN_RED, "package %s: no tar entries", logical);
        return -1;
    }
    // Whatever follows the tar end marker must still be sound gzip data.
    long n;
    while ((n = inflate_some(r)) > 0)
        ;
    if (n < 0 || r->members == 0) {
        QUARN_DBG(QUARN_RED, "package %s: %s", logical, r->fault ? r->fault : "not gzip");
        return -1;
    }
    return 0;
}

} // namespace

int ethtftp_check_package(const char *logical_path)
{
    if (!logical_path)
        return -1;
    auto r = std::make_unique<pkg_reader>();
    int rc = check(r.get(), logical_path, pkl_path_s(logical_path));
    if (r->z_ready)
        inflateEnd(&r->zs);
    if (r->file)
        fclose(r->file);
    if (rc == 0)
        QUARN_DBG(QUARN_BLUE, "package %s: well-formed tar.gz, %lld bytes unpacked", logical_path, r->unpacked);
    return rc;
}
