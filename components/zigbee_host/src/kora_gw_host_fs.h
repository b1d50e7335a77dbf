// The host's own files (device table, IAS zones, network information and its key, NCP update files,
// OTA images) are named by their board paths: those stay in the path tables and in the log. Every
// call that opens, creates, renames, lists or removes one of them goes through these, which put the
// product's root folder in front of the path at the point of use (nothing on the board; a PC run's
// root folder, which the fixed-size path fields could not hold).
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The path on the file system of a logical path; relative paths and kernel files come back as they are.
std::string kora_gw_host_fs_path(const char *logical);

FILE *kora_gw_host_fs_fopen(const char *logical, const char *mode);
int kora_gw_host_fs_open(const char *logical, int flags, mode_t mode = 0);
int kora_gw_host_fs_stat(const char *logical, struct stat *st);
int kora_gw_host_fs_lstat(const char *logical, struct stat *st);
int kora_gw_host_fs_mkdir(const char *logical, mode_t mode);
int kora_gw_host_fs_rename(const char *from, const char *to);
int kora_gw_host_fs_link(const char *from, const char *to);
int kora_gw_host_fs_unlink(const char *logical);
int kora_gw_host_fs_scandir(const char *logical, struct dirent ***names,
                            int (*compar)(const struct dirent **, const struct dirent **));
