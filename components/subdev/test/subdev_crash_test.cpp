// A gateway killed with SIGKILL during a burst of binds and deletes. A child process (this binary
// started again with the child's test selected) binds and unbinds devices against a stand-in of the
// cloud and reports each step on a pipe; the test kills it at a random moment, several times over
// the same files, and after every kill loads the stores: every device whose bind the cloud
// confirmed is present exactly once (bound when its bind had finished), every finished unbind is
// gone, and every stored record loads.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "nw_status_fixture.h"
#include "pkl_root.h"
#include "subdev_bind.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

using namespace sdt;

namespace {

const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";
int s_out = -1;

void say(char what, const char *id)
{
    char line[64];
    int n = snprintf(line, sizeof line, "%c %s\n", what, id);
    if (write(s_out, line, (size_t)n) != n)
        _exit(3);
}

int on_bound(void *d)
{
    say('B', (*(subdev_dev_if **)d)->id);
    return 0;
}

void on_cloud(const CloudCall &c, int code)
{
    if (c.api == SUBDEV_API_BIND && code == 0) {
        cJSON *b = cJSON_Parse(c.body.c_str());
        say('C', cJSON_GetObjectItem(b, "nodeId")->valuestring);
        cJSON_Delete(b);
    }
}

std::string answer()
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "schemaId", "crashsch");
    cJSON_AddStringToObject(o, "schema", kSchema);
    char *t = cJSON_PrintUnformatted(o);
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(o);
    return s;
}

bool bound(const char *id)
{
    int b = 0;
    return gw_subdev_get_bind_stat(id, &b) == 0 && b == 1;
}

// The child: runs until it is killed.
TEST(CrashChild, Burst)
{
    const char *root = getenv("SUBDEV_CRASH_ROOT");
    if (!root)
        GTEST_SKIP() << "started by the crash test only";
    s_out = atoi(getenv("SUBDEV_CRASH_FD"));
    unsigned seed = (unsigned)atoi(getenv("SUBDEV_CRASH_SEED"));
    pkl_root_set(root);
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));
    CloudDouble &cloud = CloudDouble::get();
    cloud.install();
    cloud.answer(SUBDEV_API_BIND, 0, answer());
    cloud.answer(SUBDEV_API_UNBIND, 0);
    cloud.answer(SUBDEV_API_LIST, 0, "{\"nodes\":[]}");
    cloud.on_call_ = on_cloud;
    qx_subscribe_event(SUBDEV_EVT_BIND, "crash child", on_bound, SUBSCRIBE_TYPE_NORMAL);
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    set_gw_active_stat(2);
    ASSERT_EQ(0, gw_subdev_init());
    subdev_list_sync_run();
    std::mt19937 rng(seed);
    for (;;) {
        char id[26];
        snprintf(id, sizeof id, "crash%04u", (unsigned)(rng() % 24));
        if (rng() % 3 == 0 && bound(id)) {
            say('U', id);
            if (kora_iot_gw_unbind_dev(id) == 0)
                say('D', id);
            continue;
        }
        say('R', id);
        if (kora_iot_gw_bind_dev_attr(10, 0, 0, id, "crashpk", "1.0.0", nullptr, 0, 0, nullptr) != 0)
            continue;
        for (int i = 0; i < 300 && !bound(id); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class Crash : public StoreFixture {};

TEST_F(Crash, KilledDuringBindsAndDeletesLosesNothingConfirmed)
{
    close_stores();
    uni_time_set_ms_clock(nullptr);
    // What the last report of each id says must hold after the kill.
    enum Want { NONE, PRESENT, BOUND, ABSENT };
    std::map<std::string, Want> want;
    std::mt19937 rng(20261226);
    int bounds = 0;
    for (int round = 0; round < 4; round++) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            setenv("SUBDEV_CRASH_ROOT", root_.path().c_str(), 1);
            setenv("SUBDEV_CRASH_FD", std::to_string(fds[1]).c_str(), 1);
            setenv("SUBDEV_CRASH_SEED", std::to_string(round + 1).c_str(), 1);
            execl("/proc/self/exe", "subdev_crash_child", "--gtest_filter=CrashChild.Burst", (char *)nullptr);
            _exit(2);
        }
        close(fds[1]);
        int lines = 15 + (int)(rng() % 40);
        std::string buf;
        char c;
        int got = 0;
        while (got < lines && read(fds[0], &c, 1) == 1) {
            if (c != '\n') {
                buf += c;
                continue;
            }
            std::string id = buf.substr(2);
            switch (buf[0]) {
            case 'R': want[id] = NONE; break; // a new bind replaces the device: no claim until confirmed
            case 'C': want[id] = PRESENT; break;
            case 'B': want[id] = BOUND; break;
            case 'U': want[id] = NONE; break; // an unbind cut short may leave the device either way
            case 'D': want[id] = ABSENT; break;
            }
            buf.clear();
            got++;
        }
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        // The rest of the pipe: steps finished before the kill landed.
        while (read(fds[0], &c, 1) == 1) {
            if (c != '\n') {
                buf += c;
                continue;
            }
            std::string id = buf.substr(2);
            if (buf[0] == 'C') want[id] = PRESENT;
            if (buf[0] == 'B') want[id] = BOUND;
            if (buf[0] == 'R' || buf[0] == 'U') want[id] = NONE;
            if (buf[0] == 'D') want[id] = ABSENT;
            buf.clear();
        }
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(st)) << "child ended by itself, status " << st;

        open_stores();
        CloudDouble::get().install();
        ASSERT_EQ(0, gw_subdev_init());
        uint32_t nb = 0, nc = 0;
        gw_subdev_get_dev_num(&nb, &nc);
        EXPECT_EQ(nb + nc, kora_iot_get_stored_subdev_num()) << "round " << round; // every record loaded
        std::set<std::string> seen;
        char *ids = nullptr;
        uint32_t n = 0;
        for (int b = 0; b < 2; b++) {
            subdev_core_get_id_list(b, &ids, &n);
            for (uint32_t i = 0; i < n; i++)
                EXPECT_TRUE(seen.insert(ids + 26 * i).second) << "twice: " << ids + 26 * i;
            pal_free(ids);
        }
        for (auto &w : want) {
            const char *id = w.first.c_str();
            if (w.second == PRESENT) {
                EXPECT_EQ(1, kora_iot_is_subdev_exist(id)) << id << " round " << round;
            }
            if (w.second == BOUND) {
                bounds++;
                EXPECT_TRUE(bound(id)) << id << " round " << round;
            }
            if (w.second == ABSENT && kora_iot_is_subdev_exist(id))
                ADD_FAILURE() << id << " unbound but present, round " << round;
        }
        gw_subdev_deinit();
        close_stores();
    }
    EXPECT_GT(bounds, 0);
    open_stores();
}

} // namespace
