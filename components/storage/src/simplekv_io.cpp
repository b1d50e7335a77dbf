// File access of the key-value store (see simplekv_io.h).
#include "simplekv_io.h"

#include "pal_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#define KVIO_CHUNK 1024

static int s_fail_after = -1; // successful writes before the injected failures begin
static int s_fail_count = 0;  // failing writes still to come (-1: all)

// Relaxed atomics: the counters are read after the operations they count have returned.
static uint64_t s_writes, s_bytes, s_syncs;

void kvio_stats_get(kvio_stats_s *out)
{
    out->writes = __atomic_load_n(&s_writes, __ATOMIC_RELAXED);
    out->bytes = __atomic_load_n(&s_bytes, __ATOMIC_RELAXED);
    out->syncs = __atomic_load_n(&s_syncs, __ATOMIC_RELAXED);
}

void kvio_stats_reset(void)
{
    __atomic_store_n(&s_writes, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s_bytes, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s_syncs, 0, __ATOMIC_RELAXED);
}

void kvio_fail_writes(int after, int count)
{
    s_fail_after = after;
    s_fail_count = count;
}

static int injected_failure(void)
{
    if (s_fail_after < 0)
        return 0;
    if (s_fail_after > 0) {
        s_fail_after--;
        return 0;
    }
    if (s_fail_count == 0) {
        s_fail_after = -1;
        return 0;
    }
    if (s_fail_count > 0 && --s_fail_count == 0)
        s_fail_after = -1;
    return 1;
}

PAL_FILE kvs_fopen(const char *path, const char *mode)
{
    PAL_FILE f = pal_fopen(path, mode);
    if (f) {
        int fd = pal_fileno(f);
        if (fd >= 0)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    return f;
}

PAL_FILE kvio_create_private(const char *path)
{
    PAL_FILE f = kvs_fopen(path, "wb+");
    if (f) {
        int fd = pal_fileno(f);
        if (fd < 0 || fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            pal_fclose(f);
            pal_fs_remove(path);
            return nullptr;
        }
    }
    return f;
}

int kvio_close(PAL_FILE f) { return f ? pal_fclose(f) : -1; }

int kvio_write_at(PAL_FILE f, uint64_t off, const void *buf, uint32_t n)
{
    if (!f || (!buf && n))
        return -1;
    if (pal_fseek(f, (int64_t)off, SEEK_SET) != 0)
        return -1;
    if (injected_failure()) {
        if (n > 1)
            kora_hal_fwrite(buf, (int)(n / 2), f);
        pal_fflush(f);
        return -1;
    }
    __atomic_add_fetch(&s_writes, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&s_bytes, n, __ATOMIC_RELAXED);
    if (n && kora_hal_fwrite(buf, (int)n, f) != (int)n)
        return -1;
    // Surface a failed write now rather than at a later flush.
    return pal_fflush(f) == 0 ? 0 : -1;
}

int kvio_read_at(PAL_FILE f, uint64_t off, void *buf, uint32_t n)
{
    if (!f || (!buf && n))
        return -1;
    if (pal_fseek(f, (int64_t)off, SEEK_SET) != 0)
        return -1;
    if (n == 0)
        return 0;
    return kora_hal_fread(buf, (int)n, f);
}

int kvio_sync(PAL_FILE f)
{
    if (!f || pal_fflush(f) != 0)
        return -1;
    int fd = pal_fileno(f);
    __atomic_add_fetch(&s_syncs, 1, __ATOMIC_RELAXED);
    return fd >= 0 && pal_fsync(fd) == 0 ? 0 : -1;
}

int64_t kvio_size(PAL_FILE f)
{
    if (!f || pal_fseek(f, 0, SEEK_END) != 0)
        return -1;
    return pal_ftell(f);
}

int kvio_truncate(PAL_FILE f, uint64_t len)
{
    if (!f || pal_fflush(f) != 0)
        return -1;
    int fd = pal_fileno(f);
    return fd >= 0 && pal_ftruncate(fd, (int64_t)len) == 0 ? 0 : -1;
}

int64_t kvio_copy(PAL_FILE from, PAL_FILE to)
{
    char buf[KVIO_CHUNK];
    int64_t off = 0;
    for (;;) {
        int n = kvio_read_at(from, (uint64_t)off, buf, sizeof(buf));
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (kvio_write_at(to, (uint64_t)off, buf, (uint32_t)n) != 0)
            return -2;
        off += n;
    }
    if (kvio_truncate(to, (uint64_t)off) != 0)
        return -2;
    return off;
}

bool kvio_present(const char *path) { return pal_fs_access(path, R_OK | W_OK) == 0; }

int kvio_remove(const char *path)
{
    bool exist = false;
    if (pal_fs_is_exist(path, &exist) == 0 && !exist)
        return 0;
    return pal_fs_remove(path) == 0 ? 0 : -1;
}

int kvio_rename(const char *from, const char *to) { return pal_fs_rename(from, to) == 0 ? 0 : -1; }
