// A DP command's host-side cost inside one process: the cloud's protocol-5 frame (the "2.3"
// envelope) at the MQTT client's receive entry (mqc_app_recv_cb: envelope, cJSON parse, the
// protocol table), the DP engine's handler and work queue, the sub-device dispatch, the Zigbee
// core's light codec and the 1208-byte host message on loopback, to the real Zigbee host (its link,
// framework and EZSP v7 over ASH) writing the sendUnicast frame on the serial line of the simulated
// NCP (tools/ncp_sim, on its pty). The time ends at the write of that ASH frame, seen by a probe in
// the serial line's write entry. The host's loop runs as in thread mode, its passes and waits the
// product's own (a wait on the link socket, the serial line and the framework's due times, the
// pace of one command a pass and 10 ms between two). The gateway side's pause after a send (its
// pacing of the host) is not taken, but what it ensures is kept: commands come at least 15 ms
// apart. Each command waits, outside the time, for the line to fall quiet (the NCP's answers, the
// light's response) before the next. Beside it: a bare cJSON parse of the same protocol-5 text
// plus one 1208-byte datagram sent and received on loopback. Beside the built-in light codec, the
// same light driven by a translation file (the engine's hooks offered the command first, as for a
// product with a file): its row's baseline is the built-in figure. Beside them, in a network
// namespace of its own (the LAN server's fixed port 6668), the same command from a LAN client: its
// 3.5 frame (command 7 under the session key agreed first) written to the gateway's TCP socket, to
// the same sendUnicast write. Its baseline starts at a socket too: the cloud's PUBLISH (QoS 1)
// written to the gateway's MQTT session (the product's client and its thread, plain MQTT, against
// a broker's stand-in on loopback), which pays the same kind of steps before the receive entry (the
// thread's wake-up, the read, the decode) as the LAN server before its frame processing. Every
// sender's framing (the cloud's envelope, the LAN client's encryption) is done before the time.
#include "bench_util.h"
#include "com_protocol.h"
#include "dev_cntl.h"
#include "framework/af-loop-wake.h"
#include "framework/af-main-host.h"
#include "framework/ash-codec.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"
#include "framework/ezsp-protocol.h"
#include "gw_zigbee_transition.h"
#include "gw_cntl.h"
#include "kora_gw_host.h"
#include "kora_gw_host_priv.h"
#include "kora_base_utilities.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_matter_eng_inf.h"
#include "lan_crypto.h"
#include "lan_frame.h"
#include "kora_iot_dispatch.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_z3_codec.h"
#include "kora_z3_dp_layout.h"
#include "kora_zigbee_mgr.h"
#include "mqc_app.h"
#include "mqtt_client.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "smart_frame.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"
#include "uni_utilities.h"
#include "z3_host_msg.h"
#include "zb_link_peer.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The simulator's on/off light (zoo "light"), a light of the standard mapping on the gateway side.
const char *kLight = "00158d0000000001";
constexpr uint16_t kNode = 0x1001;
constexpr uint32_t kUddd = 1u << 21 | 11u << 8 | 0x05;
// The translation file the light takes in the translated figure: DP 1 to On/Off of cluster 0x0006
// on endpoint 1 by a SID-255 rule (the command is the mapped value), and the light's On/Off
// attribute back to DP 1; stored under the key its product and sub-id name.
const char *kTransPk = "pkbenchtrans0001", *kTransSid = "sidbenchtrans001";
const char *kTransKey = "pkbenchtrans0001_sidbenchtrans001_3";
const char *kTransFile =
    R"({"VID":4660,"MPID":2,"KPID":"kpid_bench_light","FVer":"1.0.0","PS":1,"EVer":"0.0.12",)"
    R"("ClusterDP":[{"Direct":1,"Cluster":{"EPID":1,"CID":6,"SType":1,"SID":255,"Act":1,"MType":1,"MName":1,"MFmt":""},)"
    R"("DP":{"DPID":1,"DPType":0,"MType":1,"MName":1},)"
    R"("Exp":{"EType":1,"Data":"{\"map\":[{\"dpV\":0,\"mtV\":0},{\"dpV\":1,\"mtV\":1}]}"}},)"
    R"({"Direct":2,"Cluster":{"EPID":1,"CID":6,"SType":2,"SID":0,"Act":5,"MType":1,"MName":1,"MFmt":"[{\"L\":1,\"F\":1,\"T\":4}]"},)"
    R"("DP":{"DPID":1,"DPType":0,"MType":1,"MName":1}}],)"
    R"("ProData":"{\"EPs\":[{\"EPID\":1,\"GIndx\":0,\"DPIDs\":[{\"ID\":1}]}]}"})";

