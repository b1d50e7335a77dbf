// A fake NCP at the mesh host's one exchange, and fakes of the host's neighbours, for tests that
// check the mesh host's commands byte by byte. Include it in exactly one test file of a binary:
// it defines the exchange and the neighbour functions, so the library's own versions stay out.
#pragma once

#include "mesh_host/kora_ble_mesh_glue.h"
#include "mesh_host/kora_ble_host_rpl.h"
#include "mesh_host/kora_gecko_mesh_cmd.h"
#include "core/cmd_host.h"

#include "pal_log.h"

#include <string.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace meshfake {

// The payload is a copy of what the host handed over, so a test can check it after the host's own
// buffer is gone.
struct Cmd {
    uint8_t cls, id;
    std::vector<uint8_t> payload;
};

// Answer of the fake to one command: the result and the return fields after it.
struct Answer {
    // A hook that fills in just the return fields therefore answers with success.
    int result = 0;
    std::vector<uint8_t> ret;
};

// Script and record in one: the exchange at the end of this header appends to cmds, then takes its
// answer from the hook or from answers. Tests set the script before the host call and read the
// record after it.
struct Ncp {
    std::vector<Cmd> cmds;
    // Per (class, id): answers in turn; the last one repeats. No entry: result 0 and zero fields.
    std::map<std::pair<int, int>, std::vector<Answer>> answers;
    // Counts the answers handed out per key and runs on past the end of the list, where the
    // exchange clamps it. An answer added after the list ran out is used by the next command, but
    // if two are added after a single one was used twice, the first of them is skipped.
    std::map<std::pair<int, int>, size_t> next;
    std::function<bool(const Cmd &, Answer *)> hook; // answers first when set and true

    // Drops the script along with the record, so a test that calls this halfway has to queue its
    // answers and set its hook again.
    void clear()
    {
        cmds.clear();
        answers.clear();
        next.clear();
        hook = nullptr;
    }
    // Appends: a second call for the same class and id queues behind the first and does not
    // replace it.
    void answer(int cls, int id, int result, std::vector<uint8_t> ret = {})
    {
        answers[{cls, id}].push_back(Answer{result, std::move(ret)});
    }
    std::vector<Cmd> of(int cls, int id) const
    {
        std::vector<Cmd> r;
        for (auto &c : cmds)
            if (c.cls == cls && c.id == id)
                r.push_back(c);
        return r;
    }
    // "15/03 16/..." style trace of classes and ids.
    std::string trace() const
    {
        std::string s;
        char b[8];
        // Each entry is six characters, as in "15/03 ", and fits the eight bytes with its
        // terminator. The trailing space stays, so expected traces end in one too.
        for (auto &c : cmds) {
            snprintf(b, sizeof b, "%02X/%02X ", c.cls, c.id);
            s += b;
        }
        return s;
    }
};

inline Ncp &ncp()
{
    static Ncp n;
    return n;
}

struct Neighbours {
    std::vector<KORA_BLE_MESH_EVENT_S *> events;
    std::vector<int> scan;
    std::map<std::string, KORA_BLE_MESH_SUBDEV_S> subdevs;
    std::vector<std::vector<uint8_t>> rpl_posts; // type byte then the buffer
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> devkey_deletes;
    // Returned by the walk after the last entry, unless a callback has stopped it earlier with its
    // own value.
    int walk_fail = 0;
    int gw_stat = 2;
    bool post_refuses = false;

    void clear()
    {
        // The vector holds bare pointers to records that the fake took over when it accepted the
        // post, so they are freed before the list is emptied. Pointers a test took from events are
        // dead afterwards.
        for (auto *e : events)
            cmd_host_mesh_msg_free(0, e);
        events.clear();
        scan.clear();
        subdevs.clear();
        rpl_posts.clear();
        devkey_deletes.clear();
        walk_fail = 0;
        gw_stat = 2;
        post_refuses = false;
    }
    void add_subdev(const std::string &id, int tp, int sub_tp, const std::string &key = "")
    {
        KORA_BLE_MESH_SUBDEV_S d = {};
        snprintf(d.id, sizeof d.id, "%s", id.c_str());
        d.tp = tp;
        d.sub_tp = sub_tp;
        snprintf(d.sm_dev_key, sizeof d.sm_dev_key, "%s", key.c_str());
        subdevs[id] = d;
    }
};

