// The single-step actions of the NCP command table, the helpers they share and the scan list. Each
// action runs on the host task and is called again for every event and fired timer until it ends.
#include "core/mesh_ncp_cmd.h"

#include "core/bgapi_evt.h"
#include "core/mesh_ncp_machines.h"
#include "utility/mesh_gw_nodes.h"
#include "utility/mesh_gw_timer.h"
#include "utility/mesh_gw_util.h"

#include <stddef.h>
#include <string.h>

namespace {

constexpr uint8_t LOG_ERR = MESH_GW_LOG_ERR;

mesh_scan_list *s_scan;
int32_t s_scan_timer = MESH_GW_TIMER_NONE;

uint8_t *result_of(mesh_ncp_action_ctx *c)
{
    return (uint8_t *)c->result;
}

void result_status(mesh_ncp_action_ctx *c, uint8_t st)
{
    if (c->result)
        result_of(c)[0] = st;
}

// One step as the whole action: the action's state follows the step's.
int one_step(mesh_ncp_action_ctx *c, bgapi_step_fn send, bgapi_step_fn wait, uint32_t delay, uint32_t timeout)
{
    int rc = mesh_ncp_run_step(nullptr, send, wait, delay, timeout, c);
    c->state = c->step.state;
    return rc;
}

bool is_gateway(uint16_t addr)
{
    return addr == mesh_ncp_net_state_get()->addr;
}

// The local operation for the gateway's own node, else the configuration-client request with its
// status wait.
int local_or_remote(mesh_ncp_action_ctx *c, uint16_t target, bgapi_step_fn local, bgapi_step_fn remote,
                    bgapi_step_fn wait)
{
    if (is_gateway(target))
        return one_step(c, local, nullptr, MESH_NCP_LOCAL_DELAY_MS, 0);
    return one_step(c, remote, wait, MESH_NCP_REMOTE_DELAY_MS, MESH_NCP_REMOTE_TIMEOUT_MS);
}

template <class T> const T *in_of(mesh_ncp_action_ctx *c)
{
    return (const T *)c->arg.in;
}

// The step ended (done or failed): a request block the action made is released.
bool step_over(const mesh_ncp_action_ctx *c, int rc)
{
    return rc != 0 || c->step.state == _B_BGAPI_DONE;
}


// The network key index of a node of the table; false (with the table's own message) when it is
// not there.
bool node_netkey(uint16_t addr, uint16_t *netkey)
{
    mesh_dt_node n;
    if (!mesh_dt_node_find(addr, &n))
        return false;
    *netkey = n.netkey_index;
    return true;
}

// The gateway's application key delete reads the key index alone.
void send_local_appkey_delete(bgapi_step *s)
{
    bgapi_step_arg *pair = s->arg;
    const bgapi_appkey_in *in = pair ? (const bgapi_appkey_in *)pair->in : nullptr;
    bgapi_step_arg idx = {in ? (void *)&in->appkey_idx : nullptr, nullptr};
    s->arg = &idx;
    bgapi_send_local_appkey_delete(s);
    s->arg = pair;
}

} // namespace

int mesh_ncp_run_step(bgapi_step_fn start, bgapi_step_fn send, bgapi_step_fn wait, uint32_t send_delay_ms,
                      uint32_t wait_timeout_ms, mesh_ncp_action_ctx *c)
{
    if (c->step.state == _B_BGAPI_START)
        bgapi_step_init(start, send, wait, send_delay_ms, wait_timeout_ms, &c->arg, c->fired_timer_id, c->evt,
                        &c->step);
    c->step.evt = c->evt;
    c->step.fired_timer_id = c->fired_timer_id;
    int rc = bgapi_step_run(&c->step);
    if (c->step.state == _B_BGAPI_DONE)
        result_status(c, 1);
    if (rc == 1)
        result_status(c, 0);
    return rc;
}

int mesh_ncp_local_cfg_req(bgapi_step_arg *pair, uint16_t state_id, const uint8_t *value)
{
    bgapi_local_cfg_in *r = (bgapi_local_cfg_in *)mesh_gw_malloc(sizeof *r);
    if (!r) {
        mesh_gw_debug_printf(LOG_ERR, "set config malloc failure\r\n");
        return 2;
    }
    memset(r, 0, sizeof *r);
    r->state_id = state_id;
    r->len = 1;
    r->value[0] = value ? *value : 0;
    pair->in = r;
    pair->out = nullptr;
    return 0;
}

