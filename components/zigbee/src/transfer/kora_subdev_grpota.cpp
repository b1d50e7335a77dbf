// Group OTA of sub-devices. One static run record; the run's work happens on the "kora_group_ota"
// thread, the requests and the upgrade information come from the group upgrade service, the
// devices' answers from the radio modules' threads, and the timers only clear the running flag.
// The query state is the one hand-off that waits: the query step sends a query and waits on
// grpota_query_cond, the answer entry updates the loss bitmap and signals.
#include "kora_subdev_grpota.h"

#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "gw_http_report_meta.h"
#include "gw_upgrade_file.h"
#include "gw_reli_http_report.h"
#include "kora_app_config.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pkl_root.h"
#include "subdev_hb_ol.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#define GRPOTA_ID_BUF 28
#define GRPOTA_PATH_LEN 64
#define GRPOTA_BATCH 32

typedef struct grpota_node {
    int32_t add_ret; // 2 at creation, 0 added, 1 refused, 2 failed
    int32_t reported;
    char id[GRPOTA_ID_BUF];
    int32_t qry_done;
    int32_t ver_rpt;
    int32_t notified;
    uint8_t repeat;
    struct grpota_node *next;
} grpota_node;

typedef struct {
    uint8_t type;
    TIMER_ID tm_all, tm_net, tm_dl;
    gw_ug_file_hd *wr;  // the image being written, null when closed
    FILE *rd;           // the image being read
    uint8_t *first_pkt;
    uint32_t first_len;
    uint8_t qry_msg[GRPOTA_QUERY_LEN];
    int qry_state;
    SEM_HANDLE qry_sem;
    uint8_t *bitmap, *prev_bitmap;
    uint16_t prev_loss, loss;
    uint32_t bitmap_size;
    char qry_target[GRPOTA_ID_BUF];
    uint32_t qry_cnt, pass_cnt;
    grpota_node *cur;
    uint32_t gid;
    uint16_t grp_id;
    uint32_t dev_cnt;
    char img_path[GRPOTA_PATH_LEN];
    grpota_node *list;
    gw_subdev_grp_upgd_notice info;
    THREAD_HANDLE thread;
    uint32_t net_fail;
    uint32_t notify_cnt;
    const grpota_adapter *adapter;
} grpota_run;

namespace {

grpota_adapter s_adapters[GRPOTA_ADAPTER_MAX];
int s_adapter_num = 0;
bool s_inited = false;
std::mutex s_reg_mu;

grpota_run run_cleared()
{
    grpota_run r;
    memset(&r, 0, sizeof r);
    return r;
}

grpota_run s_run = run_cleared();
std::atomic<int> s_running{0};
std::atomic<int> s_state{OTA_STAT_IDLE};
std::atomic<int> s_dl_start{0};
std::atomic<int> s_thread_alive{0};
std::mutex g_query_over_mutex;
std::mutex s_recycle_mu;
// The device list and the loss bitmap change shape only on the run thread; the radio modules'
// entries walk and mark them under this lock so that a run's end never frees them under a reader.
std::mutex s_list_mu;

void default_sleep(uint32_t ms) { pal_system_sleep(ms); }
void (*s_sleep)(uint32_t) = default_sleep;
GRPOTA_DOWNLOAD_FN s_download = gw_subdev_grp_upgd_download;

const char *const STATE_NAMES[] = {"OTA_STAT_IDLE",         "OTA_STAT_ADD_GROUP",      "OTA_STAT_DOWNLOAD_FILE",
                                   "OTA_STAT_NOTIFY_DEV",   "OTA_STAT_FIRM_BROADCAST", "OTA_STAT_QUERY_LOSS",
                                   "OTA_STAT_LOSS_RESEND",  "OTA_STAT_LOOPHEART"};

void grp_sleep(uint32_t ms) { s_sleep(ms); }

void change_state(int st)
{
    if (st < 0 || st > OTA_STAT_LOOPHEART)
        return;
    PR_NOTICE("Enter grpota change state to '%s'", STATE_NAMES[st]);
    s_state = st;
}

// Ends the run: the thread leaves its loop at the next step boundary and cleans up.
void end_run() { s_running = 0; }

uint8_t sum8(const uint8_t *d, uint32_t n)
{
    uint8_t s = 0;
    for (uint32_t i = 0; i < n; i++)
        s = (uint8_t)(s + d[i]);
    return s;
}

void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

bool id_valid(const char *id, size_t n)
{
    size_t len = strnlen(id, n);
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; i++)
        if (id[i] != '0' && id[i] != 'F' && id[i] != 'f')
            return true;
    return false;
}

const grpota_adapter *adapter_get(uint8_t type)
{
    std::lock_guard<std::mutex> g(s_reg_mu);
    for (int i = 0; i < s_adapter_num; i++)
        if (s_adapters[i].type == type)
            return &s_adapters[i];
    return nullptr;
}

uint32_t payload_len(const grpota_adapter *a) { return a->pkt_len - GRPOTA_PKT_FRAMING; }

uint32_t packet_count(const grpota_adapter *a)
{
    uint32_t p = payload_len(a);
    return (s_run.info.info.file_size + p - 1) / p;
}

// ---- local id (group id) of the cloud ----

#define GRPOTA_API_ALLOC "kora.device.common.local.id.alloc"
#define GRPOTA_API_DELETE "kora.device.common.local.id.delete"

typedef struct {
    uint32_t kind;
    uint16_t id;
} grpota_gid_del;

int gid_del_send(void *data, uint32_t)
{
    grpota_gid_del *d = (grpota_gid_del *)data;
    char body[96];
    if (d->kind == 3)
        snprintf(body, sizeof body, "{\"localId\":\"%x\",\"type\":%u,\"bizType\":2}", d->id, d->kind);
    else
        snprintf(body, sizeof body, "{\"localId\":\"%u\",\"type\":%u,\"bizType\":2}", d->id, d->kind);
    int r = gw_cloud_gw_post(GRPOTA_API_DELETE, "1.0", body, nullptr);
    if (r != 0)
        return r;
    // Only the id that was deleted is forgotten: a later run may already have stored its own.
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (wd_common_read(GRPOTA_GID_KEY, &buf, &len) == 0) {
        uint32_t kind = 0;
        uint16_t id = 0;
        if (len == 8) {
            memcpy(&kind, buf, 4);
            memcpy(&id, buf + 4, 2);
        }
        wd_common_free(buf);
        if (len == 8 && kind == d->kind && id == d->id)
            wd_common_delete(GRPOTA_GID_KEY);
    }
    return 0;
}

void gid_del_free(void *data) { pal_free(data); }

