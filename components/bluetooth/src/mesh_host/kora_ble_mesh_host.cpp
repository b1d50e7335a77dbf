// Mesh host core: creating or re-keying the NCP's mesh network from the core's mesh information,
// the fixed IV index of fast provisioning, the gateway's local models, default TTL and network
// transmit, the IV index operations and the switch for scanning unprovisioned beacons.
#include "kora_ble_mesh_host.h"

#include "mesh_host/kora_gecko_mesh_cmd.h"
#include "kora_ble_host_mesh.h"

#include "base_event.h"
#include "kora_mesh_fp_keys.h"
#include "pal_log.h"

#include <string.h>

namespace {

constexpr uint16_t LOCAL_CFG_DEFAULT_TTL = 0x800C;
constexpr uint16_t GROUP_ADDR = 0xD000;
constexpr uint8_t KEY_UPDATE_MAX_FAILURES = 5;

struct LocalModel {
    uint16_t vendor;
    uint16_t model;
    bool subscribe;
};

// Element 0's models, bound to application key 0 and (where marked) subscribed to 0xD000.
const LocalModel LOCAL_MODELS[] = {
    {0x07D0, 0x0005, true},  {0xFFFF, 0x1000, false}, {0xFFFF, 0x1001, true},
    {0xFFFF, 0x1300, false}, {0xFFFF, 0x1302, true},  {0xFFFF, 0x1303, false},
    {0xFFFF, 0x1305, true},  {0xFFFF, 0x1307, false}, {0xFFFF, 0x1309, true},
};

struct HostState {
    bool mesh_info_applied;
    uint8_t ncp_network_count;
    bool fast_prov_active;
    uint32_t saved_iv_index;
    KORA_BLE_MESH_INFO_S saved_mesh_info;
    uint8_t key_update_failures;
    bool key_update_failed_once;
    bool local_models_bound;
    bool scan_wanted;
    bool host_inited;
};

HostState s_host = {false, 0xFF, false, 0xFFFFFFFF, {}, 0, false, false, false, false};

} // namespace

void kora_ble_mesh_host_state_reset(void)
{
    s_host = HostState{false, 0xFF, false, 0xFFFFFFFF, {}, 0, false, false, false, s_host.host_inited};
}

void kora_ble_mesh_host_ncp_network_count_set(uint8_t count)
{
    s_host.ncp_network_count = count;
}

uint8_t kora_ble_mesh_host_network_count(void)
{
    return s_host.ncp_network_count;
}

int kora_ble_mesh_host_init(void)
{
    if (s_host.host_inited) {
        PR_INFO("mesh host init is already init!");
        return 0;
    }
    PR_INFO("mesh host init.");
    qx_subscribe_event("dev.unbind", "mesh_host", kora_ble_mesh_host_subdev_unbind, SUBSCRIBE_TYPE_NORMAL);
    s_host.host_inited = true;
    return 0;
}

