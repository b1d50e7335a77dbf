// Log archive of the gateway: staging copies of the log file, the crash folders and the start
// records in log_path, a gzip-compressed ustar archive of that folder in cache_path, and its
// deletion two minutes later.
//
// No configured path ever reaches a shell: files are copied, archived and deleted with file-system
// calls on the rooted paths (pkl_path). The archive is written here (ustar blocks through zlib's
// gzip stream); member names are the staging folder's logical path without the leading "/", as a
// tar of that folder on the board names them.
#include "user_log.h"
#include "user_log_priv.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kora_app_config.h"
#include "kora_z3_host_counters.h"
#include "pal_fs.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_cmd.h"
#include "pkl_root.h"

namespace {

const char *const SYS_INFO_CMD = "ps;free;df;ifconfig;uptime;cat /proc/uptime;cat /proc/meminfo";
const char *const STORAGE_FILES[] = {"pro_mon_save_file", "start_record_file"};
const char *const STORAGE_DIRS[] = {"crash", "thread_dump"};
const char *const LOG_FILE = "kora.log";
const char *const START_RECORD_FILE = "start_record_file";
const size_t TAR_BLOCK = 512;
const size_t COPY_CHUNK = 16384;

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Sorted names of a folder's entries, without "." and "..".
std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Copies a regular file over dst (rooted paths); false when nothing was copied. A file is never
// copied onto itself, so that a staging folder equal to a source folder loses nothing.
bool copy_file(const std::string &src, const std::string &dst)
{
    struct stat st;
    if (lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || same_file(src, dst))
        return false;
    PAL_FILE in = pal_fopen(src.c_str(), "rb");
    if (in == nullptr)
        return false;
    PAL_FILE out = pal_fopen(dst.c_str(), "wb");
    if (out == nullptr) {
        pal_fclose(in);
        PR_ERR("copy %s fail", dst.c_str());
        return false;
    }
    std::vector<char> buf(COPY_CHUNK);
    bool ok = true;
    int n;
    while (ok && (n = kora_hal_fread(buf.data(), (int)buf.size(), in)) > 0)
        ok = kora_hal_fwrite(buf.data(), n, out) == n;
    pal_fclose(in);
    pal_fclose(out);
    if (!ok) {
        PR_ERR("copy %s fail", dst.c_str());
        unlink(dst.c_str());
    }
    return ok;
}

// Copies a folder recursively into dst (merging); symbolic links are left out.
bool copy_tree(const std::string &src, const std::string &dst)
{
    struct stat st;
    if (lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || same_file(src, dst))
        return false;
    if (mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    for (const std::string &name : dir_entries(src)) {
        std::string s = src + "/" + name, d = dst + "/" + name;
        if (lstat(s.c_str(), &st) != 0 || same_file(s, dst))
            continue;
        if (S_ISDIR(st.st_mode))
            copy_tree(s, d);
        else if (S_ISREG(st.st_mode))
            copy_file(s, d);
    }
    return true;
}

void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &name : dir_entries(path))
            remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// ustar writer over a gzip stream.

struct tar_writer {
    gzFile gz;
    bool ok;
    std::string skip; // the archive itself, when it lies inside the archived folder
};

void tar_octal(char *field, size_t width, unsigned long long v)
{
    snprintf(field, width, "%0*llo", (int)width - 1, v);
}

void tar_put(tar_writer &w, const void *data, size_t len)
{
    if (w.ok && len > 0)
        w.ok = gzwrite(w.gz, data, (unsigned)len) == (int)len;
}

// Splits a member name into the ustar name (100) and prefix (155) fields.
bool tar_name(char *hdr, const std::string &name)
{
    if (name.size() <= 100) {
        memcpy(hdr, name.data(), name.size());
        return true;
    }
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        if (at <= 155 && name.size() - at - 1 <= 100 && at + 1 < name.size()) {
            memcpy(hdr + 345, name.data(), at);
            memcpy(hdr, name.data() + at + 1, name.size() - at - 1);
            return true;
        }
    }
    return false;
}