// Queues the deletion of the stored group id in the cloud.
void gid_stale_delete()
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (wd_common_read(GRPOTA_GID_KEY, &buf, &len) != 0)
        return;
    if (len != 8) {
        wd_common_free(buf);
        return;
    }
    grpota_gid_del *d = (grpota_gid_del *)pal_calloc(1, sizeof *d);
    if (d) {
        memcpy(&d->kind, buf, 4);
        memcpy(&d->id, buf + 4, 2);
    }
    wd_common_free(buf);
    if (!d)
        return;
    int r = gw_reli_http_report_data(gid_del_send, gid_del_free, d, 5);
    if (r != 0) {
        PR_ERR("queue local id delete ret:%d", r);
        pal_free(d);
    }
}

int gid_alloc(uint8_t type, uint32_t gid, uint16_t *grp_id)
{
    cJSON *body = cJSON_CreateObject();
    char bind[16];
    snprintf(bind, sizeof bind, "%u", gid);
    if (!body || !cJSON_AddStringToObject(body, "bind", bind) ||
        !cJSON_AddNumberToObject(body, "type", type == 1 ? 3 : 2) || !cJSON_AddNumberToObject(body, "bizType", 2)) {
        cJSON_Delete(body);
        return -7;
    }
    char *text = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (!text)
        return -7;
    cJSON *result = nullptr;
    int r = gw_cloud_gw_post(GRPOTA_API_ALLOC, "1.0", text, &result);
    cJSON_free(text);
    if (r != 0) {
        cJSON_Delete(result);
        return r;
    }
    char local[16] = {0};
    if (cJSON_IsString(result) && result->valuestring)
        snprintf(local, sizeof local, "%s", result->valuestring);
    else if (cJSON_IsNumber(result))
        snprintf(local, sizeof local, "%d", result->valueint);
    cJSON_Delete(result);
    if (!local[0])
        return -9;
    unsigned short hx = 0;
    int dec = 0;
    if (type == 1 ? sscanf(local, "%hx", &hx) != 1 : sscanf(local, "%d", &dec) != 1)
        return -9;
    *grp_id = type == 1 ? hx : (uint16_t)dec;
    PR_NOTICE("grp_ota alloc local_id:%s", local);
    gid_stale_delete();
    uint8_t item[8] = {0};
    uint32_t kind = type == 1 ? 3 : 2;
    memcpy(item, &kind, 4);
    memcpy(item + 4, grp_id, 2);
    if (wd_common_write(GRPOTA_GID_KEY, item, sizeof item) != 0)
        PR_ERR("store %s failed", GRPOTA_GID_KEY);
    return 0;
}

// ---- progress ----

void progress(uint32_t p) { gw_subdev_grp_upgd_progress_rept(p, s_run.gid, s_run.type); }

void notify_progress()
{
    uint32_t total = s_run.dev_cnt * 3;
    int p = total ? (int)((double)(s_run.notify_cnt * 100 / total) * 0.1) : 0;
    p = p > 10 ? 10 : (p <= 1 ? 2 : p);
    PR_NOTICE("percent:%d%% notify_nums:%d dev_sum:%d", p, s_run.notify_cnt, s_run.dev_cnt);
    progress((uint32_t)p);
}

void bcast_progress(uint32_t sent)
{
    uint32_t size = s_run.info.info.file_size;
    int p = size ? (int)((double)((uint64_t)sent * 100 / size) * 0.7 + 10) : 0;
    p = p > 80 ? 80 : (p <= 9 ? 10 : p);
    PR_NOTICE("percent:%d%% packet_size:%d fw.file_size:%d", p, sent, size);
    progress((uint32_t)p);
}

void grpota_qry_rpt(const grpota_adapter *a)
{
    PR_NOTICE("Enter grpota_qry_rpt function");
    uint32_t total = s_run.dev_cnt * a->query_passes;
    int p = total ? (int)((double)(s_run.qry_cnt * 100 / total) * 0.15 + 80) : 0;
    p = p > 95 ? 95 : (p <= 81 ? 82 : p);
    PR_NOTICE("percent:%d%% query_num:%d dev_sum:%d", p, s_run.qry_cnt, s_run.dev_cnt);
    progress((uint32_t)p);
}

// ---- image file ----

void release_write_file()
{
    if (s_run.wr)
        release_upgrade_file(&s_run.wr);
}

// The image file through the upgrade-file module: the folder made anew, pieces at their offsets.
int image_create(const char *folder, uint32_t size)
{
    return create_upgrade_file(folder, GRPOTA_IMG_NAME, size, &s_run.wr);
}

bool image_exists()
{
    struct stat st;
    return s_run.img_path[0] && stat(pkl_path_s(s_run.img_path).c_str(), &st) == 0;
}

// ---- download ----

int dl_data_cb(const ug_info *info, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
               uint32_t *left, void *)
{
    PR_DEBUG("Rev OTA File Data, Total_len:%d Offset:%d\tLen:%d", total, offset, len);
    if (left)
        *left = 0;
    if (!info || info->tp != s_run.info.info.tp) {
        PR_ERR("type wrong!");
        return -4;
    }
    if (!s_run.wr)
        return -1;
    return write_upgrade_file(total, offset, data, len, s_run.wr);
}

int dl_finish_cb(const ug_info *, int result, void *)
{
    if (result != 0) {
        PR_ERR("download ug file err %d!", result);
        return -1;
    }
    // Only an image whose every byte up to its size arrived is sent on.
    if (!upgrade_file_complete(s_run.wr)) {
        PR_ERR("download ug file err: not whole, size %u", s_run.info.info.file_size);
        return GW_UG_ERR_WRITE;
    }
    if (s_run.tm_dl)
        pal_sw_timer_stop(s_run.tm_dl);
    change_state(OTA_STAT_NOTIFY_DEV);
    return 0;
}

