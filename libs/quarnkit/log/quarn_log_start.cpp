// quarn_log_start: the log files, then the log-server client.
#include "quarn_log_file.h"

#include "quarn_log.h"

#include <pthread.h>

// The log-server client (its own files of this library).
// TODO(log uploader): these are weak until the client's files land; make them plain declarations
// from its header then, so a missing client fails the link instead of silently not starting.
extern "C++" {
void quarn_tcp_info_clear(void) __attribute__((weak));
int quarn_serverinfo_init(void) __attribute__((weak));
int quarn_log_thread_init(void) __attribute__((weak));
void *pthread_quarn_wait_network(void *arg) __attribute__((weak));
extern char quarn_server_ip[20] __attribute__((weak));
}

int quarn_log_start(void)
{
    quarn_log_setup();
    if (!quarn_serverinfo_init || !quarn_log_thread_init || !pthread_quarn_wait_network) {
        QUARN_DBG_L(QUARN_DBG_FAIL, "Quarn_tcp_thread_init Failed");
        return 0;
    }
    if (quarn_tcp_info_clear)
        quarn_tcp_info_clear();
    const char *addr = quarn_server_ip ? quarn_server_ip : "";
    if (quarn_serverinfo_init() == 1) {
        if (quarn_log_thread_init() == 1)
            QUARN_DBG_L(QUARN_DBG_DETAIL, "Quarn_log_start Success :%s", addr);
        else
            QUARN_DBG_L(QUARN_DBG_FAIL, "Quarn_tcp_thread_init Failed");
        return 0;
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, pthread_quarn_wait_network, nullptr) == 0) {
        pthread_detach(t);
        QUARN_DBG_L(QUARN_DBG_DETAIL, "Create Wait Network Pthread Success!");
        QUARN_DBG_L(QUARN_DBG_EVENT, "No Network,Wait Network...");
    } else {
        QUARN_DBG_L(QUARN_DBG_FAIL, "Create Wait Network Pthread Failed!");
    }
    return 0;
}
