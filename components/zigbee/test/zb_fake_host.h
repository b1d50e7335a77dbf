// The Python fake host (tools/zb_fake_host) as a child process: its port, its line commands and
// the datagrams it received from the gateway side.
#pragma once

#include "z3_host_msg.h"

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

class ZbFakeHost {
public:
    ZbFakeHost() = default;
    ~ZbFakeHost() { stop(); }
    bool start();
    void stop();
    uint16_t port() const { return port_; }
    // A command line; true when the fake host answered "ok".
    bool command(const std::string &line);
    bool peer(uint16_t gw_port) { return command("peer " + std::to_string(gw_port)); }
    // One message of the id with the payload, zero-padded to 1208 bytes.
    bool send(uint32_t id, const std::vector<uint8_t> &payload = {});
    // Exactly these bytes as one datagram.
    bool send_raw(const std::vector<uint8_t> &bytes);
    // The next datagram from the gateway side within timeout_ms (empty when none came).
    std::vector<uint8_t> recv(int timeout_ms = 2000);
    // Drops what was received so far.
    void drain();

private:
    // The next line that is not a datagram; with stop_on_recv also "" once a datagram came.
    std::string read_line(int timeout_ms, bool stop_on_recv = false);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    uint16_t port_ = 0;
    std::string buf_;
    std::deque<std::vector<uint8_t>> recvd_;
};

std::string zb_hex(const std::vector<uint8_t> &b);
std::vector<uint8_t> zb_unhex(const std::string &s);
