// The session record and the steps shared by the session files.
#pragma once

#include "mqtt_client.h"
#include "mqtt_packet.h"

#include <atomic>

#include "kora_transporter.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "pal_workqueue.h"
#include "qx_list.h"

typedef struct {
    QX_LIST_HEAD node;
    char *topic;
    uint32_t topic_len;
    MQTT_SUB_MSG_CB cb[3];
} mqtt_sub_entry;

#define MQTT_QOS1_SENDING 0xFFFFFFFFu // time-out while the PUBLISH is written: never times out

typedef struct {
    uint16_t msg_id;
    MQTT_PUB_RESULT_CB cb;
    void *user_data;
    uint32_t sent_time; // whole seconds of the gateway clock
    uint32_t timeout_s;
} mqtt_qos1_slot;

typedef struct {
    char **urls;
    uint8_t cnt;
    uint16_t port;
} mqtt_url_table;

struct mqtt_client {
    mqtt_broker_handle handle;
    uint32_t tls;
    uint16_t cfg_port;
    MQTT_RECV_CB recv_cb;
    MQTT_CONNECTED_CB connected_cb;
    MQTT_DISCONNECTED_CB disconnected_cb;
    MQTT_CONN_DENY_CB deny_cb;
    MQTT_PERMIT_CONN_CB permit_cb;
    MQTT_PRE_CONN_CB pre_conn_cb;
    THREAD_HANDLE thread;
    MUTEX_HANDLE state_mutex;
    MUTEX_HANDLE sub_mutex;
    DELAYED_WORK_HANDLE alive_work;
    TIMER_ID resp_timer;
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> online;
    std::atomic<bool> announced; // the connected callback ran; the next close reports the loss
    std::atomic<bool> restart_pending; // a restart waits on the response timer: traffic leaves it
    std::atomic<uint32_t> probe;
    mqtt_url_table domain;
    char host[130]; // host of the URL in use; a fixed buffer, read by other threads' log lines
    uint8_t url_idx;
    uint8_t retry_cnt;
    uint8_t deny_cnt;
    uint8_t sent_conn_attempt; // a CONNECT or SUBSCRIBE attempt has failed on this thread
    char *fixed_topic[2];
    uint8_t *recv_buf; // MQTT_CLIENT_RECV_BUF_LEN + 1 bytes: room for the zero behind a payload
    uint32_t recv_len;
    uint16_t write_pos;
    uint16_t read_pos;
    uint32_t qos1_timeout_cnt;
    TIMER_ID qos1_timer;
    uint8_t qos1_bitmap;
    mqtt_qos1_slot qos1[MQTT_CLIENT_QOS1_SLOTS];
    uint32_t fail_cnt;
    MUTEX_HANDLE send_mutex;
    std::atomic<uint32_t> send_enabled;
    std::atomic<bool> close_request;
    mqtt_url_table wakeup;
    mqtt_url_table current;
    uint8_t ping_timeout_cnt;
    QX_LIST_HEAD sub_list;
    kora_transporter_t trans;
    SEM_HANDLE wake;        // cuts the session's waits short on quit
    PAL_WAKE_S *read_wake;  // ends a read's wait for the socket: signalled with every close request;
                            // null when none could be made (the reads then poll once a second)
    int thread_started;     // the thread has run (release then waits for its work items)
};

// Session trace ("mqtt" log sequence).
#define MQTT_LOG_SEQ "mqtt"
void mqtt_client_trace(mqtt_client *cli, uint8_t id, uint8_t type, int32_t value);
// The mapped OS error of the last socket call.
int mqtt_client_os_err(void);
// Seconds of the gateway clock.
uint32_t mqtt_client_now_s(void);

// Send function of the codec: every byte under the send mutex.
int mqtt_client_send(void *socket_info, const void *data, uint32_t len);
// The close step.
void mqtt_client_close_step(mqtt_client *cli);
void mqtt_client_set_state(mqtt_client *cli, uint32_t state); // keeps 8 unless forced
void mqtt_client_start_alive(mqtt_client *cli, uint32_t ms);

// Message side.
int mqtt_client_recv_once(mqtt_client *cli);
int mqtt_client_subscribe_all(mqtt_client *cli);
void mqtt_client_fail_all_pending(mqtt_client *cli);
void mqtt_client_qos1_done(mqtt_client *cli, uint16_t msg_id);
void mqtt_client_qos1_check(TIMER_ID timer, void *arg);
void mqtt_client_start_qos1_timer(mqtt_client *cli);
uint32_t mqtt_client_max_packet(void);
