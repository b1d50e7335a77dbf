// Replay-protection list: single adds and deletes on bind and unbind, and a full replacement
// (clear, then adds of up to 100 addresses) shortly after the NCP's mesh start and then hourly,
// with a growing back-off while the NCP refuses.
#include "mesh_host/kora_ble_host_rpl.h"

#include "mesh_host/kora_gecko_mesh_cmd.h"
#include "kora_ble_host_mesh.h"

#include "base_event.h"
#include "gw_ez_list.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint32_t SYNC_PERIOD_MS = 3600000;
constexpr uint32_t RETRY_VERSION_MS = 60000;
constexpr uint32_t RETRY_WALK_MS = 3000;
constexpr uint32_t BACKOFF_FIRST_S = 30;
constexpr uint32_t BACKOFF_CAP_S = 3600;
constexpr uint32_t ID_MAX = 25;

// State shared by the timer callback, the bind events and the send path. The first four members
// are set up by kora_ble_host_rpl_init; backoff is in seconds, with 0 meaning that no failure is
// outstanding.
struct RplMgr {
    bool inited;
    GW_TM_MSG_S *timer;
    GW_THREAD_POOL_HDL_S *thread;
    GW_EZ_LIST_ID ids;
    uint32_t backoff;
    uint32_t last_arm_ms;
};
RplMgr gs_mesh_rpl_mgr;

const GW_THREAD_POOL_REQ_S RPL_REQ = {"mesh_rpl"};

// Starts the timer whose callback is the full sync. The sync chain has no periodic timer: each
// pass has to arm the next one, so a path that returns without arming ends the chain until
// something else calls this.
void arm(uint32_t ms)
{
    if (!gs_mesh_rpl_mgr.inited) {
        PR_ERR("gs_mesh_rpl_mgr NOT inited.");
        return;
    }
    gs_mesh_rpl_mgr.last_arm_ms = ms;
    gw_thread_pool_start_tm_msg(gs_mesh_rpl_mgr.thread, gs_mesh_rpl_mgr.timer, ms, 0);
}

// Arms the next full sync after a failed send. The whole sync is repeated, not the failed chunk,
// because the address buffer is released with its command and the sub-devices may have changed by
// then.
void backoff()
{
    arm(kora_ble_host_rpl_backoff_next() * 1000);
}

// Folds a dotted version into one number so that parts compare numerically: "3.21.8" gives 32108
// and "3.9.12" gives 30912, although a string compare would order them the other way. Parts that
// are missing count as 0, so "3.21" gives 32100 and null gives 0. The order holds while the second
// and third parts stay below 100.
int ver_num(const char *v)
{
    int a = 0, b = 0, c = 0;
    if (v)
        sscanf(v, "%d.%d.%d", &a, &b, &c);
    return a * 10000 + b * 100 + c;
}

void log_old_version(const char *v)
{
    PR_WARN("version:%s,not support rpl cmd,should update ncp version to at least %s.", v, KORA_BLE_RPL_MIN_VER);
}

// Writes the address that a mesh sub-device's id spells in hex, most significant byte first:
// "0012" becomes 0x00, 0x12. An id that does not parse becomes address 0, so that the entry still
// fills its two bytes.
void put_addr(uint8_t *out, const char *id)
{
    unsigned short a = 0;
    if (sscanf(id, "%hx", &a) != 1)
        a = 0;
    out[0] = (uint8_t)(a >> 8);
    out[1] = (uint8_t)a;
}

void tm_cb(GW_TM_MSG_S *)
{
    kora_ble_host_rpl_sync_run();
}

