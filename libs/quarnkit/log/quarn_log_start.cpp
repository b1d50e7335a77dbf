// quarn_log_start: the log files, then the log-server client.
#include "quarn_log_file.h"

#include "quarn_log.h"
#include "quarn_log_client.h"

#include <pthread.h>

int quarn_log_start(void)
{
    quarn_log_setup();
    quarn_tcp_info_clear();
    if (quarn_client_settings_load(QUARN_SERVER_SETTINGS_FILE) != 0)
        QUARN_DBG_L(QUARN_DBG_FAIL, "%s cannot be read: the built-in log server applies", QUARN_SERVER_SETTINGS_FILE);
    // The server's name is looked up on the wait-for-network thread, so that the rest of the
    // start-up runs at once even where the name server does not answer.
    pthread_t t;
    if (pthread_create(&t, nullptr, pthread_quarn_wait_network, nullptr) == 0) {
        pthread_setname_np(t, "log_wait_net");
        pthread_detach(t);
        QUARN_DBG_L(QUARN_DBG_DETAIL, "Create Wait Network Pthread Success!");
    } else {
        QUARN_DBG_L(QUARN_DBG_FAIL, "Create Wait Network Pthread Failed!");
    }
    return 0;
}
