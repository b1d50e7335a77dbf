#include "quarn_log_file.h"

#include "pkl_cmd.h"
#include "pkl_root.h"
#include "quarn_log.h"
#include "quarn_utilities.h"

#include <atomic>
#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

quarn_log_info s_info;
// The descriptor of the current redirection, guarded with the redirection itself.
pthread_mutex_t s_dup_lock = PTHREAD_MUTEX_INITIALIZER;
int s_log_fd = -1;

bool exists(const char *logical)
{
    struct stat st;
    return stat(pkl_path_s(logical).c_str(), &st) == 0;
}

bool is_dir(const char *logical)
{
    struct stat st;
    return stat(pkl_path_s(logical).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_all(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t w = write(fd, data, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        len -= (size_t)w;
    }
    return true;
}

// Rotation size, and the output noted since the last check (quarn_log_note_output).
std::atomic<long long> s_rotate_size{QUARN_LOG_ROTATE_SIZE};
std::atomic<unsigned long long> s_written{0};

// Wake-up of the rotation thread: a flag under its own lock, with a condition on the monotonic
// clock so that the 60 s between checks do not follow changes of the wall clock.
pthread_mutex_t s_wake_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_wake_cond;
pthread_once_t s_wake_once = PTHREAD_ONCE_INIT;
bool s_wake = false;

void wake_init()
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&s_wake_cond, &a);
    pthread_condattr_destroy(&a);
}

// Waits up to seconds for a wake-up.
void wait_wake(int seconds)
{
    pthread_once(&s_wake_once, wake_init);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&s_wake_lock);
    while (!s_wake && pthread_cond_timedwait(&s_wake_cond, &s_wake_lock, &until) == 0) {
    }
    s_wake = false;
    pthread_mutex_unlock(&s_wake_lock);
}

void *rotation_thread(void *)
{
    for (;;) {
        quarn_log_rotate_check();
        wait_wake(60);
    }
    return nullptr;
}

} // namespace

quarn_log_info *quarn_log_get_info(void)
{
    return &s_info;
}

void setLogInfo(const quarn_log_info *info)
{
    if (!info)
        return;
    std::string dir = pkl_path_s(QUARN_LOG_DIR);
    if (!is_dir(QUARN_LOG_DIR) && mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) {
        QUARN_DBG_L(QUARN_DBG_FAIL, "mkdir error, %s", QUARN_LOG_DIR);
        return;
    }
    // Written beside the file and renamed over it: a power cut leaves the old or the new settings,
    // never an empty file.
    std::string path = pkl_path_s(QUARN_LOG_INFO_FILE);
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Open Quarn_read_uplog_info error:%s", strerror(errno));
        return;
    }
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddNumberToObject(obj, "logFlag", (unsigned)info->logFlag);
    cJSON_AddNumberToObject(obj, "logLevel", (unsigned)info->logLevel);
    cJSON_AddNumberToObject(obj, "upMessagesFlag", (unsigned)info->upMessagesFlag);
    cJSON_AddNumberToObject(obj, "quarnLogClearFlag", (unsigned)info->quarnLogClearFlag);
    char *text = cJSON_Print(obj);
    cJSON_Delete(obj);
    if (!text) {
        close(fd);
        unlink(tmp.c_str());
        return;
    }
    QUARN_DBG_L(QUARN_DBG_EVENT, "quarn_set_uplog_info %s", text);
    bool ok = write_all(fd, text, strlen(text)) && fsync(fd) == 0;
    cJSON_free(text);
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Open Quarn_read_uplog_info error:%s", strerror(errno));
        unlink(tmp.c_str());
    }
}

void loadLogInfo(quarn_log_info *info)
{
    std::string text;
    if (!read_all(pkl_path_s(QUARN_LOG_INFO_FILE), &text) || text.empty()) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "File Read Error!");
        return;
    }
    QUARN_DBG_L(QUARN_DBG_EVENT, "Quarn_read_uplog_info %s", text.c_str());
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "File_json Error!");
        return;
    }
    struct member {
        const char *key;
        uint8_t *byte;
        const char *missing;
    } members[] = {
        {"logFlag", &info->logFlag, "Quarn_log_flag No Exist!"},
        {"logLevel", &info->logLevel, "Quarn_log_level No Exist!"},
        {"upMessagesFlag", &info->upMessagesFlag, "UpMessagesFlag No Exist!"},
        {"quarnLogClearFlag", &info->quarnLogClearFlag, "quarnLogClearFlag No Exist!"},
    };
    for (const member &m : members) {
        cJSON *v = cJSON_GetObjectItemCaseSensitive(root, m.key);
        if (cJSON_IsNumber(v))
            *m.byte = (uint8_t)((unsigned)v->valueint & 0xFF);
        else
            QUARN_DBG_L(QUARN_DBG_EVENT, "%s", m.missing);
    }
    cJSON_Delete(root);
}