// Common part of the bind and unbind events: filters for mesh nodes and posts a single-address
// command. Nothing is sent to the NCP here; that happens when the posted command reaches
// kora_ble_host_rpl_send.
int event_cb(void *data, uint32_t type)
{
    PR_INFO(type == KORA_BLE_RPL_BIND ? "subdev_bind evt." : "subdev_unbind evt.");
    // The event data points to a record that begins with the id pointer, hence the double
    // indirection.
    const char *id = data ? *(const char *const *)data : nullptr;
    if (!id) {
        PR_ERR("evt param is null.");
        return -2;
    }
    const char *ver = cmd_host_ncp_version_get();
    // Without a known version it is not yet clear that the NCP takes the command. The event itself
    // is dropped; the full sync armed here reads the sub-devices afresh and so picks up the
    // change.
    if (!cmd_host_state_is_get_cmd() || !ver[0]) {
        arm(RETRY_VERSION_MS);
        return 0;
    }
    if (!kora_ble_host_rpl_ver_ok(ver)) {
        log_old_version(ver);
        return -4;
    }
    KORA_BLE_MESH_SUBDEV_S dev;
    // Type and subtype come from the gateway's record, so on an unbind the record must still be
    // there when the event arrives.
    if (kora_ble_mesh_glue_subdev_get(id, &dev) != 0) {
        PR_ERR("dev_id:%s not exist.", id);
        return -952;
    }
    if (!(dev.tp == 1 && dev.sub_tp == 0))
        return 0;
    PR_INFO("mesh op evt type:%u.", type);
    // Heap memory, because the post does not wait. The buffer belongs to the command from the post
    // on and is freed by kora_ble_host_rpl_release.
    uint8_t *buf = (uint8_t *)pal_malloc(2);
    if (!buf) {
        PR_ERR("Malloc err.");
        return -3;
    }
    put_addr(buf, id);
    kora_ble_mesh_glue_rpl_post(type, buf, 2);
    return 0;
}

} // namespace

// Gets the thread, timer and list before subscribing, since the callbacks use them. After a
// failure it may be called again: a timer or list that already exists is kept.
int kora_ble_host_rpl_init(void)
{
    if (gs_mesh_rpl_mgr.inited)
        return 0;
    int rt = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &RPL_REQ, &gs_mesh_rpl_mgr.thread);
    if (rt == 0 && !gs_mesh_rpl_mgr.timer)
        rt = gw_thread_pool_cr_tm_msg_hand(gs_mesh_rpl_mgr.thread, tm_cb, nullptr, &gs_mesh_rpl_mgr.timer);
    if (rt == 0 && !gs_mesh_rpl_mgr.ids) {
        GW_EZ_LIST_PARAM_S p = {pal_free, nullptr};
        rt = gw_ez_list_create(&p, &gs_mesh_rpl_mgr.ids);
    }
    if (rt == 0)
        rt = qx_subscribe_event("dev.bind", "mesh_rpl", kora_ble_host_rpl_bind_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt == 0)
        rt = qx_subscribe_event("dev.unbind", "mesh_rpl", kora_ble_host_rpl_unbind_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    // Set last, so arm() refuses to start the timer until each step above has succeeded.
    gs_mesh_rpl_mgr.inited = true;
    PR_INFO("mesh rpl init success.");
    return 0;
}

// Both arguments are in seconds and are added: 30 and 5 arm the timer for 35000 ms.
void kora_ble_host_rpl_timer_start(uint32_t a, uint32_t b)
{
    arm((a + b) * 1000);
}

int kora_ble_host_rpl_ver_ok(const char *version)
{
    PR_DEBUG("compare ver[%s] and ver[%s]", version ? version : "", KORA_BLE_RPL_MIN_VER);
    int n1 = ver_num(version), n2 = ver_num(KORA_BLE_RPL_MIN_VER);
    PR_DEBUG("ver1num:%d, ver2num:%d", n1, n2);
    return n1 >= n2 ? 1 : 0;
}

// Walk callback that gathers the ids of mesh nodes. The record is valid just for this call, so the
// id is copied; the list owns the copy once the insert succeeds. A non-zero result ends the walk,
// and the sync then retries.
int kora_ble_host_rpl_collect(const KORA_BLE_MESH_SUBDEV_S *dev, void *)
{
    if (!(dev->tp == 1 && dev->sub_tp == 0))
        return 0;
    PR_DEBUG("mesh node id:%s", dev->id);
    size_t n = strnlen(dev->id, ID_MAX);
    char *copy = (char *)pal_malloc(n + 1);
    if (!copy)
        return -3;
    memcpy(copy, dev->id, n);
    copy[n] = 0;
    int rt = gw_ez_list_insert_end(gs_mesh_rpl_mgr.ids, copy);
    if (rt != 0)
        pal_free(copy);
    return rt;
}