int grpota_download_start(const grpota_adapter *a)
{
    const ug_info *ug = &s_run.info.info;
    if (ug->file_size > a->max_img_size) {
        PR_ERR("total_len:%d out of range:%d.", ug->file_size, a->max_img_size);
        return -1;
    }
    gw_subdev_grp_upgd_status_rept(s_run.gid, s_run.type);
    PR_NOTICE("grp_id:%d", s_run.grp_id);
    PR_NOTICE("tp:%d, type:%d, fw_url:%s, sw_ver:%s, file_size:%d, fw_hmac:%s, diff_ota:%d", ug->tp, s_run.type,
              ug->url, ug->sw_ver, ug->file_size, ug->hmac, ug->diff);
    const KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    char folder[GRPOTA_PATH_LEN];
    int n = snprintf(folder, sizeof folder, "%sota-files", cfg && cfg->cache_path ? cfg->cache_path : "");
    if (n < 0 || n >= (int)sizeof folder ||
        (n = snprintf(s_run.img_path, sizeof s_run.img_path, "%s/%s", folder, GRPOTA_IMG_NAME)) < 0 ||
        n >= (int)sizeof s_run.img_path) {
        PR_ERR("Group OTA image path too long");
        s_run.img_path[0] = 0;
        return -1;
    }
    PR_NOTICE("dev_sum:%d, file_name:%s", s_run.dev_cnt, s_run.img_path);
    if (image_create(folder, ug->file_size) != 0) {
        PR_ERR("Group OTA create_upgrade_file failed!");
        return -1;
    }
    int r = s_download(s_run.gid, s_run.type, ug, dl_data_cb, dl_finish_cb, nullptr);
    if (r != 0)
        PR_ERR("ret:%d", r);
    return r;
}

// ---- device messages ----

int grpota_packet_build(const grpota_adapter *a, uint32_t k, uint8_t *msg)
{
    uint32_t p = payload_len(a);
    if (!s_run.rd || fseek(s_run.rd, (long)k * p, SEEK_SET) != 0) {
        PR_ERR("Failed to seek in file '%s' to offset %d\n", s_run.img_path, k * p);
        return -1;
    }
    memset(msg, 0, a->pkt_len);
    size_t n = fread(msg + 4, 1, p, s_run.rd);
    msg[0] = GRPOTA_CMD_PACKET;
    put16(msg + 1, k);
    msg[3] = (uint8_t)n;
    msg[4 + n] = sum8(msg, 4 + (uint32_t)n);
    PR_DEBUG("message_payload_tmp_len:%d", (int)n);
    return 0;
}

int group_send(const grpota_adapter *a, const uint8_t *msg, uint32_t len)
{
    const char *first = s_run.list ? s_run.list->id : "";
    for (uint32_t i = 0; i < a->repeat_cnt; i++) {
        int r = a->group_send(first, s_run.grp_id, msg, len);
        if (r != 0)
            return r;
    }
    return 0;
}

void grpota_update_dev(const grpota_adapter *a)
{
    PR_DEBUG("Grpota update dev's 5mins periodic");
    if (!s_run.first_pkt)
        return;
    int r = group_send(a, s_run.first_pkt, s_run.first_len);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return;
    }
    grp_sleep(3000);
}

void bitmap_reset()
{
    if (s_run.bitmap)
        memset(s_run.bitmap, 0xFF, s_run.bitmap_size);
    s_run.loss = 0;
}

int grpota_broadcast_prepare(const grpota_adapter *a)
{
    {
        std::lock_guard<std::mutex> g(s_list_mu);
        s_run.bitmap_size = s_run.info.info.file_size / payload_len(a) / 8 + 1;
        pal_free(s_run.bitmap);
        pal_free(s_run.prev_bitmap);
        s_run.bitmap = (uint8_t *)pal_calloc(1, s_run.bitmap_size);
        s_run.prev_bitmap = (uint8_t *)pal_calloc(1, s_run.bitmap_size);
        if (!s_run.bitmap || !s_run.prev_bitmap)
            return -3;
    }
    bitmap_reset();
    s_run.prev_loss = 0;
    if (!image_exists()) {
        PR_ERR("Error: grpota path:%s can't find image", s_run.img_path);
        return -1;
    }
    if (s_run.rd)
        fclose(s_run.rd);
    s_run.rd = fopen(pkl_path_s(s_run.img_path).c_str(), "rb");
    if (!s_run.rd) {
        PR_ERR("Failed to open file '%s' for reading: %s", s_run.img_path, strerror(errno));
        return -1;
    }
    if (!s_run.list || !id_valid(s_run.list->id, GRPOTA_DEV_ID_LEN)) {
        PR_ERR("Devid is null.exit");
        return -1;
    }
    s_run.cur = s_run.list;
    pal_free(s_run.first_pkt);
    s_run.first_pkt = (uint8_t *)pal_calloc(1, a->pkt_len);
    if (!s_run.first_pkt)
        return -3;
    int r = grpota_packet_build(a, 0, s_run.first_pkt);
    if (r != 0) {
        PR_ERR("Error sndpkt payload build:%d.", r);
        return r;
    }
    s_run.first_len = a->pkt_len;
    PR_NOTICE("Grpota update dev msg length:%d", s_run.first_len);
    uint8_t *q = s_run.qry_msg;
    memset(q, 0, GRPOTA_QUERY_LEN);
    q[0] = GRPOTA_CMD_QUERY;
    put16(q + 1, grpota_version_code(s_run.info.info.sw_ver));
    q[7] = sum8(q, 7);
    return 0;
}

// A node flag that a radio module's entry sets.
int32_t node_flag(const int32_t *flag)
{
    std::lock_guard<std::mutex> g(s_list_mu);
    return *flag;
}

void advance_node()
{
    if (!s_run.cur || !s_run.cur->next) {
        PR_DEBUG("Grpota list is the last node, change first node");
        s_run.cur = s_run.list;
    } else {
        s_run.cur = s_run.cur->next;
    }
}

// ---- steps of the thread from the notify on ----

