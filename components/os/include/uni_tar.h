// A streaming reader of tar archives: the old header form (no magic), POSIX ustar (with its name
// prefix), GNU long names and pax extended headers (path, linkpath, size). The bytes come from a
// read callback, so the same reader takes a plain file, an inflated stream or a memory buffer.
//
// Every entry is checked before the caller sees it: the header checksum, the size field (octal
// or GNU base-256) against the caller's bound, a relative name without ".." components, a link
// target that stays inside the archive's folder, and a kind that an archive of files may hold
// (file, folder, symbolic or hard link; no device, FIFO, sparse or multi-volume entry). The first
// fault ends the archive: every later call returns the same code.
//
// A symbolic link is checked on its own text only. An extractor must still refuse to write
// through a link made by an earlier entry (open with O_NOFOLLOW, or make no links at all).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define UNI_TAR_RECORD 512
#define UNI_TAR_NAME_MAX 1024 // longest name or link target taken, terminator included
#define UNI_TAR_PAX_MAX 8192  // longest pax extended header taken

enum {
    UNI_TAR_ERR_PARAM = -2,     // null argument, or the reader used after a fault
    UNI_TAR_ERR_READ = -3,      // the read callback failed
    UNI_TAR_ERR_TRUNCATED = -4, // the bytes end inside a header or an entry's data
    UNI_TAR_ERR_HEADER = -5,    // bad checksum, bad number field, bad extended header
    UNI_TAR_ERR_SIZE = -6,      // an entry larger than the bound
    UNI_TAR_ERR_NAME = -7,      // empty, absolute, over-long or ".." name
    UNI_TAR_ERR_LINK = -8,      // link target absolute, leaving the archive's folder, or empty
    UNI_TAR_ERR_TYPE = -9,      // a kind of entry an archive of files has no use for
};

typedef enum {
    UNI_TAR_FILE,
    UNI_TAR_DIR,
    UNI_TAR_SYMLINK,
    UNI_TAR_HARDLINK,
} uni_tar_kind;

typedef struct {
    char name[UNI_TAR_NAME_MAX]; // as stored ("./" and a folder's trailing "/" kept)
    char link[UNI_TAR_NAME_MAX]; // target of a link, else empty
    uni_tar_kind kind;
    uint64_t size; // data bytes that follow (0 for folders and links)
    uint32_t mode;
    int64_t mtime;
} uni_tar_entry;

// Reads up to len bytes into buf: the count, 0 at the end of the bytes, negative on a fault.
typedef long (*uni_tar_read_fn)(void *ctx, uint8_t *buf, size_t len);

typedef struct {
    uni_tar_read_fn read;
    void *ctx;
    uint64_t entry_max; // largest entry taken
    uint64_t left;      // data bytes of the current entry not yet read
    uint32_t pad;       // zero fill after them
    int fault;          // first fault, 0 while sound
    int ended;          // the end marker was read
} uni_tar_reader;

void uni_tar_reader_init(uni_tar_reader *r, uni_tar_read_fn read, void *ctx, uint64_t entry_max);

// The next entry into e (whatever the caller left unread of the current one is skipped):
// 1 with an entry, 0 at the end marker (a zero record), or a UNI_TAR_ERR_ code.
int uni_tar_next(uni_tar_reader *r, uni_tar_entry *e);

// Up to len data bytes of the current entry: the count, 0 at its end, or a UNI_TAR_ERR_ code.
long uni_tar_read_data(uni_tar_reader *r, void *buf, size_t len);

// The reason of a UNI_TAR_ERR_ code, for a log line.
const char *uni_tar_strerror(int code);

// 1 when name is relative, not empty and has no ".." component ("./" parts are allowed).
int uni_tar_name_safe(const char *name);
