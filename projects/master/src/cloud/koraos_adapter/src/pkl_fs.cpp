// Linux port of the file-system table: thin forwarders to POSIX and the C library. A null pointer
// where the C call needs one is answered with -1 (null or 0 for stream results) instead of a crash.
#include "pal_port.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

// Makes the calling function return `bad`, with errno set to EINVAL, when p is null or false. Each
// caller picks the value its own C call would fail with, such as -1, EOF, 0 or nullptr. The
// do/while(0) wrapper keeps the macro a single statement.
#define NEED(p, bad)                                                                               \
    do {                                                                                           \
        if (!(p)) {                                                                                \
            errno = EINVAL;                                                                        \
            return bad;                                                                            \
        }                                                                                          \
    } while (0)

int pkl_fs_mkdir(const char *path)
{
    NEED(path, -1);
    return mkdir(path, 0755);
}

// remove(3) deletes a file or an empty directory; a directory that still has entries makes it
// fail.
int pkl_fs_remove(const char *path)
{
    NEED(path, -1);
    return remove(path);
}

int pkl_fs_mode(const char *path, uint32_t *mode)
{
    NEED(path && mode, -1);
    struct stat st;
    // lstat does not follow a symbolic link, so the mode is that of the link itself, unlike
    // pkl_fgetsize, which measures the target. *mode is written only on success.
    int rc = lstat(path, &st);
    if (rc == 0)
        *mode = (uint32_t)st.st_mode;
    return rc;
}

// The answer is in *exist; the return value is -1 only when exist is null. A null path counts as
// absent, and so does a dangling link, because access follows links.
int pkl_fs_is_exist(const char *path, bool *exist)
{
    NEED(exist, -1);
    *exist = path && access(path, F_OK) == 0;
    return 0;
}

int pkl_fs_rename(const char *old_path, const char *new_path)
{
    NEED(old_path && new_path, -1);
    return rename(old_path, new_path);
}

// The handle is the DIR pointer itself, and the caller must give it back through pkl_dir_close. On
// failure *dir is left as it was.
int pkl_dir_open(const char *path, PAL_DIR *dir)
{
    NEED(path && dir, -1);
    DIR *d = opendir(path);
    if (!d)
        return -1;
    *dir = d;
    return 0;
}

int pkl_dir_close(PAL_DIR dir)
{
    NEED(dir, -1);
    return closedir((DIR *)dir);
}

// The end of the directory and a read error both give -1. The entry belongs to the directory
// stream: the next read may overwrite it and closing frees it, so copy what must last. "." and
// ".." come back like other entries.
int pkl_dir_read(PAL_DIR dir, PAL_DIR_ENTRY *entry)
{
    NEED(dir && entry, -1);
    struct dirent *e = readdir((DIR *)dir);
    if (!e)
        return -1;
    *entry = e;
    return 0;
}

// Hands out a pointer into the entry, not a copy, so the name lives no longer than the entry does.
int pkl_dir_name(PAL_DIR_ENTRY entry, const char **name)
{
    NEED(entry && name, -1);
    *name = ((struct dirent *)entry)->d_name;
    return 0;
}

// Goes by the type stored in the entry, without a stat call. A symbolic link to a directory is
// therefore neither a directory here nor a regular file in pkl_dir_is_regular.
int pkl_dir_is_directory(PAL_DIR_ENTRY entry, bool *is_dir)
{
    NEED(entry && is_dir, -1);
    *is_dir = ((struct dirent *)entry)->d_type == DT_DIR;
    return 0;
}

int pkl_dir_is_regular(PAL_DIR_ENTRY entry, bool *is_regular)
{
    NEED(entry && is_regular, -1);
    *is_regular = ((struct dirent *)entry)->d_type == DT_REG;
    return 0;
}

PAL_FILE pkl_fopen(const char *path, const char *mode)
{
    NEED(path && mode, nullptr);
    return fopen(path, mode);
}

int pkl_fclose(PAL_FILE file)
{
    NEED(file, EOF);
    return fclose((FILE *)file);
}