int quarnLogDup(const char *path)
{
    if (!path)
        return -1;
    QUARN_DBG(QUARN_BLUE, "Changing log path to: %s", path);
    pthread_mutex_lock(&s_dup_lock);
    if (s_log_fd >= 0) {
        close(s_log_fd);
        s_log_fd = -1;
    }
    int fd = open(pkl_path_s(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        pthread_mutex_unlock(&s_dup_lock);
        QUARN_DBG(QUARN_RED, "Failed to open log file: %s", strerror(errno));
        return fd;
    }
    fflush(nullptr);
    if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
        int err = errno;
        close(fd);
        pthread_mutex_unlock(&s_dup_lock);
        QUARN_DBG(QUARN_RED, "%s: dup2 failed: %s", "quarnLogDup", strerror(err));
        return -1;
    }
    s_log_fd = fd;
    pthread_mutex_unlock(&s_dup_lock);
    QUARN_DBG(QUARN_BLUE, "Log redirection successful, file descriptor: %d", fd);
    return 1;
}

void quarn_log_note_output(size_t bytes)
{
    unsigned long long after = s_written.fetch_add(bytes) + bytes;
    unsigned long long step = (unsigned long long)s_rotate_size.load() / 4;
    // Only the line that crosses the step wakes the thread; the check starts the count again.
    if (after < step || after - bytes >= step)
        return;
    pthread_once(&s_wake_once, wake_init);
    pthread_mutex_lock(&s_wake_lock);
    s_wake = true;
    pthread_cond_signal(&s_wake_cond);
    pthread_mutex_unlock(&s_wake_lock);
}

long long quarn_log_rotate_size(void)
{
    return s_rotate_size.load();
}

int quarn_log_set_rotate_size(long long bytes)
{
    if (bytes < QUARN_LOG_ROTATE_SIZE_MIN || bytes > QUARN_LOG_ROTATE_SIZE_MAX)
        return -1;
    s_rotate_size = bytes;
    return 0;
}

void quarn_log_load_rotate_size(const char *path)
{
    std::string text;
    if (!path || !read_all(pkl_path_s(path), &text))
        return;
    cJSON *root = cJSON_Parse(text.c_str());
    const cJSON *v = root ? cJSON_GetObjectItemCaseSensitive(root, "rotate_size") : nullptr;
    if (!root)
        QUARN_DBG(QUARN_RED, "%s: not JSON, rotation size kept", path);
    else if (v && !(cJSON_IsNumber(v) && v->valuedouble >= (double)QUARN_LOG_ROTATE_SIZE_MIN &&
                    v->valuedouble <= (double)QUARN_LOG_ROTATE_SIZE_MAX &&
                    quarn_log_set_rotate_size((long long)v->valuedouble) == 0))
        QUARN_DBG(QUARN_RED, "%s: rotate_size is not a size of %lld to %lld bytes, kept", path,
                  QUARN_LOG_ROTATE_SIZE_MIN, QUARN_LOG_ROTATE_SIZE_MAX);
    cJSON_Delete(root);
}

int quarn_log_rotate_check(void)
{
    s_written = 0;
    if (quarn_file_size(QUARN_KORA_LOG) < s_rotate_size.load())
        return 0;
    QUARN_DBG(QUARN_BLUE, "File size limit reached, rotating files...");
    char from[40], to[40];
    snprintf(to, sizeof(to), QUARN_LOG_ARCHIVE_FMT, QUARN_LOG_ARCHIVES - 1);
    unlink(pkl_path_s(to).c_str());
    for (int n = QUARN_LOG_ARCHIVES - 2; n >= 0; n--) {
        snprintf(from, sizeof(from), QUARN_LOG_ARCHIVE_FMT, n);
        snprintf(to, sizeof(to), QUARN_LOG_ARCHIVE_FMT, n + 1);
        if (!exists(from))
            continue;
        rename(pkl_path_s(from).c_str(), pkl_path_s(to).c_str());
        QUARN_DBG(QUARN_BLUE, "[%d]. rename from[%s]-> [%s]", n, from, to);
    }
    char old_name[64];
    snprintf(old_name, sizeof(old_name), "%s_tmp", QUARN_KORA_LOG);
    rename(pkl_path_s(QUARN_KORA_LOG).c_str(), pkl_path_s(old_name).c_str());

    // Attach the output to the new file before the old one is compressed, so no line is written
    // into a file that gzip is reading.
    pthread_mutex_lock(&s_dup_lock);
    int fd = open(pkl_path_s(QUARN_KORA_LOG).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        pthread_mutex_unlock(&s_dup_lock);
        printf("Error opening log file %s: %s\n", QUARN_KORA_LOG, strerror(errno));
    } else {
        fflush(nullptr);
        if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
            int err = errno;
            close(fd);
            pthread_mutex_unlock(&s_dup_lock);
            printf("Error redirecting output: %s\n", strerror(err));
        } else {
            // The new file is the redirection now; the old descriptor would only keep the
            // compressed-away file alive.
            if (s_log_fd >= 0)
                close(s_log_fd);
            s_log_fd = fd;
            pthread_mutex_unlock(&s_dup_lock);
        }
    }
    fflush(stdout);

    char cmd[256];
    snprintf(cmd, sizeof(cmd), "gzip %s && mv %s.gz " QUARN_LOG_DIR "/koraLog_0.gz", old_name, old_name);
    pkl_system(cmd);
    return 1;
}

