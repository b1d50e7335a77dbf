// The scripted mesh port: SIG Generic OnOff, Light Lightness and Light CTL Temperature servers,
// Config Node Reset, and vendor devices (company 0x07D0) that answer a DP write with its status.
#include "mesh_port_peer.h"

#include <string.h>

#include <algorithm>

namespace mesh_peer {

namespace {

// The opcode octet comes first and the company id follows with its low octet first, so company
// 0x07D0 shows up as D0 07 at the end of both values.
constexpr uint32_t VENDOR_DP_WRITE = 0xC9D007; // DP write, answer expected
constexpr uint32_t VENDOR_STATUS = 0xCDD007;

std::vector<uint8_t> le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }

} // namespace

// Port functions and tests all reach this one object. It is created on first use and never
// deleted, so its mutex and lists stay valid while other static objects are torn down.
Peer &Peer::get()
{
    static Peer &p = *new Peer;
    return p;
}

// Clears the script and the log between tests. The registered callback in cb_ is kept, so events
// still reach the adapter afterwards without a new registration.
void Peer::reset()
{
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
    nodes_.clear();
    unprov_.clear();
    pending_.clear();
    // With a nonzero result left in place, on_invite() and on_model() would go on ignoring
    // whatever is sent.
    result_ = 0;
    seq_ = iv_ = 0;
}

// Replaces a node already stored at addr. Element ranges should not overlap: on_model() walks
// nodes by ascending address and gives a unicast message to the first range that matches.
void Peer::add_node(uint16_t addr, const Node &n)
{
    std::lock_guard<std::mutex> g(mu_);
    nodes_[addr] = n;
}

void Peer::add_unprov(const uint8_t uuid[16], const Unprov &u)
{
    std::lock_guard<std::mutex> g(mu_);
    // The UUID is copied into a vector so that the map compares its 16 octets rather than a
    // pointer; on_invite() builds its lookup key the same way.
    unprov_[std::vector<uint8_t>(uuid, uuid + 16)] = u;
}

bool Peer::has_node(uint16_t addr)
{
    std::lock_guard<std::mutex> g(mu_);
    return nodes_.count(addr) != 0;
}

// Octet i is 0xD0 + i XORed with the low octet of addr. Address 0x0005 gives D5, D4, D7 and so on.
// The high octet plays no part, so 0x0105 yields the same key.
std::vector<uint8_t> Peer::dev_key_of(uint16_t addr)
{
    std::vector<uint8_t> k(16);
    for (int i = 0; i < 16; i++)
        k[i] = (uint8_t)(0xD0 + i) ^ (uint8_t)addr;
    return k;
}

// PB-ADV as the device sees it: its own UUID invited, it takes the address and answers with the
// provisioning result; the stack reports the device key both sides derived.
void Peer::on_invite(const KORA_BLE_MESH_INVITE_S &inv)
{
    std::lock_guard<std::mutex> g(mu_);
    if (result_ != 0)
        return;
    // An unknown UUID, or a device set not to answer, queues nothing. The caller sees that only as
    // a provisioning result that never arrives.
    auto it = unprov_.find(std::vector<uint8_t>(inv.uuid, inv.uuid + 16));
    if (it == unprov_.end() || !it->second.answers_invite)
        return;
    // The node is copied out before the erase, which destroys the entry that it refers to.
    nodes_[inv.addr] = it->second.node;
    // A second invitation of the same UUID finds nothing until add_unprov() is called again.
    unprov_.erase(it);
    pending_.push_back({6, 0, inv.addr, {}, dev_key_of(inv.addr)});
}

Node Peer::node(uint16_t addr)
{
    std::lock_guard<std::mutex> g(mu_);
    return nodes_[addr];
}

