// The mesh gateway core's command functions.
#include "core/api_impl.h"

#include "core/mesh_gw_dispatcher.h"
#include "utility/cmd_obj.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

mesh_gw_api_params *s_area;
mesh_gw_cmd_msg s_msg = {MESH_GW_NO_DEST, 0, nullptr, nullptr, MESH_GW_NO_CMD};
uint32_t s_handle;
uint8_t s_ready, s_exclusive, s_prov_ready;
uint8_t s_waiting[256]; // a static command's message is in the hub's queue
mesh_gw_task_obj s_hub;
bool s_hub_made;

[[noreturn]] void fatal(const char *file, int line)
{
    printf("assertion failed: %s, %d\r\n", file, line);
    fflush(stdout);
    exit(-1);
}

// Handles run 1, 2, ... 0xFFFFFFFD, 0, 1, ...: never -1 or -2.
uint32_t next_handle()
{
    ++s_handle;
    if (s_handle == 0xFFFFFFFEu || s_handle == 0xFFFFFFFFu)
        s_handle = 0;
    return s_handle;
}

bool name_ok(const char *name)
{
    return name && strlen(name) <= MESH_GW_GROUP_NAME_MAX;
}

void name_put(char *dst, const char *name)
{
    memset(dst, 0, MESH_GW_GROUP_NAME_MAX + 1);
    memcpy(dst, name, strlen(name));
}

uint8_t post_static()
{
    uint8_t id = s_msg.cmdId;
    uint8_t rt = mesh_gw_post_msg(&s_msg);
    if (rt == MESH_GW_OK)
        s_waiting[id] = 1;
    return rt;
}

// A static command: the availability test (id, or -1 for none), the argument check, the write
// into the parameter area, then the post when the core takes commands.
template <class F> uint8_t static_cmd(uint8_t cmdId, int avail, bool args_ok, F write)
{
    if (avail >= 0 && !mesh_gw_cmd_available((uint8_t)avail))
        return MESH_GW_NOT_NOW;
    if (!args_ok)
        return MESH_GW_RANGE;
    if (!s_area || s_waiting[cmdId])
        return MESH_GW_NOT_NOW;
    if (!write(*s_area))
        return MESH_GW_NOT_NOW;
    s_msg.dest = MESH_GW_NO_DEST;
    s_msg.agentHandle = next_handle();
    s_msg.dyn = nullptr;
    s_msg.params = s_area;
    s_msg.cmdId = cmdId;
    if (!s_ready || s_exclusive)
        return MESH_GW_NOT_NOW;
    return post_static();
}

// A dynamic command: its own zeroed block, filled by fill (which answers the destination, or
// false for arguments that cannot be taken), posted with the next handle.
template <class T, class F> mesh_gw_dyn_rt dynamic_cmd(uint8_t cmdId, F fill)
{
    T *b = (T *)mesh_gw_malloc(sizeof(T));
    if (!b)
        return {MESH_GW_FULL, -1};
    memset(b, 0, sizeof *b);
    uint16_t dest = MESH_GW_NO_DEST;
    if (!fill(*b, &dest)) {
        mesh_gw_free(b);
        return {MESH_GW_FULL, -1};
    }
    mesh_gw_cmd_msg m = {dest, next_handle(), b, nullptr, cmdId};
    uint8_t rt = !s_ready || s_exclusive ? MESH_GW_NOT_NOW : mesh_gw_post_msg(&m);
    if (rt != MESH_GW_OK) {
        mesh_gw_free(b);
        return {rt, -1};
    }
    return {MESH_GW_OK, (int32_t)m.agentHandle};
}

} // namespace

int mesh_gw_hub_obj_init(void)
{
    if (s_hub_made)
        return 0;
    // The response queue is the dispatcher's: its elements are whole reports (the board's 12
    // bytes hold a 32-bit pointer).
    if (mesh_gw_task_obj_create(20, sizeof(mesh_gw_cmd_msg), 20, sizeof(mesh_gw_report_msg), &s_hub) != 1)
        return -1;
    mesh_gw_task_obj_enable_1(1, &s_hub);
    if (mesh_gw_task_obj_register(mesh_gw_task_obj_registry(), &s_hub) != 1)
        return -1;
    s_hub_made = true;
    return 0;
}

mesh_gw_task_obj *mesh_gw_hub_obj(void)
{
    return s_hub_made ? &s_hub : nullptr;
}

