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
    uint8_t kept; // a failed cloud send left the DPs kept; its error line is counted per burst
} sf_rept_msg;

#define SF_CHAN_MQ 0x1u
#define SF_CHAN_LAN 0x2u
#define SF_CHAN_BLE 0x4u

typedef struct {
    DELAYED_WORK_HANDLE retrans_tick;
    DELAYED_WORK_HANDLE sync_work;
    DELAYED_WORK_HANDLE kept_work;
    uint32_t serial_no;
    MUTEX_HANDLE mutex;
    // Held from the composition (or packing) of a report's values to its publish, so that the
    // cloud gets a DP's values in the order they were taken: an older value never after a newer.
    MUTEX_HANDLE rept_mutex;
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
// The outcome of the cloud report with this serial for the DPs of its dps text.
void sf_rept_done_mark(const char *dev_id, sf_rept_msg *msg, int ok, uint32_t serial);
void sf_rept_lock(void);
void sf_rept_unlock(void);

// Kept reports: a report whose cloud send failed (or a value a rate rule held back) leaves its
// DPs in state 1 (not delivered), each with the newest value the device gave, in the DP's own
// record; nothing else is held, so the bound is one value per DP. When a publish slot frees (or
// a rate rule's window ends), a pass on "wq_highpri" sends the DPs in state 1 as ordinary
// reports (one piece of about 300 bytes per device and pass), in the order of the report lock.
// The DP sync after a failure stays the fallback.
void sf_dp_kept_note(void);      // DPs were kept
void sf_dp_kept_flow(uint32_t wait_s); // a rate rule holds a kept DP back for wait_s seconds
// Seconds until the DP's rate rules (its short and long rule, the gateway-wide one) let a report
// of it through; 0 when none holds it back. Under the device mutex.
uint32_t sf_dp_flow_wait(const DP_CNTL_S *dp, uint32_t now);
void sf_dp_kept_slot_freed(void); // a report's publish ended (its slot is free again)
// One counted line per burst of failed cloud sends whose DPs were kept (by error code).
void sf_dp_kept_log(int code);
void sf_dp_kept_work(void *data);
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
