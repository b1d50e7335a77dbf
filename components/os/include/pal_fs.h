// OS abstraction of files and directories over the file-system port table.
//
// Paths are handed to the platform as given: callers resolve fixed product paths with pkl_path.
// Every operation answers -4 when its slot is empty (pal_fopen and pal_fgets: null).
#pragma once

#include "pal_port.h"

#include <stdbool.h>
#include <stdint.h>

int pal_fs_mkdir(const char *path);                 // mode 0755
int pal_fs_remove(const char *path);                // a file or an empty directory
int pal_fs_mode(const char *path, uint32_t *mode);  // links are not followed
int pal_fs_is_exist(const char *path, bool *exist);
int pal_fs_rename(const char *old_path, const char *new_path);
int pal_fs_access(const char *path, int mode);      // as access(2)

int pal_dir_open(const char *path, PAL_DIR *dir);
int pal_dir_close(PAL_DIR dir);
int pal_dir_read(PAL_DIR dir, PAL_DIR_ENTRY *entry); // -1 at the end
int pal_dir_name(PAL_DIR_ENTRY entry, const char **name);
int pal_dir_is_directory(PAL_DIR_ENTRY entry, bool *is_dir);
int pal_dir_is_regular(PAL_DIR_ENTRY entry, bool *is_regular);

PAL_FILE pal_fopen(const char *path, const char *mode);
int pal_fclose(PAL_FILE file);
int kora_hal_fread(void *buf, int n, PAL_FILE file);        // bytes read
int kora_hal_fwrite(const void *buf, int n, PAL_FILE file); // bytes written
char *pal_fgets(char *buf, int size, PAL_FILE file);
int pal_feof(PAL_FILE file);
int pal_fseek(PAL_FILE file, int64_t offset, int whence);
int64_t pal_ftell(PAL_FILE file);
int pal_fflush(PAL_FILE file);
int pal_fileno(PAL_FILE file);
int pal_fsync(int fd);
int pal_fgetsize(const char *path); // bytes, or -1
int pal_fgetc(PAL_FILE file);
int pal_ftruncate(int fd, int64_t length);