// Builds the complete address list and posts it as one command. The path continues on the NCP host
// task in kora_ble_host_rpl_send, which arms the next pass according to the outcome.
void kora_ble_host_rpl_sync_run(void)
{
    const char *ver = cmd_host_ncp_version_get();
    if (!ver[0]) {
        arm(RETRY_VERSION_MS);
        return;
    }
    if (!kora_ble_host_rpl_ver_ok(ver)) {
        log_old_version(ver);
        return;
    }
    // Entries of an earlier walk that failed part-way would be sent twice: start empty.
    gw_ez_list_clear(gs_mesh_rpl_mgr.ids);
    if (kora_ble_mesh_glue_subdev_walk(kora_ble_host_rpl_collect, nullptr) != 0) {
        arm(RETRY_WALK_MS);
        return;
    }
    uint32_t num = 0;
    if (gw_ez_list_get_num(gs_mesh_rpl_mgr.ids, &num) != 0) {
        PR_ERR("gw_ez_list_get_num err.");
        return;
    }
    PR_INFO("node_num:%u", num);
    // With no mesh nodes the command still goes out, with a null buffer and length 0, so that the
    // NCP's list is cleared.
    uint8_t *buf = num ? (uint8_t *)pal_malloc(num * 2) : nullptr;
    if (num && !buf) {
        PR_ERR("Malloc err.");
        gw_ez_list_clear(gs_mesh_rpl_mgr.ids);
        return;
    }
    for (uint32_t i = 0; i < num; i++) {
        void *id = nullptr;
        if (gw_ez_list_pop_begin(gs_mesh_rpl_mgr.ids, &id) != 0 || !id) {
            PR_ERR("gw_ez_list_pop_begin err.");
            pal_free(buf);
            return;
        }
        // Each address takes two bytes, so entry 3 lands at offsets 6 and 7. The popped id is now
        // owned here and is freed once converted.
        put_addr(buf + 2 * i, (const char *)id);
        pal_free(id);
    }
    kora_ble_mesh_glue_rpl_post(KORA_BLE_RPL_FULL, buf, num * 2);
}

int kora_ble_host_rpl_bind_cb(void *data)
{
    return event_cb(data, KORA_BLE_RPL_BIND);
}

int kora_ble_host_rpl_unbind_cb(void *data)
{
    return event_cb(data, KORA_BLE_RPL_UNBIND);
}

// Sends one message: command, subcommand, count, then count addresses of two bytes. The length is
// passed on as a byte, so count may be at most 126 (3 + 252 = 255); full chunks of 100 need 203.
// The return value covers the transport, out_status the NCP's answer.
int kora_ble_host_rpl_cmd(uint8_t sub, const uint8_t *addrs, uint8_t count, uint8_t *out_status)
{
    uint32_t len = 3 + 2u * count;
    uint8_t *msg = (uint8_t *)pal_malloc(len);
    if (!msg) {
        PR_ERR("Malloc err.");
        return -3;
    }
    msg[0] = KORA_BLE_RPL_CMD;
    msg[1] = sub;
    msg[2] = count;
    if (count)
        memcpy(msg + 3, addrs, 2u * count);
    uint8_t reply[16];
    uint16_t reply_len = 0;
    int rt = kora_gecko_cmd_user_message_to_target(msg, (uint8_t)len, reply, sizeof reply, &reply_len);
    pal_free(msg);
    if (rt != 0) {
        PR_ERR("rpl cmd:0x%x is error, result: 0x%x!", KORA_BLE_RPL_CMD, rt);
        return -1;
    }
    uint8_t st = 0;
    // Byte 2 of a four-byte reply is the result and byte 3 the number of addresses handled. A
    // reply of another length leaves the status at 0.
    if (reply_len == 4 && reply[2] != 0) {
        PR_ERR("rpl cmd result failed: 0x%x!", reply[2]);
        st = 1;
    } else if (reply_len == 4 && reply[3] != count) {
        PR_ERR("rpl cmd return node num not equel: %d,%d", reply[3], count);
        st = 2;
    }
    if (out_status)
        *out_status = st;
    return 0;
}

