// Mesh joining under the user's join window: the permit and its time-out, fast provisioning or
// the unprovisioned-beacon scan, standard provisioning of one device at a time, and the binding of
// a provisioned device (through a cloud local id for remote controllers and devices that ask one).
#include "kora_gw_mesh_prov.h"

#include "dp_control.h"
#include "fast_prov.h"
#include "ble_master.h"
#include "group_manage.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_bt_http.h"
#include "kora_gw_mesh_dev.h"
#include "kora_gw_mesh_mgmt.h"
#include "kora_gw_reliable_trans.h"
#include "kora_mesh_utils.h"
#include "mesh_reliable.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

// Each field is one word written whole; the threads that share them need no more.
std::atomic<int> s_permit{0};
std::atomic<uint32_t> s_timeout_s{0};
std::atomic<uint32_t> s_start_s{0};
std::atomic<int> s_fast{0};
std::atomic<int> s_busy{0};
std::atomic<uint32_t> s_busy_s{0};

constexpr uint32_t STD_PROV_BUSY_S = 50;
constexpr int FP_FAIL_MAX = 4;

uint32_t now_s() { return uni_time_get_posix(); }

// The bind record with its texts, as the local-id path keeps it.
struct bind_copy {
    qx_iot_subdev_info info;
    char id[8];
    char pid[17];
    char ver[8];
    char mac[13];
    char mac2[13];
    char key[33];
};

// A copy whose texts point into itself.
void bind_copy_fix(bind_copy *c)
{
    c->info.id = c->id;
    c->info.pid = c->pid;
    c->info.ver = c->ver;
    c->info.uuid = c->mac;
    c->info.mac = c->mac2;
    c->info.dev_key = c->key;
    c->info.fk = nullptr;
    c->info.attr = nullptr;
    c->info.attr_num = 0;
    c->info.bt_ext = nullptr;
}

void words_of(const qx_iot_subdev_info &info, uint16_t *pk_type, uint16_t *ext)
{
    uint16_t cls = (uint16_t)info.uddd; // class word as read from the UUID
    *pk_type = (uint16_t)(cls << 8 | cls >> 8);
    uint16_t u2 = (uint16_t)info.uddd2;
    *ext = (uint16_t)(u2 << 8 | u2 >> 8);
}

bool remote_ctrl(uint16_t pk_type) { return ((pk_type >> 4) & 0xF) == 5; }

void fast_start()
{
    PR_NOTICE("start fast prov...");
    s_fast = 1;
    pal_ble_mesh_unprov_scan(0, 0);
    pal_ble_scan_stop();
    kora_fast_provision_start(kora_gw_mesh_fast_prov_stat_cb);
}

int mesh_scan(uint8_t on, uint32_t ms)
{
    int rt = pal_ble_mesh_unprov_scan(on, ms);
    if (rt != 0)
        PR_ERR("bt hal mesh scan error: %d", rt);
    return rt;
}

// The unprovisioned-beacon scan for the rest of an open join window (none while fast
// provisioning runs), logged with what text.
void scan_rest_of_window(const char *what)
{
    if (!s_permit || s_fast)
        return;
    uint32_t now = now_s();
    if (now < s_start_s) // the clock went back: the whole window counts from now
        s_start_s = now;
    uint32_t used = now - s_start_s;
    if (used < s_timeout_s) {
        PR_NOTICE("%s", what);
        mesh_scan(1, (s_timeout_s - used) * 1000u);
    }
}

// A standard provisioning leaves the NCP's scan off once it has invited the device, and the
// scan restart of the advertising cache goes through a vendor command this NCP does not
// support: when the device's provisioning has ended, the scan goes on for the rest of the window,
// so that every device beaconing in it can join.
void std_prov_ended()
{
    s_busy = 0;
    scan_rest_of_window("after mesh prov, start mesh scan");
}

} // namespace

int kora_gw_mesh_permit_join(int permit, int timeout_s)
{
    PR_NOTICE("permit:%d timeout:%d is fast: %d fast_prov stat: %d", permit, timeout_s, kora_gw_mesh_type_enabled(),
              s_fast.load());
    if (permit) {
        s_timeout_s = (uint32_t)(timeout_s < 0 ? 0 : timeout_s);
        s_start_s = now_s();
    }
    s_permit = permit ? 1 : 0;
    kora_gw_mesh_join_scan_set(permit, timeout_s);
    kora_gw_mesh_mgr_wake(); // the manager watches the permit's time-out from its next pass
    return 1;
}