int quarn_system(const char *command)
{
    int status = command ? pkl_system(command) : -1;
    if (status == -1) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Quarn System Error");
        return 0;
    }
    if (WIFSIGNALED(status)) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Exit Status = [%d]", WEXITSTATUS(status));
        return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        QUARN_DBG_L(QUARN_DBG_DETAIL, "Run Shell Script Successfully.");
        return 1;
    }
    QUARN_DBG_L(QUARN_DBG_EVENT, "Run Shell Script Fail, Script Exit Code: %d", WEXITSTATUS(status));
    return 0;
}

int quarn_log_pack(int size, int engineering)
{
    const size_t required = strlen(QUARN_LOG_PACK_FILE) + 1;
    if (size <= 20) {
        QUARN_DBG(QUARN_RED, "path buffer too small: %d, required: %zu", size, required);
        return -1;
    }
    char cmd[256];
    if (engineering) {
        if (!exists(QUARN_KORA_LOG)) {
            QUARN_DBG(QUARN_RED, "Engineer mode: /tmp/kora.log1 does not exist");
            return -1;
        }
        snprintf(cmd, sizeof(cmd), "tar -zcvf %s %s", QUARN_LOG_PACK_FILE, QUARN_KORA_LOG);
    } else {
        // The archives' pattern is named only when one exists: tar fails on a pattern that the
        // shell leaves unexpanded, and a young panel has no archive yet.
        bool any_archive = false;
        for (int n = 0; n < QUARN_LOG_ARCHIVES && !any_archive; n++) {
            char a[40];
            snprintf(a, sizeof(a), QUARN_LOG_ARCHIVE_FMT, n);
            any_archive = exists(a);
        }
        snprintf(cmd, sizeof(cmd), "tar -zcvf %s %s %s %s%s", QUARN_LOG_PACK_FILE,
                 exists(QUARN_LOG_FACTORYRESET) ? QUARN_LOG_FACTORYRESET : "",
                 is_dir(QUARN_CRASH_DIR) ? QUARN_CRASH_DIR : "", exists(QUARN_KORA_LOG) ? QUARN_KORA_LOG : "",
                 any_archive ? " " QUARN_LOG_DIR "/koraLog_*" : "");
    }
    int rc = pkl_system(cmd);
    if (rc != 0) {
        QUARN_DBG(QUARN_RED, "tar command failed: %s", cmd);
        return -1;
    }
    QUARN_DBG(QUARN_BLUE, "gw fetch local log upload1->[%s]", cmd);
    return 0;
}

int quarn_log_setup(void)
{
    memset(&s_info, 0, sizeof(s_info));
    if (!exists(QUARN_LOG_INFO_FILE)) {
        s_info.logFlag = 0;
        s_info.logLevel = 4;
        s_info.upMessagesFlag = 0;
        s_info.quarnLogClearFlag = 0;
        setLogInfo(&s_info);
        QUARN_DBG_L(QUARN_DBG_EVENT, "Uplog Info Not Exist!");
    } else {
        loadLogInfo(&s_info);
    }
    quarn_log_load_rotate_size(QUARN_LOG_SETTINGS_FILE);
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_t t;
        if (pthread_create(&t, nullptr, rotation_thread, nullptr) == 0) {
            pthread_setname_np(t, "log_rotate");
            pthread_detach(t);
        } else {
            QUARN_DBG_L(QUARN_DBG_FAIL, "Create log rotation Pthread Failed!");
        }
    });
    quarnLogDup(s_info.logFlag == 1 ? QUARN_QUARN_LOG : QUARN_KORA_LOG);
    return 0;
}