// Returns a copy taken under the lock, so a caller can walk it while other threads keep recording.
std::vector<Call> Peer::calls()
{
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

// Takes no lock itself, because calls() does and mu_ is not recursive.
std::vector<Call> Peer::calls(const std::string &op)
{
    std::vector<Call> out;
    for (const Call &c : calls())
        if (c.op == op)
            out.push_back(c);
    return out;
}

// Logs the call even when a failure is scripted, and hands back the scripted result. The send
// functions call this before on_invite() or on_model(), which do nothing when that result is
// nonzero.
int Peer::record(const Call &c)
{
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(c);
    return result_;
}

// A message to one node: the element it lands on changes state and answers with its status.
void Peer::on_model(const KORA_BLE_MESH_DEV_S &dev, const KORA_BLE_MESH_MSG_S *msg, bool cfg)
{
    std::lock_guard<std::mutex> g(mu_);
    if (result_ != 0)
        return;
    const uint8_t *p = msg->data;
    uint16_t len = msg->data_len;
    for (auto &kv : nodes_) {
        uint16_t base = kv.first;
        Node &n = kv.second;
        // 0xFFFF reaches every node in ascending address order, each acting as its first element.
        // Another address must fall in a node's range: base 0x0010 with 2 elements takes 0x0010
        // and 0x0011.
        bool all = dev.addr == 0xFFFF;
        if (!all && (dev.addr < base || dev.addr >= base + n.elements))
            continue;
        uint16_t el = all ? base : dev.addr;
        int i = el - base;
        std::vector<Answer> out;
        if (cfg) {
            // A muted opcode is skipped before the switch, so it changes no state either. A silent
            // node does change state and only loses its answers.
            if (n.mute.count(msg->opcode))
                continue;
            switch (msg->opcode) {
            // Only the status is queued. The node stays in nodes_ and goes on handling later
            // messages.
            case 0x8049:
                out.push_back({7, 0x804A, el, {}});
                break;
            case 0x8008: // Composition Data Get: page 0 is all it has
                // The requested page octet is not examined. compo is sent whole, so it has to
                // begin with its own page octet; an empty one means no answer.
                if (len == 1 && !n.compo.empty())
                    out.push_back({7, 0x0002, el, n.compo});
                break;
            case 0x0000: // AppKey Add: 3 octets of key indexes, then the key
                // 19 is 3 index octets plus the 16-octet key. Other lengths are dropped without a
                // status.
                if (len != 19)
                    break;
                n.app_key.assign(p + 3, p + 19);
                out.push_back({7, 0x8003, el, {0x00, p[0], p[1], p[2]}});
                break;
            case 0x803D: { // Model App Bind: element, app key index, model (a zero high half: SIG)
                if (len != 6 && len != 8)
                    break;
                uint16_t elem = (uint16_t)(p[0] | p[1] << 8);
                // Octets 4 and 5 form the low half and, in the 8-octet form, 6 and 7 the high
                // half. D0 07 01 00 becomes 0x000107D0, with the company in the low half.
                uint32_t model = (uint32_t)(p[4] | p[5] << 8);
                if (len == 8)
                    model |= (uint32_t)(p[6] | p[7] << 8) << 16;
                bool sig = model <= 0xFFFF;
                uint8_t st = n.app_key.empty() ? 0x03 : 0x00; // Invalid AppKey Index before the key
                // A bind before the AppKey Add is answered with status 0x03 and not stored.
                // Repeated successful binds are each appended, so binds can hold duplicates.
                if (st == 0)
                    n.binds.push_back({elem, model});
                std::vector<uint8_t> d = {st, p[0], p[1], p[2], p[3], (uint8_t)model, (uint8_t)(model >> 8)};
                if (!sig) {
                    d.push_back((uint8_t)(model >> 16));
                    d.push_back((uint8_t)(model >> 24));
                }
                // The status comes from base, the node's first element, even when the bound
                // element is another one.
                out.push_back({7, 0x803E, base, d});
                break;
            }
            case 0x801B: // Config Model Subscription Add / Delete: element, group, model (2 or 4 bytes)
            case 0x801C: {
                if (len != 6 && len != 8)
                    break;
                uint16_t elem = (uint16_t)(p[0] | p[1] << 8), grp = (uint16_t)(p[2] | p[3] << 8);
                uint32_t model = (uint32_t)(p[4] | p[5] << 8);
                if (len == 8)
                    model |= (uint32_t)(p[6] | p[7] << 8) << 16;
                // Looking up a pair for the first time creates its empty list, so adding needs no
                // separate setup.
                std::vector<uint16_t> &l = n.subs[{elem, model}];
                uint8_t st = 0;
                auto at = std::find(l.begin(), l.end(), grp);
                // Adding a group already listed, or deleting one that is absent, changes nothing
                // and still reports status 0. With sub_max at 8, a ninth different group gets
                // 0x05.
                if (msg->opcode == 0x801B && at == l.end()) {
                    if (l.size() >= n.sub_max)
                        st = 0x05; // Insufficient Resources
                    else
                        l.push_back(grp);
                } else if (msg->opcode == 0x801C && at != l.end()) {
                    l.erase(at);
                }
                std::vector<uint8_t> d = {st};
                // The status octet is followed by the whole request, so element, group and model
                // return in the form they were sent.
                d.insert(d.end(), p, p + len);
                out.push_back({7, 0x801F, base, d});
                break;
            }
            case 0x8029: // Config SIG / Vendor Model Subscription Get
            case 0x802B: {
                if ((msg->opcode == 0x8029 && len != 4) || (msg->opcode == 0x802B && len != 6))
                    break;
                uint16_t elem = (uint16_t)(p[0] | p[1] << 8);
                uint32_t model = (uint32_t)(p[2] | p[3] << 8);
                if (len == 6)
                    model |= (uint32_t)(p[4] | p[5] << 8) << 16;
                std::vector<uint8_t> d = {0x00};
                d.insert(d.end(), p, p + len);
                // Groups follow the echoed request with the low octet first: 0xC001 is sent as 01
                // C0. A pair without subscriptions gives a status with no groups.
                for (uint16_t g : n.subs[{elem, model}]) {
                    d.push_back((uint8_t)g);
                    d.push_back((uint8_t)(g >> 8));
                }
                // The u suffixes matter: the conditional is not a constant, and a signed int here
                // would be a narrowing conversion that the braces reject.
                out.push_back({7, msg->opcode == 0x8029 ? 0x802Au : 0x802Cu, base, d});
                break;
            }
            case 0x8024: // Network Transmit Set
                if (len != 1)
                    break;
                n.net_tx = p[0];
                out.push_back({7, 0x8025, el, {p[0]}});
                break;
            default:
                break;
            }
        } else {
            switch (msg->opcode) {
            case 0x8202:
            case 0x8203:
                // The value and a transaction id are the least a set carries. The id is not
                // checked, so a repeated message is applied again.
                if (len < 2)
                    break;
                n.onoff[i] = p[0];
                // The unacknowledged set stops here after storing its value. The acknowledged one
                // falls into the get case and reports what was just stored.
                if (msg->opcode == 0x8203)
                    break;
                /* fall through */
            case 0x8201:
                out.push_back({8, 0x8204, el, {n.onoff[i]}});
                break;
            case 0x824C:
            case 0x824D:
                if (len < 3)
                    break;
                // Lightness and temperature are kept once per node, while on/off is kept per
                // element.
                n.lightness = (uint16_t)(p[0] | p[1] << 8);
                if (msg->opcode == 0x824D)
                    break;
                /* fall through */
            case 0x824B:
                out.push_back({8, 0x824E, el, le16(n.lightness)});
                break;
            case 0x8264:
            case 0x8265:
                // Five octets are temperature, delta UV and transaction id. Only the temperature
                // is kept, which is why the status below reports delta UV as zero.
                if (len < 5)
                    break;
                n.ctl_temp = (uint16_t)(p[0] | p[1] << 8);
                if (msg->opcode == 0x8265)
                    break;
                /* fall through */
            case 0x8261: {
                std::vector<uint8_t> d = le16(n.ctl_temp);
                d.push_back(0);
                d.push_back(0);
                out.push_back({8, 0x8266, el, d});
                break;
            }
            case VENDOR_DP_WRITE:
                // Group set (class-3 devices): 0x81 0x03 op group(BE); answered 0x81 xx status group.
                if (len == 5 && p[0] == 0x81 && p[1] == 0x03) {
                    // This group is high octet first, unlike the config messages. 81 03 03 C0 01
                    // adds 0xC001 and is answered 81 03 00 C0 01.
                    uint16_t grp = (uint16_t)(p[3] << 8 | p[4]);
                    auto at = std::find(n.vendor_groups.begin(), n.vendor_groups.end(), grp);
                    uint8_t st = 0;
                    // Op 3 adds and op 2 deletes; other ops change nothing and get status 0. The
                    // list is separate from subs but obeys the same sub_max, with status 1 when
                    // full.
                    if (p[2] == 3 && at == n.vendor_groups.end()) {
                        if (n.vendor_groups.size() >= n.sub_max)
                            st = 1;
                        else
                            n.vendor_groups.push_back(grp);
                    } else if (p[2] == 2 && at != n.vendor_groups.end()) {
                        n.vendor_groups.erase(at);
                    }
                    out.push_back({8, VENDOR_STATUS, base, {0x81, p[2], st, p[3], p[4]}});
                    break;
                }
                // The local id given to a device that asked for one: 0x86 0x02 id(BE), answered 0x86 0x02 0x00.
                if (len == 4 && p[0] == 0x86 && p[1] == 0x02) {
                    out.push_back({8, VENDOR_STATUS, base, {0x86, 0x02, 0x00}});
                    break;
                }
                // A vendor device reports the written DPs back as DP data.
                if (len >= 1 && p[0] == 0x01)
                    out.push_back({8, VENDOR_STATUS, el, std::vector<uint8_t>(p, p + len)});
                break;
            default:
                break;
            }
        }
        // State has already changed by now; a silent node only keeps its answers out of the queue.
        if (!n.silent)
            pending_.insert(pending_.end(), out.begin(), out.end());
        // A unicast message belongs to one node, so the search ends once that node has handled it.
        if (!all)
            break;
    }
}

// Empties the queue, so a later deliver() does not send these answers again.
std::vector<Peer::Answer> Peer::take()
{
    std::vector<Answer> a;
    std::lock_guard<std::mutex> g(mu_);
    a.swap(pending_);
    return a;
}

int Peer::deliver()
{
    std::vector<Answer> a;
    {
        // The lock covers only the swap. A callback may send further messages, which lock mu_
        // again; their answers wait for the next deliver() and are not in this count.
        std::lock_guard<std::mutex> g(mu_);
        a.swap(pending_);
    }
    for (const Answer &x : a) {
        // A provisioning result fills a different member of the event body than a message does, so
        // it cannot go through inject().
        if (x.type == 6) {
            KORA_BLE_MESH_EVENT_S e;
            memset(&e, 0, sizeof(e));
            e.type = 6;
            e.body.prov.addr = x.src;
            memcpy(e.body.prov.dev_key, x.key.data(), 16);
            inject_raw(&e);
            continue;
        }
        inject(x.type, x.opcode, x.src, x.data);
    }
    return (int)a.size();
}

void Peer::inject(uint32_t type, uint32_t opcode, uint16_t src, const std::vector<uint8_t> &data, uint16_t claimed)
{
    KORA_BLE_MESH_EVENT_S e;
    memset(&e, 0, sizeof(e));
    e.type = type;
    e.body.msg.opcode = opcode;
    e.body.msg.src_addr = src;
    e.body.msg.rsv16 = 0x0001;
    // The event points into this local copy, which is gone when the function returns. A callback
    // must copy any payload it wants to keep.
    std::vector<uint8_t> copy = data;
    // 0xFFFF means the real size. Another value is reported as it stands: 3 octets of data with
    // claimed 2 arrive with data_len 2.
    e.body.msg.data_len = claimed == 0xFFFF ? (uint16_t)copy.size() : claimed;
    e.body.msg.data = copy.empty() ? nullptr : copy.data();
    inject_raw(&e);
}

void Peer::inject_raw(KORA_BLE_MESH_EVENT_S *evt)
{
    // One read serves both the test and the call. The callback runs on the caller's thread without
    // mu_ held; with none registered the event is dropped.
    PKL_BLE_MESH_CB cb = cb_;
    if (cb)
        cb(evt, 0, 0);
}

} // namespace mesh_peer

