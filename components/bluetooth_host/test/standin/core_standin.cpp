// Stand-in for the host task and the mesh host above the link: records what the link asks of them.
// The mesh host's part answers through the NCP host's hooks table.
#include "core_standin.h"

#include "uni_time.h"

std::vector<std::string> g_core_calls;
std::mutex g_core_mu;
std::atomic<int> g_get_cmd{1};
std::atomic<int> g_slave{0};
std::atomic<int> g_report{1};
std::atomic<int> g_net_count{1};
std::atomic<int> g_mesh_scan{0};
std::atomic<int> g_cfg_pending{0};
std::atomic<uint32_t> g_cfg_since{0};

namespace {
void rec(const char *name)
{
    std::lock_guard<std::mutex> g(g_core_mu);
    g_core_calls.push_back(name);
}
} // namespace

std::vector<std::string> core_calls()
{
    std::lock_guard<std::mutex> g(g_core_mu);
    return g_core_calls;
}

void core_reset()
{
    std::lock_guard<std::mutex> g(g_core_mu);
    g_core_calls.clear();
    g_get_cmd = 1;
    g_slave = 0;
    g_report = 1;
    g_net_count = 1;
    g_mesh_scan = 0;
    g_cfg_pending = 0;
    g_cfg_since = 0;
    core_hooks_install(nullptr);
}

int mesh_gw_core_start(const char *dev)
{
    rec((std::string("host_init ") + (dev ? dev : "(null)")).c_str());
    return 0;
}
int cmd_host_event_report_enable(int x) { rec("event_report_enable"); return x; }
int cmd_host_event_report_enabled(void) { return g_report.load(); }
int cmd_host_ncp_reset_request(int req) { rec("reset_request"); return req; }
void cmd_host_ncp_upgrade_start(void) { rec("upgrade_enter"); }
int cmd_host_state_is_get_cmd(void) { return g_get_cmd.load(); }
int cmd_host_is_slave_mode(void) { return g_slave.load(); }
int cmd_host_cfg_req_pending_get(uint32_t *since)
{
    if (since)
        *since = g_cfg_since.load();
    return g_cfg_pending.load();
}
void cmd_host_cfg_req_pending_set(void)
{
    g_cfg_pending = 1;
    g_cfg_since = uni_time_get_posix();
    rec("cfg_pending_set");
}
int cmd_host_cfg_req_pending_clear(int arg)
{
    g_cfg_pending = 0;
    g_cfg_since = 0;
    rec("cfg_pending_clear");
    return arg;
}
void cmd_host_hard_reset_cb_register(void (*)(void)) { rec("hard_reset_cb_register"); }
void cmd_host_ble_ops_default(void) { rec("ble_ops_default"); }
// The mesh host's side of the hooks table.
namespace {
int save_iv_seq(void) { rec("save_iv_seq"); return 0; }
void stack_reset_notify(void) { rec("stack_reset_notify"); }
void local_key_reset(void) { rec("local_key_reset"); }
int start_scan(void) { rec("mesh_scan_on"); return 0; }
int stop_scan(void) { rec("mesh_scan_off"); return 0; }
int scan_state_get(void) { return g_mesh_scan.load(); }
uint8_t network_count(void) { return (uint8_t)g_net_count.load(); }
int mesh_init(void) { rec("mesh_host_init"); return 0; }

const KORA_BLE_HOST_HOOKS_S &standin_hooks()
{
    static const KORA_BLE_HOST_HOOKS_S h = [] {
        KORA_BLE_HOST_HOOKS_S t = {};
        t.mesh_init = mesh_init;
        t.mesh_stack_reset_notify = stack_reset_notify;
        t.mesh_local_key_reset = local_key_reset;
        t.mesh_save_iv_seq = save_iv_seq;
        t.mesh_network_count = network_count;
        t.mesh_start_scan = start_scan;
        t.mesh_stop_scan = stop_scan;
        t.mesh_scan_state_get = scan_state_get;
        return t;
    }();
    return h;
}

// The gateway slots last given (zero until then: static initialisation comes before any dynamic one).
KORA_BLE_HOST_HOOKS_S s_extra;
bool s_have_extra;

// Installed before any test runs: a binary with the stand-in never reaches the real mesh host.
const bool s_installed = [] {
    core_hooks_install(nullptr);
    return true;
}();
} // namespace

void core_hooks_install(const KORA_BLE_HOST_HOOKS_S *extra)
{
    if (extra) {
        s_extra = *extra;
        s_have_extra = true;
    }
    KORA_BLE_HOST_HOOKS_S h = standin_hooks();
    if (s_have_extra) {
        // The gateway slots beside the stand-in's mesh slots.
        const KORA_BLE_HOST_HOOKS_S *x = &s_extra;
        h.event_publish = x->event_publish;
        h.event_subscribe = x->event_subscribe;
        h.subdev_hb_status_set = x->subdev_hb_status_set;
        h.gw_work_stat = x->gw_work_stat;
        h.country_code = x->country_code;
        h.region = x->region;
        h.app_path = x->app_path;
    }
    kora_ble_host_set_hooks(&h);
}

KORA_BLE_HOST_HOOKS_S core_hooks_extra(void)
{
    KORA_BLE_HOST_HOOKS_S x = {};
    if (s_have_extra)
        x = s_extra;
    return x;
}