const char *mesh_gw_version(void)
{
    return "v1.2";
}

void mesh_gw_api_set_params_area(mesh_gw_api_params *area)
{
    if (!area)
        fatal(__FILE__, __LINE__);
    s_area = area;
    s_msg.params = area;
}

void mesh_gw_set_api_ready(void)
{
    s_ready = 1;
}

void mesh_gw_set_api_exclusive(uint8_t value)
{
    s_exclusive = value;
}

void mesh_gw_set_prov_ready(uint8_t value)
{
    s_prov_ready = value;
}

uint8_t mesh_gw_post_msg(mesh_gw_cmd_msg *msg)
{
    int ok = s_hub_made && mesh_gw_mq_send(s_hub.cmd_q, msg);
    s_msg.cmdId = MESH_GW_NO_CMD;
    return ok ? MESH_GW_OK : MESH_GW_FULL;
}

void mesh_gw_api_msg_taken(const mesh_gw_cmd_msg *msg)
{
    if (msg && msg->params)
        s_waiting[msg->cmdId] = 0;
}

void mesh_gw_api_reset(void)
{
    memset(s_waiting, 0, sizeof s_waiting);
    s_area = nullptr;
    s_msg = {MESH_GW_NO_DEST, 0, nullptr, nullptr, MESH_GW_NO_CMD};
    s_handle = 0;
    s_ready = s_exclusive = s_prov_ready = 0;
    s_hub = mesh_gw_task_obj{};
    s_hub_made = false;
}

void mesh_gw_api_handle_set(uint32_t last)
{
    s_handle = last;
}

uint8_t mesh_gw_gateway_init(const mesh_gw_init_rec *rec, uint8_t use_defaults)
{
    if (!mesh_gw_cmd_available(0) || mesh_gw_any_cmd_busy())
        return MESH_GW_NOT_NOW;
    bool ok = use_defaults || (rec && rec->key_len <= sizeof rec->key);
    return static_cmd(0, -1, ok, [&](mesh_gw_api_params &a) {
        mesh_gw_init_params &p = a.gateway_init;
        memset(&p, 0, sizeof p);
        if (use_defaults) {
            p.addr = MESH_GW_DEFAULT_ADDR;
        } else {
            p.first = rec->first;
            p.addr = rec->addr == 0xFFFF ? MESH_GW_DEFAULT_ADDR : rec->addr;
            p.key_len = rec->key_len;
            memcpy(p.key, rec->key, sizeof p.key);
        }
        return true;
    });
}

uint8_t mesh_gw_scan_start(uint8_t option)
{
    return static_cmd(2, 2, true, [&](mesh_gw_api_params &a) { return (a.scan_option = option, true); });
}

uint8_t mesh_gw_scan_stop(void)
{
    return static_cmd(3, 3, true, [](mesh_gw_api_params &) { return true; });
}

mesh_gw_dyn_rt mesh_gw_add_appkey(uint16_t addr, uint16_t appkey_index)
{
    return dynamic_cmd<mesh_gw_add_appkey_blk>(5, [&](mesh_gw_add_appkey_blk &b, uint16_t *dest) {
        b.addr = addr;
        b.appkey_index = appkey_index;
        *dest = addr;
        return true;
    });
}

uint8_t mesh_gw_create_app_key(const uint8_t *key_rec)
{
    return static_cmd(7, 7, true, [&](mesh_gw_api_params &a) {
        if (!key_rec) {
            a.create_app_key.key[0] = 0;
            return true;
        }
        memcpy(a.create_app_key.key, key_rec, 16);
        a.create_app_key.index = key_rec[16];
        return true;
    });
}

uint8_t mesh_gw_set_trans_params(uint8_t count, uint8_t interval, uint16_t addr)
{
    return static_cmd(10, -1, true, [&](mesh_gw_api_params &a) {
        a.trans = {0, addr, count, interval};
        return true;
    });
}

mesh_gw_dyn_rt mesh_gw_add_device(const uint8_t *uuid_rec, const uint8_t *mac, const char *oob_hex, uint8_t bearer)
{
    if (!s_prov_ready || !uuid_rec || !mac)
        return {MESH_GW_FULL, -1};
    return dynamic_cmd<mesh_gw_add_device_blk>(11, [&](mesh_gw_add_device_blk &b, uint16_t *) {
        b.uuid_len = uuid_rec[0];
        memcpy(b.uuid, uuid_rec + 1, 16);
        memcpy(b.mac, mac, 6);
        if (oob_hex) {
            // An odd last digit is left out: the value has half the string's length.
            size_t n = strlen(oob_hex);
            if (n > 2 * sizeof b.oob || mesh_gw_hex_to_bytes(oob_hex, b.oob, sizeof b.oob, (uint32_t)(n & ~1u)) != 0)
                return false;
            b.oob_len = (uint8_t)(n / 2);
        }
        b.bearer = bearer;
        return true;
    });
}