using mesh_peer::Call;
using mesh_peer::Peer;

// Copies payload and device key, so the log stays valid after the sender frees its message. v1
// holds data_len even when data is null and no octets are copied.
static Call msg_call(const char *op, const KORA_BLE_MESH_DEV_S &dev, const KORA_BLE_MESH_MSG_S *msg)
{
    Call c;
    c.op = op;
    c.addr = dev.addr;
    c.opcode = msg->opcode;
    c.a = msg->repeat;
    c.b = msg->rsv;
    c.v1 = msg->data_len;
    if (msg->data)
        c.data.assign(msg->data, msg->data + msg->data_len);
    c.key.assign(dev.dev_key, dev.dev_key + 16);
    return c;
}

int pkl_ble_mesh_init(uint32_t role)
{
    Call c;
    c.op = "init";
    c.v1 = role;
    return Peer::get().record(c);
}

int pkl_ble_mesh_event_dispatch(KORA_BLE_MESH_EVENT_S *evt, uint32_t a, uint32_t b)
{
    PKL_BLE_MESH_CB cb = Peer::get().cb();
    return cb ? cb(evt, a, b) : 0;
}

int pkl_ble_mesh_callback_register(PKL_BLE_MESH_CB cb)
{
    // A null callback leaves the earlier one registered, and the function still returns 0.
    if (cb)
        Peer::get().cb_set(cb);
    return 0;
}