int kora_gw_grpota_notify(const grpota_adapter *a)
{
    const ug_info *ug = &s_run.info.info;
    if (a->notify_prepare) {
        int r = a->notify_prepare(s_run.img_path, ug->sw_ver);
        if (r != 0) {
            PR_ERR("ret:%d", r);
            return r;
        }
    }
    release_write_file();
    uint8_t msg[GRPOTA_NOTIFY_LEN] = {0};
    uint8_t code = grpota_version_code(ug->sw_ver);
    PR_NOTICE("Needn't encryption or sign. Continue Notify");
    msg[0] = GRPOTA_CMD_NOTIFY;
    put16(msg + 1, 0x0080);
    msg[3] = 1;
    put16(msg + 4, code);
    put32(msg + 6, ug->file_size);
    msg[10] = sum8(msg, 10);
    PR_NOTICE("\ncmd:%d\tmask:0x%04X\tprotocol_ver:%d\tota_ver:0x%04X\tfirmware_size:%d\tsign:%s\tpid:%s\tdest_ver:0x%04X",
              0, 0x80, 1, code, ug->file_size, "", "", 0);
    PR_NOTICE("Notify payload len:%d", GRPOTA_NOTIFY_LEN);
    // Without the open image and the stored messages nothing after this step can work.
    int r = grpota_broadcast_prepare(a);
    if (r != 0) {
        PR_ERR("grpota broadcast prepare failed %d, quit group ota process", r);
        end_run();
        return -1;
    }
    for (int pass = 0; pass < 3; pass++) {
        for (grpota_node *n = s_run.list; n && s_running; n = n->next) {
            if (node_flag(&n->notified))
                continue;
            PR_NOTICE("Dev %s start grpota notify.", n->id);
            a->unicast_send(n->id, msg, sizeof msg);
            s_run.notify_cnt++;
            if (a->notify_bcast_step != 0 && s_run.notify_cnt % a->notify_bcast_step == 0) {
                PR_NOTICE("When notified over:%d, broadcast once firmware.", a->notify_bcast_step);
                grpota_update_dev(a);
            }
            if (s_run.notify_cnt % 20 == 0) {
                PR_NOTICE("When notified over:20, report once process.");
                notify_progress();
            }
            grp_sleep(1000);
        }
    }
    for (grpota_node *n = s_run.list; n; n = n->next)
        if (!node_flag(&n->notified))
            PR_NOTICE("Dev %s not notify response.", n->id);
    if (s_run.list) {
        grp_sleep(a->notify_pause_ms);
        change_state(OTA_STAT_FIRM_BROADCAST);
        PR_NOTICE("Leave kora_gw_grpota_notify function!");
        return 0;
    }
    end_run();
    PR_ERR("start ota all failed! quit group ota process");
    return -1;
}

int kora_gw_grpota_pkt_send(const grpota_adapter *a)
{
    uint32_t size = s_run.info.info.file_size;
    PR_NOTICE("broadcast_time_interval:%d\tpacket_sum:%d", a->pkt_interval_ms, size);
    uint8_t *msg = (uint8_t *)pal_malloc(a->pkt_len);
    if (!msg)
        return -3;
    uint32_t sent = 0;
    for (uint32_t k = 0; sent < size; k++) {
        if (!s_running) {
            PR_NOTICE("!!!!!!!!!!!!!Exit group OTA process send pkt!!!!!!!!!!!!!");
            pal_free(msg);
            return -1;
        }
        if (grpota_packet_build(a, k, msg) != 0) {
            PR_ERR("Build payload fail! Err code:%d", -1);
        } else {
            int r = group_send(a, msg, a->pkt_len);
            if (r != 0)
                PR_ERR("ret:%d", r);
        }
        grp_sleep(a->pkt_interval_ms);
        sent += payload_len(a);
        if ((k + 1) % 20 == 0)
            bcast_progress(sent);
        PR_DEBUG("=======packet_size:%d\tseq_grpota:%d=======", sent, k);
    }
    pal_free(msg);
    bcast_progress(sent);
    for (grpota_node *n = s_run.list; n; n = n->next)
        PR_NOTICE("Grpota devid:%s, addgrp result:%d", n->id, n->add_ret);
    PR_NOTICE("Grpota all num:%d\n", s_run.dev_cnt);
    grp_sleep(15000);
    change_state(OTA_STAT_QUERY_LOSS);
    return 0;
}

int query_state_get()
{
    std::lock_guard<std::mutex> g(g_query_over_mutex);
    return s_run.qry_state;
}

void query_state_set(int v)
{
    std::lock_guard<std::mutex> g(g_query_over_mutex);
    s_run.qry_state = v;
}

int grpota_wait_rsp_signal(const grpota_adapter *a)
{
    do {
        if (kora_hal_semaphore_wait(s_run.qry_sem, a->rsp_timeout_ms) != 0) {
            PR_NOTICE("semaphore wait timeout");
            return -20;
        }
    } while (query_state_get() == GRPOTA_QRY_CONTINUE);
    return 0;
}

void grpota_judge_device_next_action(const grpota_adapter *a, grpota_node *n, bool *counted)
{
    PR_NOTICE("Grpota process device devid:%s", n->id);
    int st = query_state_get();
    switch (st) {
    case GRPOTA_QRY_TIMEOUT:
        PR_NOTICE("query timeout.");
        query_state_set(GRPOTA_QRY_CONTINUE);
        advance_node();
        s_run.qry_cnt++;
        *counted = true;
        break;
    case GRPOTA_QRY_NEXT:
        PR_NOTICE("query next.");
        query_state_set(GRPOTA_QRY_CONTINUE);
        n->qry_done = 1;
        advance_node();
        s_run.qry_cnt++;
        *counted = true;
        break;
    case GRPOTA_QRY_CONTINUE:
        PR_NOTICE("query continue.");
        break;
    case GRPOTA_QRY_RESEND: {
        bool same = s_run.loss == s_run.prev_loss && memcmp(s_run.bitmap, s_run.prev_bitmap, s_run.bitmap_size) == 0;
        memcpy(s_run.prev_bitmap, s_run.bitmap, s_run.bitmap_size);
        s_run.prev_loss = s_run.loss;
        PR_NOTICE("query stop.");
        if (same) {
            n->repeat++;
            if (n->repeat >= 6) {
                PR_NOTICE("Repeat resend package cnt > 6, don't resend.");
                n->repeat = 0;
                advance_node();
                s_run.qry_cnt++;
                *counted = true;
            } else {
                change_state(OTA_STAT_LOSS_RESEND);
            }
        } else {
            n->repeat = 0;
            change_state(OTA_STAT_LOSS_RESEND);
        }
        break;
    }
    default:
        PR_ERR("Error Grpota query state:%d.", st);
        break;
    }
    grp_sleep(a->decision_pause_ms);
}