uint8_t mesh_gw_key_refresh_start(const uint8_t *rec20)
{
    return static_cmd(12, 12, rec20 != nullptr,
                      [&](mesh_gw_api_params &a) { return (memcpy(a.key_refresh, rec20, 20), true); });
}

uint8_t mesh_gw_set_node_hb_pub(const mesh_gw_hb_pub_rec *rec)
{
    return static_cmd(16, 16, rec != nullptr, [&](mesh_gw_api_params &a) { return (a.hb_pub = *rec, true); });
}

uint8_t mesh_gw_set_gw_hb_sub(const mesh_gw_hb_sub_rec *rec)
{
    return static_cmd(17, 17, rec != nullptr, [&](mesh_gw_api_params &a) { return (a.hb_sub = *rec, true); });
}

uint8_t mesh_gw_get_gw_hb_report(void)
{
    return static_cmd(18, 18, true, [](mesh_gw_api_params &) { return true; });
}

static mesh_gw_dyn_rt send_like(uint8_t cmdId, const mesh_gw_send_rec *rec)
{
    if (!rec)
        return {MESH_GW_FULL, -1};
    return dynamic_cmd<mesh_gw_send_blk>(cmdId, [&](mesh_gw_send_blk &b, uint16_t *dest) {
        b.b = rec->b;
        b.a = rec->a;
        b.dest = rec->dest;
        b.c = rec->c;
        b.d = rec->d;
        memcpy(b.params, rec->params, sizeof b.params);
        b.len = rec->len;
        *dest = rec->dest;
        return true;
    });
}

mesh_gw_dyn_rt mesh_gw_gw_send(const mesh_gw_send_rec *rec)
{
    return send_like(20, rec);
}

mesh_gw_dyn_rt mesh_gw_gw_client_get(const mesh_gw_send_rec *rec)
{
    return send_like(21, rec);
}

uint8_t mesh_gw_set_friend(uint8_t value, uint16_t addr)
{
    return static_cmd(22, 22, true, [&](mesh_gw_api_params &a) { return (a.set_friend = {addr, value}, true); });
}

uint8_t mesh_gw_get_friend(uint16_t addr)
{
    return static_cmd(23, 23, true, [&](mesh_gw_api_params &a) { return (a.get_friend_addr = addr, true); });
}

uint8_t mesh_gw_set_relay(uint8_t value, uint8_t count, uint8_t interval, uint16_t addr)
{
    return static_cmd(24, 24, true, [&](mesh_gw_api_params &a) {
        a.relay = {addr, 0, value, count, interval};
        return true;
    });
}

uint8_t mesh_gw_get_relay(uint16_t addr)
{
    return static_cmd(25, 25, true, [&](mesh_gw_api_params &a) { return (a.get_relay_addr = addr, true); });
}

uint8_t mesh_gw_get_online_status(uint16_t addr)
{
    return static_cmd(26, 26, true, [&](mesh_gw_api_params &a) { return (a.online = {0, addr}, true); });
}

mesh_gw_dyn_rt mesh_gw_reset_node(uint16_t addr)
{
    return dynamic_cmd<uint16_t>(27, [&](uint16_t &b, uint16_t *dest) { return (b = addr, *dest = addr, true); });
}

uint8_t mesh_gw_set_device(const mesh_node_rec *rec)
{
    return static_cmd(28, 28, rec != nullptr, [&](mesh_gw_api_params &a) {
        if (!a.device)
            return false;
        *a.device = *rec;
        return true;
    });
}

uint8_t mesh_gw_query_dev_meta(uint16_t addr)
{
    return static_cmd(59, 29, true, [&](mesh_gw_api_params &a) { return (a.query_dev_addr = addr, true); });
}

uint8_t mesh_gw_del_dev_local_db(uint16_t addr)
{
    return static_cmd(61, 30, true, [&](mesh_gw_api_params &a) { return (a.del_dev_addr = addr, true); });
}

