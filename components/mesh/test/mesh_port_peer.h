// A scripted mesh port under the abstraction-layer adapter: it stands in for the port's mesh
// operations, records every call, and answers as SIG Mesh Model servers and the gateway's vendor
// model devices do. Answers queue up like events of the port's event thread; deliver() hands them
// to the registered callback in order.
#pragma once

#include "kora_ble_mesh_port.h"

#include <stdint.h>

#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

namespace mesh_peer {

// One call of the port.
struct Call {
    std::string op; // init, info, scan, invite, model, config, beacon, nettx, ttl, del, iv, seq, sync, nid, noop
    uint16_t addr = 0;
    uint32_t opcode = 0;
    uint8_t a = 0, b = 0;
    uint32_t v1 = 0, v2 = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> key; // device key, or net key then app key for "info"
};

// A node's server state (one element each for the lighting models; elements answer at addr + i).
struct Node {
    int elements = 1;
    uint8_t onoff[8] = {0};
    uint16_t lightness = 0;
    uint16_t ctl_temp = 800;
    bool silent = false; // receives, never answers
    // Foundation models: Composition Data page 0 (page byte first), the application key added,
    // the (element, model) pairs bound, the network transmit state; opcodes it never answers.
    std::vector<uint8_t> compo;
    std::vector<uint8_t> app_key;
    std::vector<std::pair<uint16_t, uint32_t>> binds;
    uint8_t net_tx = 0;
    std::set<uint32_t> mute;
    // Subscription lists per (element, model), at most sub_max groups each; the vendor group
    // message's groups (class-3 devices).
    std::map<std::pair<uint16_t, uint32_t>, std::vector<uint16_t>> subs;
    size_t sub_max = 8;
    std::vector<uint16_t> vendor_groups;
};

// A device that sends unprovisioned beacons: an invitation of its UUID provisions it (a result
// with its device key) and it becomes the node at the address it was given.
struct Unprov {
    Node node;
    bool answers_invite = true;
};

class Peer {
public:
    static Peer &get();
    void reset();
    void add_node(uint16_t addr, const Node &n = Node());
    void add_unprov(const uint8_t uuid[16], const Unprov &u);
    bool has_node(uint16_t addr);
    // The device key an invitation gives the node at addr.
    static std::vector<uint8_t> dev_key_of(uint16_t addr);
    Node node(uint16_t addr);
    std::vector<Call> calls();
    std::vector<Call> calls(const std::string &op);
    // Result of every later send or set; the iv/seq pair the port reports.
    void result_set(int rt) { result_ = rt; }
    void iv_seq_set(uint32_t seq, uint32_t iv)
    {
        seq_ = seq;
        iv_ = iv;
    }
    // Runs the queued answers through the registered callback; returns how many ran.
    int deliver();
    // A port event now, on the caller's thread (opcode, source, payload).
    void inject(uint32_t type, uint32_t opcode, uint16_t src, const std::vector<uint8_t> &data,
                uint16_t claimed_len = 0xFFFF);
    void inject_raw(KORA_BLE_MESH_EVENT_S *evt);
    PKL_BLE_MESH_CB cb() { return cb_; }

    // The queued answers taken out undelivered (a test hands them on itself).
    struct Answer {
        uint32_t type, opcode;
        uint16_t src;
        std::vector<uint8_t> data;
        std::vector<uint8_t> key = {}; // type 6: the device key
    };
    std::vector<Answer> take();

    // Port side (called by the stand-in port functions).
    int record(const Call &c);
    void on_model(const KORA_BLE_MESH_DEV_S &dev, const KORA_BLE_MESH_MSG_S *msg, bool cfg);
    void on_invite(const KORA_BLE_MESH_INVITE_S &inv);
    void cb_set(PKL_BLE_MESH_CB cb) { cb_ = cb; }
    uint32_t seq_ = 0, iv_ = 0;

private:
    std::mutex mu_;
    std::vector<Call> calls_;
    std::map<uint16_t, Node> nodes_;
    std::map<std::vector<uint8_t>, Unprov> unprov_;
    std::vector<Answer> pending_;
    PKL_BLE_MESH_CB cb_ = nullptr;
    int result_ = 0;
};

} // namespace mesh_peer
