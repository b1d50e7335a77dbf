#include "ethtftp.h"

#include "data_center.h"
#include "ethudp.h"
#include "pkl_root.h"
#include "quarn_log.h"
#include "quarn_utilities.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Seconds between attempts to open the listening socket.
constexpr unsigned kServerRetryS = 5;

std::atomic<bool> s_started{false};
std::atomic<long long> s_cfg_max{ETHTFTP_CFG_MAX_DEFAULT};

// Targets that a running transfer writes; a second transfer to one of them is refused.
std::mutex s_busy_lock;
std::set<std::string> s_busy;

bool claim_target(const char *target)
{
    std::lock_guard<std::mutex> g(s_busy_lock);
    return s_busy.insert(target).second;
}

void release_target(const char *target)
{
    std::lock_guard<std::mutex> g(s_busy_lock);
    s_busy.erase(target);
}

// One transfer's own copy of its write request and of the client's address.
struct ethtftp_transfer {
    uint8_t req[TFTP_PKT_MAX];
    size_t len;
    struct sockaddr_in client;
};

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool same_peer(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
    return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The last part of a logical path.
const char *base_name(const char *logical)
{
    const char *slash = strrchr(logical, '/');
    return slash ? slash + 1 : logical;
}

// Opens the folder (logical path) that holds a target, made (0755) when missing. It must be a folder
// of this service: no link, owned by this process's user and writable by no one else, so that no
// other user can plant or swap a file in it. The folder's descriptor, or -1.
int open_service_dir(const char *logical)
{
    std::string path = pkl_path_s(logical);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        QUARN_DBG(QUARN_RED, "error: %s: %s", logical, strerror(errno));
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        QUARN_DBG(QUARN_RED, "error: %s is not a folder of this service", logical);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Makes the temporary file name in dir afresh: never opened through a link, never an existing file.
// A file left there by a transfer that ended early is removed first (the folder is ours and the
// target is claimed, so nothing else writes it). The descriptor, or -1.
int open_temp(int dir, const char *name)
{
    for (int attempt = 0;; attempt++) {
        int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST || attempt > 0)
            return fd;
        if (unlinkat(dir, name, 0) != 0)
            return -1;
    }
}

// Puts a whole configuration file in place of the old one: on disk first, then one rename, so the
// target holds the old file or the new one, never a part. False when it could not be done.
bool complete_config(const char *name, int dir, int file)
{
    const char *temp = base_name(ETHTFTP_CFG_TEMP);
    if (fsync(file) != 0 || renameat(dir, temp, dir, base_name(ETHTFTP_CFG_TARGET)) != 0) {
        QUARN_DBG(QUARN_RED, "error: file %s not stored: %s", name, strerror(errno));
        return false;
    }
    fsync(dir);
    QUARN_DBG(QUARN_RED, "error: file %s recieved !!!", name);
    return true;
}

// Hands a complete package to the upgrade step: checked, moved into place, flagged, reported.
// False when the package is refused or cannot be moved; it is then left unflagged.
bool complete_package(const char *name, int dir)
{
    if (ethtftp_check_package(ETHTFTP_PKG_TARGET) != 0) {
        QUARN_DBG(QUARN_RED, "error: package %s is not a well-formed tar.gz, not flagged", name);
        return false;
    }
    if (renameat(dir, base_name(ETHTFTP_PKG_TARGET), dir, base_name(ETHTFTP_PKG_FINAL)) != 0) {
        QUARN_DBG(QUARN_RED, "error: mv %s %s: %s", ETHTFTP_PKG_TARGET, ETHTFTP_PKG_FINAL, strerror(errno));
        return false;
    }
    engr_dbRam_writeItem("ota_download_flag", cJSON_CreateTrue());
    report_ota_result_by_db(0);
    QUARN_DBG(QUARN_BLUE, "success: file %s recieved !!!", name);
    return true;
}

// Receives the blocks of one write request into its target.
void ethtftp_transfer_thread(ethtftp_transfer *t)
{
    char name[TFTP_NAME_MAX];
    if (tftp_parse_wrq(t->req, t->len, name) != 0) {
        QUARN_DBG(QUARN_RED, "error: file %s creat !!!", "(request without a name that fits)");
        delete t;
        return;
    }
    QUARN_DBG(QUARN_BLUE, "filename=%s", name);
    const char *target = nullptr;
    ethtftp_kind kind = ethtftp_target_of(name, &target);
    if (kind == ETHTFTP_REFUSED) {
        QUARN_DBG(QUARN_RED, "error: file %s creat !!!", name);
        delete t;
        return;
    }
    if (!claim_target(target)) {
        QUARN_DBG(QUARN_RED, "error: file %s creat !!! (%s is being written)", name, target);
        delete t;
        return;
    }
    // The configuration file is received beside the old one and replaces it only when whole.
    bool config = kind != ETHTFTP_PACKAGE;
    const char *temp = base_name(config ? ETHTFTP_CFG_TEMP : ETHTFTP_PKG_TARGET);
    long long max = config ? s_cfg_max.load() : ETHTFTP_PKG_MAX;
    int dir = open_service_dir(config ? ETHTFTP_CFG_DIR : ETHTFTP_PKG_DIR);
    int file = dir >= 0 ? open_temp(dir, temp) : -1;
    if (file < 0) {
        QUARN_DBG(QUARN_RED, "error: file %s creat !!!", name);
        if (dir >= 0)
            close(dir);
        release_target(target);
        delete t;
        return;
    }
    // A part of a configuration file is of no use: removed unless it became the target, always
    // before the target is released to the next transfer.
    bool part_left = config;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (sock >= 0)
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct timeval tv = {TFTP_TIMEOUT_S, 0};
    if (sock < 0 || tftp_send_ack(sock, 0, &t->client) < 0) {
        QUARN_DBG(QUARN_RED, "transfer killed");
    } else if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
        QUARN_DBG(QUARN_RED, "setsockopt failed: %s", strerror(errno));
    } else {
        uint8_t buf[TFTP_PKT_MAX];
        uint16_t last = 0;
        long long written = 0;
        for (;;) {
            struct sockaddr_in from;
            socklen_t from_len = sizeof(from);
            memset(&from, 0, sizeof(from));
            int n = tftp_recv(sock, buf, &from, &from_len);
            if (n >= 0 && !same_peer(from, t->client))
                continue; // another sender: neither written nor acknowledged
            if (n <= 3) {
                QUARN_DBG(QUARN_RED, "tftp recv end");
                break;
            }
            uint16_t opcode = (uint16_t)(buf[0] << 8 | buf[1]);
            if (opcode != TFTP_DATA)
                break;
            uint16_t block = (uint16_t)(buf[2] << 8 | buf[3]);
            if (block == last) {
                tftp_send_ack(sock, block, &t->client); // repeated: acknowledged again, not written
                continue;
            }
            if (block != (uint16_t)(last + 1))
                continue; // out of order: dropped, the client resends
            size_t size = (size_t)n - 4;
            if (written + (long long)size > max) {
                QUARN_DBG(QUARN_RED, "error: file %s is larger than %lld bytes", name, max);
                tftp_send_error(sock, TFTP_ERR_DISK_FULL, "file too large", &t->client);
                break;
            }
            if (!write_all(file, buf + 4, size)) {
                QUARN_DBG(QUARN_RED, "error: file %s write: %s", name, strerror(errno));
                break;
            }
            last = block;
            written += (long long)size;
            if (n == TFTP_PKT_MAX) {
                tftp_send_ack(sock, block, &t->client);
                continue;
            }
            // The last block. The work is finished and the target released before the final
            // acknowledgement, so a client that saw it may start its next transfer at once.
            bool done;
            if (config) {
                done = complete_config(name, dir, file);
                close(file);
                file = -1;
                if (!done)
                    unlinkat(dir, temp, 0);
                part_left = false;
            } else {
                close(file);
                file = -1;
                done = complete_package(name, dir);
            }
            release_target(target);
            target = nullptr;
            if (done)
                tftp_send_ack(sock, block, &t->client);
            break;
        }
    }
    if (sock >= 0)
        close(sock);
    if (file >= 0)
        close(file);
    if (part_left)
        unlinkat(dir, temp, 0);
    close(dir);
    if (target)
        release_target(target);
    delete t;
}