int kora_gw_mesh_join_scan_set(int permit, int timeout_s)
{
    int32_t mode = kora_gw_ble_join_mode_get();
    int mesh = kora_gw_mesh_type_enabled();
    uint32_t ms = (uint32_t)(timeout_s < 0 ? 0 : timeout_s) * 1000u;
    if (!permit) {
        if (s_fast && mesh) {
            PR_NOTICE("stop fast prov...");
            kora_fast_provision_stop();
            return 0;
        }
        PR_NOTICE("stop mesh scan...");
        return mesh_scan(0, ms);
    }
    switch (mode) {
    case 0:
        if (!mesh)
            break; // mesh scan
        if (!s_fast)
            fast_start();
        return 0;
    case 3:
        if (mesh && !s_fast)
            fast_start();
        return 0;
    case 2:
    case 4:
        break;
    case 1:
        PR_NOTICE("stop fp ...");
        kora_gw_ble_join_stat_switch(BT_JOIN_FP_STOP);
        return 0;
    default:
        return 0;
    }
    PR_NOTICE("start mesh scan...");
    return mesh_scan(1, ms);
}

void kora_gw_mesh_fast_prov_stat_cb(int state)
{
    PR_NOTICE("fast prov stat: %d", state);
    if (state != 1)
        return;
    s_fast = 0;
    scan_rest_of_window("after fast prov, start mesh scan");
    kora_gw_ble_join_stat_set(BT_JOIN_FP_STOP);
}

void kora_gw_mesh_join_timeout_check(void)
{
    if (s_permit) {
        uint32_t now = now_s();
        if (now < s_start_s) {
            s_start_s = now;
        } else if (now - s_start_s >= s_timeout_s) {
            PR_NOTICE("device join timeout");
            s_permit = 0;
            kora_gw_mesh_join_scan_set(0, 0);
        }
    }
    kora_fast_provision_run();
}

int kora_gw_mesh_std_prov_busy(void)
{
    if (s_busy) {
        uint32_t now = now_s();
        if (now < s_busy_s)
            s_busy_s = now;
        else if (now - s_busy_s >= STD_PROV_BUSY_S)
            s_busy = 0;
    }
    return s_busy;
}

void kora_gw_mesh_unprov_beacon_handle(const mesh_unprov_beacon *b)
{
    if (!b)
        return;
    int32_t mode = kora_gw_ble_join_mode_get();
    bool std_ok = mode == 0 || mode == 2;
    if (!kora_gw_mesh_type_enabled())
        return;
    int32_t st = kora_gw_ble_join_stat_get();
    if (st == BT_JOIN_FP_START || st == BT_JOIN_FP_RUNNING || st == BT_JOIN_CYCLE || st == BT_JOIN_RP_START ||
        st == BT_JOIN_RP_RUNNING) {
        PR_DEBUG("Bt dev join stat:%d.", (int)st);
        if (mode != 2 && mode != 4)
            return;
    }
    if (!s_permit) {
        PR_DEBUG("no join permit, can't process scan");
        return;
    }
    if (s_fast) {
        PR_DEBUG("fast prov stat, can't process scan");
        return;
    }
    if (kora_gw_mesh_std_prov_busy()) {
        PR_DEBUG("mesh prov is aleady doing.");
        return;
    }
    if (mode != 2 && (b->uuid[6] & 0x40)) {
        uint8_t fails = kora_gw_ble_fp_fail_cnt_get();
        if (fails <= FP_FAIL_MAX) {
            PR_NOTICE("set Bt dev join stat:%d.", BT_JOIN_CYCLE);
            kora_gw_ble_join_stat_switch(BT_JOIN_CYCLE);
            return;
        }
        PR_NOTICE("fast prov times out of limit:%d, goto std prov.", fails);
    }
    if (!std_ok)
        return;
    if (kora_ble_master_connecting()) {
        PR_NOTICE("ble is connecting.");
        return;
    }
    uint16_t addr = 0;
    int rt = kora_gw_mesh_node_addr_alloc(&addr);
    if (rt != 0) {
        PR_ERR("get addr err:%d", rt);
        return;
    }
    pal_mesh_invite inv;
    memcpy(inv.mac, b->mac, sizeof(inv.mac));
    memcpy(inv.uuid, b->uuid, sizeof(inv.uuid));
    inv.addr = addr;
    PR_NOTICE("start mesh standard provisioning.");
    rt = pal_mesh_prov_invite(inv);
    if (rt != 0) {
        PR_ERR("mesh dev add error: %d", rt);
        return;
    }
    s_busy_s = now_s();
    s_busy = 1;
}

void kora_gw_mesh_prov_result_cb(mesh_prov_report report)
{
    kora_gw_mesh_prov_result_handle(report);
    memset(&report, 0, sizeof(report));
}