// Only logged: it does not call Peer::reset(), so nodes, queued answers and the log remain.
int pkl_ble_mesh_stack_reset(uint8_t type)
{
    Call c;
    c.op = "reset";
    c.v1 = type;
    return Peer::get().record(c);
}

int pkl_ble_mesh_local_info_set(KORA_BLE_MESH_INFO_S info)
{
    Call c;
    c.op = "info";
    c.addr = info.own_addr;
    c.key.assign(info.net_key, info.net_key + 16);
    // key ends up 32 octets long, with the network key at 0 to 15 and the application key at 16 to
    // 31.
    c.key.insert(c.key.end(), info.app_key, info.app_key + 16);
    return Peer::get().record(c);
}

int pkl_ble_mesh_scan_set(uint8_t enable, uint32_t timeout)
{
    Call c;
    c.op = "scan";
    c.v1 = enable;
    c.v2 = timeout;
    return Peer::get().record(c);
}

int pkl_ble_mesh_prov_invite(KORA_BLE_MESH_INVITE_S invite)
{
    Call c;
    c.op = "invite";
    c.addr = invite.addr;
    c.data.assign(invite.mac, invite.mac + 6);
    // data holds the 6-octet MAC first, then the UUID from octet 6 to 21.
    c.data.insert(c.data.end(), invite.uuid, invite.uuid + 16);
    int rt = Peer::get().record(c);
    Peer::get().on_invite(invite);
    return rt;
}

