// Beacon groups: adding a device to a group or removing it, by sending the membership command
// until the device answers with its group list (five commands, 3 s apart), and repairing a full
// list by removing the groups the cloud no longer knows for the device. The caller's thread waits;
// the answer is applied by "ble_mgr" under the receive cache mutex, which guards the sync record.
// One sync runs at a time: a second caller waits for the first to end.
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "ble_master_owner.h"
#include "kora_gw_beacon_priv.h"
#include "kora_gw_beacon_protocol.h"
#include "kora_gw_beacon_svc.h"
#include "kora_gw_bt_http.h"
#include "pal_log.h"

#define GRP_LIST_MAX 32
#define GRP_FULL 8
#define GRP_TRIES 5
#define GRP_SEND_GAP_S 2
#define V1_CODE_GROUP 2048
#define V2_SUB_CONTROL 1
#define V2_GRP_ADD 0xA1
#define V2_GRP_DEL 0xA2
#define V2_GRP_ANSWER 163
#define V1_GRP_ANSWER 2

enum { SYNC_IDLE = 0, SYNC_WAIT = 1, SYNC_DONE = 2, SYNC_FAIL = 3 };

static struct {
    uint32_t kind;
    char id[13];
    uint8_t payload[9];
    uint8_t len;
    uint32_t state;
    uint8_t code;
    uint8_t attempts;
    uint32_t action;
    uint8_t group;
    uint16_t list[GRP_LIST_MAX];
    uint16_t num;
    uint32_t last_send;
} beacon_group_sync;

static std::mutex s_call_mu;

static void grp_cmd(uint32_t kind, const char *id, uint32_t action, uint8_t group)
{
    if (kind) {
        uint8_t p[2] = {(uint8_t)(action ? V2_GRP_DEL : V2_GRP_ADD), group};
        kora_gw_beacon_v2_send(id, V2_SUB_CONTROL, p, 2);
    } else {
        uint8_t p[2] = {(uint8_t)(action ? 1 : 0), group};
        kora_gw_beacon_send(id, V1_CODE_GROUP, p, 2);
    }
}

// Removes the device's groups that the cloud does not list: 1 when one was removed.
static int kora_gw_beacon_group_clean(uint32_t kind, const char *id, const uint16_t *local, uint16_t num)
{
    uint16_t cloud[1 + BT_GROUP_LIST_MAX] = {0};
    int r = gw_local_group_relation_get(id, cloud);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return 0;
    }
    PR_DEBUG("%s cloud beacon group list, cnt:%d", id, cloud[0]);
    for (uint16_t i = 0; i < cloud[0]; i++)
        PR_DEBUG_RAW("%04x ", cloud[1 + i]);
    PR_DEBUG_RAW("\n");
    PR_DEBUG("%s local beacon group list, cnt:%d", id, num);
    for (uint16_t i = 0; i < num; i++)
        PR_DEBUG_RAW("%04x ", local[i]);
    PR_DEBUG_RAW("\n");
    int removed = 0;
    for (uint16_t i = 0; i < num; i++) {
        bool known = false;
        for (uint16_t c = 0; c < cloud[0] && !known; c++)
            known = cloud[1 + c] == local[i];
        if (known)
            continue;
        PR_DEBUG("Del beacon group:0x%04x, which not exist in cloud.", local[i]);
        grp_cmd(kind, id, 1, (uint8_t)local[i]);
        kora_gw_beacon_sleep_ms(500);
        removed = 1;
    }
    return removed;
}

