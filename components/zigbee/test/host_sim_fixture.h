// The real Zigbee host on the simulated NCP (tools/ncp_sim) inside a gateway-core test: the
// simulator as a child, the host's framework on its pty, the host's link and framework passes on
// a thread of the test, and the gateway side's link to it on kernel-picked ports. The gateway
// core's join table is stood in for by a small table of placed devices (id, node). Header only;
// include it in one file of a test binary (it builds the host tests' simulator helper in).
#pragma once

#include "../../zigbee_host/test/ncp_sim_process.h"

#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"
#include "kora_gw_host.h"
#include "test_fixtures.h"
#include "zb_link_peer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../zigbee_host/test/ncp_sim_process.cpp"

namespace zsim {

struct Placed {
    const char *name; // in the simulator's zoo
    const char *id;   // the sub-device id
    uint16_t node;
};

inline std::vector<Placed> &placed()
{
    static std::vector<Placed> v;
    return v;
}

inline int dev_id_of(uint16_t node, char *out, size_t cap)
{
    for (const Placed &p : placed())
        if (p.node == node) {
            snprintf(out, cap, "%s", p.id);
            return 0;
        }
    return -1;
}

inline uint16_t node_of(const char *id)
{
    for (const Placed &p : placed())
        if (!strcmp(p.id, id))
            return p.node;
    return 0xFFFF;
}

// Polls cond for at most limit_ms of wall time (a bound for a loaded machine, not a speed check).
inline bool wait_until(const std::function<bool()> &cond, int limit_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class HostOnSim {
public:
    // Starts the simulator with the given devices in its network, the host and both links.
    // Fatal failures mark what did not start.
    void start(const std::vector<Placed> &devs)
    {
        placed() = devs;
        sim_ = new NcpSimProcess();
        ASSERT_TRUE(sim_->start());
        for (const Placed &p : devs)
            ASSERT_TRUE(sim_->command(std::string("zoo place ") + p.name)) << p.name;
        ASSERT_EQ(0, ash_serial_fd_open(&line_, sim_->pty().c_str(), 115200, false, &io_));
        af_main_host_hooks hooks{};
        hooks.callbacks = af_command_callbacks;
        ASSERT_EQ(0, af_main_host_init(&io_, &hooks));
        ASSERT_EQ(0, af_ncp_start(nullptr));
        for (int i = 0; i < 5 && !af_main_host_state_get()->ncp_ready; i++)
            kora_af_main_loop_pass();
        ASSERT_TRUE(af_main_host_state_get()->ncp_ready);
        KORA_GW_HOST_CORE_HOOKS_S h{};
        h.join_table_dev_id = dev_id_of;
        h.join_table_node_id = node_of;
        kora_gw_host_set_core_hooks(&h);
        // The gateway side's link first: its port is the kernel's pick, which the host checks.
        uint16_t host_port = (uint16_t)fx::free_udp_port();
        uint16_t aux_port = (uint16_t)fx::free_udp_port();
        uint16_t gw_port = zbl::start_link(host_port, aux_port);
        ASSERT_NE(0, gw_port);
        kora_gw_host_set_ports_for_test(host_port, gw_port, aux_port);
        ASSERT_EQ(0, kora_gw_host_proc_init());
        thread_ = new std::thread([this] {
            while (!stop_.load()) {
                kora_gw_host_msg_poll();
                kora_af_main_loop_pass();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop()
    {
        stop_ = true;
        if (thread_) {
            thread_->join();
            delete thread_;
            thread_ = nullptr;
        }
        kora_gw_host_set_core_hooks(nullptr);
        af_main_host_deinit();
        ash_serial_fd_close(&line_);
        delete sim_;
        sim_ = nullptr;
    }
    NcpSimProcess &sim() { return *sim_; }

    struct Frame {
        uint8_t cmd;
        std::string body; // hex after the ZCL header (no manufacturer code)
    };
    // Frames of one cluster on the air, from the simulator's log: "to" the device (the NCP's
    // unicasts to node) or "from" it (the zoo device's sends).
    std::vector<Frame> air(bool to, const Placed &d, uint16_t cluster) const
    {
        char key[96];
        if (to)
            snprintf(key, sizeof key, "sendUnicast type 0 dest 0x%04x profile 0x0104 cluster 0x%04x", d.node, cluster);
        else
            snprintf(key, sizeof key, "zoo %s sends profile 0x0104 cluster 0x%04x ep ", d.name, cluster);
        std::vector<Frame> v;
        for (const std::string &l : sim_->log()) {
            size_t at = l.find(key);
            if (at == std::string::npos)
                continue;
            // The frame's bytes: after " msg " (to), after the endpoints' "a/b " (from).
            size_t m = to ? l.find(" msg ", at) : l.find(' ', at + strlen(key));
            if (m == std::string::npos)
                continue;
            std::string h;
            for (char c : l.substr(m + (to ? 5 : 1)))
                if (c != ' ')
                    h += c;
            if (h.size() < 6)
                continue;
            v.push_back({(uint8_t)std::stoi(h.substr(4, 2), nullptr, 16), h.substr(6)});
        }
        return v;
    }
    static std::vector<int> cmds(const std::vector<Frame> &fs)
    {
        std::vector<int> k;
        for (const Frame &f : fs)
            k.push_back(f.cmd);
        return k;
    }

private:
    NcpSimProcess *sim_ = nullptr;
    std::thread *thread_ = nullptr;
    std::atomic<bool> stop_{false};
    ash_serial_fd line_{-1};
    ash_serial_ops io_{};
};

} // namespace zsim
