// The Zigbee service started for real: the host as a thread of the test process on the simulated
// NCP (tools/ncp_sim, served on the root's /dev/ttyS1 and driven through its command line), the
// gateway side on the default host-link ports (each test binary runs in a network namespace of its
// own). The gateway side's pauses wait for the condition they pause for (bounded) instead of
// sleeping: the host's handshake, a channel the host reports. The application configuration has
// storage "/data/" and backup "/data/backup/" under a temporary root; the key-value store and the
// sub-device registry are real.
#pragma once

#include "../../subdev/test/subdev_cloud_double.h" // the registry's cloud double

#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_app_config.h"
#include "kora_gw_host.h"
#include "kora_ws_db_kv.h"
#include "kora_z3_core.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_msg.h"
#include "kora_zigbee_mgr.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "subdev_core.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_local_fixture.h"
#include "subdev_test_util.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zsim {

inline bool wait_until(const std::function<bool()> &cond, int limit_ms)
{
    for (int i = 0; i < limit_ms / 5; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Pauses of the gateway side, each recorded with the state it was taken in.
inline std::mutex g_mu;
inline std::vector<uint32_t> g_pauses;
// Bound of a pause that waits for the host's answer (0: every pause returns at once).
inline std::atomic<int> g_answer_wait_ms{0};
inline std::atomic<uint16_t> g_last_channel{0};
// Pauses taken between two communication checks of the handshake.
inline std::atomic<int> g_check_pauses{0};

inline void pause_hook(uint32_t ms)
{
    const uint32_t st = kora_z3_get_status();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_pauses.push_back(ms);
    }
    if (ms == 1000 && st == 1)
        g_check_pauses++;
    const int bound = g_answer_wait_ms.load();
    if (bound <= 0)
        return;
    // The handshake's pause: until the host answered the communication check.
    if (ms == 1000 && st == 1)
        wait_until([] { return kora_z3_get_status() != 1; }, bound);
    // A channel poll: until the host reports a channel other than the one seen at the last poll.
    if (ms == 1000 && st == 2) {
        const uint16_t last = g_last_channel.load();
        wait_until([last] { return kora_z3_get_radio_channel() != last; }, bound);
    }
    g_last_channel = kora_z3_get_radio_channel();
}

inline std::vector<uint32_t> take_pauses()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<uint32_t> v;
    v.swap(g_pauses);
    return v;
}

inline std::mutex g_err_mu;
inline std::vector<int> g_errnos;
inline void errno_cb(int err)
{
    std::lock_guard<std::mutex> g(g_err_mu);
    g_errnos.push_back(err);
}
inline std::vector<int> errnos()
{
    std::lock_guard<std::mutex> g(g_err_mu);
    return g_errnos;
}