// The bound of a configuration file from the installer's settings file, when it sets one.
void load_settings()
{
    s_cfg_max = ETHTFTP_CFG_MAX_DEFAULT;
    FILE *f = fopen(pkl_path_s(ETHUDP_SETTINGS_FILE).c_str(), "re");
    if (!f)
        return;
    char text[1024];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = '\0';
    cJSON *root = cJSON_Parse(text);
    const cJSON *max = cJSON_GetObjectItemCaseSensitive(root, ETHTFTP_CFG_MAX_KEY);
    if (cJSON_IsNumber(max) && max->valuedouble >= 0 && max->valuedouble <= (double)ETHTFTP_PKG_MAX)
        s_cfg_max = (long long)max->valuedouble;
    else if (max)
        QUARN_DBG(QUARN_RED, "%s: %s is not a size up to %lld bytes", ETHUDP_SETTINGS_FILE, ETHTFTP_CFG_MAX_KEY,
                  ETHTFTP_PKG_MAX);
    cJSON_Delete(root);
}

int open_server_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("server: socket");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        perror("setsockopt");
        close(fd);
        return -1;
    }
    struct sockaddr_in any;
    memset(&any, 0, sizeof(any));
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(TFTP_PORT);
    if (bind(fd, (struct sockaddr *)&any, sizeof(any)) < 0) {
        perror("server: bind");
        close(fd);
        return -1;
    }
    return fd;
}