uint8_t mesh_gw_set_ttl(uint8_t ttl, uint16_t addr)
{
    return static_cmd(32, -1, true, [&](mesh_gw_api_params &a) { return (a.ttl = {0, addr, ttl}, true); });
}

uint8_t mesh_gw_set_beacon(uint8_t value, uint16_t addr)
{
    return static_cmd(33, -1, true, [&](mesh_gw_api_params &a) { return (a.beacon = {0, addr, value}, true); });
}

uint8_t mesh_gw_ncp_dfu(const mesh_gw_dfu_rec *rec)
{
    if (!rec || !rec->path || strlen(rec->path) > MESH_GW_DFU_PATH_MAX)
        return MESH_GW_RANGE;
    if (!s_area || s_exclusive || s_waiting[36])
        return MESH_GW_NOT_NOW;
    mesh_gw_dfu_params &p = s_area->dfu;
    memset(&p, 0, sizeof p);
    memcpy(p.path, rec->path, strlen(rec->path));
    memcpy(p.v, rec->v, sizeof p.v);
    mesh_nwk_dfu_file_set(p.path, rec->v[0]);
    s_msg.dest = MESH_GW_NO_DEST;
    s_msg.agentHandle = next_handle();
    s_msg.dyn = nullptr;
    s_msg.params = s_area;
    s_msg.cmdId = 36;
    return post_static();
}

mesh_gw_dyn_rt mesh_gw_gw_send_vendor_model(const mesh_vendor_msg *msg)
{
    if (!msg)
        return {MESH_GW_FULL, -1};
    return dynamic_cmd<mesh_vendor_msg>(40, [&](mesh_vendor_msg &b, uint16_t *dest) {
        b = *msg;
        *dest = msg->addr;
        return true;
    });
}

uint8_t mesh_gw_bgapi_enable(uint8_t enable)
{
    if (!mesh_gw_cmd_available(42))
        return MESH_GW_NOT_NOW;
    if (enable > 1)
        return MESH_GW_RANGE;
    s_exclusive = 0;
    return static_cmd(42, -1, true, [&](mesh_gw_api_params &a) { return (a.bgapi_enable = enable, true); });
}

uint8_t mesh_gw_set_print_level(uint8_t level)
{
    static const uint8_t MASK[] = {1, 7, 255};
    return static_cmd(44, -1, level <= 2, [&](mesh_gw_api_params &a) { return (a.print_level = MASK[level], true); });
}

uint8_t mesh_gw_get_bt_address(void)
{
    return static_cmd(45, -1, true, [](mesh_gw_api_params &) { return true; });
}

uint8_t mesh_gw_dump_device_table(void)
{
    return static_cmd(46, -1, true, [](mesh_gw_api_params &) { return true; });
}

uint8_t mesh_gw_dump_group_table(void)
{
    return static_cmd(47, -1, true, [](mesh_gw_api_params &) { return true; });
}

uint8_t mesh_gw_form_group_appkey(const char *name, uint8_t option, const uint8_t *key_rec20)
{
    return static_cmd(48, 48, name_ok(name), [&](mesh_gw_api_params &a) {
        name_put(a.group.name, name);
        a.group.option = option;
        if (key_rec20)
            memcpy(a.group.key_rec, key_rec20, sizeof a.group.key_rec);
        else
            memset(a.group.key_rec, 0, sizeof a.group.key_rec);
        return true;
    });
}

static mesh_gw_dyn_rt group_dyn(uint8_t cmdId, uint16_t addr, const char *name, const mesh_gw_model_filter *filter)
{
    if (!name_ok(name))
        return {MESH_GW_FULL, -1};
    return dynamic_cmd<mesh_gw_group_blk>(cmdId, [&](mesh_gw_group_blk &b, uint16_t *dest) {
        name_put(b.name, name);
        b.addr = addr;
        if (filter && filter->count)
            b.filter = *filter;
        *dest = addr;
        return true;
    });
}

mesh_gw_dyn_rt mesh_gw_join_group(uint16_t addr, const char *name, const mesh_gw_model_filter *filter)
{
    return group_dyn(49, addr, name, filter);
}

mesh_gw_dyn_rt mesh_gw_del_dev_from_group(uint16_t addr, const char *name, const mesh_gw_model_filter *filter)
{
    return group_dyn(52, addr, name, filter);
}