int kora_gw_grpota_query(const grpota_adapter *a)
{
    bool all = true;
    for (grpota_node *n = s_run.list; n; n = n->next)
        all = all && n->qry_done;
    if (all) {
        PR_NOTICE("All devices already query finished,start version loop.");
        change_state(OTA_STAT_LOOPHEART);
        return 0;
    }
    grpota_node *n = s_run.cur ? s_run.cur : s_run.list;
    s_run.cur = n;
    bool counted = false;
    if (n->qry_done) {
        s_run.qry_cnt++;
        counted = true;
        PR_NOTICE("Devid:%s already query finished,next device.", n->id);
        advance_node();
    } else {
        bitmap_reset();
        query_state_set(GRPOTA_QRY_CONTINUE);
        grpota_update_dev(a);
        PR_NOTICE("Query devid:%s", n->id);
        {
            std::lock_guard<std::mutex> g(g_query_over_mutex);
            snprintf(s_run.qry_target, sizeof s_run.qry_target, "%s", n->id);
        }
        for (uint32_t i = 1;; i++) {
            if (!s_running) {
                PR_NOTICE("!!!!!!!!!!!!!Exit group OTA process query pkt!!!!!!!!!!!!!");
                bitmap_reset();
                return -1;
            }
            a->unicast_send(n->id, s_run.qry_msg, GRPOTA_QUERY_LEN);
            int r = grpota_wait_rsp_signal(a);
            if (r == -20) {
                if (i < a->query_attempts) {
                    PR_NOTICE("devid:%s is not reponse, query num=%d again!", n->id, i);
                    continue;
                }
                PR_NOTICE("Already query %d times, but devid:%s is not response, set to fail glag! Next device query",
                          i, n->id);
                query_state_set(GRPOTA_QRY_TIMEOUT);
            } else if (r != 0) {
                PR_ERR("grpota_wait_rsp_signal fail.Err code:%d", r);
            }
            break;
        }
        grpota_judge_device_next_action(a, n, &counted);
    }
    if (s_run.qry_cnt <= 5 || s_run.qry_cnt % 5 == 0)
        grpota_qry_rpt(a);
    // A whole pass is counted once, when the count of queried devices reaches it.
    if (counted && s_run.dev_cnt && s_run.qry_cnt % s_run.dev_cnt == 0) {
        s_run.pass_cnt++;
        PR_NOTICE("Already whole loop %d times", s_run.pass_cnt);
    }
    if (s_run.pass_cnt == a->query_passes && s_state != OTA_STAT_LOOPHEART) {
        PR_NOTICE("Grpota already qry %d count, finish query, start version loop", s_run.pass_cnt);
        change_state(OTA_STAT_LOOPHEART);
        grp_sleep(10000);
    }
    return 0;
}

int grpota_bitmap_next(uint32_t *pos)
{
    for (uint32_t i = *pos; i < s_run.bitmap_size; i++) {
        uint8_t b = s_run.bitmap[i];
        if (b == 0xFF)
            continue;
        for (int j = 0; j < 8; j++) {
            if (!(b & (1u << j))) {
                s_run.bitmap[i] = (uint8_t)(b | (1u << j));
                *pos = i;
                return (int)(i * 8 + j);
            }
        }
    }
    PR_DEBUG("Loop seq complete!");
    return -1;
}

int grpota_resend(const grpota_adapter *a)
{
    if (!s_run.rd) {
        PR_ERR("Failed to open file '%s' for reading: %s\n", s_run.img_path, "not open");
        return -23;
    }
    PR_NOTICE("Grpota start device:%s resend packet", s_run.qry_target);
    uint8_t *msg = (uint8_t *)pal_malloc(a->pkt_len);
    if (!msg)
        return -3;
    uint32_t pos = 0, cnt = 0;
    int k;
    while ((k = grpota_bitmap_next(&pos)) >= 0) {
        if (!s_running) {
            PR_NOTICE("!!!!!!!!!!!!!Exit group OTA process resend pkt!!!!!!!!!!!!!");
            bitmap_reset();
            pal_free(msg);
            return -1;
        }
        PR_NOTICE("===========Resend seq_grpota: %d===========", k);
        int r = grpota_packet_build(a, (uint32_t)k, msg);
        if (r == 0)
            r = group_send(a, msg, a->pkt_len);
        if (r != 0) {
            PR_ERR("ret:%d", r);
            pal_free(msg);
            return r;
        }
        grp_sleep(a->pkt_interval_ms);
        if (++cnt % 50 == 0) {
            PR_NOTICE("Already snd %d packets, report progress once", cnt);
            grpota_qry_rpt(a);
        }
    }
    pal_free(msg);
    grp_sleep(3000);
    change_state(OTA_STAT_QUERY_LOSS);
    PR_NOTICE("Leave count!=0 && MF=0. Leave grpota_resend function!");
    return 0;
}

int grpota_loopheart(const grpota_adapter *a)
{
    pal_free(s_run.first_pkt);
    s_run.first_pkt = nullptr;
    for (int pass = 1; pass <= 8 && s_running; pass++) {
        PR_NOTICE("Loop heart %d times", pass);
        uint32_t pause = pass <= 2 ? 1000 : (pass <= 4 ? 3000 : 5000);
        for (grpota_node *n = s_run.list; n && s_running; n = n->next) {
            if (node_flag(&n->ver_rpt))
                continue;
            PR_NOTICE("Dev %s start loop heart.", n->id);
            if (a->loopheart)
                a->loopheart(n->id);
            grp_sleep(pause);
        }
        PR_NOTICE("Enter grpota_loopheart_rpt function");
    }
    grp_sleep(60000);
    end_run();
    for (grpota_node *n = s_run.list; n; n = n->next)
        if (!node_flag(&n->ver_rpt))
            PR_NOTICE("Not report dev list:%s.", n->id);
    PR_NOTICE("Grpota loopheart finish. All function end");
    return 0;
}

// ---- group membership ----

int map_add_result(int r)
{
    if (r == 0)
        return 0;
    if (r == 1 || r == 3 || r == 4 || r == 5)
        return 1;
    return 2;
}

void batch_report(gw_subdev_grp_upgd_dev_ret *batch, uint32_t *num, int gret)
{
    gw_subdev_grp_upgd_add_ret rep = {};
    rep.type = s_run.type;
    rep.gid = s_run.gid;
    rep.gret = gret;
    rep.count = *num;
    rep.rets = batch;
    gw_subdev_grp_upgd_add_ret_rept(&rep);
    *num = 0;
}

int grpota_add_group(const grpota_adapter *a)
{
    gw_subdev_grp_upgd_dev_ret batch[GRPOTA_BATCH];
    bool done = false;
    for (int pass = 3; pass >= 0 && !done && s_running; pass--) {
        uint32_t num = 0, failed = 0;
        grpota_node *n = s_run.list;
        for (; n && s_running; n = n->next) {
            if (n->add_ret != 0) {
                int online = 0;
                if (gw_subdev_get_online_stat(n->id, &online) != 0)
                    PR_ERR("grpota get device onlie state fail!");
                if (online) {
                    int r = a->grp_opreate_cb(0, n->id, s_run.grp_id);
                    PR_NOTICE("grpota add grp result %d", r);
                    n->add_ret = map_add_result(r);
                } else {
                    PR_NOTICE("grpota device %s not online, loop it in next turn soon.", n->id);
                    n->add_ret = 2;
                }
                if (n->add_ret != 0)
                    failed++;
            }
            if (!n->reported) {
                snprintf(batch[num].cid, sizeof batch[num].cid, "%s", n->id);
                batch[num].ret = n->add_ret;
                num++;
                if (n->add_ret == 0)
                    n->reported = 1;
            }
            if (num == GRPOTA_BATCH) {
                bool last = n->next == nullptr;
                int gret = last && failed == 0 ? 0 : (last && pass == 0 ? 2 : 1);
                batch_report(batch, &num, gret);
                done = gret == 0;
            }
        }
        if (num > 0) {
            bool last = n == nullptr; // every node walked
            int gret = last && failed == 0 ? 0 : (last && pass == 0 ? 2 : 1);
            batch_report(batch, &num, gret);
        }
        PR_NOTICE("add group round[%d], failed %d", pass, failed);
        if (failed == 0)
            done = true;
    }
    bool any = false;
    for (grpota_node *n = s_run.list; n; n = n->next)
        any = any || n->add_ret == 0;
    if (!any) {
        PR_ERR("add devices add group failed,exit.");
        return -1;
    }
    std::lock_guard<std::mutex> g(s_list_mu);
    grpota_node **pp = &s_run.list;
    while (*pp && s_running) {
        grpota_node *n = *pp;
        if (n->add_ret != 0) {
            PR_NOTICE("Delete devid:%s", n->id);
            *pp = n->next;
            pal_free(n);
            s_run.dev_cnt--;
        } else {
            pp = &n->next;
        }
    }
    return 0;
}

