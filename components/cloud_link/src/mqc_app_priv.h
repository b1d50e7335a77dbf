// State of the cloud MQTT application layer shared by its session and publishing files.
#pragma once

#include <atomic>

#include "mqc_app.h"
#include "mqc_ng.h"
#include "pal_port.h"

typedef struct {
    bool inited;
    mqtt_client *client; // under cli_mutex
    MUTEX_HANDLE cli_mutex;
    char out_topic[42 + 1];
    char media_topic[31 + 1];
    int media_result;
    SEM_HANDLE media_sem;
    MUTEX_HANDLE media_mutex; // one synchronous media publish at a time
    std::atomic<MQC_PERMIT_HOOK> permit_hook;
    std::atomic<int> link_switch;
    uint32_t health_period;
    mqc_app_svc_cbs svc;
} mqc_app_state;

extern mqc_app_state g_mqc;
// Set on the session thread ("mq_cntl_task") by its callbacks.
extern thread_local bool g_mqc_on_session_thread;

// Fills the cloud table of the log-sequence uploader (log_seq.h): it publishes over this session.
void mqc_app_reg_log_seq(void);

// The client with cli_mutex held (release with mqc_client_put), or null (nothing held).
mqtt_client *mqc_client_get(void);
void mqc_client_put(void);