// The simulated NCP as a child process: its state folder, control socket and log.
class SimNcp {
public:
    ~SimNcp() { stop(); }
    // Serves the simulator on link (a path of the real file system).
    bool start(const std::string &link)
    {
        link_ = link;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            setsid();
            std::string out = state_.path() + "/ncp.out";
            FILE *f = freopen(out.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            std::string py = fx::python(), script = fx::source_dir() + "/tools/ncp_sim/ncp_sim.py";
            std::string log = log_path();
            execl(py.c_str(), py.c_str(), script.c_str(), "--serve", "--state", state_.path().c_str(), "--link",
                  link.c_str(), "--log", log.c_str(), (char *)nullptr);
            _exit(127);
        }
        return wait_until([&] { return access(link.c_str(), F_OK) == 0; }, 10000);
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // One command of the simulator's command line: its answer line.
    std::string cmd(const std::string &args) const
    {
        std::string out;
        fx::sh(fx::python() + " '" + fx::source_dir() + "/tools/ncp_sim/ncp' --state '" + state_.path() + "' " +
                   args + " 2>&1",
               &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }
    // Lines of the simulator's log that contain text (time stamps left on).
    std::vector<std::string> lines(const std::string &text) const
    {
        std::string all;
        fx::read_file(log_path(), &all);
        std::vector<std::string> v;
        size_t at = 0;
        while (at < all.size()) {
            size_t e = all.find('\n', at);
            if (e == std::string::npos)
                e = all.size();
            std::string l = all.substr(at, e - at);
            if (l.find(text) != std::string::npos)
                v.push_back(l);
            at = e + 1;
        }
        return v;
    }
    size_t count(const std::string &text) const { return lines(text).size(); }
    // Waits until the log holds more than `before` lines with text.
    bool wait_count(const std::string &text, size_t before, int limit_ms = 10000) const
    {
        return wait_until([&] { return count(text) > before; }, limit_ms);
    }
    std::string log_path() const { return state_.path() + "/ncp.log"; }

private:
    fx::TempDir state_;
    std::string link_;
    pid_t pid_ = -1;
};

// The root, the configuration and the registry of a test binary (once per process).
inline fx::TempRoot *prepare_root()
{
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_DEBUG);
    fx::TempRoot *root = new fx::TempRoot();
    for (const char *d : {"/data", "/data/backup", "/dev", "/tmp"})
        mkdir(root->at(d).c_str(), 0755);
    cJSON *c = cJSON_Parse("{\"storage_path\":\"/data/\",\"backup_path\":\"/data/backup/\",\"cache_path\":\"/tmp/\","
                           "\"sync_systime\":1}");
    EXPECT_EQ(0, kora_set_config(c));
    cJSON_Delete(c);
    // The store and the sub-device registry, without a device yet.
    EXPECT_TRUE(fx::subdev_add_local(6, "00124b00ffff0001"));
    EXPECT_EQ(0, subdev_core_del_node("00124b00ffff0001"));
    kora_z3_msg_set_pause_for_test(pause_hook);
    kora_zigbee_srv_reg_zg_errno_cb(errno_cb);
    return root;
}

// The host record of the Zigbee API for the root's /dev/ttyS1 in thread mode.
inline zb_host_cfg thread_mode_cfg()
{
    zb_host_cfg c;
    kora_zigbee_srv_create_host_cfg(&c, "/dev/ttyS1", 1, 1);
    return c;
}

// The registry on its cloud double (answers set by the test), with every successful bind
// confirmed to the Zigbee core as the gateway's bind callback does, on an active gateway whose
// cloud link is up.
inline int confirm_bind(const char *id, int result)
{
    if (result == 0)
        kora_z3_bind_success_inform(id);
    return 0;
}
inline void registry_on_double()
{
    sdt::CloudDouble::get().install();
    static gw_infra_cbs cbs = {};
    cbs.dev_bind = confirm_bind;
    gw_base_reg_infra_cbs(&cbs);
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    set_gw_active_stat(2);
    ASSERT_EQ(0, gw_subdev_init());
    ASSERT_EQ(0, kora_iot_sys_mag_hb_init([](const char *) { return 0; }, 1000));
}

// The network start's pauses return once the NCP's answer moved the state on (bounded): the
// formation (state 3) and the network-information request (state 5).
inline void start_pause_hook(uint32_t ms)
{
    pause_hook(ms);
    const uint32_t st = kora_z3_get_status();
    if ((ms == 100 && st == 3) || (ms == 200 && st == 5))
        wait_until([st] { return kora_z3_get_status() != st; }, 5000);
}

// The simulator served on the root's /dev/ttyS1 and the Zigbee service started on it in thread
// mode, through the network start that follows the gateway's registration: the service's result
// (0 when it started; the simulator is left in *sim either way).
inline int start_service_on_sim(fx::TempRoot *root, SimNcp **sim, uintptr_t *tid)
{
    *sim = new SimNcp();
    if (!(*sim)->start(root->at("/dev/ttyS1")))
        return -1;
    g_answer_wait_ms = 5000;
    zb_host_cfg c = thread_mode_cfg();
    int rc = kora_zigbee_srv_init(&c, tid);
    kora_z3_msg_set_pause_for_test(start_pause_hook);
    return rc == 0 ? kora_zigbee_srv_start() : rc;
}

// The service, the simulator and the registry's double and bind callback undone.
inline void stop_service_on_sim(SimNcp **sim)
{
    kora_gw_host_stop_for_test();
    delete *sim;
    *sim = nullptr;
    gw_infra_cbs none = {};
    gw_base_reg_infra_cbs(&none);
    subdev_http_set_gw_post(nullptr);
}

// "mqc rept buf:" texts of a capture; a cloud request's handler called with a text.
inline std::vector<std::string> answers(sdt::LogCapture &log) { return sdt::posted_answers(log); }
using sdt::call_json;

} // namespace zsim
