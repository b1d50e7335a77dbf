// State shared by the modules of the data-point engine.
#pragma once

#include "smart_frame.h"

#include "pal_system.h"
#include "pal_workqueue.h"

#define SF_REPT_CB_MAX 5
#define SF_DP_CNT_CB_MAX 5
#define SF_QUERY_LIST_MAX 64
#define SF_SYNC_DELAY_MS 2000
#define SF_SYNC_PIECE 300
#define SF_RETRANS_TICK_MS 200

// Report message of one report.
typedef struct {
    SEM_HANDLE sem;
    int result;
} sf_sync_ctx;

typedef struct {
    const char *dev_id;
    char *dps;
    char *time_str;
    uint32_t force_send;
    uint32_t timeout;
    uint8_t form;
    uint8_t add_seq;
    uint32_t seq;
    uint32_t lan_allowed;
    uint8_t rept_type;
    uint32_t keep_on_fail;
    uint32_t compose_for_cbs;
    uint32_t chan; // bit 0 MQTT, bit 1 LAN, bit 2 BLE
    SF_PUB_CB cb;
    sf_sync_ctx *sync;
} sf_rept_msg;

#define SF_CHAN_MQ 0x1u
#define SF_CHAN_LAN 0x2u
#define SF_CHAN_BLE 0x4u

typedef struct {
    DELAYED_WORK_HANDLE retrans_tick;
    DELAYED_WORK_HANDLE sync_work;
    uint32_t serial_no;
    MUTEX_HANDLE mutex;
    void (*trans_cb[4])(uint16_t dpid, const cJSON *cmd);
    uint32_t null_query;
    uint32_t rept_timeout;
    sf_dev_ops *dev_ops;
    sf_dp_rept_cbs *rept_cbs;
    uint32_t rept_cb_cnt;
    void (*raw_rept_cb)(int result, const char *text);
} sf_engine_s;

extern sf_engine_s g_sf;

// A DP of a device was armed for retransfer (its pending flag set): the 200 ms tick, stopped
// while no device has a pending DP, runs again.
void sf_reliable_armed(void);
extern sf_link_ops g_sf_link;
extern int g_sf_inited;

// ms and seconds since start on the gateway layer's clock.
uint32_t sf_now_ms(void);
uint32_t sf_now_sec(void);
const char *sf_gw_id(void);
// 1 when the id names the gateway itself (null, empty or the gateway's id without regard to case).
int sf_is_gw_id(const char *id);
DEV_CNTL_N_S *sf_get_dev(const char *id);
int sf_mq_up(void);
int sf_nw_status(void);

int sf_dp_rept_send(sf_rept_msg *msg);
int __dp_compose_data(const void *rept, sf_rept_msg *msg);
int sf_compose_obj_dps(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, sf_rept_msg *msg);
void sf_rept_done_mark(const char *dev_id, sf_rept_msg *msg, int ok);
int sf_multi_response_report(const char *text, uint32_t len, uint32_t timeout);
int sf_dp_sync_dev(DEV_CNTL_N_S *dev, void *arg);

// Growing text buffer of the composers.
typedef struct {
    char *p;
    size_t len;
    size_t cap;
    int err;
} sf_buf;
void sf_buf_add(sf_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void sf_buf_add_json_str(sf_buf *b, const char *s);
