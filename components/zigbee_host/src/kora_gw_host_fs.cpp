#include "kora_gw_host_fs.h"

#include "pkl_root.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A null path is refused here, as the calls themselves would refuse it.
bool bad(const char *logical)
{
    if (logical)
        return false;
    errno = EFAULT;
    return true;
}

} // namespace

std::string kora_gw_host_fs_path(const char *logical) { return pkl_path_s(logical); }

FILE *kora_gw_host_fs_fopen(const char *logical, const char *mode)
{
    return bad(logical) ? nullptr : fopen(pkl_path_s(logical).c_str(), mode);
}

int kora_gw_host_fs_open(const char *logical, int flags, mode_t mode)
{
    return bad(logical) ? -1 : open(pkl_path_s(logical).c_str(), flags, mode);
}

int kora_gw_host_fs_stat(const char *logical, struct stat *st)
{
    return bad(logical) ? -1 : stat(pkl_path_s(logical).c_str(), st);
}

int kora_gw_host_fs_lstat(const char *logical, struct stat *st)
{
    return bad(logical) ? -1 : lstat(pkl_path_s(logical).c_str(), st);
}

int kora_gw_host_fs_mkdir(const char *logical, mode_t mode)
{
    return bad(logical) ? -1 : mkdir(pkl_path_s(logical).c_str(), mode);
}

int kora_gw_host_fs_rename(const char *from, const char *to)
{
    return bad(from) || bad(to) ? -1 : rename(pkl_path_s(from).c_str(), pkl_path_s(to).c_str());
}

int kora_gw_host_fs_link(const char *from, const char *to)
{
    return bad(from) || bad(to) ? -1 : link(pkl_path_s(from).c_str(), pkl_path_s(to).c_str());
}

int kora_gw_host_fs_unlink(const char *logical)
{
    return bad(logical) ? -1 : unlink(pkl_path_s(logical).c_str());
}

int kora_gw_host_fs_scandir(const char *logical, struct dirent ***names,
                            int (*compar)(const struct dirent **, const struct dirent **))
{
    return bad(logical) ? -1 : scandir(pkl_path_s(logical).c_str(), names, nullptr, compar);
}
