// A kit BLE device's 1-DP report as the gateway meets it: the simulated Bluetooth NCP
// (tools/ble_ncp_sim, on its pty) writes the device's notification (a 0x8006 session frame under
// the session key) on the serial line; the NCP link's receive task frames it into the pipe, the
// real NCP host task takes it on its pass (it sleeps 10 ms after a pass without work), translates
// it and posts it to the BLE middle layer's task, whose GATT callback hands it to the central
// (reassembly, AES-128-CBC, V4 frame), which moves it to the middle event task "gw_bt_mid_event",
// where the manager decodes the DPs and reports them; the time ends at the DP engine's report
// entry (its report hook, on entry). Every thread, wait and hand-off is the product's own, started
// as the gateway manager starts them for BLE devices; the device is bound (its sub-device record
// stored, its keys known), connected and in its session before the first report.
//
// The time starts at the write of that frame on the line the host reads: the bench's own pty
// carries the simulator's bytes to the host unchanged (and the host's to the simulator), and
// stamps the write of each GATT value event. Each report waits, outside the time, for the line to
// fall quiet (the gateway's answer to the report and the NCP's response), then a pseudo-random
// 0-20 ms more, so that frames meet the host task's passes at every phase, as a device's do. The
// time is the median; the counters give the 90th percentile and the shares either side of the
// event's read out of the receive pipe (the host task's idle sleep lies before it) and of the
// central's frame callback (the decrypted frame handed to the manager). Each runs at the master's
// own log level (debug) and at the error level.
//
// Beside it: one AES-128-CBC decryption of the same 32 encrypted bytes plus composing the DP text
// {"1":true} with cJSON.
#include "bench_util.h"

#include "ble_master.h"
#include "ble_master_cbs.h"
#include "bglib.h"
#include "gw_cntl.h"
#include "gw_mgr_bt_svc.h"
#include "kora_app_config.h"
#include "kora_base_utilities.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_ws_db_kv.h"
#include "mesh_gw_uart.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "pkl_host_ble.h"
#include "pkl_root.h"
#include "qx_blep.h"
#include "rcd_db.h"
#include "smart_frame.h"
#include "subdev_base.h"
#include "subdev_core.h"
#include "subdev_hb_ol.h"
#include "thread_pool.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *KIT_UUID = "kituuid0bench001";
const char *KIT_MAC = "dc234d00b001";
const uint8_t kMac[6] = {0xDC, 0x23, 0x4D, 0x00, 0xB0, 0x01};

uint64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// Output of a shell command line.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        out.append(b, n);
    pclose(p);
    return out;
}

// ---- the line: the host's pty, joined to the simulator's; the frames towards the host are
// deframed (55 AA, length, packet, CRC) and the write of each GATT value event is stamped ----
struct Line {
    int host = -1; // master of the pty the host opens
    int sim = -1;  // the simulator's pty, opened here
    std::atomic<uint64_t> value_ns{0}; // write of the last GATT value event
    std::atomic<uint64_t> last_io_ns{0};
    std::string from_sim; // bytes not yet deframed
    std::thread th;

