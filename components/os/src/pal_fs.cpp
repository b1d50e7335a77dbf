// OS abstraction of files and directories: forwarders to the file-system port table.
#include "pal_fs.h"

#define FS_PORT g_pkl_fs_port
// A slot the port left null yields PAL_ERR_NOT_SUPPORTED instead of a call through a null pointer.
// The arguments go to the port unchecked.
#define FS_CALL(slot, ...) (FS_PORT.slot ? FS_PORT.slot(__VA_ARGS__) : PAL_ERR_NOT_SUPPORTED)

int pal_fs_mkdir(const char *path) { return FS_CALL(mkdir, path); }
int pal_fs_remove(const char *path) { return FS_CALL(remove, path); }
// The out value is written by the port alone: without the slot it keeps whatever the caller had in
// it, so the result must be tested first. The same holds for the other out parameters below.
int pal_fs_mode(const char *path, uint32_t *mode) { return FS_CALL(mode, path, mode); }
int pal_fs_is_exist(const char *path, bool *exist) { return FS_CALL(is_exist, path, exist); }
int pal_fs_rename(const char *old_path, const char *new_path) { return FS_CALL(rename, old_path, new_path); }
int pal_fs_access(const char *path, int mode) { return FS_CALL(access, path, mode); }

int pal_dir_open(const char *path, PAL_DIR *dir) { return FS_CALL(dir_open, path, dir); }
int pal_dir_close(PAL_DIR dir) { return FS_CALL(dir_close, dir); }
int pal_dir_read(PAL_DIR dir, PAL_DIR_ENTRY *entry) { return FS_CALL(dir_read, dir, entry); }
int pal_dir_name(PAL_DIR_ENTRY entry, const char **name) { return FS_CALL(dir_name, entry, name); }
int pal_dir_is_directory(PAL_DIR_ENTRY entry, bool *is_dir) { return FS_CALL(dir_is_directory, entry, is_dir); }
int pal_dir_is_regular(PAL_DIR_ENTRY entry, bool *is_regular) { return FS_CALL(dir_is_regular, entry, is_regular); }

PAL_FILE pal_fopen(const char *path, const char *mode)
{
    // FS_CALL cannot serve here, as its error code is no pointer. A caller cannot tell a missing
    // slot from a null the port itself returned.
    return FS_PORT.fopen ? FS_PORT.fopen(path, mode) : nullptr;
}

int pal_fclose(PAL_FILE file) { return FS_CALL(fclose, file); }
// Without the slot the result is the error code, not a number of bytes.
int kora_hal_fread(void *buf, int n, PAL_FILE file) { return FS_CALL(fread, buf, n, file); }
int kora_hal_fwrite(const void *buf, int n, PAL_FILE file) { return FS_CALL(fwrite, buf, n, file); }

char *pal_fgets(char *buf, int size, PAL_FILE file)
{
    return FS_PORT.fgets ? FS_PORT.fgets(buf, size, file) : nullptr;
}

int pal_feof(PAL_FILE file) { return FS_CALL(feof, file); }
int pal_fseek(PAL_FILE file, int64_t offset, int whence) { return FS_CALL(fseek, file, offset, whence); }

int64_t pal_ftell(PAL_FILE file)
{
    // The error code is widened to 64 bits and shares the return value with the position.
    return FS_PORT.ftell ? FS_PORT.ftell(file) : (int64_t)PAL_ERR_NOT_SUPPORTED;
}

int pal_fflush(PAL_FILE file) { return FS_CALL(fflush, file); }
int pal_fileno(PAL_FILE file) { return FS_CALL(fileno, file); }
// Takes a descriptor, like pal_ftruncate, where its neighbours take a PAL_FILE.
int pal_fsync(int fd) { return FS_CALL(fsync, fd); }
int pal_fgetsize(const char *path) { return FS_CALL(fgetsize, path); }
int pal_fgetc(PAL_FILE file) { return FS_CALL(fgetc, file); }
int pal_ftruncate(int fd, int64_t length) { return FS_CALL(ftruncate, fd, length); }