bool tar_header(tar_writer &w, const std::string &name, const struct stat &st, char type, unsigned long long size)
{
    char hdr[TAR_BLOCK];
    memset(hdr, 0, sizeof hdr);
    if (!tar_name(hdr, name)) {
        PR_ERR("tar name too long:%s", name.c_str());
        return false;
    }
    tar_octal(hdr + 100, 8, st.st_mode & 07777);
    tar_octal(hdr + 108, 8, st.st_uid & 07777777);
    tar_octal(hdr + 116, 8, st.st_gid & 07777777);
    tar_octal(hdr + 124, 12, size);
    tar_octal(hdr + 136, 12, (unsigned long long)st.st_mtime & 077777777777ULL);
    hdr[156] = type;
    memcpy(hdr + 257, "ustar", 6);
    memcpy(hdr + 263, "00", 2);
    memset(hdr + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : hdr)
        sum += c;
    snprintf(hdr + 148, 8, "%06o", sum);
    hdr[155] = ' ';
    tar_put(w, hdr, sizeof hdr);
    return w.ok;
}

void tar_file(tar_writer &w, const std::string &path, const std::string &name, const struct stat &st)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    unsigned long long size = (unsigned long long)st.st_size;
    if (tar_header(w, name, st, '0', size)) {
        // Exactly the size in the header: a file that shrank meanwhile is padded with zeros.
        std::vector<char> buf(COPY_CHUNK);
        unsigned long long left = size;
        while (w.ok && left > 0) {
            size_t want = (size_t)std::min<unsigned long long>(left, buf.size());
            ssize_t n = read(fd, buf.data(), want);
            if (n <= 0) {
                memset(buf.data(), 0, want);
                n = (ssize_t)want;
            }
            tar_put(w, buf.data(), (size_t)n);
            left -= (unsigned long long)n;
        }
        static const char zeros[TAR_BLOCK] = {0};
        tar_put(w, zeros, (TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK);
    }
    close(fd);
}

void tar_tree(tar_writer &w, const std::string &path, const std::string &name)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !tar_header(w, name, st, '5', 0))
        return;
    for (const std::string &e : dir_entries(path)) {
        std::string p = path + "/" + e;
        if (!w.ok || p == w.skip || p == w.skip + ".part" || lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            tar_tree(w, p, name + e + "/");
        else if (S_ISREG(st.st_mode))
            tar_file(w, p, name + e, st);
    }
}

std::string with_slash(const char *dir)
{
    std::string s = dir;
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

std::string rooted_dir(const std::string &logical)
{
    std::string r = pkl_path_s(logical);
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

TIMER_ID s_clear_timer = nullptr;

MUTEX_HANDLE timer_mutex()
{
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE h = nullptr;
        return pal_mutex_create_init(&h) == 0 ? h : nullptr;
    }();
    return m;
}

void clear_timer_cb(TIMER_ID timer, void *arg)
{
    (void)timer;
    (void)arg;
    user_log_clear_step();
}

// Appends a whole stream to out.
void append_stream(FILE *in, PAL_FILE out)
{
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        kora_hal_fwrite(buf, (int)n, out);
}

} // namespace

int user_log_write_tgz(const char *dir, const char *out)
{
    if (dir == nullptr || out == nullptr)
        return -2;
    std::string src = rooted_dir(dir);
    std::string dst = pkl_path_s(out);
    std::string part = dst + ".part";
    std::string name = with_slash(dir);
    while (!name.empty() && name[0] == '/')
        name.erase(0, 1);
    tar_writer w;
    w.gz = gzopen(part.c_str(), "wb");
    w.ok = w.gz != nullptr;
    w.skip = dst;
    if (!w.ok) {
        PR_ERR("open %s fail", part.c_str());
        return -1;
    }
    if (name.empty())
        name = "./";
    tar_tree(w, src, name);
    static const char end[2 * TAR_BLOCK] = {0};
    tar_put(w, end, sizeof end);
    if (gzclose(w.gz) != Z_OK)
        w.ok = false;
    if (!w.ok || rename(part.c_str(), dst.c_str()) != 0) {
        PR_ERR("write %s fail", dst.c_str());
        unlink(part.c_str());
        return -1;
    }
    return 0;
}

void user_log_dump_sys_info(void)
{
    pkl_system(SYS_INFO_CMD);
    kora_z3_host_counters_print();
    pal_system_sleep(1000);
}

