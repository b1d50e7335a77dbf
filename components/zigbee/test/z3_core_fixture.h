// The gateway side's core against the Python fake host on kernel-picked ports, with the start-up
// loops' pauses recorded, never slept: a pause that waits for the host's answer returns once the
// answer moved the state (bounded). The application configuration has storage "/data/" and backup
// "/data/backup/" under a temporary root; the key-value store and the sub-device registry are real.
#pragma once

#include "zb_fake_host.h"

#include "kora_app_config.h"
#include "kora_ws_db_kv.h"
#include "kora_z3_core.h"
#include "kora_z3_msg.h"
#include "pal_log.h"
#include "subdev_core.h"
#include "subdev_local_fixture.h"
#include "subdev_test_util.h"
#include "test_fixtures.h"
#include "zb_link_peer.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace zcf {


inline bool wait_until(const std::function<bool()> &cond, int limit_ms)
{
    for (int i = 0; i < limit_ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// The pause hook: records every pause; a pause of the start-up that waits for the host's answer
// returns once the state has moved on (or after a generous bound when no answer comes).
inline std::mutex g_mu;
inline std::vector<uint32_t> g_pauses;
inline std::vector<uint32_t> g_states; // the state at each pause
inline std::atomic<int> g_answer_wait_ms{0}; // bound of a comm-check pause (0: returns at once)
inline std::atomic<int> g_state3_waits{0};

inline void hook(uint32_t ms)
{
    uint32_t st = kora_z3_get_status();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_pauses.push_back(ms);
        g_states.push_back(st);
    }
    if (ms == 1000 && st == 1 && g_answer_wait_ms.load() > 0)
        wait_until([] { return kora_z3_get_status() != 1; }, g_answer_wait_ms.load());
    // The first formation's 100 waits run free; from the second formation on a wait returns once
    // the host's answer moved the state.
    if (ms == 100 && st == 3 && ++g_state3_waits > 100)
        wait_until([] { return kora_z3_get_status() != 3; }, 5000);
    if (ms == 200 && st == 5)
        wait_until([] { return kora_z3_get_status() != 5; }, 5000);
}

inline std::vector<uint32_t> take_pauses(std::vector<uint32_t> *states = nullptr)
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<uint32_t> v;
    v.swap(g_pauses);
    if (states)
        states->swap(g_states);
    g_states.clear();
    return v;
}

inline std::mutex g_err_mu;
inline std::vector<int> g_errnos;
inline void errno_cb(int err)
{
    std::lock_guard<std::mutex> g(g_err_mu);
    g_errnos.push_back(err);
}

inline std::string hexs(const std::string &h) // hex with blanks removed
{
    std::string s;
    for (char c : h)
        if (c != ' ')
            s += c;
    return s;
}

inline std::vector<uint8_t> net_info(uint32_t status, uint8_t channel = 15)
{
    z3_net_info ni;
    memset(&ni, 0, sizeof ni);
    memcpy(ni.node_eui_str, "00124b0001020304", 16);
    ni.pan_id = 0x2345;
    memcpy(ni.ext_pan_id, "00124b0001020304", 16);
    for (int i = 0; i < 16; i++)
        ni.network_key[i] = (uint8_t)(0xA0 + i);
    ni.channel = channel;
    memcpy(ni.ver, "1.0.12", 6);
    ni.net_status = status;
    ni.manufacturer_id = 0x1002;
    return std::vector<uint8_t>((uint8_t *)&ni, (uint8_t *)&ni + sizeof ni);
}

inline const char *kKeyHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

inline std::string msg_hex(uint32_t id, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> b(4 + payload.size());
    for (int i = 0; i < 4; i++)
        b[i] = (uint8_t)(id >> (8 * i));
    if (!payload.empty())
        memcpy(b.data() + 4, payload.data(), payload.size());
    return zb_hex(b);
}

inline std::string nkey()
{
    uint8_t *d = nullptr;
    uint32_t len = 0;
    if (wd_common_read(Z3_LGW_NKEY, &d, &len) != 0)
        return "";
    std::string s((char *)d, len);
    free(d);
    return s;
}

inline std::string expected_nkey(const std::string &ch, const std::string &eui = "00124b0001020304",
                          const std::string &pan = "9029", const std::string &key = kKeyHex)
{
    return "{\"Channel\":\"" + ch + "\",\"PanId\":\"" + pan + "\",\"ExtPanId\":\"" + eui + "\",\"NetworkKey\":\"" +
           key + "\",\"CooAddress\":\"" + eui + "\"}";
}

inline uint64_t g_clock_ms = 5000000;
inline uint64_t fixed_clock() { return g_clock_ms; }

class CoreFixture : public ::testing::Test {
protected:
    static inline fx::TempRoot *root = nullptr;
    static inline ZbFakeHost *host = nullptr;
    static inline uint16_t gw_port = 0;

    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        root = new fx::TempRoot();
        mkdir(root->at("/data").c_str(), 0755);
        mkdir(root->at("/data/backup").c_str(), 0755);
        cJSON *c = cJSON_Parse("{\"storage_path\":\"/data/\",\"backup_path\":\"/data/backup/\",\"sync_systime\":1}");
        ASSERT_EQ(0, kora_set_config(c));
        cJSON_Delete(c);
        // The store of "lgw_nkey" and the sub-device registry, without a device yet.
        ASSERT_TRUE(fx::subdev_add_local(6, "00124b00ffff0001"));
        ASSERT_EQ(0, subdev_core_del_node("00124b00ffff0001"));
        host = new ZbFakeHost();
        ASSERT_TRUE(host->start());
        gw_port = zbl::start_link(host->port());
        ASSERT_NE(0, gw_port);
        ASSERT_TRUE(host->peer(gw_port));
        kora_z3_msg_set_pause_for_test(hook);
        kora_zigbee_mgr_reg_errno_cb(errno_cb);
    }
    static void TearDownTestSuite()
    {
        delete host;
        host = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(0, gw_port);
        host->drain();
        take_pauses();
        g_answer_wait_ms = 0;
        g_state3_waits = 0;
        {
            std::lock_guard<std::mutex> g(g_err_mu);
            g_errnos.clear();
        }
        kora_z3_set_ota_running(0);
        wd_common_delete(Z3_LGW_NKEY);
        wd_common_delete(Z3_APP_CHANNEL_KEY);
    }
    // Ids of the datagrams the host got (each one checked to be 1208 bytes).
    std::vector<uint32_t> received(std::vector<std::vector<uint8_t>> *all = nullptr, int first_ms = 500)
    {
        std::vector<uint32_t> ids;
        for (std::vector<uint8_t> d = host->recv(first_ms); !d.empty(); d = host->recv(100)) {
            EXPECT_EQ((size_t)HOST_MSG_LEN, d.size());
            ids.push_back(d[0] | d[1] << 8 | d[2] << 16 | (uint32_t)d[3] << 24);
            if (all)
                all->push_back(d);
        }
        return ids;
    }
    // kora_z3_network_init on a thread of its own, with a bound: a loop that never ends is made
    // to end by a state it refuses.
    int network_init()
    {
        std::atomic<int> rc{1000};
        std::thread t([&rc] { rc = kora_z3_network_init(); });
        bool done = wait_until([&rc] { return rc.load() != 1000; }, 20000);
        if (!done)
            kora_z3_set_status(77);
        t.join();
        EXPECT_TRUE(done);
        return rc.load();
    }
};

} // namespace zcf
