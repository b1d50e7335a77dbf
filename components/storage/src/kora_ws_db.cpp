// "uf" file calls: forwards to the file-system port with the file handle first.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "pal_fs.h"
#include "uf_file.h"
#include "uf_path.h"

namespace {
const int UF_FMT_BUF = 256;
}

int uf_db_init(void) { return 0; }

UF_FILE *ufopen(const char *path, const char *mode) {
    UF_PATH(p, path, return nullptr);
    return pal_fopen(p, mode);
}

int ufclose(UF_FILE *fp) { return pal_fclose(fp); }

int ufdelete(const char *path) {
    UF_PATH(p, path, return -1);
    return pal_fs_remove(p);
}

int ufwrite(UF_FILE *fp, const unsigned char *data, int len) { return kora_hal_fwrite(data, len, fp); }

int ufread(UF_FILE *fp, unsigned char *buf, int len) { return kora_hal_fread(buf, len, fp); }

int ufseek(UF_FILE *fp, int32_t offset, int whence) { return pal_fseek(fp, offset, (uint8_t)whence); }

int64_t uftell(UF_FILE *fp) { return pal_ftell(fp); }

int ufeof(UF_FILE *fp) { return pal_feof(fp); }

int ufgetsize(const char *path) {
    UF_PATH(p, path, return -1);
    return pal_fgetsize(p);
}

int ufaccess(const char *path, int mode) {
    UF_PATH(p, path, return -1);
    return pal_fs_access(p, mode);
}

int ufflush(UF_FILE *fp) { return pal_fflush(fp); }

int ufsync(int fd) { return pal_fsync(fd); }

int uffileno(UF_FILE *fp) { return pal_fileno(fp); }

int ufgetc(UF_FILE *fp) { return pal_fgetc(fp); }

char *ufgets(char *buf, int size, UF_FILE *fp) { return pal_fgets(buf, size, fp); }

int ufexist(const char *path) { return uni_fs_exist(path); }

int ufprintf(UF_FILE *fp, const char *fmt, ...) {
    char buf[UF_FMT_BUF] = {0};
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A text that does not fit is refused rather than written cut.
    if (n <= 0 || n >= UF_FMT_BUF) return -1;
    int w = kora_hal_fwrite(buf, n, fp);
    return w > 0 ? w : -1;
}

int ufscanf(UF_FILE *fp, int n, const char *fmt, ...) {
    char buf[UF_FMT_BUF] = {0};
    if (n <= 0 || n >= UF_FMT_BUF) return -1;
    if (kora_hal_fread(buf, n, fp) < n) return -1;
    va_list ap;
    va_start(ap, fmt);
    int ret = vsscanf(buf, fmt, ap);
    va_end(ap);
    return ret;
}
