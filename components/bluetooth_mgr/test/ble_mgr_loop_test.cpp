// The "ble_mgr" thread on the driven clock (the central's send replaced by a recorder): a command
// queued while the manager waits is handed out at once with the clock standing, a burst to several
// connected devices goes out one command per 20 ms pass, and a connected device's idle time-out
// that falls due while the manager waits is acted on when the clock reaches it, not before. A
// joined beacon in the beacon side's list holds no pass: only an entry the join step moves does.
//
// The test moves the clock only while the manager is parked: it has read the clock at its present
// value and sleeps in its wait. A manager still inside its pass (a loaded machine may hold it there
// for a while) would otherwise take the moved clock as the start of its next pause.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble_master.h"
#include "kora_gw_beacon.h"
#include "kora_gw_beacon_priv.h"
#include "core_standin.h"
#include "kora_gw_ble_conn.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_tx.h"
#include "uni_time.h"

namespace {

std::atomic<uint64_t> g_ms{7000000}; // a whole second
std::atomic<pid_t> g_mgr_tid{0};      // the "ble_mgr" thread
std::atomic<uint64_t> g_mgr_seen{0};  // the clock as that thread read it last
uint64_t clock_ms()
{
    uint64_t v = g_ms.load();
    static thread_local pid_t self = (pid_t)syscall(SYS_gettid);
    if (self == g_mgr_tid.load())
        g_mgr_seen = v;
    return v;
}

std::mutex g_mu;
std::vector<std::pair<uint16_t, uint64_t>> g_sent; // command, the clock at its send

int rec_send(const uint8_t mac[6], uint32_t, uint16_t cmd, const uint8_t *, uint32_t, void *ctx)
{
    static uint32_t sn = 100;
    kora_ble_tx_sent_cb(ctx, mac, cmd, ++sn);
    std::lock_guard<std::mutex> g(g_mu);
    g_sent.push_back({cmd, g_ms.load()});
    return 0;
}

size_t sent()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_sent.size();
}

bool until(const std::function<bool()> &f)
{
    for (int i = 0; i < 5000; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The id of this process's thread named name (0: none).
pid_t thread_named(const char *name)
{
    pid_t found = 0;
    DIR *d = opendir("/proc/self/task");
    for (struct dirent *e; d && !found && (e = readdir(d));) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(comm, n) && n == name)
            found = (pid_t)atoi(e->d_name);
    }
    if (d)
        closedir(d);
    return found;
}

// Whether the thread sleeps in poll, the manager's wait (its passes make no poll of their own),
// and whether that wait has no time-out: one that nothing but a signal ends.
struct Poll {
    bool in;
    bool forever;
};
Poll poll_of(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::string fds, nfds, timeout;
    if (!(f >> nr >> fds >> nfds >> timeout))
        return {false, false};
    unsigned long long t = strtoull(timeout.c_str(), nullptr, 16);
#ifdef SYS_poll
    if (nr == SYS_poll)
        return {true, (int)(unsigned)t == -1};
#endif
    if (nr == SYS_ppoll)
        return {true, t == 0}; // no timespec
    return {false, false};
}

// The manager sleeps in its wait, begun after it read the clock at its present value (a wait that
// began before that reading cannot still be going on after it), or in a wait without a time-out:
// what was due by now is done, the pause it keeps is stamped, and nothing comes until the clock
// moves or a command arrives.
bool parked()
{
    pid_t tid = g_mgr_tid.load();
    uint64_t v = g_ms.load();
    return tid && until([&] {
        bool seen = g_mgr_seen.load() == v;
        Poll p = poll_of(tid);
        return p.in && (seen || p.forever);
    });
}

// What holds once the manager rests with the clock standing (nothing may come by itself).
template <typename T> T settled(const std::function<T()> &f)
{
    EXPECT_TRUE(parked()) << "the manager did not come to rest";
    return f();
}

// The BLE side started once for the binary, its manager thread running (it runs to the end).
class Env : public testing::Environment {
public:
    void SetUp() override
    {
        uni_time_set_ms_clock(clock_ms);
        g_get_cmd = 0; // no NCP host: the stack init is refused, the BLE side is enabled all the same
        ble_master_reset();
        ble_master_task_manual(1);
        kora_gw_ble_queue_manual(1);
        kora_gw_ble_init(0x02);
        ASSERT_EQ(0, kora_gw_ble_start(4, 60));
        kora_gw_ble_remote_stat_set(0); // no scan reopen every 15 s: the devices' times alone are due
        kora_ble_tx_send_fn_set(rec_send);
        ASSERT_TRUE(until([] { return (g_mgr_tid = thread_named("ble_mgr")) != 0; })) << "no ble_mgr thread";
    }
};
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new Env);

// A listed device (bound, never scanned again), connected.
std::string connected(int i)
{
    ble_master_scan_info si;
    memset(&si, 0, sizeof(si));
    uint8_t mac[6] = {0xDC, 0x23, 0x4D, 0x00, 0x02, (uint8_t)i};
    memcpy(si.mac, mac, 6);
    std::string id = "loopdev" + std::to_string(i);
    strncpy((char *)si.uuid, id.c_str(), sizeof(si.uuid) - 1);
    si.version = 5;
    si.bond = 1;
    EXPECT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    EXPECT_EQ(0, kora_ble_conn_update_stat(id.c_str(), BLE_CONN_CONNECTED));
    return id;
}