uint8_t mesh_gw_rename_group(const char *old_name, const char *new_name)
{
    return static_cmd(51, -1, name_ok(old_name) && name_ok(new_name), [&](mesh_gw_api_params &a) {
        name_put(a.group.name, old_name);
        name_put(a.group.new_name, new_name);
        return true;
    });
}

static uint8_t vm_cmd(uint8_t cmdId, mesh_gw_vm_params mesh_gw_api_params::*member, const uint8_t *rec12, uint16_t v2,
                      uint16_t v3)
{
    return static_cmd(cmdId, cmdId, rec12 != nullptr, [&](mesh_gw_api_params &a) {
        mesh_gw_vm_params &p = a.*member;
        p.status = 0;
        memcpy(p.rec, rec12, sizeof p.rec);
        p.v3 = v3;
        p.v2 = v2;
        p.rec_w2 = (uint16_t)(rec12[2] | rec12[3] << 8);
        p.rec_w1 = (uint16_t)(rec12[0] | rec12[1] << 8);
        return true;
    });
}

uint8_t mesh_gw_enable_vm(const uint8_t *rec12, uint16_t v2, uint16_t v3)
{
    return vm_cmd(53, &mesh_gw_api_params::enable_vm, rec12, v2, v3);
}

uint8_t mesh_gw_disable_vm(const uint8_t *rec12, uint16_t v2, uint16_t v3)
{
    return vm_cmd(54, &mesh_gw_api_params::disable_vm, rec12, v2, v3);
}

uint8_t mesh_gw_ctrl_on_off(const char *name, uint8_t on_off)
{
    return static_cmd(55, 55, name_ok(name), [&](mesh_gw_api_params &a) {
        name_put(a.group.name, name);
        a.group.on_off = on_off;
        return true;
    });
}

uint8_t mesh_gw_ctrl_lightness(const char *name, uint16_t lightness)
{
    return static_cmd(56, 56, name_ok(name), [&](mesh_gw_api_params &a) {
        name_put(a.group.name, name);
        a.group.lightness = lightness;
        return true;
    });
}

uint8_t mesh_gw_ctrl_ctl(const char *name, uint16_t lightness, uint16_t temperature, uint16_t delta_uv)
{
    bool ok = name_ok(name) && temperature >= 800 && temperature <= 20000;
    return static_cmd(57, 57, ok, [&](mesh_gw_api_params &a) {
        name_put(a.group.name, name);
        a.group.lightness = lightness;
        a.group.temperature = temperature;
        a.group.delta_uv = delta_uv;
        return true;
    });
}

uint8_t mesh_gw_ctrl_vm(const char *name, uint16_t value, const uint8_t *vendor_msg396)
{
    return static_cmd(58, 58, name_ok(name) && vendor_msg396, [&](mesh_gw_api_params &a) {
        name_put(a.group.name, name);
        a.group.value = value;
        memcpy(a.group.vendor_msg, vendor_msg396, sizeof a.group.vendor_msg);
        return true;
    });
}

uint8_t mesh_gw_get_group(const char *name)
{
    return static_cmd(60, -1, name_ok(name), [&](mesh_gw_api_params &a) { return (name_put(a.group.name, name), true); });
}

uint8_t mesh_gw_del_group(const char *name)
{
    return static_cmd(62, -1, name_ok(name), [&](mesh_gw_api_params &a) { return (name_put(a.group.name, name), true); });
}

uint8_t mesh_gw_commission_coex(uint8_t enable)
{
    return static_cmd(63, 63, enable <= 1, [&](mesh_gw_api_params &a) { return (a.commission_coex = enable, true); });
}

uint8_t mesh_gw_set_coex_params(const uint32_t *param)
{
    return static_cmd(64, 64, param != nullptr, [&](mesh_gw_api_params &a) { return (a.coex_params = *param, true); });
}

uint8_t mesh_gw_set_pub_params(uint8_t friend_cred, uint8_t ttl, uint8_t retrans, uint16_t interval, uint32_t period)
{
    return static_cmd(65, -1, true, [&](mesh_gw_api_params &a) {
        a.pub = {friend_cred, ttl, retrans, interval, period};
        return true;
    });
}

uint8_t mesh_gw_import_network(const uint8_t *rec32)
{
    return static_cmd(66, 66, rec32 != nullptr, [&](mesh_gw_api_params &a) {
        memcpy(a.import.rec, rec32, sizeof a.import.rec);
        return true;
    });
}
