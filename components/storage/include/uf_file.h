// User files of the gateway layer: file calls over the file-system port, whole-file texts and
// directory helpers. The calls keep no state. Paths are logical: absolute product paths are
// resolved under the file-system root with pkl_path, relative paths are used unchanged.
#pragma once

#include <stdint.h>

// An open file (the port's stream).
typedef void UF_FILE;

// File calls: direct forwards to the file-system port.
int uf_db_init(void);
UF_FILE *ufopen(const char *path, const char *mode);
int ufclose(UF_FILE *fp);
int ufdelete(const char *path);
int ufwrite(UF_FILE *fp, const unsigned char *data, int len);
int ufread(UF_FILE *fp, unsigned char *buf, int len);
int ufseek(UF_FILE *fp, int32_t offset, int whence); // whence 0 start, 1 current, 2 end
int64_t uftell(UF_FILE *fp);
int ufeof(UF_FILE *fp);
int ufgetsize(const char *path); // -1 when the file cannot be examined
int ufaccess(const char *path, int mode);
int ufflush(UF_FILE *fp);
int ufsync(int fd);
int uffileno(UF_FILE *fp);
int ufgetc(UF_FILE *fp);
char *ufgets(char *buf, int size, UF_FILE *fp);
int ufexist(const char *path); // 1 when the path exists
// Formats into a 256-byte buffer and writes the formatted text; -1 when nothing was written or
// the text does not fit in 255 characters.
int ufprintf(UF_FILE *fp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Reads n bytes (1..255) and scans them with the format; -1 when fewer than n bytes could be read.
int ufscanf(UF_FILE *fp, int n, const char *fmt, ...) __attribute__((format(scanf, 3, 4)));

// Replaces the file whole: the bytes go to "<path>.tmp" (mode 0600), which is synced and renamed
// over path, and the folder is synced; a power cut leaves the old file or the new one, never a
// part of either. 0; -2 a null path, null data with a length or a path too long; -1 when the file
// could not be written whole (the old one stays as it was, the temporary file is removed).
int uf_file_replace(const char *path, const uint8_t *data, uint32_t len);

// Whole-file texts: the file holds the text and nothing else; reads return at most 4096 bytes.
#define UF_KV_READ_MAX 4096
#define UF_USER_PARAM_FILE "user_param_key"
int uf_kv_write(const char *path, const uint8_t *data, uint32_t len);
// *data is a new NUL-terminated buffer (freed with pal_free), *len the byte count + 1.
// -2 bad arguments, -18 missing or empty file, -3 no memory.
int uf_kv_read(const char *path, uint8_t **data, uint32_t *len);
int uf_user_param_write(const uint8_t *data, uint32_t len);
int uf_user_param_read(uint8_t **data, uint32_t *len);

// Directory helpers.
int uni_fs_mkdir(const char *path);
int mkdir_all(const char *path);
int uni_fs_remove(const char *path);
int uni_fs_exist(const char *path);
int uni_fs_is_readable(const char *path);
int uni_fs_is_writable(const char *path);