int user_log_pack(char *out, uint32_t size)
{
    const KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    if (out == nullptr || size == 0 || cfg->cache_path == nullptr || strlen(cfg->cache_path) + 15 >= size)
        return -2;
    user_log_dump_sys_info();

    std::string cache = cfg->cache_path;
    bool have_stage = cfg->log_path != nullptr;
    std::string stage = have_stage ? cfg->log_path : "";
    bool files_copied[2] = {false, false}, dirs_copied[2] = {false, false}, log_copied = false;
    if (have_stage && cfg->storage_path != nullptr) {
        std::string storage = cfg->storage_path;
        for (size_t i = 0; i < 2; i++) {
            files_copied[i] = copy_file(pkl_path_s(storage + STORAGE_FILES[i]), pkl_path_s(stage + STORAGE_FILES[i]));
            dirs_copied[i] = copy_tree(rooted_dir(storage + STORAGE_DIRS[i]), rooted_dir(stage + STORAGE_DIRS[i]));
        }
    }
    std::string archive = cache + USER_LOG_ARCHIVE;
    if (have_stage) {
        log_copied = copy_file(pkl_path_s(cache + LOG_FILE), pkl_path_s(stage + LOG_FILE));
        user_log_write_tgz(stage.c_str(), archive.c_str());
    }
    snprintf(out, size, "%s%s", cache.c_str(), USER_LOG_ARCHIVE);

    // Only what this pack copied is deleted again.
    if (log_copied)
        unlink(pkl_path_s(stage + LOG_FILE).c_str());
    for (size_t i = 0; i < 2; i++) {
        if (files_copied[i])
            unlink(pkl_path_s(stage + STORAGE_FILES[i]).c_str());
        if (dirs_copied[i])
            remove_tree(rooted_dir(stage + STORAGE_DIRS[i]));
    }
    user_log_clear_later();
    return 0;
}

int user_log_clear_later(void)
{
    MUTEX_HANDLE m = timer_mutex();
    if (m == nullptr)
        return PAL_ERR_MUTEX_INIT;
    pal_mutex_lock(m);
    int ret = 0;
    if (s_clear_timer == nullptr) {
        ret = sys_add_timer(clear_timer_cb, nullptr, &s_clear_timer);
        if (ret != 0) {
            s_clear_timer = nullptr;
            PR_ERR("sys_add_timer error.");
        }
    }
    if (ret == 0) {
        ret = sys_start_timer(s_clear_timer, USER_LOG_CLEAR_MS, TIMER_ONCE);
        if (ret != 0)
            PR_ERR("sys_start_timer error.");
    }
    pal_mutex_unlock(m);
    return ret;
}

void user_log_clear_step(void)
{
    const char *cache = kora_app_config_get()->cache_path;
    if (cache == nullptr)
        return;
    std::string archive = std::string(cache) + USER_LOG_ARCHIVE;
    unlink(pkl_path_s(archive).c_str());
    PR_NOTICE("clear log:%s.", archive.c_str());
}

TIMER_ID user_log_clear_timer(void)
{
    MUTEX_HANDLE m = timer_mutex();
    if (m == nullptr)
        return nullptr;
    pal_mutex_lock(m);
    TIMER_ID t = s_clear_timer;
    pal_mutex_unlock(m);
    return t;
}

int user_log_record_start(void)
{
    const char *storage = kora_app_config_get()->storage_path;
    if (storage == nullptr)
        return -2;
    std::string path = pkl_path_s(std::string(storage) + START_RECORD_FILE);
    PAL_FILE out = pal_fopen(path.c_str(), "a");
    if (out == nullptr) {
        PR_ERR("open %s fail", path.c_str());
        return -1;
    }
    if (FILE *up = fopen("/proc/uptime", "r")) {
        append_stream(up, out);
        fclose(up);
    }
    // A fixed command without arguments: nothing configured reaches the shell.
    if (FILE *p = pkl_popen("uptime", "r")) {
        append_stream(p, out);
        pkl_pclose(p);
    }
    pal_fclose(out);
    return 0;
}

void user_log_time_hook(void)
{
}