namespace {

// An action of one step: its operation, status wait, send delay and wait time-out.
template <bgapi_step_fn Send, bgapi_step_fn Wait, uint32_t Delay, uint32_t Timeout> int single(mesh_ncp_action_ctx *c)
{
    return one_step(c, Send, Wait, Delay, Timeout);
}

// The configuration actions whose input names the target node: the local operation for the
// gateway's own node, the configuration client for another.
template <class In, bgapi_step_fn Local, bgapi_step_fn Remote, bgapi_step_fn Wait> int by_target(mesh_ncp_action_ctx *c)
{
    const In *in = in_of<In>(c);
    return local_or_remote(c, in ? in->node : 0, Local, Remote, Wait);
}

int act_get_gw_hb_report(mesh_ncp_action_ctx *c)
{
    c->arg.out = result_of(c) + 2;
    return one_step(c, bgapi_send_local_hb_sub_get, nullptr, 50, 0);
}

bool model_in(uint16_t id, const uint16_t *set, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (set[i] == id)
            return true;
    return false;
}

int act_gw_pub(mesh_ncp_action_ctx *c)
{
    static const uint16_t clients[] = {0x1001, 0x1003, 0x1005, 0x1302, 0x1305, 0x1309, 0x130E, 0x1311};
    static const uint16_t servers[] = {0x1000, 0x1002, 0x1004, 0x1006, 0x1300, 0x1303, 0x1306,
                                       0x1307, 0x130A, 0x130B, 0x130C, 0x130F, 0x1310};
    const bgapi_generic_in *in = in_of<bgapi_generic_in>(c);
    uint16_t model = in ? in->model_id : 0;
    if (model_in(model, clients, sizeof clients / sizeof clients[0]))
        return one_step(c, bgapi_send_generic_client_publish, nullptr, 50, 0);
    if (model_in(model, servers, sizeof servers / sizeof servers[0]))
        return one_step(c, bgapi_send_generic_server_publish, nullptr, 50, 0);
    mesh_gw_debug_printf(LOG_ERR, "publish of model 0x%04x not supported\r\n", model);
    result_status(c, 0);
    return 1;
}

constexpr uint32_t F_MADE = 1;   // the pair's input is a request block of the action's own
constexpr uint32_t F_LOCAL = 2;  // the gateway's own node: the local operation
constexpr uint32_t F_REMOTE = 4; // another node: the configuration-client request

// A request block the action made is released once its step ended (done, failed or a fault).
int with_request(mesh_ncp_action_ctx *c, int rc)
{
    if ((c->flags & F_MADE) && step_over(c, rc)) {
        mesh_gw_free(c->arg.in);
        c->arg = {nullptr, nullptr};
        c->flags &= ~F_MADE;
    }
    return rc;
}

// A target that is not in the node table ends the action with status 0 (the table logs why).
int not_in_table(mesh_ncp_action_ctx *c)
{
    result_status(c, 0);
    return 1;
}

void *request_alloc(size_t n, const char *oom)
{
    void *r = mesh_gw_malloc(n);
    if (!r)
        mesh_gw_debug_printf(LOG_ERR, "%s", oom);
    else
        memset(r, 0, n);
    return r;
}

int act_set_friend(mesh_ncp_action_ctx *c)
{
    if (!c->flags) {
        const mesh_ncp_friend_in *in = in_of<mesh_ncp_friend_in>(c);
        if (!in)
            return not_in_table(c);
        if (is_gateway(in->addr)) {
            uint8_t v = in->value;
            if (mesh_ncp_local_cfg_req(&c->arg, MESH_CFG_STATE_FRIEND, &v) != 0)
                return 2;
            c->flags = F_MADE | F_LOCAL;
        } else {
            uint16_t netkey = 0;
            if (!node_netkey(in->addr, &netkey))
                return not_in_table(c);
            auto *r = (bgapi_node_value_in *)request_alloc(sizeof(bgapi_node_value_in), "set friend malloc failure\r\n");
            if (!r)
                return 2;
            *r = bgapi_node_value_in{netkey, in->addr, in->value, 0, 0};
            c->arg = {r, r};
            c->flags = F_MADE | F_REMOTE;
        }
    }
    int rc = (c->flags & F_LOCAL) ? one_step(c, bgapi_send_local_config_set, nullptr, 50, 0)
                                  : one_step(c, bgapi_send_friend_set, bgapi_wait_friend_status, 500, 10000);
    return with_request(c, rc);
}

// set_ttl and set_beacon: the gateway's own node by its local configuration state, another node
// by the configuration-client request with the input as it came.
int value_set(mesh_ncp_action_ctx *c, uint16_t state_id, bgapi_step_fn send, bgapi_step_fn wait)
{
    if (!c->flags) {
        const bgapi_node_value_in *in = in_of<bgapi_node_value_in>(c);
        if (!in)
            return not_in_table(c);
        if (is_gateway(in->node)) {
            uint8_t v = in->value;
            if (mesh_ncp_local_cfg_req(&c->arg, state_id, &v) != 0)
                return 2;
            c->flags = F_MADE | F_LOCAL;
        } else {
            c->flags = F_REMOTE;
        }
    }
    int rc = (c->flags & F_LOCAL) ? one_step(c, bgapi_send_local_config_set, nullptr, 50, 0)
                                  : one_step(c, send, wait, 500, 10000);
    return with_request(c, rc);
}

int act_set_ttl(mesh_ncp_action_ctx *c)
{
    return value_set(c, MESH_CFG_STATE_TTL, bgapi_send_ttl_set, bgapi_wait_ttl_status);
}

int act_set_beacon(mesh_ncp_action_ctx *c)
{
    return value_set(c, MESH_CFG_STATE_BEACON, bgapi_send_beacon_set, bgapi_wait_beacon_status);
}

// get_friend and get_relay: a request of the node's own key index, also the output the status
// wait fills; done: {1, the state}.
int node_get(mesh_ncp_action_ctx *c, uint16_t count_interval, bgapi_step_fn send, bgapi_step_fn wait,
             const char *oom)
{
    if (!c->flags) {
        const uint16_t *target = in_of<uint16_t>(c);
        uint16_t netkey = 0;
        if (!target || !node_netkey(*target, &netkey))
            return not_in_table(c);
        auto *r = (bgapi_node_value_in *)request_alloc(sizeof(bgapi_node_value_in), oom);
        if (!r)
            return 2;
        *r = bgapi_node_value_in{netkey, *target, 0, 0, count_interval};
        c->arg = {r, r};
        c->flags = F_MADE;
    }
    int rc = one_step(c, send, wait, 500, 10000);
    if (rc == 0 && c->step.state == _B_BGAPI_DONE && c->result)
        result_of(c)[1] = ((const bgapi_node_value_in *)c->arg.out)->value;
    return with_request(c, rc);
}

int act_get_friend(mesh_ncp_action_ctx *c)
{
    return node_get(c, 0, bgapi_send_friend_get, bgapi_wait_friend_status, "get friend malloc failure\r\n");
}

int act_get_relay(mesh_ncp_action_ctx *c)
{
    return node_get(c, 10, bgapi_send_relay_get, bgapi_wait_relay_status, "get relay malloc failure\r\n");
}

void result_pair(mesh_ncp_action_ctx *c, uint8_t v)
{
    if (c->result)
        result_of(c)[0] = result_of(c)[1] = v;
}

// A node heard lately is online without asking; else its relay state is asked for.
int act_get_online_status(mesh_ncp_action_ctx *c)
{
    if (!c->flags) {
        const bgapi_node_in *in = in_of<bgapi_node_in>(c);
        if (!in)
            return not_in_table(c);
        if (mesh_dt_heard_check(in->node)) {
            result_pair(c, 1);
            c->state = 1;
            return 0;
        }
        auto *r = (bgapi_node_value_in *)request_alloc(sizeof(bgapi_node_value_in), "get online malloc failure\r\n");
        if (!r)
            return 2;
        *r = bgapi_node_value_in{in->net_idx, in->node, 0, 0, 10};
        c->arg = {r, r};
        c->flags = F_MADE;
    }
    int rc = one_step(c, bgapi_send_relay_get, bgapi_wait_relay_status, 50, 10000);
    if (rc == 0 && c->step.state == _B_BGAPI_DONE)
        result_pair(c, 1);
    else if (rc != 0)
        result_pair(c, 0);
    return with_request(c, rc);
}

int act_user_msg(mesh_ncp_action_ctx *c)
{
    c->arg.out = result_of(c) + 1;
    return one_step(c, bgapi_send_user_message, nullptr, 50, 0);
}

int act_get_sub_list(mesh_ncp_action_ctx *c)
{
    if (!c->flags) {
        const bgapi_model_in *in = in_of<bgapi_model_in>(c);
        if (!in || !mesh_dt_node_find(in->node, nullptr))
            return not_in_table(c);
        c->arg.out = c->result;
        c->flags = F_REMOTE;
    }
    return one_step(c, bgapi_send_sub_list_get, bgapi_wait_sub_list, 50, 5000);
}

// The NCP's database entry goes by the record's UUID, copied so that the hub's record may change.
int act_del_dev_local_db(mesh_ncp_action_ctx *c)
{
    if (!c->flags) {
        const mesh_node_rec *in = in_of<mesh_node_rec>(c);
        if (!in)
            return not_in_table(c);
        auto *r = (mesh_node_rec *)request_alloc(sizeof(mesh_node_rec), "del ddb malloc failure\r\n");
        if (!r)
            return 2;
        r->uuid_len = in->uuid_len < 16 ? in->uuid_len : 16;
        memcpy(r->uuid, in->uuid, r->uuid_len);
        c->arg = {r, nullptr};
        c->flags = F_MADE;
    }
    return with_request(c, one_step(c, bgapi_send_ddb_delete, nullptr, 50, 0));
}

int act_get_bt_address(mesh_ncp_action_ctx *c)
{
    if (!c->flags) {
        void *r = request_alloc(6, "bt address malloc failure\r\n");
        if (!r)
            return 2;
        c->arg = {r, r};
        c->flags = F_MADE;
    }
    int rc = one_step(c, bgapi_send_bt_address_get, nullptr, 50, 0);
    if (rc == 0 && c->step.state == _B_BGAPI_DONE && c->result)
        memcpy(result_of(c) + 1, c->arg.out, 6);
    return with_request(c, rc);
}

void scan_timer_release(void)
{
    mesh_gw_timer_release(&s_scan_timer);
}

// Scanning with a list of the beacons heard, posted every period (input byte, seconds).
int act_scan_start(mesh_ncp_action_ctx *c)
{
    if (c->step.state == _B_BGAPI_START) {
        if (!s_scan && !(s_scan = (mesh_scan_list *)mesh_gw_malloc(MESH_SCAN_LIST_SIZE))) {
            mesh_gw_debug_printf(LOG_ERR, "start scan malloc failure\r\n");
            return 2;
        }
        memset(s_scan, 0, MESH_SCAN_LIST_SIZE);
    }
    int rc = mesh_ncp_run_step(nullptr, bgapi_send_scan_start, nullptr, 50, 0, c);
    c->state = c->step.state;
    if (rc == 0 && c->step.state == _B_BGAPI_DONE) {
        const uint8_t *period = in_of<uint8_t>(c);
        uint32_t h = 0;
        scan_timer_release();
        if (mesh_gw_timer_register((period ? *period : 0) * 1000u, 1, &h, mesh_gw_timer_fired) != 0) {
            mesh_gw_debug_printf(LOG_ERR, "timer register failure\r\n");
            result_status(c, 0);
            return 1;
        }
        s_scan_timer = (int32_t)h;
        mesh_gw_timer_start(h);
    }
    return rc;
}

int act_scan_stop(mesh_ncp_action_ctx *c)
{
    int rc = one_step(c, bgapi_send_scan_stop, nullptr, 50, 0);
    if (step_over(c, rc))
        mesh_ncp_scan_reset();
    return rc;
}

int act_ncp_nop(mesh_ncp_action_ctx *c)
{
    c->state = 1;
    return 0;
}

int act_set_print_level(mesh_ncp_action_ctx *c)
{
    const uint8_t *mask = in_of<uint8_t>(c);
    if (mask)
        mesh_gw_debug_mask_set(*mask);
    result_status(c, mask ? 1 : 0);
    c->state = 1;
    return 0;
}

// A new beacon goes into the list once, while there is room.
void scan_add(const mesh_unprov_beacon_rec *b)
{
    if (!s_scan || !b)
        return;
    uint8_t n = b->uuid_len < 16 ? b->uuid_len : 16;
    for (uint8_t i = 0; i < s_scan->count && i < MESH_SCAN_LIST_MAX; i++) {
        // The list's records follow the count byte: read by offset, not as records.
        if (memcmp(s_scan->rec[i] + offsetof(mesh_unprov_beacon_rec, uuid), b->uuid, n) == 0)
            return;
    }
    if (s_scan->count >= MESH_SCAN_LIST_MAX) {
        mesh_gw_debug_printf(LOG_ERR, "scan list full!\r\n");
        return;
    }
    static_assert(sizeof(mesh_unprov_beacon_rec) == sizeof s_scan->rec[0], "beacon record");
    memcpy(s_scan->rec[s_scan->count++], b, sizeof s_scan->rec[0]);
}

// The records that the event translation hands over for the receiver to free.
bool rsp_owned(uint32_t id)
{
    return id == MESH_RSP_VENDOR_MSG || id == MESH_RSP_GENERIC_STATUS || id == MESH_RSP_GENERIC_REQUEST;
}

} // namespace