    bool open_line(const std::string &sim_pty, std::string *slave_name)
    {
        int slave = -1;
        char name[128];
        if (openpty(&host, &slave, name, nullptr, nullptr) != 0)
            return false;
        pbench::make_raw(slave);
        close(slave); // the host opens it by name
        *slave_name = name;
        sim = open(sim_pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (sim < 0)
            return false;
        pbench::make_raw(sim);
        th = std::thread([this] { run(); });
        return true;
    }
    // Whether the bytes complete a frame that carries a GATT characteristic value event.
    bool completes_value(const uint8_t *p, size_t n)
    {
        from_sim.append((const char *)p, n);
        bool value = false;
        for (;;) {
            size_t at = from_sim.find("\x55\xAA");
            if (at == std::string::npos) {
                from_sim.clear();
                break;
            }
            from_sim.erase(0, at);
            if (from_sim.size() < 4)
                break;
            size_t len = (size_t)((uint8_t)from_sim[2] << 8 | (uint8_t)from_sim[3]);
            if (from_sim.size() < 4 + len + 2)
                break;
            const uint8_t *pkt = (const uint8_t *)from_sim.data() + 4;
            if (len >= 4 && (pkt[0] & 0xF8) == 0xA0 && pkt[2] == 0x09 && pkt[3] == 0x04)
                value = true;
            from_sim.erase(0, 4 + len + 2);
        }
        return value;
    }
    void run()
    {
        uint8_t b[4096];
        for (;;) { // until the process ends, like the host task it serves
            struct pollfd p[2] = {{sim, POLLIN, 0}, {host, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0)
                continue;
            if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN))
                return; // the simulator has gone
            if (p[0].revents & POLLIN) {
                ssize_t n = read(sim, b, sizeof b);
                if (n > 0) {
                    bool value = completes_value(b, (size_t)n);
                    uint64_t t = now_ns();
                    // Stamped before the write: the host may report the DP before this thread
                    // runs again.
                    if (value)
                        value_ns = t;
                    last_io_ns = t;
                    pbench::write_all(host, b, (size_t)n);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = read(host, b, sizeof b);
                if (n > 0) {
                    pbench::write_all(sim, b, (size_t)n);
                    last_io_ns = now_ns();
                }
            }
        }
    }
    // Waits until nothing crossed the line for quiet_ms.
    bool settle(uint32_t quiet_ms = 30, uint32_t limit_ms = 3000)
    {
        const uint64_t end = now_ns() + (uint64_t)limit_ms * 1000000u;
        while (now_ns() < end) {
            if (now_ns() - last_io_ns.load() >= (uint64_t)quiet_ms * 1000000u)
                return true;
            usleep(1000);
        }
        return false;
    }
};

// ---- the report hook: the DP engine's report entry, for the kit's DP 1 ----
std::atomic<uint64_t> g_report_ns{0};
std::atomic<int> g_report_value{-1};

int report_entry(const dp_rept_cb_data *d)
{
    if (d->rept_type != DP_REPT_OBJ)
        return 0;
    auto *r = (const obj_dp_rept *)d->rept;
    if (!r->dev_id || strcmp(r->dev_id, KIT_UUID) != 0 || r->dps_cnt != 1 || r->dps[0].dpid != 1)
        return 0;
    uint64_t t = now_ns();
    g_report_value = r->dps[0].value.dp_bool ? 1 : 0;
    g_report_ns = t;
    return 0;
}

// The event's way out of the receive pipe: the link's own read, with a stamp when it gives a GATT
// value event's header.
std::atomic<uint64_t> g_taken_ns{0};

int32_t stamped_pipe_read(uint32_t len, uint8_t *data)
{
    int32_t r = mesh_gw_pipe_read(len, data);
    if (r == (int32_t)len && len == 4 && (data[0] & 0xF8) == 0xA0 && data[2] == 0x09 && data[3] == 0x04)
        g_taken_ns = now_ns();
    return r;
}

// The central's frame callback (the decrypted V4 frame handed to the manager): the installed one,
// with a stamp for the kit's 0x8006 frames.
std::atomic<uint64_t> g_central_ns{0};
ble_master_cbs g_central{};

void stamped_frame(const uint8_t mac[6], uint16_t cmd, uint32_t seq, uint32_t ack, const uint8_t *data, uint32_t len)
{
    if (cmd == 0x8006 && memcmp(mac, kMac, 6) == 0)
        g_central_ns = now_ns();
    g_central.data_recv_cb(mac, cmd, seq, ack, data, len);
}

struct Run {
    std::string root, why;
    pbench::SimChild sim;
    Line line;
    bool ready = false;
};

Run *g_run = nullptr;

bool wait_for(uint32_t ms, bool (*cond)())
{
    const uint64_t end = now_ns() + (uint64_t)ms * 1000000u;
    while (now_ns() < end) {
        if (cond())
            return true;
        usleep(2000);
    }
    return cond();
}

bool session_open()
{
    ble_link_node c;
    ble_dev_node d;
    return kora_ble_master_node_copy(kMac, &c) == 0 && c.stat == BLE_LINK_SESSION_OPEN &&
           kora_ble_dev_node_get_by_mac(kMac, &d) == 0 && d.conn_stat == BLE_CONN_CONNECTED;
}

// The kit's factory record (its keys, certificate and identity), made by the local cloud's kit
// maker (tools/cloud) on a state file of its own, without the cloud's servers: a bound device's
// session needs no cloud call.
cJSON *kit_credentials(const std::string &dir)
{
    std::string py = std::string("import json, sys, types; sys.path.insert(0, '") + PANEL_SOURCE_DIR +
                     "/tools/cloud'); import blucert, store; print(json.dumps(blucert.kit(types.SimpleNamespace("
                     "store=store.Store('" + dir + "/cloud-state.json')), {'uuid': '" + KIT_UUID + "', 'mac': '" +
                     KIT_MAC + "', 'pid': 'kitpid05'})))";
    std::string out = sh(std::string(PANEL_PYTHON) + " -c \"" + py + "\" 2>/dev/null");
    cJSON *k = cJSON_Parse(out.c_str());
    if (k && !cJSON_GetObjectItem(k, "localKey")) {
        cJSON_Delete(k);
        k = nullptr;
    }
    return k;
}

const char *text_of(cJSON *o, const char *key)
{
    cJSON *v = cJSON_GetObjectItem(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

bool set_up(Run *r)
{
    pal_log_set_level(LOG_LEVEL_ERR);
    r->root = pbench::scratch_dir();
    pkl_root_set(r->root.c_str());
    const std::string data = r->root + "/data";
    mkdir(data.c_str(), 0755);
    mkdir((r->root + "/dev").c_str(), 0755);
    cJSON *cfg = cJSON_Parse("{\"storage_path\":\"/data/\",\"cache_path\":\"/data/\"}");
    int rc = kora_set_config(cfg);
    cJSON_Delete(cfg);
    if (rc != 0 || kora_base_utilities_init() != 0 || ws_db_init("/data/", nullptr) != 0 || rcd_db_init("/data") != 0 ||
        subdev_core_init() != 0) {
        r->why = "the stores did not open";
        return false;
    }
    pal_log_set_level(LOG_LEVEL_ERR); // the set-up's lines stay off; each figure sets its own level
    pal_sw_timer_init();
    pal_workq_init();
    gw_thread_pool_init();
    set_gw_active_stat(2);
    // The sub-device layer with its heartbeat (each frame of a device refreshes it).
    if (subdev_base_init() != 0 || subdev_hb_ol_init() != 0 || gw_subdev_sys_mag_hb_init(nullptr, 1000) != 0) {
        r->why = "the sub-device layer did not start";
        return false;
    }
    cJSON *k = kit_credentials(r->root);
    if (!k) {
        r->why = "no kit credentials from the local cloud's kit maker (tools/cloud)";
        return false;
    }
    // The kit device bound: its record as binding leaves it, its login and second key, its
    // virtual id.
    subdev_dev_if rec;
    memset(&rec, 0, sizeof rec);
    snprintf(rec.id, sizeof rec.id, "%s", KIT_UUID);
    rec.tp = 1;
    rec.sub_tp = 1;
    snprintf(rec.sm_mac, sizeof rec.sm_mac, "DC234D00B001");
    snprintf(rec.sm_dev_key, sizeof rec.sm_dev_key, "%s", text_of(k, "localKey"));
    snprintf(rec.sm_sec_key, sizeof rec.sm_sec_key, "%s", text_of(k, "secKey"));
    snprintf(rec.v_id, sizeof rec.v_id, "%s", text_of(k, "devId"));
    subdev_node *node = nullptr;
    if (subdev_core_create_bind_node(&rec, nullptr, &node) != 0) {
        cJSON_Delete(k);
        r->why = "the kit's sub-device record was not stored";
        return false;
    }
    std::string kit_file = r->root + "/kit.json";
    FILE *f = fopen(kit_file.c_str(), "w");
    char *t = cJSON_PrintUnformatted(k);
    if (f && t)
        fputs(t, f);
    if (f)
        fclose(f);
    cJSON_free(t);
    cJSON_Delete(k);
    sf_reg_dev_matter_report_cb(report_entry);

    // The simulator with the device, its pty joined to the host's line at /dev/ttyS2.
    if (!r->sim.start(PANEL_PYTHON, std::string(PANEL_SOURCE_DIR) + "/tools/ble_ncp_sim/ble_ncp_sim.py",
                      {"--log", r->root + "/ble-sim.log"})) {
        r->why = "the simulated Bluetooth NCP did not start";
        return false;
    }
    std::string slave;
    if (!r->line.open_line(r->sim.pty, &slave) || symlink(slave.c_str(), (r->root + "/dev/ttyS2").c_str()) != 0) {
        r->why = "no pty for the line";
        return false;
    }
    if (r->sim.ask("kit add " + kit_file + " name lamp ver 5 advc 0 bound 1").rfind("ok", 0) != 0) {
        r->why = "the simulator refused the kit device";
        return false;
    }
    // What the gateway manager starts for a product whose settings name the line and BLE devices.
    gw_mgr_bt_svc_install();
    if (kora_ble_silabs_port_init("/dev/ttyS2") != 0) {
        r->why = "the NCP host did not start";
        return false;
    }
    gs_bt_config bt = {0, BT_CFG_BLE};
    kora_gw_bt_config_set(&bt);
    kora_gw_bt_start_rec start = {1, 60};
    if (kora_gw_bt_base_init() != 0 || kora_gw_bt_init(3) != 0 || kora_gw_bt_start(&start) != 0) {
        r->why = "the Bluetooth gateway did not start";
        return false;
    }
    // A bound device is connected when it is asked for: a DP command, as from the cloud, until its
    // session is open (the device reports the DP back).
    bool open = false;
    for (int i = 0; i < 10 && !open; i++) {
        recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)calloc(1, sizeof(recv_obj_dp_cmd) + sizeof(obj_dp_data));
        c->cid = (char *)KIT_UUID;
        c->dps_cnt = 1;
        c->dps[0].dpid = 1;
        c->dps[0].type = 0; // bool
        c->dps[0].value.dp_bool = 1;
        kora_gw_bt_obj_dp_send(c);
        free(c);
        open = wait_for(2000, session_open);
    }
    if (!open) {
        r->why = "the bound kit device's session did not open within 20 s";
        return false;
    }
    // The pipe's reads stamped (the host task installed the link's entries at its start), and the
    // central's frame callback.
    bglib_io_hooks(cmd_host_uart_tx, stamped_pipe_read, mesh_gw_pipe_peek);
    g_central = ble_master_cbs_get();
    if (!g_central.data_recv_cb) {
        r->why = "the central has no frame callback";
        return false;
    }
    ble_master_cbs probed = g_central;
    probed.data_recv_cb = stamped_frame;
    ble_master_cbs_install(&probed);
    return true;
}

Run *run_get()
{
    static Run *r = [] {
        Run *x = new Run;
        g_run = x;
        x->ready = set_up(x);
        if (!x->ready)
            fprintf(stderr, "bench: %s; the simulator's log: %s/ble-sim.log\n", x->why.c_str(), x->root.c_str());
        return x;
    }();
    return r;
}

// One report: from the write of its frame on the line to the report entry; 0 when it failed.
uint64_t one_report(Run *r, bool on, uint64_t *to_pipe_read, uint64_t *to_central, const char **why)
{
    if (!r->line.settle()) {
        *why = "the line did not fall quiet";
        return 0;
    }
    // A device reports when its DP changes, at any phase of the host task's passes: the quiet
    // wait alone would put every frame at the same phase.
    static uint32_t seed = 12345;
    seed = seed * 1103515245u + 12345u;
    usleep((seed >> 8) % 20000);
    g_report_ns = 0;
    r->line.value_ns = 0;
    g_taken_ns = 0;
    g_central_ns = 0;
    const uint64_t sent = now_ns();
    const std::string answer = r->sim.ask(std::string("kit set lamp 1 ") + (on ? "true" : "false"));
    if (answer.rfind("ok", 0) != 0 || answer.find("kept") != std::string::npos) {
        *why = "the simulator did not send the report (no session)";
        return 0;
    }
    const uint64_t end = sent + 3000000000ull;
    while (!g_report_ns.load() && now_ns() < end)
        usleep(50);
    const uint64_t t1 = g_report_ns.load(), t0 = r->line.value_ns.load(), th = g_taken_ns.load();
    if (!t1 || g_report_value.load() != (on ? 1 : 0)) {
        *why = "the DP did not reach the report entry within 3 s";
        return 0;
    }
    if (!t0 || t0 > t1) {
        *why = "no notification on the line before the report";
        return 0;
    }
    if (!th || th < t0 || th > t1) {
        *why = "the event was not read out of the receive pipe between the write and the report";
        return 0;
    }
    const uint64_t tc = g_central_ns.load();
    if (!tc || tc < th || tc > t1) {
        *why = "the central's frame callback did not run between the pipe read and the report";
        return 0;
    }
    *to_pipe_read = th - t0;
    *to_central = tc - t0;
    return t1 - t0;
}

void ble_kit_dp_report(benchmark::State &state)
{
    Run *r = run_get();
    if (!r->ready)
        return pbench::fail(state, r->why.c_str());
    const int reports = (int)state.range(0);
    pal_log_set_level((LOG_LEVEL)state.range(1));
    std::vector<uint64_t> ns, host_ns, after_ns, central_ns, mid_ns;
    bool on = true;
    const char *why = "";
    uint64_t th = 0, tc = 0;
    if (!one_report(r, on, &th, &tc, &why)) // the first, untimed
        return pbench::fail(state, why);
    auto at = [](std::vector<uint64_t> v, size_t num, size_t den) {
        std::sort(v.begin(), v.end());
        return (double)v[(v.size() * num) / den] / 1e3;
    };
    for (auto _ : state) {
        for (int i = 0; i < reports; i++) {
            on = !on;
            uint64_t t = one_report(r, on, &th, &tc, &why);
            if (!t)
                return pbench::fail(state, why);
            ns.push_back(t);
            host_ns.push_back(th);
            after_ns.push_back(t - th);
            central_ns.push_back(tc - th);
            mid_ns.push_back(t - tc);
        }
        state.SetIterationTime(at(ns, 1, 2) * 1e-6); // the time is the median
    }
    state.counters["median_us"] = at(ns, 1, 2);
    state.counters["p90_us"] = at(ns, 9, 10);
    state.counters["max_us"] = (double)*std::max_element(ns.begin(), ns.end()) / 1e3;
    state.counters["to_pipe_read_median_us"] = at(host_ns, 1, 2);
    state.counters["to_pipe_read_p90_us"] = at(host_ns, 9, 10);
    state.counters["after_pipe_read_median_us"] = at(after_ns, 1, 2);
    state.counters["after_pipe_read_p90_us"] = at(after_ns, 9, 10);
    state.counters["pipe_read_to_central_median_us"] = at(central_ns, 1, 2);
    state.counters["central_to_report_median_us"] = at(mid_ns, 1, 2);
}
// At the master's own log level (debug, 4, until the cloud or the panel sets another), and at the
// error level.
BENCHMARK(ble_kit_dp_report)
    ->Args({200, LOG_LEVEL_DEBUG})
    ->Args({200, LOG_LEVEL_ERR})
    ->Args({5, LOG_LEVEL_DEBUG})
    ->Iterations(1)
    ->UseManualTime();

volatile char g_sink; // the printed text is read, so the print is not left out

// The same 1-DP frame as the device's: V4 header, the report's 7-byte head, DP 1 bool true.
void ble_kit_frame_cbc_cjson(benchmark::State &state)
{
    uint8_t key[16], head[12], enc[96];
    for (int i = 0; i < 16; i++)
        key[i] = (uint8_t)(0x41 + i);
    const uint8_t data[] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01};
    qx_blep_head_set(head, 7, 0, 0x8006, sizeof data);
    uint32_t n = sizeof enc;
    if (qx_blep_pack_session(head, data, sizeof data, enc, &n, key, 1) != 0 || n <= QX_BLEP_ENC_HEAD)
        return pbench::fail(state, "the frame did not pack");
    const uint32_t sealed = n - QX_BLEP_ENC_HEAD;
    uint8_t out[96];
    for (auto _ : state) {
        qx_blep_aes_cbc_dec(key, enc + QX_BLEP_ENC_HEAD, sealed, out);
        benchmark::DoNotOptimize(out);
        cJSON *o = cJSON_CreateObject();
        cJSON_AddBoolToObject(o, "1", out[0] | 1);
        char *t = cJSON_PrintUnformatted(o);
        g_sink = t ? t[0] : 0;
        cJSON_free(t);
        cJSON_Delete(o);
    }
    state.counters["sealed_B"] = sealed;
}
BENCHMARK(ble_kit_frame_cbc_cjson);

} // namespace

int main(int argc, char **argv)
{
    int rc = pbench::run_main(argc, argv);
    // The host task and the Bluetooth side have no stop: the process ends with them.
    if (g_run) {
        g_run->sim.stop();
        if (!pbench::failed() && !g_run->root.empty())
            pbench::remove_tree(g_run->root);
    }
    fflush(nullptr);
    _exit(rc);
}