// ---- timers ----

void tm_all_cb(TIMER_ID, void *)
{
    PR_ERR("grpota timeout!");
    end_run();
}

void tm_dl_cb(TIMER_ID, void *)
{
    if (image_exists()) {
        PR_NOTICE("Grpota file download success.");
        return;
    }
    PR_ERR("Grpota file is not download after 3mins, over grpota and report cloud at the same time");
    end_run();
}

void grpota_netinfo_check_cb(TIMER_ID, void *)
{
    int st = get_gw_nw_status();
    if (st > 1) {
        PR_DEBUG("Grpota check net is valid");
        s_run.net_fail = 0;
        return;
    }
    PR_NOTICE("get_gw_nw_status() return %d", st);
    s_run.net_fail++;
    PR_NOTICE("Grpota check net is invalid, check %d times", s_run.net_fail);
    if (s_run.net_fail >= GRPOTA_NET_FAIL_MAX) {
        PR_ERR("Grpota check net is invalid, already check 5mins. Stop grpota");
        s_run.net_fail = 0;
        end_run();
    }
}

// ---- clean-up ----

void free_ptr(void **p)
{
    if (!*p) {
        PR_TRACE("Pointer is null,do not free again.");
        return;
    }
    pal_free(*p);
    *p = nullptr;
}

void grpota_recycle(const grpota_adapter *a)
{
    std::lock_guard<std::mutex> g(s_recycle_mu);
    PR_NOTICE("grp ota start recycle resources");
    end_run();
    int over = gw_subdev_grp_upgd_over(s_run.gid, s_run.type);
    if (a && a->end)
        a->end(over);
    if (s_run.qry_sem) {
        pal_semaphore_release(s_run.qry_sem);
        s_run.qry_sem = nullptr;
    }
    TIMER_ID *tms[] = {&s_run.tm_all, &s_run.tm_net, &s_run.tm_dl};
    for (TIMER_ID *t : tms) {
        if (*t) {
            pal_sw_timer_stop(*t);
            pal_sw_timer_delete(*t);
            *t = nullptr;
        }
    }
    PR_NOTICE("deleting group");
    if (!a || !a->grp_opreate_cb) {
        PR_NOTICE("grp_opreate_cb is null");
    } else {
        for (grpota_node *n = s_run.list; n; n = n->next)
            if (n->add_ret == 0)
                a->grp_opreate_cb(1, n->id, s_run.grp_id);
    }
    release_write_file();
    if (s_run.rd) {
        fclose(s_run.rd);
        s_run.rd = nullptr;
    }
    std::lock_guard<std::mutex> lg(s_list_mu);
    free_ptr((void **)&s_run.bitmap);
    free_ptr((void **)&s_run.prev_bitmap);
    free_ptr((void **)&s_run.first_pkt);
    if (!s_run.list)
        PR_DEBUG("Input list is null!");
    else
        PR_DEBUG("Release list");
    for (grpota_node *n = s_run.list; n;) {
        grpota_node *next = n->next;
        pal_free(n);
        n = next;
    }
    {
        std::lock_guard<std::mutex> q(g_query_over_mutex);
        memset(&s_run, 0, sizeof s_run);
    }
    s_state = OTA_STAT_IDLE;
    s_dl_start = 0;
    gid_stale_delete();
    // From here a new run may start (on the run thread only its return is left).
    s_thread_alive = 0;
    PR_NOTICE("group ota done");
}

// ---- thread ----

void grpota_thread(void *arg)
{
    const grpota_adapter *a = (const grpota_adapter *)arg;
    while (s_running) {
        if (!a) {
            PR_ERR("cannot found cur_adapter, stop process!");
            end_run();
            break;
        }
        switch (s_state.load()) {
        case OTA_STAT_IDLE:
            if (a->prepare) {
                char **ids = (char **)pal_calloc(s_run.dev_cnt ? s_run.dev_cnt : 1, sizeof(char *));
                if (!ids) {
                    PR_ERR("malloc failed!");
                    end_run();
                    break;
                }
                uint32_t i = 0;
                for (grpota_node *n = s_run.list; n && i < s_run.dev_cnt; n = n->next)
                    ids[i++] = n->id;
                a->prepare(ids, s_run.dev_cnt, s_run.dev_cnt);
                pal_free(ids);
            }
            change_state(OTA_STAT_ADD_GROUP);
            break;
        case OTA_STAT_ADD_GROUP: {
            int r = grpota_add_group(a);
            if (r != 0) {
                PR_ERR("add group failed ret %d!", r);
                end_run();
            }
            if (s_run.tm_dl)
                sys_start_timer(s_run.tm_dl, GRPOTA_DOWNLOAD_CHECK_MS, TIMER_ONCE);
            s_dl_start = 0;
            change_state(OTA_STAT_DOWNLOAD_FILE);
            break;
        }
        case OTA_STAT_DOWNLOAD_FILE:
            if (s_dl_start.exchange(0))
                grpota_download_start(a);
            break;
        case OTA_STAT_NOTIFY_DEV:
            kora_gw_grpota_notify(a);
            break;
        case OTA_STAT_FIRM_BROADCAST:
            kora_gw_grpota_pkt_send(a);
            break;
        case OTA_STAT_QUERY_LOSS:
            kora_gw_grpota_query(a);
            break;
        case OTA_STAT_LOSS_RESEND:
            grpota_resend(a);
            break;
        case OTA_STAT_LOOPHEART:
            grpota_loopheart(a);
            break;
        default:
            end_run();
            break;
        }
        grp_sleep(10);
    }
    s_run.thread = nullptr;
    grpota_recycle(a);
}