inline Neighbours &nb()
{
    static Neighbours n;
    return n;
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> l)
{
    std::vector<uint8_t> v;
    for (int b : l)
        v.push_back((uint8_t)b);
    return v;
}

class Log {
public:
    static Log &get()
    {
        static Log l;
        return l;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }
    int count(const std::string &t)
    {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (auto &s : lines_)
            n += s.find(t) != std::string::npos;
        return n;
    }

private:
    // Registers the output on the first get(), so lines logged before that call are not captured.
    Log() { pal_log_add_output("mesh_test", &Log::out); }
    static void out(const char *t)
    {
        Log &l = get();
        std::lock_guard<std::mutex> g(l.mu_);
        l.lines_.push_back(t);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

} // namespace meshfake

int kora_gecko_mesh_exchange(uint8_t cls, uint8_t id, const uint8_t *payload, uint16_t len, uint8_t *ret,
                             uint16_t ret_cap, uint16_t *ret_len)
{
    using namespace meshfake;
    Cmd c{cls, id, std::vector<uint8_t>(payload, payload + len)};
    // Recorded before an answer is chosen, so refused and unanswered commands show up in the trace
    // as well.
    ncp().cmds.push_back(c);
    Answer a;
    if (!(ncp().hook && ncp().hook(c, &a))) {
        auto it = ncp().answers.find({cls, id});
        if (it != ncp().answers.end() && !it->second.empty()) {
            size_t &i = ncp().next[{cls, id}];
            // With two answers queued, the third command finds i at 2 and gets index 1, the last
            // one again.
            a = it->second[i < it->second.size() ? i : it->second.size() - 1];
            i++;
        } else {
            a.ret.assign(ret_cap, 0);
        }
    }
    // Leaves ret and ret_len untouched, so the caller sees just the result code.
    if (a.result == (int)KORA_GECKO_RESULT_NO_RSP)
        return a.result;
    uint16_t n = (uint16_t)(a.ret.size() < ret_cap ? a.ret.size() : ret_cap);
    if (ret && n)
        memcpy(ret, a.ret.data(), n);
    if (ret_len)
        *ret_len = n;
    return a.result;
}

int kora_ble_mesh_glue_event_post(KORA_BLE_MESH_EVENT_S *evt)
{
    if (meshfake::nb().post_refuses)
        return -2000;
    meshfake::nb().events.push_back(evt);
    return 0;
}

int kora_ble_mesh_glue_rpl_post(uint32_t type, uint8_t *buf, uint32_t len)
{
    // Copied first, because the release below ends the use of buf. Send and release both run
    // inside this call, so a test sees the resulting commands as soon as the posting function
    // returns.
    std::vector<uint8_t> v{(uint8_t)type};
    v.insert(v.end(), buf, buf + len);
    meshfake::nb().rpl_posts.push_back(v);
    // As the host task would: run the command, then release it.
    kora_ble_host_rpl_send(type, buf, len);
    KORA_BLE_RPL_PARAM_S p = {type, len, buf};
    kora_ble_host_rpl_release(0x2009, &p);
    return 0;
}

void kora_ble_mesh_glue_scan_control(int on)
{
    meshfake::nb().scan.push_back(on);
}

uint8_t kora_ble_mesh_glue_adv_handle(void)
{
    return 1;
}

int kora_ble_mesh_glue_gw_stat(void)
{
    return meshfake::nb().gw_stat;
}

int kora_ble_mesh_glue_subdev_walk(KORA_BLE_MESH_SUBDEV_WALK_CB cb, void *user)
{
    // The map is sorted by id text, which fixes the order in which the host meets the devices.
    for (auto &kv : meshfake::nb().subdevs) {
        int rt = cb(&kv.second, user);
        if (rt)
            return rt;
    }
    return meshfake::nb().walk_fail;
}

int kora_ble_mesh_glue_subdev_get(const char *id, KORA_BLE_MESH_SUBDEV_S *out)
{
    auto it = meshfake::nb().subdevs.find(id);
    if (it == meshfake::nb().subdevs.end())
        return -6;
    *out = it->second;
    return 0;
}

int kora_ble_mesh_glue_subdev_exists(const char *id)
{
    return meshfake::nb().subdevs.count(id) ? 1 : 0;
}

int kora_ble_mesh_glue_devkey_delete(uint16_t addr, const uint8_t dev_key[16])
{
    meshfake::nb().devkey_deletes.push_back({addr, std::vector<uint8_t>(dev_key, dev_key + 16)});
    return 0;
}
