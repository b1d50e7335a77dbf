#include "quarn_utilities.h"

#include "pkl_cmd.h"
#include "pkl_root.h"
#include "pkl_wired_if.h"
#include "quarn_log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SIOCGIF* request on an IPv4 datagram socket; 0 or -1 (after perror).
int if_request(const char *ifname, unsigned long req, struct ifreq *ifr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    memset(ifr, 0, sizeof(*ifr));
    strncpy(ifr->ifr_name, ifname, IFNAMSIZ - 1);
    int rc = ioctl(fd, req, ifr);
    if (rc < 0)
        perror("ioctl");
    close(fd);
    return rc < 0 ? -1 : 0;
}

} // namespace

int quarn_get_mac(char *mac, const char *ifname)
{
    if (!mac)
        return -1;
    memset(mac, 0, 18);
    struct ifreq ifr;
    if (!ifname || if_request(ifname, SIOCGIFHWADDR, &ifr) != 0)
        return -1;
    unsigned char *b = (unsigned char *)ifr.ifr_hwaddr.sa_data;
    pkl_wired_mac_fallback(ifname, b); // an interface without one (loopback) takes the setting's
    snprintf(mac, 18, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return 0;
}

int quarn_get_mac_raw(char *mac, const char *ifname)
{
    if (!mac)
        return -1;
    memset(mac, 0, 18);
    if (!ifname)
        return -1;
    struct ifreq ifr;
    if (if_request(ifname, SIOCGIFHWADDR, &ifr) != 0) {
        memcpy(mac, "de:ad:be:ef:00:00", 18);
        return -1;
    }
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    pkl_wired_mac_fallback(ifname, (uint8_t *)mac);
    return 0;
}

char *quarn_get_ip(const char *ifname)
{
    struct ifreq ifr;
    if (!ifname || strlen(ifname) >= IFNAMSIZ || if_request(ifname, SIOCGIFADDR, &ifr) != 0)
        return nullptr;
    char *ip = inet_ntoa(((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr);
    QUARN_DBG(QUARN_BLUE, "success: eth0 ip : %s", ip);
    return ip;
}

char *quarn_get_netmask(const char *ifname)
{
    struct ifreq ifr;
    if (!ifname || strlen(ifname) >= IFNAMSIZ || if_request(ifname, SIOCGIFNETMASK, &ifr) != 0)
        return nullptr;
    char *mask = inet_ntoa(((struct sockaddr_in *)&ifr.ifr_netmask)->sin_addr);
    QUARN_DBG(QUARN_BLUE, "success : eth0 mask : %s", mask);
    return mask;
}

void quarn_reboot(void)
{
    sleep(3);
    pkl_system("sync");
    pkl_system("reboot");
#ifdef PANEL_PC_BUILD
    // The runner recorded the reboot; the process ends as the board would.
    fflush(nullptr);
    _exit(0);
#else
    for (;;)
        pause();
#endif
}

long long quarn_file_size(const char *path)
{
    struct stat st;
    if (!path || stat(pkl_path_s(path).c_str(), &st) != 0)
        return -1;
    return (long long)st.st_size;
}

void quarn_truncateFile(const char *path, long long limit)
{
    if (!path || quarn_file_size(path) <= limit)
        return;
    QUARN_DBG(QUARN_RED, "start truncateFile[%s]", path);
    int fd = open(pkl_path_s(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        QUARN_DBG(QUARN_RED, "Open file Error:%s", strerror(errno));
        return;
    }
    if (ftruncate(fd, 0) != 0)
        QUARN_DBG(QUARN_RED, "truncate Error:%s", strerror(errno));
    close(fd);
}

void debug_info_pri_array(const unsigned char *bytes, unsigned int len)
{
    if (!bytes) {
        QUARN_DBG(QUARN_BLUE, " debug_info_pri_array ");
        return;
    }
    std::string hex;
    char one[4];
    for (unsigned int i = 0; i < len; i++) {
        snprintf(one, sizeof(one), "%x ", bytes[i]);
        hex += one;
    }
    QUARN_DBG(QUARN_BLUE, " pri_array : {%s}", hex.c_str());
}

int quarn_copy_chars(char *dest, const char *text)
{
    if (!dest || !text)
        return 0;
    for (uint16_t i = 0; text[i] && i < 0xFFFF; i++)
        dest[i] = text[i];
    return 0;
}

int quarn_reverse_bytes(unsigned char *bytes, unsigned int len)
{
    if (!bytes)
        return -1;
    for (unsigned int i = 0, j = len ? len - 1 : 0; i < j; i++, j--) {
        unsigned char t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
    return 0;
}

int quarn_nop(void)
{
    return 0;
}

void quarn_msleep(unsigned int ms)
{
    struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
    select(0, nullptr, nullptr, nullptr, &tv);
}

// ---- timer ----

namespace {

unsigned char load_running(const quarn_timer *t)
{
    return __atomic_load_n(&t->running, __ATOMIC_ACQUIRE);
}

void store_running(quarn_timer *t, unsigned char v)
{
    __atomic_store_n(&t->running, v, __ATOMIC_RELEASE);
}

void *quarn_timer_thread(void *arg)
{
    quarn_timer *t = (quarn_timer *)arg;
    while (load_running(t)) {
        if (t->delay != 0)
            quarn_msleep(t->delay); // a cancellation point
        if (!load_running(t))
            break;
        __atomic_add_fetch(&t->fired, 1, __ATOMIC_RELAXED);
        if (t->callback) {
            pthread_t cb;
            pthread_attr_t a;
            pthread_attr_init(&a);
            pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
            if (pthread_create(&cb, &a, t->callback, t->argument) == 0)
                pthread_setname_np(cb, "quarn_timer_cb");
            pthread_attr_destroy(&a);
        }
        if (t->interval != 0) {
            t->delay = t->interval;
        } else {
            store_running(t, 0);
            break;
        }
    }
    return nullptr;
}

} // namespace

quarn_timer *quarn_timer_create(int id, void *(*callback)(void *), void *argument)
{
    quarn_timer *t = (quarn_timer *)calloc(1, sizeof(quarn_timer));
    if (!t)
        return nullptr;
    t->id = id;
    t->callback = callback;
    t->argument = argument;
    return t;
}

quarn_timer *quarn_timer_recreate(quarn_timer *old, int id, void *(*callback)(void *), void *argument)
{
    if (old)
        quarn_timer_free(old);
    return quarn_timer_create(id, callback, argument);
}

int quarn_timer_start(quarn_timer *t, uint32_t delay_ms, uint32_t interval_ms)
{
    if (!t)
        return 0;
    quarn_timer_stop(t, 1);
    QUARN_DBG(QUARN_BLUE, "start timer [%d]", t->id);
    store_running(t, 1);
    t->delay = delay_ms;
    t->interval = interval_ms;
    if (pthread_create(&t->thread, nullptr, quarn_timer_thread, t) != 0)
        t->thread = 0;
    else
        pthread_setname_np(t->thread, "quarn_timer");
    return 0;
}

int quarn_timer_stop(quarn_timer *t, int cancel)
{
    if (!t)
        return 0;
    QUARN_DBG(QUARN_GREEN, "close timer");
    store_running(t, 0);
    if (t->thread) {
        if (cancel)
            pthread_cancel(t->thread);
        pthread_join(t->thread, nullptr);
        t->thread = 0;
    }
    return 0;
}

int quarn_timer_free(quarn_timer *t)
{
    if (!t)
        return -1;
    quarn_timer_stop(t, 1);
    free(t);
    return 0;
}

int quarn_timer_get_id(const quarn_timer *t)
{
    return t ? t->id : -1;
}

unsigned char quarn_timer_is_running(const quarn_timer *t)
{
    return t ? load_running(t) : 0;
}