int kora_ble_mesh_host_set_meshinfo(const KORA_BLE_MESH_INFO_S *info)
{
    if (!info) {
        PR_ERR("info is NULL!");
        return -2;
    }
    PR_INFO("mesh host set meshinfo.");
    bool fast = kora_fp_net_key_is(info->net_key);
    bool restore_failed = false;
    if (fast) {
        PR_INFO("fast provision, set iv index fix 0.");
        cmd_host_mesh_beacon_ctrl(1);
        uint32_t iv = 0;
        uint8_t st = 0;
        int rt = kora_gecko_cmd_mesh_node_get_ivupdate_state(&iv, &st);
        if (rt != 0)
            PR_ERR("read iv err!code :%d", rt);
        // A second fast-provisioning record keeps the IV index saved by the first.
        else if (!s_host.fast_prov_active)
            s_host.saved_iv_index = iv;
        if (rt != 0 || kora_gecko_cmd_mesh_test_set_iv_index(0) != 0) {
            cmd_host_mesh_beacon_ctrl(0);
            return -1;
        }
        kora_ble_mesh_host_set_nettx(7, 0);
        s_host.fast_prov_active = true;
    } else if (s_host.fast_prov_active) {
        PR_INFO("restore iv index:%u.", s_host.saved_iv_index);
        if (s_host.saved_iv_index == 0xFFFFFFFF) {
            PR_ERR("current iv index err!");
            restore_failed = true;
        } else if (kora_gecko_cmd_mesh_test_set_iv_index(s_host.saved_iv_index) != 0) {
            restore_failed = true;
        }
        if (restore_failed)
            PR_ERR("restore iv index:%u failed.", s_host.saved_iv_index);
        cmd_host_mesh_beacon_ctrl(0);
        kora_ble_mesh_host_set_nettx(5, 1);
        s_host.fast_prov_active = false;
    }

    if (s_host.ncp_network_count != 0 || s_host.mesh_info_applied) {
        int r0 = kora_gecko_cmd_mesh_test_update_local_key(0, info->net_key);
        int r1 = kora_gecko_cmd_mesh_test_update_local_key(1, info->app_key);
        if (r0 == 0 && r1 == 0) {
            s_host.key_update_failures = 0;
            PR_INFO("mesh host update meshinfo!");
        } else if (s_host.key_update_failed_once || fast) {
            s_host.key_update_failures++;
            PR_ERR("mesh update local key failed %d times", s_host.key_update_failures);
            if (s_host.key_update_failures > KEY_UPDATE_MAX_FAILURES) {
                cmd_host_ncp_reset_request(0);
                s_host.key_update_failures = 0;
            }
            return -1;
        } else {
            PR_ERR("first time update local key fail, reset ncp directly.");
            s_host.saved_mesh_info = *info;
            cmd_host_ncp_reset_request(0);
            s_host.key_update_failed_once = true;
            return -1;
        }
    } else {
        int r0 = kora_gecko_cmd_mesh_prov_initialize_network(info->own_addr);
        int r1 = kora_gecko_cmd_mesh_prov_create_network(info->net_key);
        int r2 = kora_gecko_cmd_mesh_prov_create_appkey(info->app_key);
        if (r1 != 0 || r2 != 0 || restore_failed) {
            PR_ERR("mesh set meshinfo error, result %d.", r0 | r1 | r2);
            return -1;
        }
        kora_ble_mesh_host_restore_iv_seq();
        s_host.mesh_info_applied = true;
    }
    if (!fast)
        s_host.saved_mesh_info = *info;
    kora_ble_mesh_host_bind_local_model(0);
    kora_ble_mesh_host_set_ttl(8);
    return 0;
}

void kora_ble_mesh_host_local_key_reset(void)
{
    if (s_host.saved_mesh_info.own_addr == 0)
        return;
    PR_INFO("mesh local key reset.");
    KORA_BLE_MESH_INFO_S info = s_host.saved_mesh_info;
    kora_ble_mesh_host_set_meshinfo(&info);
}

void kora_ble_mesh_host_stack_reset_notify(void)
{
    s_host.ncp_network_count = 0xFF;
    s_host.mesh_info_applied = false;
}

void kora_ble_mesh_host_bind_local_model(int force)
{
    if (!force && s_host.local_models_bound) {
        PR_INFO("mesh local model is already binded.");
        return;
    }
    PR_INFO("mesh host bind local model.");
    kora_gecko_cmd_mesh_vendor_model_init();
    for (const LocalModel &m : LOCAL_MODELS)
        kora_gecko_cmd_mesh_test_bind_local_model_app(m.vendor, m.model);
    for (const LocalModel &m : LOCAL_MODELS)
        if (m.subscribe)
            kora_gecko_cmd_mesh_test_add_local_model_sub(m.vendor, m.model, GROUP_ADDR);
    s_host.local_models_bound = true;
}

int kora_ble_mesh_host_set_ttl(uint8_t ttl)
{
    PR_INFO("set ttl");
    kora_gecko_cmd_mesh_test_get_local_config(LOCAL_CFG_DEFAULT_TTL);
    int rt = kora_gecko_cmd_mesh_test_set_local_config(LOCAL_CFG_DEFAULT_TTL, &ttl, 1);
    kora_gecko_cmd_mesh_test_get_local_config(LOCAL_CFG_DEFAULT_TTL);
    return rt == 0 ? 0 : -1;
}

int kora_ble_mesh_host_set_nettx(uint8_t count, uint8_t interval)
{
    int rt = kora_gecko_cmd_mesh_test_set_nettx(count, interval);
    if (rt != 0) {
        PR_ERR("gecko_cmd_mesh_test_set_nettx failed,result:0x%x", rt);
        return -1;
    }
    return 0;
}