void ethtftp_server_thread()
{
    int fd;
    // A socket that can't be had is tried again later, never spun on.
    while ((fd = open_server_socket()) < 0)
        sleep(kServerRetryS);
    uint8_t buf[TFTP_PKT_MAX];
    for (;;) {
        memset(buf, 0, sizeof(buf));
        QUARN_DBG(QUARN_BLUE, "lisent tftp msg.......");
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        int n = tftp_recv(fd, buf, &from, &from_len);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                quarn_msleep(100);
            continue;
        }
        if (n < 2 || (uint16_t)(buf[0] << 8 | buf[1]) != TFTP_WRQ || from.sin_family != AF_INET)
            continue;
        auto *t = new (std::nothrow) ethtftp_transfer;
        if (!t) {
            QUARN_DBG(QUARN_RED, "tftp: no memory for a transfer");
            continue;
        }
        memcpy(t->req, buf, sizeof(t->req));
        t->len = (size_t)n;
        t->client = from;
        try {
            std::thread x(ethtftp_transfer_thread, t);
            pthread_setname_np(x.native_handle(), "inst_tftp_xfer");
            x.detach();
        } catch (const std::system_error &e) {
            QUARN_DBG(QUARN_RED, "tftp: transfer thread not started: %s", e.what());
            delete t;
        }
    }
}

} // namespace

int tftp_parse_wrq(const uint8_t *pkt, size_t len, char *name)
{
    if (!pkt || !name || len < 4)
        return -1;
    name[0] = '\0';
    if ((uint16_t)(pkt[0] << 8 | pkt[1]) != TFTP_WRQ)
        return -1;
    const uint8_t *nul = (const uint8_t *)memchr(pkt + 2, 0, len - 2);
    if (!nul)
        return -1;
    size_t name_len = (size_t)(nul - (pkt + 2));
    if (name_len == 0 || name_len >= TFTP_NAME_MAX)
        return -1;
    memcpy(name, pkt + 2, name_len + 1);
    return 0;
}

