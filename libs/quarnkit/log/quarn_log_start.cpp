// quarn_log_start: the log files, then the log-server client.
#include "quarn_log_file.h"

#include "quarn_log.h"
#include "quarn_log_client.h"

#include <pthread.h>

int quarn_log_start(void)
{
    quarn_log_setup();
    quarn_tcp_info_clear();
    const char *addr = quarn_server_ip;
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