uint64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// ---- the simulated NCP as a child: its pty and its command line on stdin/stdout ----
struct Sim : pbench::SimChild {
    std::string dir;

    bool start()
    {
        // The simulator's log and state: any folder will do (nothing here is synced).
        char tmpl[] = "/tmp/zbcmd_sim_XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir = tmpl;
        return SimChild::start(PANEL_PYTHON, std::string(PANEL_SOURCE_DIR) + "/tools/ncp_sim/ncp_sim.py",
                               {"--log", dir + "/sim.log", "--baud", "115200"});
    }
    void stop()
    {
        SimChild::stop();
        if (!dir.empty())
            pbench::remove_tree(dir);
        dir.clear();
    }
};

Sim g_sim;

// ---- the probe in the serial line: every written ASH frame is deframed; the first sendUnicast
// after the probe is armed stamps the time ----
ash_serial_fd g_line{-1};
ash_serial_ops g_io{};     // the line's own entries
ash_serial_ops g_probed{}; // the host's: the same with the probe
ash_deframer g_tx;
std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_hit_ns{0};
std::atomic<uint64_t> g_last_io_ns{0};

int probe_write(void *ctx, const uint8_t *d, size_t n)
{
    int r = g_io.write(ctx, d, n);
    g_last_io_ns.store(now_ns(), std::memory_order_relaxed);
    for (int i = 0; i < r; i++) {
        size_t len = 0;
        if (!ash_deframer_push(&g_tx, d[i], &len))
            continue;
        ash_frame f;
        if (ash_parse(g_tx.buf, len, &f) != ASH_FRAME_DATA || f.data_len < 3)
            continue;
        const uint8_t id = f.data[2] == 0xFF && f.data_len >= 5 ? f.data[4] : f.data[2];
        if (id == EZSP_SEND_UNICAST && g_armed.exchange(false))
            g_hit_ns.store(now_ns());
    }
    return r;
}

int probe_read(void *ctx, uint8_t *buf, size_t cap)
{
    int r = g_io.read(ctx, buf, cap);
    if (r > 0)
        g_last_io_ns.store(now_ns(), std::memory_order_relaxed);
    return r;
}

// ---- the host: the device table's stand-in, its loop on a thread woken by its inputs ----
int dev_id_of(uint16_t node, char *out, size_t cap)
{
    if (node != kNode)
        return -1;
    snprintf(out, cap, "%s", kLight);
    return 0;
}
uint16_t node_of(const char *id) { return id && !strcmp(id, kLight) ? kNode : 0xFFFF; }

std::atomic<bool> g_stop{false};
std::thread *g_host_thread;

// The product's loop (kora_gw_host_start's): one pass, then its wait.
void host_loop()
{
    while (!g_stop.load()) {
        kora_gw_host_loop_pass();
        if (!g_stop.load())
            kora_gw_host_loop_wait();
    }
}

uint16_t free_udp_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(Z3_LOOPBACK_ADDR);
    socklen_t l = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr *)&a, &l) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool start_host()
{
    if (!g_sim.start() || !g_sim.command("zoo place light"))
        return false;
    if (ash_serial_fd_open(&g_line, g_sim.pty.c_str(), 115200, false, &g_io) != 0)
        return false;
    ash_deframer_reset(&g_tx);
    g_probed = g_io;
    g_probed.write = probe_write;
    g_probed.read = probe_read;
    af_main_host_hooks hooks{};
    hooks.callbacks = af_command_callbacks;
    if (af_main_host_init(&g_probed, &hooks) != 0 || af_ncp_start(nullptr) != 0)
        return false;
    for (int i = 0; i < 5 && !af_main_host_state_get()->ncp_ready; i++)
        kora_af_main_loop_pass();
    if (!af_main_host_state_get()->ncp_ready)
        return false;
    KORA_GW_HOST_CORE_HOOKS_S h{};
    h.join_table_dev_id = dev_id_of;
    h.join_table_node_id = node_of;
    kora_gw_host_set_core_hooks(&h);
    // The gateway side's link first: its port is the kernel's pick, which the host checks.
    const uint16_t host_port = free_udp_port(), aux_port = free_udp_port();
    const uint16_t gw_port = zbl::start_link(host_port, aux_port);
    if (!host_port || !aux_port || !gw_port)
        return false;
    kora_gw_host_set_ports_for_test(host_port, gw_port, aux_port);
    if (kora_gw_host_proc_init() != 0)
        return false;
    g_host_thread = new std::thread(host_loop);
    return true;
}

void stop_host()
{
    g_stop = true;
    af_loop_wake();
    if (g_host_thread) {
        g_host_thread->join();
        delete g_host_thread;
        g_host_thread = nullptr;
    }
    kora_gw_host_set_core_hooks(nullptr);
    af_main_host_deinit();
    ash_serial_fd_close(&g_line);
    g_sim.stop();
}

