// Small routines of the panel's own library: interface addresses, the reboot, file size and
// truncation, byte arrays, and a one-thread-per-timer timer. They print library debug lines.
// File paths are the product's logical paths (put under the root folder here).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

// mac: 18 bytes. The MAC text of ifname ("02:00:00:AA:BB:01"); -1 (buffer empty) on failure. The
// wired interface without an address of its own (loopback) gives the wired setting's (pkl_wired_if.h).
int quarn_get_mac(char *mac, const char *ifname);
// mac: 18 bytes. The six raw address bytes at its start; on failure "de:ad:be:ef:00:00" and -1
// (a null name gives -1 with the buffer zeroed).
int quarn_get_mac_raw(char *mac, const char *ifname);
// Dotted address / netmask of ifname (inet_ntoa's shared buffer), or null.
char *quarn_get_ip(const char *ifname);
char *quarn_get_netmask(const char *ifname);
// Waits 3 s, runs "sync" and "reboot" through the command runner. Does not return.
[[noreturn]] void quarn_reboot(void);
// Size of a file, -1 when it cannot be stat'ed.
long long quarn_file_size(const char *path);
// Empties the file when its size (-1 when missing) is above limit.
void quarn_truncateFile(const char *path, long long limit);
// Prints the bytes as "%x " between braces on one library debug line.
void debug_info_pri_array(const unsigned char *bytes, unsigned int len);
// Copies text's characters (at most 65535) to dest without the terminating NUL. Returns 0.
int quarn_copy_chars(char *dest, const char *text);
// Reverses len bytes in place; -1 for null bytes.
int quarn_reverse_bytes(unsigned char *bytes, unsigned int len);
int quarn_nop(void);
void quarn_msleep(unsigned int ms);

typedef struct quarn_timer {
    uint32_t delay;    // ms before the next firing
    uint32_t interval; // ms between later firings; 0 fires once
    void *(*callback)(void *); // started in a new detached thread at each firing
    void *argument;
    int id;
    pthread_t thread; // 0 when none
    unsigned char running;
    int fired;
} quarn_timer;

quarn_timer *quarn_timer_create(int id, void *(*callback)(void *), void *argument);
quarn_timer *quarn_timer_recreate(quarn_timer *old, int id, void *(*callback)(void *), void *argument);
int quarn_timer_start(quarn_timer *t, uint32_t delay_ms, uint32_t interval_ms);
int quarn_timer_stop(quarn_timer *t, int cancel);
int quarn_timer_free(quarn_timer *t);
int quarn_timer_get_id(const quarn_timer *t);
unsigned char quarn_timer_is_running(const quarn_timer *t);
