// File compression and tar archives of the replacement flows. An archive is built by adding its
// files one by one, finishing it and compressing it; it is taken apart by uncompressing it and
// extracting its entries by name.
//
// The compressed form is a zlib stream (RFC 1950: level 9, deflate, 15-bit window, memory level 9,
// default strategy) with nothing before or after it, even where a caller names the file ".tar.gz".
// The archive is a classic tar file: 512-byte records, one header record an entry (the base name,
// mode 0664, owner 0, size, mtime 0, type "0", octal fields, no POSIX magic) followed by its data
// padded with zeros, ended by two zero records. The reader also takes ustar and GNU archives; it
// extracts regular files only.
//
// Every call takes NUL-terminated paths, returns 0 or a negative code, and closes every file and
// frees every buffer before it returns. Files it creates are readable by their owner only; a
// failed call may leave a partly written output behind.
#pragma once

#include <stdint.h>

#define QX_TAR_BUF_LEN 10240 // stream pieces read and written at a time
#define QX_TAR_NAME_MAX 100  // an entry's name field, terminator included

#define QX_TAR_ERR_PARAM -2
#define QX_TAR_ERR_MALLOC -3
#define QX_TAR_ERR_READ -3       // reading the archive failed
#define QX_TAR_ERR_SEEK -5       // skipping in the archive failed
#define QX_TAR_ERR_CHKSUM -6     // a header after the first one is damaged
#define QX_TAR_ERR_NOT_FOUND -8  // no entry of that name before the end
#define QX_TAR_ERR_IN_READ -15   // the input ended before its size
#define QX_TAR_ERR_NOT_EXIST -25 // the file to add is missing; a compressed input of no size
#define QX_TAR_ERR_TOO_LARGE -27 // output, or an entry, beyond the caller's bound
#define QX_TAR_ERR_ENTRY -28     // an entry that is no regular file, or that the caller refused
#define QX_TAR_ERR_WRITE -1000   // a write failed, or the stream is damaged or ends early
#define QX_TAR_ERR_OPEN -1001    // a file or the archive cannot be opened

// The whole source file into a new compressed file.
int qx_tar_file_compress(const char *src, const char *dst);
// A compressed file into a new file. Bytes after the end of the stream are ignored.
int qx_tar_file_uncompress(const char *src, const char *dst);
// The same, writing at most max_out bytes: a stream that inflates beyond them ends with
// QX_TAR_ERR_TOO_LARGE and leaves no more than max_out bytes written.
int qx_tar_file_uncompress_max(const char *src, const char *dst, uint64_t max_out);
// Appends the file as one entry named after its base name (shorter than 100 characters: else
// QX_TAR_ERR_PARAM); the archive is created when absent. Add before qx_tar_finish: readers stop at
// its end marker.
int qx_tar_file_add(const char *file, const char *archive);
// Writes the data of the regular-file entry named after the path's base name to the path (created
// or emptied). The path is the caller's; names in the archive never choose where to write.
int qx_tar_file_extract(const char *file, const char *archive);
// Appends the two zero records that end the archive.
int qx_tar_finish(const char *archive);

// Called with an entry's name (leading "./" parts left out) and data size: 0 takes it, another
// value refuses the archive (and is the walk's result).
typedef int (*QX_TAR_ENTRY_CB)(void *user, const char *name, uint64_t size);
// Reads the archive's headers to its end, each entry through cb: 0 when every entry is a regular
// file of at most entry_max bytes that cb took and the archive ends after whole entries; else
// QX_TAR_ERR_TOO_LARGE, QX_TAR_ERR_ENTRY, cb's result or the error of reading it.
int qx_tar_walk(const char *archive, uint64_t entry_max, QX_TAR_ENTRY_CB cb, void *user);
// Unpacks a gzip-compressed tar (zlib's gzip reader) into the folder dir (ending in '/'): each
// regular file under its base name, created owner only; folders skipped. 0, or -1 on the first
// entry refused (not a regular file, an empty, "." or ".." name) or a failed read or write.
int qx_tar_gz_unpack_flat(const char *gz, const char *dir);
// The same within bounds: entries of at most entry_max bytes, at most total_max bytes of tar
// inflated, and each regular file's base name taken by accept (when given) before it is written.
int qx_tar_gz_unpack_flat_max(const char *gz, const char *dir, uint64_t entry_max, uint64_t total_max,
                              QX_TAR_ENTRY_CB accept, void *user);