// ---- the gateway side: DP engine, sub-device dispatch, Zigbee core ----
int (*g_cmd_handler)(cJSON *);
int reg_handler(uint32_t p, int (*h)(cJSON *))
{
    if (p == 5)
        g_cmd_handler = h;
    return 0;
}
int conn_stat() { return 1; }
int nw_status() { return GW_NW_STAT_CLOUD; }
int report_async(RFC_DATA_S *, uint32_t, SF_PUB_CB, void *) { return 0; }
int obj_dp_query(RFC_DATA_S *) { return 0; }
void for_each(int (*)(DEV_CNTL_N_S *, void *), void *) {}
int dev_online(DEV_CNTL_N_S *) { return 1; }
uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
int bound(const char *) { return 1; }
// The light's reports end at the engine's entry (no cloud session takes them here).
int drop_reports(const dp_rept_cb_data *) { return SF_SILENT_DROP; }
void no_pause(uint32_t) {}

DEV_CNTL_N_S *g_light_cntl;
DEV_CNTL_N_S *light_cntl(const char *id) { return id && !strcmp(id, kLight) ? g_light_cntl : nullptr; }

bool start_gateway()
{
    kora_base_utilities_init();
    uni_time_init();
    uni_time_set(1700000000, UNI_TIME_SRC_TM);
    if (pal_sw_timer_init() != 0 || pal_workq_init() != 0)
        return false;
    sf_link_ops ops = {};
    ops.reg_proto_handler = reg_handler;
    ops.get_conn_stat = conn_stat;
    ops.dp_report_async = report_async;
    ops.obj_dp_query = obj_dp_query;
    ops.get_nw_status = nw_status;
    sf_set_link_ops(&ops);
    set_gw_inited(1);
    set_gw_dev_id("gwbench000000001");
    // The envelope of an activated gateway: protocol version "2.3", its local key; nonces from the
    // TLS generator.
    if (uni_random_init() != 0)
        fprintf(stderr, "bench: the TLS random generator did not start; nonces come from the port\n");
    GW_DESC_IF_S di = *kora_iot_get_gw_if();
    strcpy(di.pv, "2.3");
    strcpy(di.lpv, "3.5");
    set_gw_desc_if(&di);
    GW_ACTV_IF_S ai = *kora_iot_get_gw_actv();
    strcpy(ai.lckey, "0123456789abcdef");
    set_gw_actv_if(&ai);
    mqc_seq_check_init();
    GW_WORK_STAT_MAG_S wsm = *kora_iot_get_gw_wsm();
    wsm.stat = 2; // activated
    set_gw_wsm(&wsm);
    GW_ENTITY_CBS_S ecbs = *kora_iot_get_gw_cbs();
    ecbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
    ecbs.dev_raw_dp_cb = kora_iot_dispatch_raw_dp_cmd;
    ecbs.dev_dp_query_cb = kora_iot_dispatch_dp_query;
    kora_devos_set_gw_cbs(&ecbs);
    static const sf_dp_rept_cbs rcbs = {nullptr, drop_reports, nullptr, 0};
    // The engine's protocol-5 handler in the MQTT client's table, which its receive entry reads.
    if (smart_frame_init() != 0 || sf_regist_dp_rept_cb(&rcbs) != 0 || !g_cmd_handler ||
        mqc_app_reg_proto_handler(5, g_cmd_handler) != 0)
        return false;
    sf_dev_ops dops = {for_each, dev_online, interval, bound};
    if (sf_reg_dev_ops(&dops) != 0)
        return false;
    // The light: a bound Zigbee device with its switch DP.
    if (!fx::subdev_add_local(GW_DEV_TP_ZIGBEE, kLight))
        return false;
    subdev_dev_if *d = kora_iot_get_dev_if(kLight);
    if (!d)
        return false;
    d->uddd = kUddd;
    if (gw_create_dev_cntl(kLight, "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]", &g_light_cntl) != 0)
        return false;
    get_gw_cntl()->get_subdev_cntl = light_cntl;
    // The Zigbee core: its codecs, the protocol slot the dispatch finds for type 3.
    kora_z3_svc_init();
    kora_z3_dp_layout_init();
    kora_z3_set_network_ready(1);
    gw_protocol_dev_cbs zcbs;
    kora_zigbee_mgr_cbs_get(&zcbs);
    if (kora_subdev_zigbee_type_reg(&zcbs) != 0)
        return false;
    // The translation engine with the light's file in memory and its hooks in the core's tables; the
    // light takes the file only while the translated figure runs (its product names the file).
    static const matter_mutex_intf mi = {pal_mutex_create_init, pal_mutex_lock, pal_mutex_unlock, pal_mutex_release};
    if (kora_matter_eng_init(&mi) != 0 || kora_dp_eng_file_insert_by_str(kTransFile, kTransKey) != 0 ||
        gw_zigbee_transition_init() != 0)
        return false;
    return true;
}