int beacon_group_sync_mgr(int action, int kind, const char *id, uint32_t group)
{
    uint8_t grp = (uint8_t)group;
    PR_DEBUG("beacon_group_sync_mgr dev_id =%s, grp addr =0x%x", id ? id : "", grp);
    if (grp == 0xFF || !id)
        return 3;
    std::lock_guard<std::mutex> call(s_call_mu);
    kora_gw_beacon_rx_lock();
    memset(&beacon_group_sync, 0, sizeof beacon_group_sync);
    beacon_group_sync.kind = kind ? 1 : 0;
    snprintf(beacon_group_sync.id, sizeof beacon_group_sync.id, "%s", id);
    beacon_group_sync.payload[0] = kind ? (action ? V2_GRP_DEL : V2_GRP_ADD) : (uint8_t)(action ? 1 : 0);
    beacon_group_sync.payload[1] = grp;
    beacon_group_sync.len = 2;
    beacon_group_sync.action = action ? 1 : 0;
    beacon_group_sync.group = grp;
    beacon_group_sync.state = SYNC_WAIT;
    PR_DEBUG("beacon_group_sync_mgr start, action:%d, group_addr:0x%02x", action, grp);
    bool first = true, repaired = false;
    int result = 0;
    for (;;) {
        // The receive cache mutex is held at the top of every pass.
        if (beacon_group_sync.state == SYNC_DONE) {
            result = 0;
            break;
        }
        if (beacon_group_sync.state == SYNC_FAIL) {
            result = beacon_group_sync.code;
            if (result != 1 || repaired)
                break;
            beacon_group_sync.attempts = 0;
            uint16_t local[GRP_LIST_MAX];
            uint16_t num = beacon_group_sync.num;
            memcpy(local, beacon_group_sync.list, sizeof local);
            kora_gw_beacon_rx_unlock();
            int removed = kora_gw_beacon_group_clean(beacon_group_sync.kind, id, local, num);
            if (!removed) {
                kora_gw_beacon_rx_lock();
                break;
            }
            kora_gw_beacon_sleep_ms(500);
            kora_gw_beacon_rx_lock();
            beacon_group_sync.num = 0;
            beacon_group_sync.code = 0;
            beacon_group_sync.state = SYNC_WAIT;
            repaired = true;
            first = true;
            result = 0;
            continue;
        }
        uint32_t now = kora_gw_beacon_now();
        if (now < beacon_group_sync.last_send)
            beacon_group_sync.last_send = now;
        if (first || now - beacon_group_sync.last_send > GRP_SEND_GAP_S) {
            if (beacon_group_sync.attempts >= GRP_TRIES) {
                PR_WARN("%s grp timeout, action:%d", id, action);
                result = 2;
                break;
            }
            first = false;
            beacon_group_sync.attempts++;
            beacon_group_sync.last_send = now;
            PR_DEBUG("beacon devid %s add group = %x", id, grp);
            uint32_t kind_now = beacon_group_sync.kind, act = beacon_group_sync.action;
            // A v1 group command pauses up to 500 ms per repeat: the receive path is not held.
            kora_gw_beacon_rx_unlock();
            grp_cmd(kind_now, id, act, grp);
            kora_gw_beacon_sleep_ms(500);
        } else {
            kora_gw_beacon_rx_unlock();
            kora_gw_beacon_sleep_ms(100);
        }
        kora_gw_beacon_rx_lock();
    }
    beacon_group_sync.state = SYNC_IDLE;
    kora_gw_beacon_rx_unlock();
    PR_DEBUG("beacon_group_sync_mgr end, action:%d ret:%d", action, result);
    return result;
}

// Called by the receive processing, which holds the receive cache mutex.
int kora_gw_beacon_group_answer(int kind, const char *id, uint8_t code, const uint8_t *list, uint32_t len)
{
    if (!id || !list)
        return -2;
    PR_DEBUG("beacon_group_sync_mgr resp dev id =%s ", id);
    if (kora_gw_bt_log_level_get() > 3)
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "beacon group recv", 64, list, len);
    if (code != (kind ? V2_GRP_ANSWER : V1_GRP_ANSWER) || beacon_group_sync.state != SYNC_WAIT ||
        beacon_group_sync.kind != (uint32_t)(kind ? 1 : 0) || strcmp(beacon_group_sync.id, id) != 0 ||
        beacon_group_sync.attempts == 0)
        return 0;
    beacon_group_sync.num = 0;
    bool found = false;
    for (uint32_t i = 0; i < len && !found; i++) {
        if (list[i] == beacon_group_sync.group)
            found = true;
        else if (list[i] && beacon_group_sync.num < GRP_LIST_MAX)
            beacon_group_sync.list[beacon_group_sync.num++] = list[i];
    }
    if (beacon_group_sync.action == 0) {
        if (found) {
            beacon_group_sync.state = SYNC_DONE;
            beacon_group_sync.code = 0;
        } else {
            beacon_group_sync.state = SYNC_FAIL;
            beacon_group_sync.code = beacon_group_sync.num >= GRP_FULL ? 1 : 5;
        }
    } else if (found) {
        beacon_group_sync.state = SYNC_FAIL;
        beacon_group_sync.code = 3;
    } else {
        beacon_group_sync.state = SYNC_DONE;
        beacon_group_sync.code = 0;
    }
    return 0;
}

int kora_gw_beacon_group_action(int action, const char *id, const char *grp_id)
{
    if (!id || !grp_id) {
        PR_ERR("invalid param");
        return -2;
    }
    PR_DEBUG("grp action:%d dev_id:%s, grp_id:%s", action, id, grp_id);
    return beacon_group_sync_mgr(action, 0, id, kora_gw_beacon_hex_u32(grp_id));
}

int kora_gw_beacon_v2_group_action(int action, const char *id, const char *grp_addr)
{
    if (!id || !grp_addr) {
        PR_ERR("invalid param");
        return -2;
    }
    unsigned short a = 0;
    sscanf(grp_addr, "%hx", &a);
    PR_DEBUG("group_addr:0x%04x,group_id:0x%02x", a, a & 0xFF);
    return beacon_group_sync_mgr(action, 1, id, a & 0xFF);
}