const mesh_ncp_cmd_row mesh_ncp_cmd_table[] = {
    {mesh_ncp_act_init, 0, 12, 0, 0x30},
    {mesh_ncp_act_restore, 0, 1, 1, 0x31},
    {act_scan_start, 0, 1, 2, 0x32},
    {act_scan_stop, 0, 1, 3, 0x34},
    {single<bgapi_send_network_create, nullptr, 50, 0>, 0, 1, 4, 0x35},
    {single<bgapi_send_appkey_add, bgapi_wait_appkey_status, 500, 10000>, 0, 1, 5, 0x36},
    {by_target<bgapi_appkey_in, send_local_appkey_delete, bgapi_send_appkey_remove, bgapi_wait_appkey_status>, 0, 1, 6, 0x37},
    {single<bgapi_send_appkey_create, nullptr, 50, 0>, 0, 1, 7, 0x38},
    {by_target<bgapi_model_in, bgapi_send_local_model_bind, bgapi_send_model_bind, bgapi_wait_binding_status>, 0, 1, 8, 0x39},
    {by_target<bgapi_model_in, bgapi_send_local_model_unbind, bgapi_send_model_unbind, bgapi_wait_binding_status>, 0, 1, 9, 0x3A},
    {by_target<bgapi_nettx_in, bgapi_send_local_nettx_set, bgapi_send_nettx_set, bgapi_wait_nettx_status>, 0, 1, 10, 0x3B},
    {mesh_ncp_act_add, sizeof(mesh_ncp_add_area), MESH_NCP_ADD_RESULT_SIZE, 11, 0x3C},
    {single<bgapi_send_key_refresh_start, bgapi_wait_key_refresh, 500, 100000>, 0, 1, 12, 0x40},
    {by_target<bgapi_model_in, bgapi_send_local_sub_add, bgapi_send_model_sub_add, bgapi_wait_sub_status>, 0, 1, 13, 0x41},
    {by_target<bgapi_model_in, bgapi_send_local_sub_remove, bgapi_send_model_sub_remove, bgapi_wait_sub_status>, 0, 1, 14, 0x42},
    {by_target<bgapi_model_pub_in, bgapi_send_local_pub_set, bgapi_send_model_pub_set, bgapi_wait_pub_status>, 0, 1, 15, 0x43},
    {single<bgapi_send_hb_pub_set, bgapi_wait_hb_pub_status, 500, 100000>, 0, 1, 16, 0x44},
    {single<bgapi_send_local_hb_sub_set, nullptr, 50, 0>, 0, 1, 17, 0x45},
    {act_get_gw_hb_report, 0, 6, 18, 0x46},
    {act_gw_pub, 0, 1, 19, 0x47},
    {single<bgapi_send_generic_client_set, nullptr, 50, 0>, 0, 1, 20, 0x48},
    {single<bgapi_send_generic_client_get, bgapi_wait_server_status, 100, 5000>, 0, 1, 21, 0x49},
    {single<bgapi_send_relay_set, bgapi_wait_relay_status, 500, 10000>, 0, 1, 24, 0x4D},
    {act_get_relay, 0, 2, 25, 0x4E},
    {act_set_friend, 0, 1, 22, 0x4B},
    {act_get_friend, 0, 2, 23, 0x4C},
    {act_get_online_status, 0, 2, 26, 0x4F},
    {mesh_ncp_act_reset_node, 24, 1, 27, 0x50},
    {single<bgapi_send_ddb_add, nullptr, 50, 0>, 0, 1, 28, 0x51},
    {single<bgapi_send_ddb_get, nullptr, 500, 0>, 0, 1, 29, 0x52},
    {act_del_dev_local_db, 0, 1, 30, 0x53},
    {single<bgapi_send_coex_options, nullptr, 50, 0>, 0, 1, 34, 0x55},
    {act_user_msg, 0, 18, 35, 0x56},
    {single<bgapi_send_vendor_model_init, nullptr, 50, 0>, 0, 1, 37, 0x5D},
    {single<bgapi_send_vendor_model_deinit, nullptr, 50, 0>, 0, 1, 38, 0x5E},
    {single<bgapi_send_vendor_publish, nullptr, 50, 0>, 0, 1, 39, 0x5F},
    {single<bgapi_send_vendor_message, nullptr, 50, 0>, 0, 1, 40, 0x60},
    {act_ncp_nop, 0, 0, 43, 0x54},
    {act_set_print_level, 0, 1, 44, 0x67},
    {act_get_sub_list, 0, 20, 41, 0x62},
    {act_set_ttl, 0, 1, 32, 0x58},
    {act_set_beacon, 0, 1, 33, 0x59},
    {act_get_bt_address, 0, 7, 45, 0x63},
    {nullptr, 0, 0, 0, 0},
};

