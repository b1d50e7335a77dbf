/*
 * Gives the NCP tests a clock they can speed up, a searchable copy of the log and the fixture that
 * runs a simulated NCP on a port under a temporary root. The environment installs clock, log
 * output and image folders once per process; the fixture then resets the shared host state around
 * each test. Tests open the link themselves and afterwards compare the packets the simulator
 * received.
 */
#include "ble_test_env.h"
#include "core_standin.h"

#include "bglib.h"
#include "kora_base_utilities.h"
#include "kora_ble_host.h"
#include "mesh_gw_uart.h"
#include "pal_log.h"
#include "uni_time.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <mutex>
#include <time.h>

namespace {

std::atomic<int> s_speed{1};
std::atomic<uint64_t> s_base{0}, s_offset{0};
uint64_t real_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
// Scales the real time since the last speed change: at speed 20 with an offset of 5000, 50 real ms
// read as 6000.
uint64_t read_clock() { return s_offset.load() + (real_ms() - s_base.load()) * (uint64_t)s_speed.load(); }

// Guards s_lines, as log lines may come from the link's reader thread while a test counts them.
std::mutex s_log_mu;
std::vector<std::string> s_lines;
void log_out(const char *t)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    s_lines.push_back(t);
}

// The folders the tests' NCP images live under.
const char *app_path(int which)
{
    if (which == KORA_BLE_HOST_PATH_STORAGE)
        return "/customer/st/";
    return which == KORA_BLE_HOST_PATH_CACHE ? "/customer/cache/" : nullptr;
}

} // namespace

// The gateway's application configuration stands above the NCP host: a binary that links it (the
// gateway's tests) sets the same folders there, and takes them through the gateway's hooks.
int kora_set_config(const cJSON *root) __attribute__((weak));

namespace {

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        s_base = real_ms();
        uni_time_set_ms_clock(read_clock);
        ASSERT_EQ(kora_base_utilities_init(), 0);
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("ble_test", log_out);
        // The weak symbol's address is null unless the binary links a definition.
        if (kora_set_config) {
            cJSON *doc = cJSON_Parse("{\"storage_path\":\"/customer/st/\",\"cache_path\":\"/customer/cache/\"}");
            ASSERT_EQ(kora_set_config(doc), 0);
            cJSON_Delete(doc);
        } else {
            KORA_BLE_HOST_HOOKS_S paths = {};
            paths.app_path = app_path;
            core_hooks_install(&paths);
        }
    }
};
::testing::Environment *const s_env = ::testing::AddGlobalTestEnvironment(new Env);

} // namespace

void set_speed(int speed)
{
    // Read first, while base and speed still hold their old values, so the new rate continues from
    // the current reading.
    s_offset = read_clock();
    s_base = real_ms();
    s_speed = speed;
}

// Counts lines containing the text, not occurrences within a line.
int log_count(const std::string &text)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    int n = 0;
    for (const std::string &l : s_lines)
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

void log_clear()
{
    std::lock_guard<std::mutex> g(s_log_mu);
    s_lines.clear();
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

void Link::SetUp()
{
    core_reset();
    log_clear();
    set_speed(1);
    bglib_reset();
    kora_ble_host_link_reset();
    kora_ble_host_ops_reset();
    ASSERT_TRUE(sim_.start(root_.at("/dev/ttyS2"), version()));
}

void Link::TearDown()
{
    // The reader stops first, so it cannot feed link state that is being reset.
    mesh_gw_uart_rx_stop();
    bglib_reset();
    sim_.stop();
    set_speed(1);
}

void Link::open_link()
{
    ASSERT_EQ(mesh_gw_uart_rx_start("/dev/ttyS2"), 0);
    mesh_gw_link_bglib_hooks();
}

std::vector<std::string> Link::since(const std::string &first_key)
{
    std::vector<std::string> all = sim_.received(), out;
    bool on = false;
    for (const std::string &p : all) {
        // The size check keeps substr in range; "22 01" matches "20 02 22 01 05 01" at character
        // 6.
        if (!on && p.size() >= 11 && p.substr(6, 5) == first_key)
            on = true;
        if (on)
            out.push_back(p);
    }
    return out;
}

void drain_queue()
{
    kora_ble_mid_msg *m;
    while (kora_ble_ez_queue_pop(&m) == 0)
        kora_ble_mid_dwn_finish(m, 0, nullptr, 0);
}

uint32_t queued()
{
    uint32_t n = 0;
    kora_ble_ez_queue_count(&n);
    return n;
}