// The light's product: the translation file's or none (the built-in codec).
void light_translated(bool on)
{
    subdev_dev_if *d = kora_iot_get_dev_if(kLight);
    snprintf(d->pk, sizeof d->pk, "%s", on ? kTransPk : "");
    snprintf(d->s_id, sizeof d->s_id, "%s", on ? kTransSid : "");
}

std::string command_data(bool on)
{
    return std::string("{\"devId\":\"") + kLight + "\",\"dps\":{\"1\":" + (on ? "true" : "false") + "}}";
}

// The same command as the MQTT client's receive entry takes it: the "2.3" envelope (the cloud's side).
std::string command_text(bool on)
{
    return "{\"protocol\":5,\"t\":1700000000,\"data\":" + command_data(on) + "}";
}

std::vector<uint8_t> command_frame(bool on, uint32_t seq)
{
    uint8_t *out = nullptr;
    int32_t len = 0;
    std::vector<uint8_t> v;
    if (pack_data_with_cmd(DP_CMD_MQ, command_data(on).c_str(), 5, seq, &out, &len) == 0 && len > 0)
        v.assign(out, out + len);
    pal_free(out);
    return v;
}

// Until the line has been quiet for 3 ms (bounded): the NCP's answers and the light's response
// are handled before the next command.
bool settle()
{
    const uint64_t end = now_ns() + 2000000000ull;
    while (now_ns() < end) {
        if (now_ns() - g_last_io_ns.load() > 3000000ull)
            return true;
        usleep(500);
    }
    return false;
}

// How a command reaches the gateway: the MQTT client's receive entry, the cloud's PUBLISH on the
// MQTT session's socket, or a LAN client's frame on its session's socket.
using command_sender = bool (*)(bool on, const char **why);

// The cloud's envelope of the next command, made before the time starts (packing it is the cloud's
// work, not the gateway's).
std::vector<uint8_t> g_mqtt_frame;

void prepare_by_mqtt(bool on)
{
    static uint32_t seq = 1;
    g_mqtt_frame = command_frame(on, seq++);
    if (!g_mqtt_frame.empty())
        g_mqtt_frame.push_back(0); // the client keeps a spare byte behind the payload
}

bool send_by_mqtt(bool, const char **why)
{
    if (g_mqtt_frame.empty()) {
        *why = "no envelope";
        return false;
    }
    mqc_app_recv_cb(g_mqtt_frame.data(), (uint32_t)g_mqtt_frame.size() - 1);
    g_mqtt_frame.clear();
    return true;
}

// Run before each command, outside the time: the sender's framing (the cloud's envelope, the LAN
// client's 3.5 frame) and the reading of its session's answers; the figure starts with the
// command's bytes handed to the gateway.
void (*g_before_command)(bool on) = prepare_by_mqtt;

// One command: the time from the command's hand-over to the sendUnicast frame's write, in ns (0
// when it did not come within 2 s or was refused); then the wait for the line to fall quiet.
uint64_t one_command(bool on, const char **why, command_sender send = send_by_mqtt)
{
    // The gateway side holds each sender 100 ms after a send, so the host never gets two commands
    // closer than its 10 ms pace; here 15 ms since the last one are enough (outside the time).
    static uint64_t last_t0 = 0;
    g_before_command(on);
    while (now_ns() - last_t0 < 15000000ull)
        usleep(500);
    g_hit_ns = 0;
    g_armed = true;
    const uint64_t t0 = now_ns();
    last_t0 = t0;
    if (!send(on, why)) {
        g_armed = false;
        return 0;
    }
    const uint64_t end = t0 + 2000000000ull;
    while (!g_hit_ns.load() && now_ns() < end) {
    }
    const uint64_t t1 = g_hit_ns.load();
    if (!t1) {
        g_armed = false;
        *why = "no sendUnicast on the serial line within 2 s";
        return 0;
    }
    if (!settle()) {
        *why = "the serial line did not fall quiet";
        return 0;
    }
    return t1 - t0;
}

