// The built master with the simulated NCP's zoo and the local cloud, all in the test's own network
// namespace: a burst of 1,000 door frames in a gateway's first seconds (1, 3 and 6 s after its
// Zigbee side starts), past the door DP's rate rule (200 confirmed reports a minute) and into
// whatever publish slots the start leaves free, still leaves the cloud at the door's last value,
// and no older value reaches it after the burst. (The engine's rules behind it, with slots
// refused at will, are gw_dp_engine_dp_rept_kept_test's.)
#include "zigbee_scene_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using mt::k_door;
using mt::text_of;
using mt::wait_for;

class ZigbeeBurst : public mt::ZigbeeSceneFixture {
protected:
    ZigbeeBurst() : ZigbeeSceneFixture("pctest0000000000bu01", "BuAuthKey0123456789abcdefABCDEF0") {}

    // Door frames, alternating closed and open and ending open, then the door's battery at
    // marker percent (a frame the door sends after the last of them), written to the simulator's
    // control socket in one go (its command line would start a process per frame); true when
    // each was taken.
    bool door_burst(int frames, int marker) const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::string path = sim_dir + "/control.sock";
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
            close(fd);
            return false;
        }
        std::string lines;
        for (int i = frames - 1; i >= 0; i--)
            lines += std::string("zoo set door 1 0x0500 2 ") + (i % 2 == 0 ? "1" : "0") + "\n";
        lines += "zoo set door 1 0x0001 0x0021 " + std::to_string(2 * marker) + "\n";
        int want = frames + 1;
        bool ok = true;
        for (size_t off = 0; ok && off < lines.size();) {
            ssize_t n = ::write(fd, lines.data() + off, lines.size() - off);
            ok = n > 0;
            off += n > 0 ? (size_t)n : 0;
        }
        std::string answers;
        char buf[4096];
        int seen = 0;
        while (ok && seen < want) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            answers.append(buf, (size_t)n);
            seen = 0;
            for (char c : answers)
                seen += c == '\n';
        }
        close(fd);
        size_t oks = 0;
        for (size_t at = answers.find("ok\n"); at != std::string::npos; at = answers.find("ok\n", at + 1))
            oks++;
        return ok && (int)oks == want;
    }
    // The door's values of the DP that the cloud got (protocol 4), oldest first, as JSON text;
    // *marker_at: how many of them came before the first report holding the marker value in
    // another DP (-1 while none did).
    std::vector<std::string> cloud_values(const std::string &dpid, int marker, int *marker_at) const
    {
        std::vector<std::string> vals;
        *marker_at = -1;
        std::string key = "\"cid\":\"" + std::string(k_door.eui) + "\"";
        auto recs = cloud.published();
        for (cJSON *r : recs) {
            cJSON *p = cJSON_GetObjectItem(r, "protocol");
            std::string body = text_of(r, "body");
            if (!cJSON_IsNumber(p) || p->valueint != 4 || body.find(key) == std::string::npos)
                continue;
            cJSON *b = cJSON_Parse(body.c_str());
            cJSON *dps = cJSON_GetObjectItem(cJSON_GetObjectItem(b, "data"), "dps");
            for (cJSON *m = dps ? dps->child : nullptr; m; m = m->next) {
                if (dpid == m->string) {
                    char *t = cJSON_PrintUnformatted(m);
                    vals.push_back(t);
                    cJSON_free(t);
                } else if (*marker_at < 0 && cJSON_IsNumber(m) && m->valueint == marker) {
                    *marker_at = (int)vals.size();
                }
            }
            cJSON_Delete(b);
        }
        for (cJSON *r : recs)
            cJSON_Delete(r);
        return vals;
    }
};

TEST_F(ZigbeeBurst, CloudEndsAtTheDoorsLastValueAfterABurstInTheFirstSeconds)
{
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    name_door_standard();
    const mt::ZooDevice devs[] = {k_door};
    join_and_settle(devs, 1);
    ASSERT_FALSE(HasFatalFailure());
    auto open = door_open_dp();
    ASSERT_FALSE(open.first.empty());
    for (int after_s : {1, 3, 6}) {
        SCOPED_TRACE("burst " + std::to_string(after_s) + " s after the start");
        const int marker = 40 + after_s; // the battery percent the door sends after its burst
        size_t ready = count_in_log("__set_zigbee_channel_init succ");
        kill(pid, SIGINT);
        ASSERT_NE(wait_end(20000), -1);
        start();
        // The start of the gateway's Zigbee side: it resets the NCP, which drops what the device
        // sent before, so the device's frames reach the gateway from then on.
        ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000));
        auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(started + std::chrono::seconds(after_s));
        // The door opens (the gateway reports it), then closes and opens 500 times: its DP's
        // rate rule (200 confirmed reports a minute) holds the burst's later values back, the
        // last one too, which the gateway must still deliver.
        int marker_at = -1;
        size_t before = cloud_values(open.first, marker, &marker_at).size();
        ASSERT_TRUE(set_door(true));
        ASSERT_TRUE(wait_for([&] { return cloud_values(open.first, marker, &marker_at).size() > before; }, 30000));
        ASSERT_TRUE(door_burst(1000, marker));
        // The marker's report shows that the gateway took the door's last frame; every door value
        // that reached the cloud after it, and the last one, is the device's last: open.
        ASSERT_TRUE(wait_for([&] {
            cloud_values(open.first, marker, &marker_at);
            return marker_at >= 0;
        }, 120000)) << "the door's frame after its burst did not reach the cloud";
        std::vector<std::string> vals;
        EXPECT_TRUE(wait_for([&] {
            vals = cloud_values(open.first, marker, &marker_at);
            return !vals.empty() && vals.back() == open.second;
        }, 120000)) << "the cloud's last door value: " << (vals.empty() ? "none" : vals.back());
        for (size_t i = (size_t)marker_at; i < vals.size(); i++)
            EXPECT_EQ(open.second, vals[i]) << "a door value after the burst's end, " << i - marker_at + 1 << " of "
                                            << vals.size() - marker_at;
    }
    // The refused reports' error lines came once per burst, not once per report.
    EXPECT_EQ(0u, count_in_log("dp_report err:-1"));
}

} // namespace