void kora_gw_mesh_prov_result_handle(mesh_prov_report r)
{
    if (r.result != 0) {
        PR_ERR("mesh provision failed,prov_node.result:0x%x", (unsigned)r.result);
        std_prov_ended();
        return;
    }
    if (!s_permit) {
        PR_NOTICE("no join permit, can't process add");
        return;
    }
    if (s_fast) {
        PR_NOTICE("fast prov stat, can't process scan");
        return;
    }
    bind_copy b;
    memset(&b, 0, sizeof(b));
    kora_mesh_hex_upper(b.mac, r.node.mac, 6);
    memcpy(b.mac2, b.mac, sizeof(b.mac2));
    snprintf(b.id, sizeof(b.id), "%04x", r.node.addr);
    kora_mesh_hex_upper(b.key, r.node.dev_key, 16);
    uint16_t cls = 0;
    int rt = kora_mesh_uuid_data_transmit(r.node.uuid, sizeof(r.node.uuid), b.pid, sizeof(b.pid), &cls);
    if (rt != 0) {
        PR_ERR("kora_mesh_uuid_data_transmit err:%d", rt);
        memset(&b, 0, sizeof(b));
        return;
    }
    uint8_t is_oem = 0;
    uint16_t ext = 0;
    rt = kora_mesh_compsition_data_transmit(r.compo, r.compo_len, b.ver, sizeof(b.ver), &is_oem, &ext);
    if (rt != 0) {
        PR_ERR("kora_mesh_compsition_data_transmit err:%d", rt);
        memset(&b, 0, sizeof(b));
        return;
    }
    uint16_t pk_type = (uint16_t)(cls << 8 | cls >> 8);
    if (mesh_dev_is_low_power(pk_type))
        kora_gw_mesh_app_bind_notify(b.id, 0);
    kora_gw_mesh_dev_unbind_by_mac(b.mac);
    PR_NOTICE("pid:%s, pk_type:0x%x, ver:%s, is_oem: %d, uddd_ext:0x%x", b.pid, pk_type, b.ver, is_oem, ext);
    b.info.tp = 1;
    b.info.uddd = cls;
    b.info.uddd2 = (uint16_t)(ext << 8 | ext >> 8);
    b.info.oem = is_oem;
    bind_copy_fix(&b);
    if (!(ext & 0x0400) && !remote_ctrl(pk_type)) {
        kora_gw_mesh_dev_bind(&b.info);
        std_prov_ended();
        memset(&b, 0, sizeof(b));
        return;
    }
    PR_NOTICE("Get LocalID!");
    bind_copy *c = (bind_copy *)pal_malloc(sizeof(bind_copy));
    if (!c) {
        PR_ERR("malloc error");
        s_busy = 0;
        memset(&b, 0, sizeof(b));
        return;
    }
    *c = b;
    bind_copy_fix(c);
    memset(&b, 0, sizeof(b));
    rt = gw_mesh_local_id_alloc_async(kora_gw_mesh_local_id_result, c, kora_gw_mesh_bind_ctx_free);
    if (rt != 0)
        PR_ERR("local id alloc err:%d", rt);
}

int kora_gw_mesh_dev_bind(const qx_iot_subdev_info *info)
{
    if (!info || !info->id)
        return -2;
    int rt = kora_iot_subdev_bt_bind(0, info);
    if (rt != 0) {
        PR_ERR("kora_iot_subdev_bt_bind op_ret:%d", rt);
        kora_gw_mesh_dev_delete(info->id, 0);
        kora_iot_gw_unbind_dev(info->id);
        kora_gw_mesh_app_bind_notify(info->id, 2);
    }
    return rt;
}

void kora_gw_mesh_local_id_result(uint16_t local_id, void *user)
{
    bind_copy *c = (bind_copy *)user;
    if (!c)
        return;
    uint32_t a = 0;
    kora_mesh_hex_str_to_u32(c->id, (uint32_t)strlen(c->id), &a);
    uint16_t addr = (uint16_t)a;
    uint16_t pk_type = 0, ext = 0;
    words_of(c->info, &pk_type, &ext);
    if (remote_ctrl(pk_type)) {
        uint8_t key[16] = {0};
        kora_mesh_hex_str_to_bytes(c->key, 32, key);
        if (group_remote_ctrl_grp_set(addr, local_id, pk_type, key)) {
            if (kora_gw_mesh_dev_bind(&c->info) == 0)
                kora_mesh_tmp_list_add(addr, local_id);
        } else {
            PR_ERR("remote controller set local_id failed, unbind dev");
            kora_gw_mesh_app_bind_notify(c->id, 2);
        }
        memset(key, 0, sizeof(key));
    } else {
        // The device takes the id as its publication address, then it is bound.
        if (mesh_local_id_set_sync(addr, local_id) == 1 && kora_gw_mesh_dev_bind(&c->info) == 0)
            kora_mesh_tmp_list_add(addr, local_id);
    }
    s_busy = 0;
}

void kora_gw_mesh_bind_ctx_free(void *user)
{
    if (user) {
        memset(user, 0, sizeof(bind_copy));
        pal_free(user);
    }
    std_prov_ended();
}

void kora_gw_mesh_join_state_get(int *permit, int *fast, int *busy)
{
    if (permit)
        *permit = s_permit;
    if (fast)
        *fast = s_fast;
    if (busy)
        *busy = s_busy;
}

void kora_gw_mesh_join_reset(void)
{
    s_permit = 0;
    s_timeout_s = 0;
    s_start_s = 0;
    s_fast = 0;
    s_busy = 0;
    s_busy_s = 0;
}