// The first command of the run, untimed: the host's first pass asks the NCP for its buffers and
// version (then every 150 s and never again), and the light must have got On as its frame: cluster
// 0x0006 to node 0x1001, ZCL "11 <seq> 01".
bool first_command()
{
    const char *why = "";
    if (!one_command(true, &why)) {
        fprintf(stderr, "bench: first command: %s\n", why);
        return false;
    }
    std::string log;
    FILE *f = fopen((g_sim.dir + "/sim.log").c_str(), "r");
    char b[4096];
    size_t n;
    while (f && (n = fread(b, 1, sizeof b, f)) > 0)
        log.append(b, n);
    if (f)
        fclose(f);
    const std::string key = "sendUnicast type 0 dest 0x1001 profile 0x0104 cluster 0x0006";
    size_t at = log.find(key);
    size_t msg = at == std::string::npos ? at : log.find(" msg ", at);
    size_t eol = msg == std::string::npos ? msg : log.find('\n', msg);
    std::string zcl = msg == std::string::npos ? "" : log.substr(msg + 5, eol - msg - 5);
    zcl.erase(std::remove(zcl.begin(), zcl.end(), ' '), zcl.end());
    if (zcl.size() != 6 || zcl.compare(0, 2, "11") != 0 || zcl.compare(4, 2, "01") != 0) {
        fprintf(stderr, "bench: the simulator did not get On for the light (ZCL \"%s\")\n", zcl.c_str());
        return false;
    }
    return true;
}

void run_commands(benchmark::State &state, command_sender send = send_by_mqtt)
{
    std::vector<uint64_t> ns;
    bool on = false; // the first command switched it on
    for (auto _ : state) {
        const char *why = "";
        const uint64_t t = one_command(on, &why, send);
        if (!t)
            return pbench::fail(state, why);
        on = !on;
        ns.push_back(t);
        state.SetIterationTime((double)t * 1e-9);
    }
    std::sort(ns.begin(), ns.end());
    if (!ns.empty()) {
        state.counters["p50_us"] = (double)ns[ns.size() / 2] / 1e3;
        state.counters["p99_us"] = (double)ns[(ns.size() * 99) / 100] / 1e3;
        state.counters["max_us"] = (double)ns.back() / 1e3;
    }
}

// ---- the LAN client: a phone's session on the gateway's TCP port 6668 (3.5 frames), in the
// network namespace scripts/netns-run makes (its eth0 is 10.77.0.2) ----
const char *kLanIp = "10.77.0.2";
const uint8_t *kLocalKey = (const uint8_t *)"0123456789abcdef"; // the gateway's, as set above

int lan_link_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    memset(out, 0, 48);
    snprintf((char *)out, 48, "%s", kLanIp);
    return 0;
}
netmgr_link g_lan_link = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lan_link_get};

// Bytes written whole to a socket (a peer that closed gives false, no SIGPIPE).
bool write_whole(int fd, const std::vector<uint8_t> &out)
{
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size();
}

struct LanClient {
    int fd = -1;
    uint32_t seq = 0, msg_no = 0;
    uint8_t key[LAN_KEY_LEN];
    std::vector<uint8_t> rx;

    std::vector<uint8_t> ready; // the next control command's whole frame

