// File access of the key-value store (see simplekv_io.h).
#include "simplekv_io.h"

#include "sto_cut.h"

#include "pal_fs.h"
#include "pal_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define KVIO_CHUNK 1024

static int s_fail_after = -1; // successful writes before the injected failures begin
static int s_fail_count = 0;  // failing writes still to come (-1: all)

// Relaxed atomics: the counters are read after the operations they count have returned.
static uint64_t s_writes, s_bytes, s_syncs;

// Each counter is loaded on its own, so a write running on another thread can show up in one
// figure and not yet in the next. Injected failures return before the write counters are raised.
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

// With after 2 and count 1, two writes succeed, the third fails and injection switches itself off.
// A count of -1 keeps failing until this is called again.
void kvio_fail_writes(int after, int count)
{
    s_fail_after = after;
    s_fail_count = count;
}

// The power-cut model is the storage layer's (sto_cut.h).
void kvio_powercut_model(int on) { sto_cut_model(on); }

void kvio_powercut_now(void) { sto_cut_now(); }

static int s_crash_n = -1; // writes and syncs before the process ends
static int s_crash_power;
static void (*s_crash_hook)(void);

void kvio_crash_hook(void (*fn)(void)) { __atomic_store_n(&s_crash_hook, fn, __ATOMIC_RELEASE); }

// n operations pass and the next one ends the process before it does its work: with n 0 that is
// the very next write or sync. A negative n switches this off.
void kvio_crash_at(int n, int power)
{
    s_crash_n = n;
    s_crash_power = power;
}

static void crash_point(void)
{
    // Writes and syncs come from the checkpoint's thread too.
    if (__atomic_load_n(&s_crash_n, __ATOMIC_RELAXED) < 0 || __atomic_fetch_sub(&s_crash_n, 1, __ATOMIC_RELAXED) > 0)
        return;
    if (s_crash_power) {
        sto_cut_end();
        void (*hook)(void) = __atomic_load_n(&s_crash_hook, __ATOMIC_ACQUIRE);
        if (hook)
            hook();
    }
    // SIGKILL cannot be caught, so no exit handler runs and data still in stdio buffers is lost.
    // The loop keeps this thread from going on to its write or sync before the signal lands.
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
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

// Close-on-exec keeps the descriptor from passing to a program that this process starts.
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

// "wb+" empties an existing file. The mode is set on the open descriptor, so it also holds for a
// file that existed before and does not depend on the umask. If it cannot be set, the file is
// removed.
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
    crash_point();
    if (pal_fseek(f, (int64_t)off, SEEK_SET) != 0)
        return -1;
    // Must come before the first byte of the range changes, including the half write of an
    // injected failure.
    if (sto_cut_model_on())
        sto_cut_keep(pal_fileno(f), off, n, 0);
    if (injected_failure()) {
        // Leaves a torn write behind: for n 1024, 512 bytes reach the file and the caller still
        // gets -1.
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

// Returns the bytes read, fewer than n at the end of the file: 20 bytes asked at 28690 of a
// 28700-byte file give 10. Callers must compare the count. The flush comes first because pread
// does not see this stream's buffered writes.
int kvio_read_at(PAL_FILE f, uint64_t off, void *buf, uint32_t n)
{
    if (!f || (!buf && n))
        return -1;
    // Straight from the file, past any stream buffer: a checkpoint writes the data file and the
    // journals through streams of its own while readers use the store's.
    int fd = pal_fileno(f);
    if (fd < 0 || pal_fflush(f) != 0)
        return -1;
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, (uint8_t *)buf + got, n - got, (off_t)(off + got));
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (uint32_t)r;
    }
    return (int)got;
}

static void (*s_sync_hook)(int fd);

void kvio_sync_hook(void (*fn)(int fd)) { __atomic_store_n(&s_sync_hook, fn, __ATOMIC_RELEASE); }

static int sync_file(PAL_FILE f, int data_only)
{
    void (*hook)(int) = __atomic_load_n(&s_sync_hook, __ATOMIC_ACQUIRE);
    if (hook && f)
        hook(pal_fileno(f));
    crash_point();
    if (!f || pal_fflush(f) != 0)
        return -1;
    int fd = pal_fileno(f);
    __atomic_add_fetch(&s_syncs, 1, __ATOMIC_RELAXED);
    if (fd < 0)
        return -1;
    // Under the model nothing is really synced, yet the call still counts in the statistics.
    if (sto_cut_model_on()) {
        sto_cut_synced(fd);
        return 0;
    }
    return (data_only ? fdatasync(fd) : pal_fsync(fd)) == 0 ? 0 : -1;
}

int kvio_sync(PAL_FILE f) { return sync_file(f, 0); }

int kvio_datasync(PAL_FILE f) { return sync_file(f, 1); }

// A created or renamed file survives a power loss only once its directory is synced too.
// "/data/a.db" syncs "/data", "/a.db" syncs "/", and a bare "a.db" syncs ".".
int kvio_sync_dir(const char *path)
{
    char dir[4096];
    snprintf(dir, sizeof(dir), "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash == dir)
        slash[1] = 0;
    else if (slash)
        *slash = 0;
    else
        snprintf(dir, sizeof(dir), ".");
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = sto_cut_model_on() ? 0 : fsync(fd);
    close(fd);
    return r == 0 ? 0 : -1;
}

int64_t kvio_size(PAL_FILE f)
{
    if (!f || pal_fseek(f, 0, SEEK_END) != 0)
        return -1;
    return pal_ftell(f);
}

// Flushing first keeps buffered bytes from being written after the cut and lengthening the file
// again.
int kvio_truncate(PAL_FILE f, uint64_t len)
{
    if (!f || pal_fflush(f) != 0)
        return -1;
    int fd = pal_fileno(f);
    if (sto_cut_model_on())
        sto_cut_keep(fd, len, 0, 1);
    return fd >= 0 && pal_ftruncate(fd, (int64_t)len) == 0 ? 0 : -1;
}

// Returns the bytes copied, -1 for a failed read or -2 for a failed write or truncation. 2500
// bytes go as 1024, 1024 and 452. The target is not synced here.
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
    // Drops the old tail when the target was longer than the source.
    if (kvio_truncate(to, (uint64_t)off) != 0)
        return -2;
    return off;
}

// A file that exists but cannot be both read and written counts as absent.
bool kvio_present(const char *path) { return pal_fs_access(path, R_OK | W_OK) == 0; }

// A file that is already gone counts as success; if the existence test itself fails, removal is
// still tried.
int kvio_remove(const char *path)
{
    bool exist = false;
    if (pal_fs_is_exist(path, &exist) == 0 && !exist)
        return 0;
    return pal_fs_remove(path) == 0 ? 0 : -1;
}

int kvio_rename(const char *from, const char *to) { return pal_fs_rename(from, to) == 0 ? 0 : -1; }
