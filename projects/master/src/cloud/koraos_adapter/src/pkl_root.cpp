#include "pkl_root.h"

#include "pkl_wired_if.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PANEL_ROOT_DEFAULT
#define PANEL_ROOT_DEFAULT ""
#endif
#ifndef PANEL_OMVEX_STANDIN
#define PANEL_OMVEX_STANDIN ""
#endif

namespace {

pthread_mutex_t s_root_lock = PTHREAD_MUTEX_INITIALIZER;
char s_root[1024];
bool s_root_ready = false;

void root_store(const char *root)
{
    size_t n = root ? strlen(root) : 0;
    if (n >= sizeof(s_root))
        n = 0; // a root that does not fit is refused rather than cut
    memcpy(s_root, root ? root : "", n);
    while (n > 1 && s_root[n - 1] == '/')
        n--; // "/x/" and "/x" name the same root
    if (n == 1 && s_root[0] == '/')
        n = 0;
    s_root[n] = '\0';
    s_root_ready = true;
}

void root_init_locked()
{
    if (s_root_ready)
        return;
#ifdef PANEL_PC_BUILD
    const char *env = getenv("PANEL_ROOT");
    root_store(env && *env ? env : PANEL_ROOT_DEFAULT);
#else
    root_store("");
#endif
}

// Kernel files that stay where the kernel has them.
const char *const k_unrooted[] = {
    "/proc", "/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/tty",
    "/dev/ptmx", "/dev/pts", "/dev/shm", "/dev/fd", "/sys/kernel", "/sys/devices",
};

bool prefix_is(const char *path, const char *prefix)
{
    size_t n = strlen(prefix);
    return strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

} // namespace

const char *pkl_root_get(void)
{
    pthread_mutex_lock(&s_root_lock);
    root_init_locked();
    pthread_mutex_unlock(&s_root_lock);
    return s_root;
}

void pkl_root_set(const char *root)
{
    pthread_mutex_lock(&s_root_lock);
    root_store(root);
    pthread_mutex_unlock(&s_root_lock);
}

bool pkl_path_is_rooted(const char *logical)
{
    if (!logical || logical[0] != '/')
        return false;
    for (const char *p : k_unrooted)
        if (prefix_is(logical, p))
            return false;
    return true;
}

int pkl_path(const char *logical, char *out, size_t out_len)
{
    if (!out || out_len == 0)
        return -1;
    out[0] = '\0';
    if (!logical)
        return -1;
    const char *root = pkl_root_get();
    const char *prefix = pkl_path_is_rooted(logical) ? root : "";
    int n = snprintf(out, out_len, "%s%s", prefix, logical);
    if (n < 0 || (size_t)n >= out_len) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

std::string pkl_path_s(const char *logical)
{
    if (!logical)
        return std::string();
    if (!pkl_path_is_rooted(logical))
        return logical;
    return std::string(pkl_root_get()) + logical;
}

namespace {

int mkdir_p(const std::string &path)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

int write_new(const std::string &path, const char *text, mode_t mode)
{
    if (access(path.c_str(), F_OK) == 0)
        return 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return errno == EEXIST ? 0 : -1;
    size_t len = strlen(text);
    ssize_t w = write(fd, text, len);
    close(fd);
    return w == (ssize_t)len ? 0 : -1;
}

int copy_new(const char *from, const std::string &to, mode_t mode)
{
    if (access(to.c_str(), F_OK) == 0)
        return 0;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return write_new(to, "#!/bin/sh\nwhile :; do sleep 3600; done\n", mode);
    std::string tmp = to + ".part";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    int rc = out < 0 ? -1 : 0;
    char buf[8192];
    ssize_t n;
    while (rc == 0 && (n = read(in, buf, sizeof(buf))) > 0)
        if (write(out, buf, (size_t)n) != n)
            rc = -1;
    close(in);
    if (out >= 0)
        close(out);
    if (rc == 0 && rename(tmp.c_str(), to.c_str()) != 0)
        rc = -1;
    if (rc != 0)
        unlink(tmp.c_str());
    return rc;
}

} // namespace

int pkl_root_write_new(const char *logical, const char *text, mode_t mode)
{
    if (!logical || !text)
        return -1;
    return write_new(pkl_path_s(logical), text, mode);
}

int pkl_root_prepare(void)
{
#ifndef PANEL_PC_BUILD
    return 0;
#else
    if (pkl_root_get()[0] == '\0')
        return 0; // never lay files out over the real machine
    static const char *const dirs[] = {
        "/customer/bin", "/customer/hausgear", "/customer/hw_setting", "/customer/kora_bak", "/customer/log", "/customer/pro",
        "/appconfigs",
        "/tmp", "/tmp/upgrade", "/pc", "/sys/class/gpio", "/dev/input",
    };
    int rc = 0;
    for (const char *d : dirs)
        rc |= mkdir_p(pkl_path_s(d));
    // The stand-in of the UI program: it only waits, under the name "omvex" so that pidof finds it.
    rc |= copy_new(PANEL_OMVEX_STANDIN, pkl_path_s("/customer/bin/omvex"), 0755);
    rc |= write_new(pkl_path_s("/sys/class/gpio/export"), "", 0644);
    rc |= write_new(pkl_path_s("/sys/class/gpio/unexport"), "", 0644);
    // GPIO lines of the board: the sysfs folders the kernel would create on export.
    static const int gpios[] = {6, 7, 8, 9, 31, 67, 68, 69}; // 6-9: the local switch outputs
    for (int g : gpios) {
        std::string base = pkl_path_s("/sys/class/gpio/gpio" + std::to_string(g));
        rc |= mkdir_p(base);
        rc |= write_new(base + "/direction", "in\n", 0644);
        rc |= write_new(base + "/value", "0\n", 0644);
    }
    // The carrier of the wired interface (the one of the wired setting, eth0 without it).
    char ifname[PKL_IFNAME_MAX];
    pkl_wired_ifname(ifname);
    std::string net = pkl_path_s(std::string("/sys/class/net/") + ifname);
    rc |= mkdir_p(net);
    rc |= write_new(net + "/carrier", "1\n", 0644);
    // The panel's device type: 1, the panel with local switches.
    rc |= write_new(pkl_path_s("/appconfigs/dev.cfg"), "1\n", 0644);
    // The key's input-event device: a FIFO, so the key thread waits as it would on the board.
    std::string key = pkl_path_s("/dev/input/event1");
    if (access(key.c_str(), F_OK) != 0 && mkfifo(key.c_str(), 0644) != 0 && errno != EEXIST)
        rc = -1;
    return rc ? -1 : 0;
#endif
}