    bool frame(uint32_t cmd, const uint8_t *key_, const uint8_t *data, uint32_t len, std::vector<uint8_t> *out)
    {
        lpv35_frame f = {++seq, cmd, (uint8_t *)data, len};
        out->resize(lpv35_frame_buffer_size(&f));
        uint32_t n = 0;
        if (lpv35_frame_serialize(key_, LAN_KEY_LEN, &f, out->data(), &n) != 0)
            return false;
        out->resize(n);
        return true;
    }
    bool send(uint32_t cmd, const uint8_t *key_, const uint8_t *data, uint32_t len)
    {
        std::vector<uint8_t> out;
        return frame(cmd, key_, data, len, &out) && write_whole(fd, out);
    }
    // The next whole frame's plaintext (under key_) and command, within timeout_ms.
    bool recv(const uint8_t *key_, uint32_t *cmd, std::vector<uint8_t> *plain, int timeout_ms)
    {
        static const uint8_t head[4] = {0x00, 0x00, 0x66, 0x99};
        const uint64_t end = now_ns() + (uint64_t)timeout_ms * 1000000ull;
        for (;;) {
            auto at = std::search(rx.begin(), rx.end(), head, head + 4);
            rx.erase(rx.begin(), at);
            if (rx.size() >= 18) {
                const size_t flen = (size_t)lan_get_be32(rx.data() + 14) + 22;
                if (rx.size() >= flen) {
                    lpv35_frame f = {};
                    const int r = lpv35_frame_parse(key_, LAN_KEY_LEN, rx.data(), (uint32_t)flen, &f);
                    rx.erase(rx.begin(), rx.begin() + (long)flen);
                    if (r != 0)
                        return false;
                    *cmd = f.cmd;
                    plain->assign(f.data, f.data + f.data_len);
                    pal_free(f.data);
                    return true;
                }
            }
            const int64_t left = (int64_t)(end - now_ns()) / 1000000;
            struct pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) <= 0)
                return false;
            uint8_t b[2048];
            const ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0)
                return false;
            rx.insert(rx.end(), b, b + n);
        }
    }
    // Whatever the gateway sent since (answers, the light's reports): read and dropped.
    void drain()
    {
        uint8_t b[4096];
        while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
        rx.clear();
    }
    // Connect and agree the session key: random A (command 3), the gateway's random B and HMAC of
    // A (command 4), HMAC of B (command 5); the key is GCM(local key, A's first 12 bytes, A xor B).
    bool open()
    {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(6668);
        inet_pton(AF_INET, kLanIp, &a.sin_addr);
        for (int i = 0; i < 500 && fd < 0; i++) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
                close(fd);
                fd = -1;
                usleep(10000);
            }
        }
        if (fd < 0)
            return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t ra[16], mac[LAN_HMAC_LEN], x[16], tag[LAN_GCM_TAG_LEN];
        if (lan_random_bytes(ra, sizeof ra) != 0 || !send(3, kLocalKey, ra, sizeof ra))
            return false;
        uint32_t cmd = 0;
        std::vector<uint8_t> p;
        // The server serves its sessions once its broadcast socket is up (its first period).
        if (!recv(kLocalKey, &cmd, &p, 10000) || cmd != 4 || p.size() != 52)
            return false;
        const uint8_t *rb = p.data() + 4;
        if (lan_hmac_sha256(kLocalKey, LAN_KEY_LEN, ra, sizeof ra, mac) != 0 || memcmp(mac, p.data() + 20, sizeof mac))
            return false;
        if (lan_hmac_sha256(kLocalKey, LAN_KEY_LEN, rb, 16, mac) != 0 || !send(5, kLocalKey, mac, sizeof mac))
            return false;
        for (int i = 0; i < 16; i++)
            x[i] = ra[i] ^ rb[i];
        return lan_gcm_encrypt(kLocalKey, LAN_KEY_LEN, ra, nullptr, 0, x, sizeof x, key, tag) == 0;
    }
    // A control command (7) in the "3.5" envelope: version, four zero bytes, the message number,
    // the source word 1, the protocol-5 text with its zero byte; framed, to be written later.
    bool prepare(bool on)
    {
        const std::string text = command_text(on);
        std::vector<uint8_t> env = {'3', '.', '5', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        lan_put_be32(env.data() + 7, ++msg_no);
        env.insert(env.end(), text.begin(), text.end());
        env.push_back(0);
        if (frame(7, key, env.data(), (uint32_t)env.size(), &ready))
            return true;
        ready.clear();
        return false;
    }
    void close_fd()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        rx.clear();
    }
};

LanClient g_lan;

// A framed command written whole to a session's socket (the frame is used once).
bool send_ready(int fd, std::vector<uint8_t> *ready, const char **why)
{
    if (ready->empty() || fd < 0) {
        *why = "the command could not be framed, or there is no session";
        return false;
    }
    if (!write_whole(fd, *ready)) {
        *why = "the session is gone";
        return false;
    }
    ready->clear();
    return true;
}

bool send_by_lan(bool, const char **why) { return send_ready(g_lan.fd, &g_lan.ready, why); }

// A row of commands from a session's socket: before each, outside the time, the sender reads its
// session's answers and frames the command.
void run_from_socket(benchmark::State &state, void (*before)(bool on), command_sender send)
{
    light_translated(false);
    g_before_command = before;
    run_commands(state, send);
    g_before_command = prepare_by_mqtt;
}

bool g_lan_up = false;

// The LAN server, with a first session to see it serve; false outside a network namespace of its own.
bool start_lan()
{
    if (!getenv("PANEL_TEST_NETNS"))
        return false;
    kora_svc_lan_cfg_set(LAN_CFG_LINK, &g_lan_link);
    uint32_t period = 1; // the first broadcast, and so the sessions' service, a second after the start
    kora_svc_lan_cfg_set(LAN_CFG_BCAST_PERIOD, &period);
    g_lan_up = kora_svc_lan_init() == 0 && g_lan.open();
    g_lan.close_fd();
    return g_lan_up;
}

// The same command as a LAN client sends it: its 3.5 frame written to the gateway's TCP socket
// (the server's select, the frame's GCM, the envelope and the protocol table), to the same
// sendUnicast on the serial line. Between two commands, outside the time, the session's answers
// are read and the next frame is made (the phone's encryption is not the gateway's cost).
void lan_cmd_to_ezsp(benchmark::State &state)
{
    if (!g_lan_up)
        return pbench::fail(state, "no LAN server (needs a network namespace of its own: scripts/netns-run)");
    // A session of its own for each run of the row: the server closes one that has been idle (while
    // the other rows ran).
    g_lan.close_fd();
    if (!g_lan.open())
        return pbench::fail(state, "no LAN session with the gateway");
    run_from_socket(state, [](bool on) {
        g_lan.drain();
        g_lan.prepare(on); // a frame it could not make is left empty: the send then fails
    }, send_by_lan);
}