int32_t stat(const std::string &id)
{
    ble_dev_node d;
    memset(&d, 0, sizeof(d));
    EXPECT_EQ(0, kora_ble_dev_get_by_id(id.c_str(), &d));
    return d.conn_stat;
}

// Lets the manager finish the passes its set-up gave it: the clock moves on in 20 ms steps (one
// pause each), each once the manager rests, until the manager has nothing due for a while.
void idle()
{
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(parked()) << "the manager did not come to rest";
        g_ms += 20;
    }
    ASSERT_TRUE(parked()) << "the manager did not come to rest";
}

const uint8_t DP[] = {0x01, 0x01, 0x00, 0x01, 0x01};

// A DP command (0x0027, acknowledged) to connected device id, queued while the manager waits:
// handed out by the manager's pass, not by the caller, with the clock standing. The device goes.
void taken_at_once(const std::string &id)
{
    uint64_t before = g_ms.load();
    size_t n = sent();
    ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0027, DP, sizeof DP, nullptr, nullptr));
    ASSERT_TRUE(until([&] { return sent() == n + 1; }));
    EXPECT_EQ(before, g_ms.load()) << "taken without the clock moving";
    kora_ble_tx_pack_clean(id.c_str());
    kora_ble_dev_del_by_id(id.c_str());
}

TEST(BleMgrLoop, CommandQueuedWhileWaitingGoesOutAtOnce)
{
    std::string id = connected(1);
    idle();
    taken_at_once(id);
}

TEST(BleMgrLoop, BurstGoesOutOneCommandAPass)
{
    std::string ids[3] = {connected(2), connected(3), connected(4)};
    idle();
    size_t n = sent();
    uint64_t t0 = g_ms.load();
    for (const std::string &id : ids)
        ASSERT_EQ(0, kora_ble_cmd_send(id.c_str(), 0x0027, DP, sizeof DP, nullptr, nullptr));
    ASSERT_TRUE(until([&] { return sent() == n + 1; }));
    EXPECT_EQ(n + 1, settled<size_t>(sent)) << "the next pass waits for its 20 ms";
    g_ms += 19;
    EXPECT_EQ(n + 1, settled<size_t>(sent));
    g_ms += 1;
    ASSERT_TRUE(until([&] { return sent() == n + 2; }));
    ASSERT_TRUE(parked()) << "the pause after the second pass is stamped";
    g_ms += 20;
    ASSERT_TRUE(until([&] { return sent() == n + 3; }));
    {
        std::lock_guard<std::mutex> g(g_mu);
        std::vector<uint64_t> at;
        for (size_t i = n; i < g_sent.size(); i++)
            at.push_back(g_sent[i].second);
        EXPECT_EQ((std::vector<uint64_t>{t0, t0 + 20, t0 + 40}), at);
    }
    for (const std::string &id : ids) {
        kora_ble_tx_pack_clean(id.c_str());
        kora_ble_dev_del_by_id(id.c_str());
    }
}

TEST(BleMgrLoop, IdleTimeOutDueWhileWaitingIsActedOnWhenTheClockReachesIt)
{
    g_ms = (g_ms.load() / 1000 + 1) * 1000; // the start of a second
    uint64_t s0 = g_ms.load() / 1000;
    std::string id = connected(5); // stamped in this second: let go 30 s on
    idle();
    EXPECT_EQ(BLE_CONN_CONNECTED, stat(id));
    g_ms = (s0 + 30) * 1000 - 1; // the last millisecond before the time-out
    EXPECT_EQ(BLE_CONN_CONNECTED, settled<int32_t>([&] { return stat(id); }));
    g_ms += 1;
    ASSERT_TRUE(until([&] { return stat(id) != BLE_CONN_CONNECTED; })) << "disconnected at its time-out";
    kora_ble_dev_del_by_id(id.c_str());
}

// A joined beacon listed: the manager rests all the same and takes a command at once; an entry
// that the join step must move (its join failed) is moved by a pass of its own, at once too.
TEST(BleMgrLoop, JoinedBeaconHoldsNoPassesAndAChangedEntryGetsOneAtOnce)
{
    ASSERT_EQ(0, kora_beacon_dev_mgmt_start());
    const char *beacon = "dc234d0003aa";
    ASSERT_EQ(0, __kora_gw_beacon_add_device_debug(beacon));
    std::string id = connected(6);
    idle();
    // Only the connected device's idle time-out, 30 s after its connection, is due.
    EXPECT_GT(kora_gw_ble_mgr_wait_ms(), 20000u) << "no 20 ms pass for a joined beacon";
    taken_at_once(id);
    idle();
    uint64_t before = g_ms.load();
    ASSERT_EQ(0, kora_gw_beacon_set_dev_stat(beacon, BEACON_JOIN_FAIL));
    ASSERT_TRUE(until([&] {
        kora_gw_beacon_lock();
        bool gone = kora_gw_beacon_dev_get(beacon) == nullptr;
        kora_gw_beacon_unlock();
        return gone;
    })) << "the failed entry is purged by the next pass";
    EXPECT_EQ(before, g_ms.load());
}

} // namespace