const mesh_ncp_cmd_row *mesh_ncp_cmd_row_find(uint32_t cmd_id)
{
    for (const mesh_ncp_cmd_row *r = mesh_ncp_cmd_table; r->action; r++)
        if (r->cmd_id == cmd_id)
            return r;
    return nullptr;
}

void mesh_ncp_event_tick(const bglib_msg *evt, int32_t fired_timer_id)
{
    if (evt) {
        void *rec = nullptr;
        uint32_t id = mesh_evt_to_hub_rsp(evt, &rec);
        if (id == MESH_RSP_PROV_BEACON) {
            scan_add((const mesh_unprov_beacon_rec *)rec);
        } else if (id <= MESH_RSP_MAX) {
            hub_ncp_msg m = {rec, id, 0};
            if (!mesh_ncp_post_rsp(&m) && rsp_owned(id))
                mesh_gw_free(rec);
        } else if (rec && rsp_owned(id)) {
            mesh_gw_free(rec);
        }
    }
    mesh_ncp_iv_tick(evt, fired_timer_id);
    if (fired_timer_id != MESH_GW_TIMER_NONE && fired_timer_id == s_scan_timer && s_scan) {
        // Each post is a copy of its own: the hub frees it after reading it, whatever the scan does.
        void *copy = mesh_gw_malloc(MESH_SCAN_LIST_SIZE);
        if (!copy) {
            mesh_gw_debug_printf(LOG_ERR, "scan list malloc failure\r\n");
        } else {
            memcpy(copy, s_scan, MESH_SCAN_LIST_SIZE);
            hub_ncp_msg m = {copy, MESH_RSP_SCAN_LIST, 0};
            if (!mesh_ncp_post_rsp(&m))
                mesh_gw_free(copy);
        }
        memset(s_scan, 0, MESH_SCAN_LIST_SIZE);
    }
}

const mesh_scan_list *mesh_ncp_scan_list(void)
{
    return s_scan;
}

int32_t mesh_ncp_scan_timer(void)
{
    return s_scan_timer;
}

void mesh_ncp_scan_reset(void)
{
    scan_timer_release();
    mesh_gw_free(s_scan);
    s_scan = nullptr;
}