// ---- the cloud's side of an MQTT session: a broker's stand-in on loopback that answers the
// session's CONNECT and SUBSCRIBE and then writes each command as a PUBLISH (QoS 1) on its topic ----
const char *kMqTopic = "smart/device/in/gwbench000000001";

struct MqBroker {
    int lfd = -1;
    std::atomic<int> conn{-1};
    std::atomic<bool> stop{false};
    std::thread th;
    mqtt_client *cli = nullptr;
    std::vector<uint8_t> ready; // the next PUBLISH, whole

    // One whole packet from fd (within timeout_ms for each piece); empty when none came.
    static std::vector<uint8_t> packet(int fd, int timeout_ms)
    {
        std::vector<uint8_t> p;
        auto get = [&](size_t n) {
            while (n > 0) {
                struct pollfd q = {fd, POLLIN, 0};
                uint8_t c;
                if (poll(&q, 1, timeout_ms) <= 0 || read(fd, &c, 1) != 1)
                    return false;
                p.push_back(c);
                n--;
            }
            return true;
        };
        if (!get(1))
            return {};
        uint32_t len = 0, mult = 1;
        for (int i = 0; i < 4; i++) {
            if (!get(1))
                return {};
            len += (p.back() & 0x7Fu) * mult;
            mult *= 128;
            if (!(p.back() & 0x80))
                break;
        }
        return get(len) ? p : std::vector<uint8_t>{};
    }
    // Each connection of the session in turn: CONNACK to its CONNECT, SUBACK to its SUBSCRIBE;
    // then the connection is the commands' (the session's PUBACKs are read between two commands).
    void serve()
    {
        while (!stop.load()) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            static const uint8_t connack[] = {0x20, 2, 0, 0};
            std::vector<uint8_t> c = packet(fd, 3000);
            std::vector<uint8_t> sub = !c.empty() && c[0] == 0x10 && write(fd, connack, 4) == 4 ? packet(fd, 3000)
                                                                                                 : std::vector<uint8_t>{};
            const uint8_t suback[] = {0x90, 3, sub.size() > 3 ? sub[2] : (uint8_t)0, sub.size() > 3 ? sub[3] : (uint8_t)0, 1};
            if (sub.empty() || (sub[0] & 0xF0) != 0x80 || write(fd, suback, 5) != 5) {
                close(fd);
                continue;
            }
            int old = conn.exchange(fd);
            if (old >= 0)
                close(old);
        }
    }
    bool start()
    {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (lfd < 0 || bind(lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd, 2) != 0 ||
            getsockname(lfd, (struct sockaddr *)&a, &l) != 0)
            return false;
        th = std::thread([this] { serve(); });
        // The product's session (plain MQTT: the TLS layer is left out), its receive entry the
        // product's; a keep-alive longer than the run, so no ping waits for an answer.
        const std::string domain = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        const char *domains[] = {domain.c_str()};
        mqtt_client_strings strs = {kMqTopic, "gwbench000000001", "gwbench000000001", "0123456789abcdef"};
        mqtt_client_set_plain_allowed(1);
        if (mqtt_client_create(domains, 1, ntohs(a.sin_port), 0, &strs, 36000, mqc_app_recv_cb, nullptr, 0, 0, &cli) != 0 ||
            mqtt_client_start(cli, "mq_cntl_task") != 0)
            return false;
        return online(10000);
    }
    bool online(int timeout_ms)
    {
        const uint64_t end = now_ns() + (uint64_t)timeout_ms * 1000000ull;
        while (now_ns() < end) {
            if (conn.load() >= 0 && mqtt_client_is_connected(cli))
                return true;
            usleep(1000);
        }
        return false;
    }
    // The session's answers since the last command (its PUBACKs): read and dropped.
    void drain()
    {
        uint8_t b[512];
        int fd = conn.load();
        while (fd >= 0 && recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
    }
    // The command as the cloud publishes it: the "2.3" envelope on the gateway's topic, QoS 1.
    bool prepare(bool on)
    {
        static uint32_t seq = 100000;
        static uint16_t id = 0;
        std::vector<uint8_t> env = command_frame(on, seq++);
        ready.clear();
        if (env.empty())
            return false;
        id = (uint16_t)(id % 0xFFFF + 1);
        const size_t tl = strlen(kMqTopic), rl = 2 + tl + 2 + env.size();
        ready = {0x32};
        for (size_t n = rl;;) {
            ready.push_back((uint8_t)(n % 128 | (n >= 128 ? 0x80 : 0)));
            n /= 128;
            if (!n)
                break;
        }
        ready.push_back((uint8_t)(tl >> 8));
        ready.push_back((uint8_t)tl);
        ready.insert(ready.end(), kMqTopic, kMqTopic + tl);
        ready.push_back((uint8_t)(id >> 8));
        ready.push_back((uint8_t)id);
        ready.insert(ready.end(), env.begin(), env.end());
        return true;
    }
    void stop_all()
    {
        if (cli)
            mqtt_client_quit(cli);
        cli = nullptr;
        stop = true;
        if (lfd >= 0)
            shutdown(lfd, SHUT_RDWR);
        if (th.joinable())
            th.join();
        if (lfd >= 0)
            close(lfd);
        lfd = -1;
        int fd = conn.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
};

MqBroker g_mq;
bool g_mq_up = false;

bool send_by_mqtt_socket(bool, const char **why) { return send_ready(g_mq.conn.load(), &g_mq.ready, why); }

// The same command from its MQTT session's socket: the cloud's PUBLISH written to the gateway's
// TCP socket, read by the session's own thread (its wait on the socket, the MQTT decode, the
// PUBACK) and handed to the receive entry, to the same sendUnicast write. The LAN row's
// counterpart: both start with the command's bytes at a socket of the gateway.
void mqtt_sock_cmd_to_ezsp(benchmark::State &state)
{
    if (!g_mq_up || !g_mq.online(10000))
        return pbench::fail(state, "no MQTT session with the broker's stand-in");
    run_from_socket(state, [](bool on) {
        g_mq.drain();
        g_mq.prepare(on); // a frame it could not make is left empty: the send then fails
    }, send_by_mqtt_socket);
}

void zb_cmd_to_ezsp(benchmark::State &state)
{
    light_translated(false);
    run_commands(state);
}

// The same light driven by its translation file (the engine must find the file for the light).
void zb_cmd_to_ezsp_trans(benchmark::State &state)
{
    light_translated(true);
    uint8_t ep = 0;
    if (gw_zigbee_transition_get_dp_ep(kLight, 1, &ep) != 0 || ep != 1)
        return pbench::fail(state, "the light did not take its translation file");
    run_commands(state);
    light_translated(false);
}

// The baseline: the same text parsed, and one host message's worth of bytes through a loopback
// UDP socket (sent and received by this thread).
void cjson_parse_datagram(benchmark::State &state)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(Z3_LOOPBACK_ADDR);
    socklen_t l = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr *)&a, &l) != 0) {
        if (fd >= 0)
            close(fd);
        return pbench::fail(state, "no loopback socket");
    }
    const std::string text = command_text(true);
    host_msg m;
    memset(&m, 0, sizeof m);
    for (auto _ : state) {
        cJSON *msg = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(msg);
        cJSON_Delete(msg);
        if (sendto(fd, &m, sizeof m, 0, (struct sockaddr *)&a, sizeof a) != (ssize_t)sizeof m ||
            recv(fd, &m, sizeof m, 0) != (ssize_t)sizeof m) {
            close(fd);
            return pbench::fail(state, "datagram lost");
        }
    }
    close(fd);
    state.counters["datagram_B"] = (double)sizeof m;
}

