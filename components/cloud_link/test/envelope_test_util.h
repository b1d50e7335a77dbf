// Test support of the envelope and frame codec tests: a frozen wall clock, the gateway's own
// versions and local key, a recorder of every log line, and byte helpers.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "com_protocol.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

namespace envelope_test {

constexpr const char *LOCAL_KEY = "0123456789abcdef";
constexpr uint32_t NOW = 1700000000;

inline uint64_t frozen_ms() { return 5000; }

// Every log line printed while a test runs.
struct log_lines {
    std::mutex mu;
    std::vector<std::string> lines;
};

inline log_lines &recorded() {
    static log_lines l;
    return l;
}

inline void record_line(const char *text) {
    std::lock_guard<std::mutex> g(recorded().mu);
    recorded().lines.emplace_back(text);
}

// The gateway set up as after activation: versions "2.3"/"3.5", the local key, the clock at NOW
// and not moving, the replay ring empty and its switch off, logging at trace level.
class Envelope : public ::testing::Test {
protected:
    void SetUp() override {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_TRACE);
        pal_log_add_output("envelope_test", record_line);
        {
            std::lock_guard<std::mutex> g(recorded().mu);
            recorded().lines.clear();
        }
        uni_time_init();
        uni_time_set_ms_clock(frozen_ms);
        uni_time_set(NOW, UNI_TIME_SRC_TM);
        fx::GatewayIdentity ident;
        ident.pv = "2.3";
        ident.lpv = "3.5";
        ident.local_key = LOCAL_KEY;
        fx::set_gateway_identity(ident);
        mqc_seq_check_init();
    }
    void TearDown() override {
        pal_log_remove_output("envelope_test");
        uni_time_set_ms_clock(nullptr);
    }

    static std::vector<std::string> log_snapshot() {
        std::lock_guard<std::mutex> g(recorded().mu);
        return recorded().lines;
    }
};

inline std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Frees an output of the codecs at the end of a scope.
struct owned {
    void *p = nullptr;
    ~owned() { pal_free(p); }
};

} // namespace envelope_test
