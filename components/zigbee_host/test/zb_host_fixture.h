// Fixtures of the Zigbee host tests: a UDP peer in the gateway side's place, a recording stand-in
// for the stack's operations (its state in shared memory, so that a forked host child records into
// it too), a driven monotonic clock and captured log lines.
#pragma once

#include "kora_gw_host.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

namespace zbh {

// ---- Driven clock (milliseconds), starting at 1000 s ----
void clock_set_ms(uint64_t ms);
void advance_s(uint32_t s);
void advance_ms(uint64_t ms);
// On: the driven clock runs with the monotonic clock from its value (for the whole host loop run
// as a thread, whose commands are paced on it); off: it stands again.
void clock_follow_real(bool on);

// ---- Captured log lines ----
void log_clear();
int log_count(const std::string &text);
std::string log_all();

// ---- The device table ----
// The table holds one device as the interview leaves it: node, endpoint 1, Basic and On/Off.
void device_table_onoff(uint16_t node, const uint8_t eui64[8]);

// ---- A UDP socket on 127.0.0.1 (port 0: the kernel picks one) ----
class Peer {
public:
    explicit Peer(uint16_t port = 0, uint32_t addr = 0x7F000001u);
    ~Peer();
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Sends a whole 1208-byte message with id and payload to the host's port (len: datagram size).
    int send(uint32_t id, const void *payload = nullptr, size_t plen = 0, size_t len = HOST_MSG_LEN);
    int send_raw(const void *data, size_t len, uint16_t to_port);
    // One message within timeout_ms (false when nothing came); from_port gets the sender's port.
    bool recv(host_msg *m, int timeout_ms = 1000, uint16_t *from_port = nullptr);
    // Drops whatever is queued.
    int drain();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Ports of one test: the host's, the gateway peer's and the debug peer's.
struct Ports {
    uint16_t host = 0;
};
extern uint16_t g_host_port;

// A 1208-byte expected message.
host_msg make_msg(uint32_t id, const void *payload = nullptr, size_t plen = 0);
bool same_bytes(const host_msg &a, const host_msg &b);

// ---- Stand-in for the stack's operations ----
struct FakeState {
    int calls[KORA_HOST_API_OPS_NUM];
    // Call order: slot numbers, newest last.
    int order[512];
    int order_n;
    // create_network arguments.
    int cn_centralized;
    uint16_t cn_pan;
    int8_t cn_power;
    uint8_t cn_channel;
    // Results and values the fake gives.
    int network_status;          // get_network_status
    int create_status;           // create/auto create
    int leave_status;
    int save_kinds[16];          // save_ncp_info kinds in order
    int save_n;
    int8_t radio_powers[64];     // set_radio_power values in order
    int radio_n;
    z3_net_info info;            // get_network_info fills this (node id kept when preset is wanted)
    bool info_keep_node_id;      // leave the caller's preset node id
    char ncp_ver[14];
    int ncp_ver_rc;
    int packet_free;
    uint16_t rf_result;
    int rf_packs;
    int enable_pj_secs[16];
    int enable_pj_n;
    int net_status_kept[32];
    int net_status_kept_n;
    // Source route table: destination and next-hop index per entry.
    int route_size;
    uint16_t route_dst[300];
    uint8_t route_next[300];
    int eui_fail_node;           // get_eui64 fails for this node id (-1: none)
    uint16_t find_node;          // find_node_id result
    uint16_t ncp_node;
    uint8_t channel;
    int scan_rc;
    // Once create_network succeeded, the next main-loop pass reports the network up (as the stack
    // status callback does).
    bool up_after_create;
    bool pending_up;
    int leave_keep[16];
    int leave_n;
};
FakeState &fake();
void fake_reset();
// The fake table: every slot of the stack filled (or only some: see fake_ops_without).
KORA_HOST_API_OPS_S fake_ops();
// Slot index of an op in the table.
#define ZBH_SLOT(op) ((int)(offsetof(KORA_HOST_API_OPS_S, op) / sizeof(void *)))

// ---- A host on the test's ports, driven pass by pass ----
class HostTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;
    // One poll of the host link (no framework pass).
    void poll(int n = 1);
    // Polls until a message arrives at the gateway peer (at most passes polls).
    bool poll_recv(host_msg *m, int passes = 5, uint16_t *from = nullptr);
    Peer *gw = nullptr;
    Peer *aux = nullptr;
};

} // namespace zbh