BENCHMARK(zb_cmd_to_ezsp)->UseManualTime();
BENCHMARK(lan_cmd_to_ezsp)->UseManualTime();
BENCHMARK(mqtt_sock_cmd_to_ezsp)->UseManualTime();
BENCHMARK(zb_cmd_to_ezsp_trans)->UseManualTime();
BENCHMARK(cjson_parse_datagram);

} // namespace

int main(int argc, char **argv)
{
    kora_hal_log_init();
    pal_log_set_level(getenv("BENCH_DEBUG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN);
    bool up = start_gateway() && start_host();
    // After the link's start (which puts its own pause recorder in): the senders' pacing after a
    // send is not part of the figure.
    kora_z3_msg_set_pause_for_test(no_pause);
    pal_log_set_level(getenv("BENCH_DEBUG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN);
    if (!up || !first_command()) {
        fprintf(stderr, "bench: the command did not reach the simulated NCP (gateway side, host or simulator)\n");
        stop_host();
        return 1;
    }
    // The LAN figure only in a network namespace of its own (the server takes the fixed port 6668).
    if (!start_lan() && getenv("PANEL_TEST_NETNS"))
        fprintf(stderr, "bench: no LAN session with the gateway\n");
    g_mq_up = g_mq.start();
    if (!g_mq_up)
        fprintf(stderr, "bench: no MQTT session with the broker's stand-in\n");
    int rc = pbench::run_main(argc, argv);
    g_mq.stop_all();
    g_lan.close_fd();
    kora_svc_lan_deinit();
    stop_host();
    return rc;
}