void grpota_req_cb(const gw_subdev_grp_upgd_req *req) { grpota_request_handle(req); }
void grpota_upgd_cb(const gw_subdev_grp_upgd_notice *n) { grpota_upgrade_info_handle(n); }

int grpota_init()
{
    int r = gw_subdev_group_upgrade_init(grpota_req_cb, grpota_upgd_cb);
    if (r != 0) {
        PR_ERR("init failed ret %d!", r);
        return r;
    }
    PR_NOTICE("GW support group ota ability");
    gw_http_report_meta("otaGroupUpgradeEnable", "{\"otaGroupUpgradeEnable\":true}");
    gid_stale_delete();
    return 0;
}

int grpota_start(const gw_subdev_grp_upgd_req *req)
{
    if (s_running || s_state != OTA_STAT_IDLE || s_thread_alive) {
        PR_ERR("group ota is ongoing!");
        return -23;
    }
    if (!req->ids || req->count == 0 || !id_valid(req->ids[0], GRPOTA_DEV_ID_LEN)) {
        PR_ERR("invalid param!");
        PR_ERR("get grp_info failed, exit!");
        return -2;
    }
    {
        std::lock_guard<std::mutex> q(g_query_over_mutex);
        memset(&s_run, 0, sizeof s_run);
    }
    s_run.type = req->type;
    s_run.gid = req->gid;
    if (gid_alloc(s_run.type, s_run.gid, &s_run.grp_id) != 0) {
        PR_ERR("get grp_info failed, exit!");
        return -1;
    }
    grpota_node **tail = &s_run.list;
    uint32_t valid = 0;
    for (uint32_t i = 0; i < req->count; i++) {
        if (!id_valid(req->ids[i], GRPOTA_DEV_ID_LEN)) {
            PR_ERR("%d dev_list.id is null!", i);
            continue;
        }
        grpota_node *n = (grpota_node *)pal_calloc(1, sizeof *n);
        if (!n)
            break;
        memcpy(n->id, req->ids[i], GRPOTA_DEV_ID_LEN);
        n->add_ret = 2;
        *tail = n;
        tail = &n->next;
        valid++;
    }
    if (valid != req->count)
        PR_ERR("Error: actual dev's num:%d, but getinfo dev's num:%d", valid, req->count);
    s_run.dev_cnt = valid;
    const grpota_adapter *a = adapter_get(s_run.type);
    if (!a) {
        PR_ERR("get adapter failed, type:%d", s_run.type);
        return -6;
    }
    s_run.adapter = a;
    if (pal_sw_timer_create(tm_all_cb, nullptr, &s_run.tm_all) != 0 ||
        pal_sw_timer_create(grpota_netinfo_check_cb, nullptr, &s_run.tm_net) != 0 ||
        pal_sw_timer_create(tm_dl_cb, nullptr, &s_run.tm_dl) != 0) {
        PR_ERR("register timer failed ret %d!", -1);
        return -1;
    }
    if (kora_hal_semaphore_create_init(&s_run.qry_sem, 0, 1) != 0)
        return -1;
    if (a->allowed && a->allowed() != 0) {
        PR_ERR("ota not allowed");
        return -23;
    }
    PR_NOTICE("start subdev group ota!");
    for (grpota_node *n = s_run.list; n; n = n->next)
        PR_NOTICE("devid:%s", n->id);
    PR_NOTICE("dev_sum:%d\tgid:%hx", s_run.dev_cnt, (unsigned short)s_run.gid);
    s_running = 1;
    s_thread_alive = 1;
    THREAD_CFG_T cfg = {6144, 2, "kora_group_ota"};
    int r = pal_thread_create_and_start(&s_run.thread, nullptr, nullptr, grpota_thread, (void *)a, &cfg);
    if (r != 0) {
        PR_ERR("create group ota thread failed %d!", r);
        s_running = 0;
        s_thread_alive = 0;
    } else {
        PR_NOTICE("group ota thread start success!");
    }
    sys_start_timer(s_run.tm_all, GRPOTA_RUN_TIMEOUT_MS, TIMER_ONCE);
    sys_start_timer(s_run.tm_net, GRPOTA_NET_CHECK_MS, TIMER_CYCLE);
    return r;
}

int kora_z3_qryrsp_process(const uint8_t *data, uint32_t n, int mf)
{
    std::unique_lock<std::mutex> lg(s_list_mu);
    uint32_t pkts = s_run.adapter ? packet_count(s_run.adapter) : 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t k = (uint32_t)data[3 + 2 * i] | ((uint32_t)data[4 + 2 * i] << 8);
        // Numbers past the image or the bitmap name no packet.
        if (k / 8 >= s_run.bitmap_size || k >= pkts || !s_run.bitmap)
            continue;
        s_run.bitmap[k / 8] = (uint8_t)(s_run.bitmap[k / 8] & ~(1u << (k & 7)));
    }
    s_run.loss = (uint16_t)(s_run.loss + n);
    lg.unlock();
    const grpota_adapter *a = adapter_get(s_run.type);
    if (!a) {
        PR_ERR("get adapter failed, type:%d", s_run.type);
        return -6;
    }
    PR_NOTICE("Start judge next device | query again | resend!");
    if (n == 0 && !mf) {
        PR_NOTICE("Enter count=0 && MF=0. Query next device!");
        std::lock_guard<std::mutex> g(g_query_over_mutex);
        if (s_run.qry_state != GRPOTA_QRY_CONTINUE)
            PR_NOTICE("One query but response many times!");
        s_run.qry_state = GRPOTA_QRY_NEXT;
    } else if (n > 0 && mf) {
        PR_NOTICE("Enter count!=0 && MF=1. Wait 500ms. Query again!");
        char target[GRPOTA_ID_BUF];
        {
            std::lock_guard<std::mutex> g(g_query_over_mutex);
            memcpy(target, s_run.qry_target, sizeof target);
        }
        PR_NOTICE("Start query dev_id:%s", target);
        uint8_t q[GRPOTA_QUERY_LEN] = {0};
        q[0] = GRPOTA_CMD_QUERY;
        put16(q + 1, grpota_version_code(s_run.info.info.sw_ver));
        q[7] = sum8(q, 7);
        kora_hal_semaphore_post(s_run.qry_sem);
        grp_sleep(500);
        int r = a->unicast_send(target, q, sizeof q);
        if (r != 0) {
            PR_ERR("ret:%d", r);
            return r;
        }
        PR_NOTICE("Leave MF=1 or query again. Wait query response.");
        return 0;
    } else if (n > 0) {
        uint32_t total = s_run.info.info.file_size / payload_len(a);
        PR_NOTICE("Enter count!=0 && MF==0, active resend packet work");
        PR_NOTICE("loss pack:%d, total:%d, loss rate:%.2f", s_run.loss, total, total ? (double)s_run.loss / total : 0.0);
        query_state_set(GRPOTA_QRY_RESEND);
    } else {
        PR_ERR("Error: count:%d, flag:%d", n, mf);
        return -2;
    }
    PR_DEBUG("Send grpota_query_cond signal!");
    kora_hal_semaphore_post(s_run.qry_sem);
    return 0;
}

} // namespace