// Doubles the delay for each failure in a row. The limit is tested before doubling, so the values
// run 30, 60, 120, 240, 480, 960, 1920, 3840 and then stay at 3840.
uint32_t kora_ble_host_rpl_backoff_next(void)
{
    uint32_t &b = gs_mesh_rpl_mgr.backoff;
    if (b == 0)
        b = BACKOFF_FIRST_S;
    else if (b < BACKOFF_CAP_S)
        b *= 2;
    PR_INFO("backoff_intv:%u", b);
    return b;
}

// Runs a posted command against the NCP. It returns 0 even when the NCP refuses, because recovery
// goes through the timer and not through the command's result.
int kora_ble_host_rpl_send(uint32_t type, const uint8_t *buf, uint32_t len)
{
    if (type == KORA_BLE_RPL_BIND || type == KORA_BLE_RPL_UNBIND) {
        if (len != 2 || !buf) {
            PR_ERR("Invalid nodeid len:%u", len);
            return 0;
        }
        uint8_t st = 0;
        // The outcome of a single add or delete is not acted on; the next full sync rebuilds the
        // list.
        kora_ble_host_rpl_cmd(type == KORA_BLE_RPL_BIND ? KORA_BLE_RPL_SUB_ADD : KORA_BLE_RPL_SUB_DELETE, buf, 1, &st);
        return 0;
    }
    if (type != KORA_BLE_RPL_FULL)
        return 0;
    uint8_t st = 0;
    int rt = kora_ble_host_rpl_cmd(KORA_BLE_RPL_SUB_CLEAR, nullptr, 0, &st);
    if (rt != 0) {
        PR_ERR("rpl send clear failed rt:%d", rt);
        backoff();
        return 0;
    }
    uint32_t count = len / 2;
    for (uint32_t off = 0; off < count; off += KORA_BLE_RPL_CHUNK_ADDRS) {
        // For 250 addresses the offsets are 0, 100 and 200 and the chunks 100, 100 and 50. A
        // failure midway leaves a partial list, which the clear at the start of the next full pass
        // removes.
        uint32_t n = count - off < KORA_BLE_RPL_CHUNK_ADDRS ? count - off : KORA_BLE_RPL_CHUNK_ADDRS;
        st = 0;
        rt = kora_ble_host_rpl_cmd(KORA_BLE_RPL_SUB_ADD, buf + 2 * off, (uint8_t)n, &st);
        if (rt != 0 || st != 0) {
            PR_ERR("rpl send add result fail:%d", st);
            backoff();
            return 0;
        }
    }
    // Reached just when the clear was delivered and each chunk accepted, so a later failure starts
    // again from the first delay.
    gs_mesh_rpl_mgr.backoff = 0;
    arm(SYNC_PERIOD_MS);
    return 0;
}

// Release hook of the posted command; param is the command's own parameter block. Clearing buf
// there makes a second release of the same block find null instead of freeing twice.
void kora_ble_host_rpl_release(uint32_t cmd, void *param)
{
    KORA_BLE_RPL_PARAM_S *p = (KORA_BLE_RPL_PARAM_S *)param;
    if (cmd != 0x2009 || !p || p->len == 0)
        return;
    if (!p->buf) {
        PR_ERR("Pointer is null,do not free again.");
        return;
    }
    pal_free(p->buf);
    p->buf = nullptr;
}

uint32_t kora_ble_host_rpl_last_arm_ms(void)
{
    return gs_mesh_rpl_mgr.last_arm_ms;
}

uint32_t kora_ble_host_rpl_backoff_get(void)
{
    return gs_mesh_rpl_mgr.backoff;
}

void kora_ble_host_rpl_backoff_set(uint32_t s)
{
    gs_mesh_rpl_mgr.backoff = s;
}