ethtftp_kind ethtftp_target_of(const char *name, const char **target)
{
    static const char *const cfg_marks[] = {".mod_cfg", ".dev_name", ".mod_bin", ".gw_bin"};
    if (target)
        *target = nullptr;
    if (!name)
        return ETHTFTP_REFUSED;
    bool cfg = false;
    for (const char *m : cfg_marks)
        cfg = cfg || strstr(name, m) != nullptr;
    bool pkg = strstr(name, ".tar.gz") != nullptr;
    ethtftp_kind kind = ETHTFTP_REFUSED;
    if (cfg && pkg)
        kind = ETHTFTP_REFUSED;
    else if (cfg)
        kind = ETHTFTP_CONFIG;
    else if (pkg)
        kind = ETHTFTP_PACKAGE;
    else if (strstr(name, ".event"))
        kind = ETHTFTP_EVENT;
    if (target && kind != ETHTFTP_REFUSED)
        *target = kind == ETHTFTP_PACKAGE ? ETHTFTP_PKG_TARGET : ETHTFTP_CFG_TARGET;
    return kind;
}

int tftp_send_ack(int fd, uint16_t block, const struct sockaddr_in *client)
{
    uint8_t ack[4] = {0, TFTP_ACK, (uint8_t)(block >> 8), (uint8_t)(block & 0xFF)};
    ssize_t n = client ? sendto(fd, ack, sizeof(ack), 0, (const struct sockaddr *)client, sizeof(*client)) : -1;
    if (n < 0) {
        int e = errno;
        perror("server: sendto()");
        errno = e;
        return -1;
    }
    return (int)n;
}

int tftp_send_error(int fd, uint16_t code, const char *message, const struct sockaddr_in *client)
{
    uint8_t pkt[TFTP_PKT_MAX];
    size_t len = message ? strnlen(message, sizeof(pkt) - 5) : 0;
    pkt[0] = 0;
    pkt[1] = TFTP_ERROR;
    pkt[2] = (uint8_t)(code >> 8);
    pkt[3] = (uint8_t)(code & 0xFF);
    memcpy(pkt + 4, message ? message : "", len);
    pkt[4 + len] = 0;
    ssize_t n = client ? sendto(fd, pkt, len + 5, 0, (const struct sockaddr *)client, sizeof(*client)) : -1;
    if (n < 0) {
        int e = errno;
        perror("server: sendto()");
        errno = e;
        return -1;
    }
    return (int)n;
}

int tftp_recv(int fd, uint8_t *buf, struct sockaddr_in *from, socklen_t *from_len)
{
    // MSG_TRUNC gives the datagram's real length: one longer than a TFTP packet is malformed and
    // answered as 0 bytes, never taken as its first 516.
    ssize_t n = recvfrom(fd, buf, TFTP_PKT_MAX, MSG_TRUNC, (struct sockaddr *)from, from_len);
    if (n < 0) {
        int e = errno;
        if (e != EAGAIN && e != EWOULDBLOCK) {
            QUARN_DBG(QUARN_RED, "fd = %d", fd);
            perror("server: recvfrom()");
        }
        errno = e;
        return -1;
    }
    if (n > TFTP_PKT_MAX) {
        QUARN_DBG(QUARN_RED, "tftp: datagram of %ld bytes is longer than a packet", (long)n);
        return 0;
    }
    return (int)n;
}

int report_ota_result_by_db(int flag)
{
    if (flag == 0) {
        report_ota_result(OTA_RESULT_RECEIVED);
        return 0;
    }
    cJSON *pre = engr_dbRam_readItem("engr_version");
    const char *pre_text = cJSON_IsString(pre) && pre->valuestring ? pre->valuestring : "";
    QUARN_LOG_W("pre sver[%s], current sver[%s]", pre_text, ETHUDP_APP_VERSION);
    int code = strcmp(pre_text, ETHUDP_APP_VERSION) < 0 ? OTA_RESULT_LOWER : OTA_RESULT_NOT_LOWER;
    cJSON_Delete(pre);
    report_ota_result(code);
    return 0;
}

long long ethtftp_cfg_max(void)
{
    return s_cfg_max;
}

int ethtftp_server_start(void)
{
    if (s_started.exchange(true))
        return 0;
    load_settings();
    std::thread x(ethtftp_server_thread);
    pthread_setname_np(x.native_handle(), "inst_tftp");
    x.detach();
    QUARN_DBG(QUARN_BLUE, "tftp init success");
    return 0;
}