// The result covers the send alone. A message to an address with no node still returns 0 and
// simply gets no answer. The false flag selects the model opcodes.
int pkl_ble_mesh_model_msg_send(KORA_BLE_MESH_DEV_S dev, const KORA_BLE_MESH_MSG_S *msg)
{
    int rt = Peer::get().record(msg_call("model", dev, msg));
    Peer::get().on_model(dev, msg, false);
    return rt;
}

// The true flag selects the configuration opcodes, where mute applies.
int pkl_ble_mesh_config_msg_send(KORA_BLE_MESH_DEV_S dev, const KORA_BLE_MESH_MSG_S *msg)
{
    int rt = Peer::get().record(msg_call("config", dev, msg));
    Peer::get().on_model(dev, msg, true);
    return rt;
}

int pkl_ble_mesh_beacon_message_send(KORA_BLE_MESH_DEV_S dev, const KORA_BLE_MESH_BEACON_MSG_S *msg)
{
    Call c;
    c.op = "beacon";
    c.addr = dev.addr;
    // The beacon's rsv value is logged in opcode; count and interval steps go to a and b. No node
    // reacts to a beacon.
    c.opcode = msg->rsv;
    c.a = msg->count;
    c.b = msg->intv_steps;
    if (msg->data)
        c.data.assign(msg->data, msg->data + msg->data_len);
    return Peer::get().record(c);
}

// Concerns the local side only, so no node's net_tx changes; that takes a config message with
// opcode 0x8024.
int pkl_ble_mesh_net_transmit_set(uint8_t count, uint8_t interval)
{
    Call c;
    c.op = "nettx";
    c.v1 = count;
    c.v2 = interval;
    return Peer::get().record(c);
}

int pkl_ble_mesh_default_ttl_set(uint8_t ttl)
{
    Call c;
    c.op = "ttl";
    c.v1 = ttl;
    return Peer::get().record(c);
}

int pkl_ble_mesh_devkey_delete(uint16_t addr, const uint8_t dev_key[16])
{
    Call c;
    c.op = "del";
    c.addr = addr;
    c.key.assign(dev_key, dev_key + 16);
    return Peer::get().record(c);
}

int pkl_ble_mesh_iv_index_set(uint32_t iv_index, uint8_t flag)
{
    Call c;
    c.op = "iv";
    c.v1 = iv_index;
    c.v2 = flag;
    return Peer::get().record(c);
}

int pkl_ble_mesh_iv_seq_get(uint32_t *seq, uint32_t *iv_index)
{
    Call c;
    c.op = "seq";
    int rt = Peer::get().record(c);
    // On a scripted failure the caller's variables are left untouched.
    if (rt == 0) {
        *seq = Peer::get().seq_;
        *iv_index = Peer::get().iv_;
    }
    return rt;
}

int pkl_ble_mesh_dev_config_sync(uint16_t addr, const void *)
{
    Call c;
    c.op = "sync";
    c.addr = addr;
    Peer::get().record(c);
    // A scripted failure does not show here, although the call is logged.
    return 0; // the port does nothing here
}

int pkl_ble_mesh_noop(void *, uint32_t)
{
    return 0;
}

// Fixed result that bypasses record(): the call is not logged and result_set() has no effect on
// it.
int pkl_ble_mesh_local_get_nid(void)
{
    return -4;
}

int pkl_ble_mesh_proxy_command(const void *)
{
    return -4;
}