int kora_ble_mesh_host_get_iv_seq(uint32_t *seq, uint32_t *iv_index)
{
    uint32_t iv = 0, sq = 0;
    uint8_t st = 0;
    int rt = kora_gecko_cmd_mesh_node_get_ivupdate_state(&iv, &st);
    if (rt != 0) {
        PR_ERR("read iv err!code :%d", rt);
        return -1;
    }
    rt = kora_gecko_cmd_mesh_test_get_element_seqnum(&sq);
    if (iv_index)
        *iv_index = iv;
    if (seq)
        *seq = sq;
    return rt;
}

int kora_ble_mesh_host_set_iv_index(uint32_t iv_index, uint8_t)
{
    if (s_host.fast_prov_active) {
        PR_WARN("Fast proving, do not set iv index.");
        return -1;
    }
    uint32_t cur = 0;
    uint8_t st = 0;
    if (kora_gecko_cmd_mesh_node_get_ivupdate_state(&cur, &st) != 0) {
        PR_ERR("get iv failed");
        return -1;
    }
    PR_INFO("[cur iv index:%u,state:%d], set iv_index:%u", cur, st, iv_index);
    if (cur < iv_index)
        kora_gecko_cmd_mesh_test_set_iv_index(iv_index);
    return 0;
}

void kora_ble_mesh_host_iv_index_update(void)
{
    uint32_t iv = 0;
    uint8_t st = 0;
    if (kora_gecko_cmd_mesh_node_get_ivupdate_state(&iv, &st) != 0) {
        PR_ERR("get iv failed");
        return;
    }
    PR_INFO("update iv index:%u", iv);
}

int kora_ble_mesh_host_request_ivupdate(void)
{
    uint32_t iv = 0;
    uint8_t st = 0;
    int rt = kora_gecko_cmd_mesh_node_get_ivupdate_state(&iv, &st);
    if (rt != 0) {
        PR_ERR("get_ivupdate_state err:%d!", rt);
        return -1;
    }
    if (st == 1)
        PR_INFO("ivupdate on going!");
    rt = kora_gecko_cmd_mesh_test_set_ivupdate_state();
    if (rt != 0) {
        PR_ERR("request ivupdate error, result %d.", rt);
        return -1;
    }
    return 0;
}

int kora_ble_mesh_host_clear_seq(void)
{
    int rt = kora_gecko_cmd_mesh_test_set_element_seqnum(0);
    if (rt != 0) {
        PR_ERR("clear element_seq error, result %d.", rt);
        return -1;
    }
    return 0;
}

void kora_ble_mesh_host_scan_state_set(int on)
{
    s_host.scan_wanted = on != 0;
}

int kora_ble_mesh_host_scan_state_get(uint8_t *state)
{
    if (!state) {
        PR_ERR("state is NULL!");
        return -2;
    }
    *state = s_host.scan_wanted ? 1 : 0;
    return *state;
}

int kora_ble_mesh_host_scan_state_get(void)
{
    return s_host.scan_wanted ? 1 : 0;
}

int kora_ble_mesh_host_start_scan(void)
{
    PR_INFO("mesh host start scan.");
    if (!s_host.scan_wanted) {
        PR_INFO("not in scan state, mesh don't start scan!");
        return 0;
    }
    int rt = kora_gecko_cmd_mesh_prov_scan_start();
    if (rt != 0) {
        PR_ERR("mesh start scan error, result %d.", rt);
        return -1;
    }
    return 0;
}

int kora_ble_mesh_host_stop_scan(void)
{
    PR_INFO("mesh host stop scan.");
    int rt = kora_gecko_cmd_mesh_prov_scan_stop();
    if (rt != 0)
        PR_ERR("mesh stop scan error, result %d.", rt);
    return 0;
}

int kora_ble_mesh_host_adv_mode(void)
{
    PR_INFO("mesh host adv mode.");
    kora_gecko_cmd_mesh_prov_ddb_list();
    int rt = kora_gecko_cmd_mesh_generic_client_init();
    if (rt != 0)
        PR_ERR("mesh client init error, result %d.", rt);
    rt = kora_gecko_cmd_mesh_generic_client_init_ext();
    if (rt != 0)
        PR_ERR("mesh client init error, result %d.", rt);
    return 0;
}

int kora_ble_mesh_host_gatt_mode(void)
{
    PR_INFO("mesh host gatt mode.");
    return 0;
}