uint8_t grpota_version_code(const char *sw_ver)
{
    if (!sw_ver)
        return 0;
    int major = 0, minor = 0, patch = 0;
    const char *last = strrchr(sw_ver, '.');
    if (last) {
        patch = atoi(last + 1);
        const char *prev = last;
        while (prev > sw_ver && *(prev - 1) != '.')
            prev--;
        minor = atoi(prev);
        if (prev > sw_ver) {
            const char *p = prev - 1;
            while (p > sw_ver && *(p - 1) != '.')
                p--;
            major = atoi(p);
        }
    } else {
        patch = atoi(sw_ver);
    }
    PR_DEBUG("Out version: %d.%d.%d\n", major, minor, patch);
    uint8_t code = (uint8_t)(((major * 64) & 0xC0) | ((minor * 16) & 0x30) | (patch & 0x0F));
    PR_DEBUG("Firmware version: In %s, Out %02x\n", sw_ver, code);
    return code;
}

int grpota_adapter_register(const grpota_adapter *adapter)
{
    std::unique_lock<std::mutex> g(s_reg_mu);
    if (s_adapter_num >= GRPOTA_ADAPTER_MAX) {
        PR_ERR("group ota adapter over limit!");
        return -24;
    }
    if (!s_inited) {
        g.unlock();
        int r = grpota_init();
        if (r != 0)
            return r;
        g.lock();
        s_inited = true;
    }
    if (!adapter) {
        PR_ERR("invalid param");
        return -2;
    }
    s_adapters[s_adapter_num++] = *adapter;
    PR_NOTICE("adapter type[%d] registered", adapter->type);
    return 0;
}

int grpota_request_handle(const gw_subdev_grp_upgd_req *req)
{
    if (!req) {
        PR_ERR("invalid param!");
        return -2;
    }
    int r = -1;
    if (req->action == 1) {
        r = grpota_start(req);
        if (r == 0)
            return 0;
    }
    grpota_stop();
    return req->action == 1 ? r : 0;
}

int grpota_upgrade_info_handle(const gw_subdev_grp_upgd_notice *info)
{
    if (!info) {
        PR_ERR("%s null", "info");
        return -2;
    }
    if (info->type != s_run.type || info->gid != s_run.gid) {
        PR_ERR("type[%d] err or gid[%d] err!", info->type, info->gid);
        end_run();
        return -2;
    }
    s_run.info = *info;
    if (!s_running) {
        PR_ERR("ota not running!");
        return -23;
    }
    if (s_run.wr) {
        PR_ERR("grpota_upgrade_file_handle is already exist, avoid report gret:2 twice problem");
        grpota_stop();
        return -1;
    }
    s_dl_start = 1;
    return 0;
}

int grpota_stop(void)
{
    PR_NOTICE("!!!!!!!!!!!!!Exit group OTA process!!!!!!!!!!!!!");
    if (s_running || s_thread_alive) {
        end_run();
        return 0;
    }
    grpota_recycle(nullptr);
    return 0;
}

int grpota_state_get(void) { return s_running ? s_state.load() : 0; }

int grpota_dev_version_report(const char *dev_id, const char *ver)
{
    if (!dev_id || !ver) {
        PR_ERR("%s null", !dev_id ? "dev_id" : "ver");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_list_mu);
    grpota_node *n = s_run.list;
    while (n && strcmp(n->id, dev_id) != 0)
        n = n->next;
    if (!n)
        return -2;
    PR_NOTICE("update %s version.", dev_id);
    int r = gw_subdev_grp_upgd_dev_ver_update(s_run.gid, s_run.type, dev_id, ver, nullptr, 0);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    n->ver_rpt = 1;
    return 0;
}

int group_ota_data_report(const char *dev_id, const uint8_t *data, uint32_t len)
{
    if (!dev_id || !data) {
        PR_ERR("%s null", !dev_id ? "dev_id" : "data");
        return -2;
    }
    if (len == 0)
        return 0;
    if (data[0] == GRPOTA_CMD_NOTIFY_RSP) {
        std::lock_guard<std::mutex> g(s_list_mu);
        if (len >= 2 && data[1] == 0)
            for (grpota_node *n = s_run.list; n; n = n->next)
                if (strcmp(n->id, dev_id) == 0)
                    n->notified = 1;
        return 0;
    }
    if (data[0] != GRPOTA_CMD_QUERY_RSP)
        return 0;
    {
        std::lock_guard<std::mutex> g(g_query_over_mutex);
        if (strcmp(s_run.qry_target, dev_id) != 0) {
            PR_ERR("target devid:%s,real devid:%s.", s_run.qry_target, dev_id);
            return -1;
        }
    }
    if (len < 4)
        return -2;
    uint32_t n = data[1];
    if (n > GRPOTA_QRY_RSP_MAX || len < 4 + 2 * n)
        return -2;
    uint8_t cal = sum8(data, 3 + 2 * n);
    if (cal != data[3 + 2 * n]) {
        PR_ERR("Grpota query response check_sum8 err, cal sum_check:0x%02x && rpt sum_check:0x%02x", cal,
               data[3 + 2 * n]);
        return -2;
    }
    PR_NOTICE("Grpota report dev:%s cmd:0x%02x, count:%d, flag:%d", dev_id, data[0], n, data[2]);
    PR_NOTICE("Group ota continue process");
    return kora_z3_qryrsp_process(data, n, data[2] & 1);
}

void grpota_set_sleep(void (*sleep_ms)(uint32_t ms)) { s_sleep = sleep_ms ? sleep_ms : default_sleep; }

void grpota_set_download(GRPOTA_DOWNLOAD_FN fn) { s_download = fn ? fn : gw_subdev_grp_upgd_download; }

void grpota_reset(void)
{
    std::lock_guard<std::mutex> g(s_reg_mu);
    s_adapter_num = 0;
    s_inited = false;
}
