// Shared set-up of the Bluetooth host tests: the gateway clock they drive, the captured log, the
// application configuration, and a fixture with the simulated NCP at /dev/ttyS2 under a root.
#pragma once

#include "ble_sim_process.h"
#include "core_standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kora_ble_mid.h"

// The gateway layer's clock runs speed times real time from now on.
void set_speed(int speed);
// Log lines captured so far that contain text; clears the capture.
int log_count(const std::string &text);
void log_clear();
std::string hex(const uint8_t *p, size_t n);

class Link : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual std::string version() { return ""; }
    // Starts the serial link to the simulator and installs it as the BGLib transport.
    void open_link();
    // The received commands from the first one of class/id on ("03 16").
    std::vector<std::string> since(const std::string &first_key);
    fx::TempRoot root_;
    BleSimProcess sim_;
};

// The host task's share of the work: one queued command per turn while in the command state.
class HostLoop {
public:
    HostLoop()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                int processed = 0;
                kora_ble_mid_dwn_dispatch(&processed);
                if (!processed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~HostLoop()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Empties the middle layer's command queue, each message finished; the messages queued.
void drain_queue();
uint32_t queued();

// The host operations through the queue, the link and the simulated NCP.
class Layers : public Link {
protected:
    void SetUp() override
    {
        Link::SetUp();
        drain_queue();
        open_link();
        ASSERT_EQ(kora_ble_up_mid_init(), 0);
    }
};