int pkl_fread(void *buf, int n, PAL_FILE file)
{
    NEED(buf && file, 0);
    // The item size is 1, so the result is a byte count. The n > 0 test keeps a negative n from
    // turning into a huge size_t.
    return n > 0 ? (int)fread(buf, 1, (size_t)n, (FILE *)file) : 0;
}

// A full count may only mean that the bytes reached the stream's buffer; pkl_fflush and then
// pkl_fsync on pkl_fileno push them on to the storage.
int pkl_fwrite(const void *buf, int n, PAL_FILE file)
{
    NEED(buf && file, 0);
    return n > 0 ? (int)fwrite(buf, 1, (size_t)n, (FILE *)file) : 0;
}

char *pkl_fgets(char *buf, int size, PAL_FILE file)
{
    // At most size - 1 characters are read, since the last place is kept for the terminating zero.
    NEED(buf && file && size > 0, nullptr);
    return fgets(buf, size, (FILE *)file);
}

// Turns nonzero only after a read has run into the end. The -1 for a null file also counts as
// true, so a loop that runs until end of file stops.
int pkl_feof(PAL_FILE file)
{
    NEED(file, -1);
    return feof((FILE *)file);
}

int pkl_fseek(PAL_FILE file, int64_t offset, int whence)
{
    NEED(file, -1);
    return fseeko((FILE *)file, (off_t)offset, whence); // the whole 64-bit offset
}

int64_t pkl_ftell(PAL_FILE file)
{
    NEED(file, -1);
    return (int64_t)ftello((FILE *)file);
}

int pkl_fflush(PAL_FILE file)
{
    NEED(file, EOF);
    return fflush((FILE *)file);
}

int pkl_fileno(PAL_FILE file)
{
    NEED(file, -1);
    return fileno((FILE *)file);
}

int pkl_fsync(int fd)
{
    return fsync(fd);
}

int pkl_fs_access(const char *path, int mode)
{
    NEED(path, -1);
    return access(path, mode);
}

int pkl_fgetsize(const char *path)
{
    NEED(path, -1);
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    // A size beyond int is capped instead of wrapping: a file of 3221225472 bytes is reported as
    // 2147483647.
    return st.st_size > INT_MAX ? INT_MAX : (int)st.st_size;
}

int pkl_fgetc(PAL_FILE file)
{
    NEED(file, EOF);
    return fgetc((FILE *)file);
}

// Works on the descriptor below any stream buffer, so flush a stream on the same file first.
int pkl_ftruncate(int fd, int64_t length)
{
    return ftruncate(fd, (off_t)length); // the whole 64-bit length
}

// The entries are matched by position, so their order must stay that of PAL_FS_PORT_S. The extern
// is needed because a const object at namespace scope is otherwise local to its file in C++.
extern const PAL_FS_PORT_S g_pkl_fs_port = {
    pkl_fs_mkdir,         // 0
    pkl_fs_remove,        // 1
    pkl_fs_mode,          // 2
    pkl_fs_is_exist,      // 3
    pkl_fs_rename,        // 4
    pkl_dir_open,         // 5
    pkl_dir_close,        // 6
    pkl_dir_read,         // 7
    pkl_dir_name,         // 8
    pkl_dir_is_directory, // 9
    pkl_dir_is_regular,   // 10
    pkl_fopen,            // 11
    pkl_fclose,           // 12
    pkl_fread,            // 13
    pkl_fwrite,           // 14
    pkl_fgets,            // 15
    pkl_feof,             // 16
    pkl_fseek,            // 17
    pkl_ftell,            // 18
    pkl_fflush,           // 19
    pkl_fileno,           // 20
    pkl_fsync,            // 21
    pkl_fs_access,        // 22
    pkl_fgetsize,         // 23
    pkl_fgetc,            // 24
    pkl_ftruncate,        // 25
};

const PAL_FS_PORT_S *pkl_get_fs_port(void)
{
    return &g_pkl_fs_port;
}
