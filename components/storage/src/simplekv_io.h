// File access of the key-value store over the file-system wrappers: whole reads and writes at an
// offset (a short write is a failure), flush-and-sync, whole-file copies and atomic replacement.
#pragma once

#include "pal_port.h"

#include <stddef.h>
#include <stdint.h>

// Opens through the file-system port and marks the descriptor close-on-exec.
PAL_FILE kvs_fopen(const char *path, const char *mode);
// Creates (or truncates) a file readable and writable by its owner only.
PAL_FILE kvio_create_private(const char *path);
int kvio_close(PAL_FILE f);

// 0 when all n bytes were written at off, -1 otherwise.
int kvio_write_at(PAL_FILE f, uint64_t off, const void *buf, uint32_t n);
// Bytes read at off (fewer at the end of the file), -1 on failure.
int kvio_read_at(PAL_FILE f, uint64_t off, void *buf, uint32_t n);
// Flushes the stream and syncs the descriptor: 0 or -1.
int kvio_sync(PAL_FILE f);
// The same for a file whose length a sync need not commit (its blocks are written over in place):
// the data only, so that the sync writes no inode and no file-system journal.
int kvio_datasync(PAL_FILE f);
// Syncs the folder of a path, so that a rename into it survives a power cut. 0 or -1.
int kvio_sync_dir(const char *path);
// Length of the file, -1 on failure.
int64_t kvio_size(PAL_FILE f);
int kvio_truncate(PAL_FILE f, uint64_t len);
// Copies the whole of from over to (from offset 0, in chunks of 1024 bytes) and sets to's length
// to from's. Returns the bytes copied, -1 when a read fails, -2 when a write fails.
int64_t kvio_copy(PAL_FILE from, PAL_FILE to);

// The path can be read and written by the process.
bool kvio_present(const char *path);
// Removes a file; a file that is not there counts as removed. 0 or -1.
int kvio_remove(const char *path);
int kvio_rename(const char *from, const char *to);

// What the store asked of the disk since the last reset: writes, bytes written, syncs. Counted for
// the tests and the benchmarks that hold a change to its cost.
typedef struct {
    uint64_t writes;
    uint64_t bytes;
    uint64_t syncs;
} kvio_stats_s;
void kvio_stats_get(kvio_stats_s *out);
void kvio_stats_reset(void);

// Test hooks.
// After `after` more successful writes, the next `count` writes (every one for -1)
// store only the first half of their bytes and fail; kvio_fail_writes(-1, 0) switches it off.
void kvio_fail_writes(int after, int count);
// The process ends (SIGKILL to itself) at the n-th write or sync from now, before it is made;
// with power set, every write made since its file's last sync is first taken back, as a power cut
// leaves the files, and no thread gets past a write or a sync after that (sto_cut_end). n < 0
// switches it off.
void kvio_crash_at(int n, int power);
// Power-cut model: from now on every write and truncation keeps the bytes it replaces until its
// file is synced; a sync then only forgets them (the disk is not asked: the model decides what
// survives). 0 switches it off and forgets everything kept.
void kvio_powercut_model(int on);
// Takes back every write and truncation made since its file's last sync.
void kvio_powercut_now(void);
// Calls fn (null: none) at a crash point with power set, on its thread, after the power cut and
// before the process ends: a test lets other threads go on there to see that nothing they do
// after the cut reaches the files.
void kvio_crash_hook(void (*fn)(void));
// Calls fn (null: none) before every sync, with the descriptor about to be synced, on the thread
// that syncs: a test holds a sync there to see what goes on meanwhile.
void kvio_sync_hook(void (*fn)(int fd));
