// Rule storage killed with SIGKILL during a burst of writes. A child process (this binary started
// again with the child's test selected) fills "linkage_0" and "linkage_1" with 200 rules each, then
// rewrites, removes and flushes the meta at random, reporting each step before and after on a
// pipe; the test kills it at a random moment, several times over the same files, and after every
// kill restarts the storage: every finished write holds its text, every finished removal is gone,
// an interrupted step left the old or the new state, every record parses, and the record count
// matches the walk.
#include "scene_linkage_storage.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "rcd_db.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>

namespace {

const int kRules = 200;
int s_out = -1;

std::string rule_id(int type, int i)
{
    char id[24];
    snprintf(id, sizeof id, "t%d_rule%03d", type, i);
    return id;
}

// A rule text of a realistic size whose version tells which write it came from.
std::string rule_text(const std::string &id, long ver)
{
    std::string actions;
    for (int a = 0; a < 6; a++)
        actions += std::string(a ? "," : "") + R"({"actionExecutor":"dpIssue","entityId":"dev)" + std::to_string(a) +
                   R"(","executorProperty":{"1":true}})";
    return R"({"id":")" + id + R"(","ver":)" + std::to_string(ver) + R"(,"name":"rule )" + id +
           R"(","conditions":[{"entityId":"door","expr":[["$dp1","==",true]]}],"actions":[)" + actions + "]}";
}

void say(const std::string &line)
{
    std::string l = line + "\n";
    if (write(s_out, l.data(), l.size()) != (ssize_t)l.size())
        _exit(3);
}

void open_stores()
{
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));
}

void close_stores()
{
    scene_linkage_storage_deinit();
    rcd_db_uninit();
    ws_db_uninit();
}

// The child: fills both types, then changes them at random until it is killed. Lines: "W t i v"
// before and "w t i v" after a write of version v, "X t i" / "x t i" around a removal, "M t c l"
// / "m t c l" around a flushed meta write of count c and time l.
TEST(StorageCrashChild, Burst)
{
    const char *root = getenv("SCENE_STO_CRASH_ROOT");
    if (!root)
        GTEST_SKIP() << "started by the crash test only";
    s_out = atoi(getenv("SCENE_STO_CRASH_FD"));
    // With a go pipe, each step waits for one byte of it.
    int in = getenv("SCENE_STO_CRASH_GO") ? atoi(getenv("SCENE_STO_CRASH_GO")) : -1;
    auto go = [in] {
        char c;
        if (in >= 0 && read(in, &c, 1) != 1)
            _exit(5);
    };
    long base = atol(getenv("SCENE_STO_CRASH_BASE"));
    pkl_root_set(root);
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    open_stores();
    ASSERT_EQ(0, scene_linkage_storage_init());
    std::mt19937 rng((unsigned)base);
    long ver = base;
    auto write_one = [&](int t, int i) {
        go();
        std::string id = rule_id(t, i);
        long v = ++ver;
        say("W " + std::to_string(t) + " " + std::to_string(i) + " " + std::to_string(v));
        if (scene_linkage_storage_rule_write((uint8_t)t, id.c_str(), rule_text(id, v).c_str()) != 0)
            _exit(4);
        say("w " + std::to_string(t) + " " + std::to_string(i) + " " + std::to_string(v));
    };
    for (int i = 0; i < kRules; i++)
        for (int t = 0; t < 2; t++)
            write_one(t, i);
    for (;;) {
        int t = (int)(rng() % 2), i = (int)(rng() % kRules), op = (int)(rng() % 10);
        if (op >= 7)
            go();
        if (op < 7) {
            write_one(t, i);
        } else if (op < 9) {
            std::string id = rule_id(t, i);
            say("X " + std::to_string(t) + " " + std::to_string(i));
            scene_linkage_storage_rule_remove((uint8_t)t, id.c_str());
            say("x " + std::to_string(t) + " " + std::to_string(i));
        } else {
            scene_linkage_sto_meta m = {};
            scene_linkage_storage_get_meta((uint8_t)t, &m);
            m.last_time = (uint32_t)++ver;
            std::string what = std::to_string(t) + " " + std::to_string(m.cnt) + " " + std::to_string(m.last_time);
            say("M " + what);
            scene_linkage_storage_set_meta((uint8_t)t, &m, 1);
            say("m " + what);
        }
    }
}

// What a rule or a meta record may hold after the kill: one of the allowed versions (-1 absent).
struct Want {
    long done = -1;     // the state after the last finished step
    long pending = -2;  // the state an unfinished step may have left (-2: none)
    bool known = false; // some step reached this record
};

// Runs six children over the same files, each killed after a random number of steps: between two
// steps (the child waits for its next go) or at whatever moment the kill lands.
void crash_rounds(bool between_steps){
    fx::TempRoot root;
    mkdir(root.at("/data").c_str(), 0755);
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    std::map<std::pair<int, int>, Want> want;
    Want last_time[2];
    last_time[0].done = last_time[1].done = 0; // a new database starts with zero meta
    std::mt19937 rng(20261227);
    int checked = 0;
    for (int round = 0; round < 6; round++) {
        int fds[2], gos[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(0, pipe(gos));
        // The first rounds die during the fill, the later ones among the random changes.
        int lines = round < 2 ? 100 + (int)(rng() % 600) : 900 + (int)(rng() % 1500);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            setenv("SCENE_STO_CRASH_ROOT", root.path().c_str(), 1);
            setenv("SCENE_STO_CRASH_FD", std::to_string(fds[1]).c_str(), 1);
            setenv("SCENE_STO_CRASH_BASE", std::to_string((round + 1) * 1000000).c_str(), 1);
            if (between_steps)
                setenv("SCENE_STO_CRASH_GO", std::to_string(gos[0]).c_str(), 1);
            close(gos[1]);
            execl("/proc/self/exe", "scene_sto_crash_child", "--gtest_filter=StorageCrashChild.Burst", (char *)nullptr);
            _exit(2);
        }
        close(fds[1]);
        close(gos[0]);
        if (between_steps) {
            // Two lines a step: the child stops, waiting, after the last step it is let go for.
            lines -= lines % 2;
            std::string g((size_t)lines / 2, 'g');
            ASSERT_EQ((ssize_t)g.size(), write(gos[1], g.data(), g.size()));
        }
        auto apply = [&](const std::string &l) {
            char k = l[0];
            int t = 0, i = 0;
            long v = 0, c = 0;
            if (k == 'W' || k == 'w') {
                sscanf(l.c_str() + 2, "%d %d %ld", &t, &i, &v);
                Want &w = want[{t, i}];
                w.known = true;
                if (k == 'W')
                    w.pending = v;
                else
                    w.done = v, w.pending = -2;
            } else if (k == 'X' || k == 'x') {
                sscanf(l.c_str() + 2, "%d %d", &t, &i);
                Want &w = want[{t, i}];
                w.known = true;
                if (k == 'X')
                    w.pending = -1;
                else
                    w.done = -1, w.pending = -2;
            } else if (k == 'M' || k == 'm') {
                sscanf(l.c_str() + 2, "%d %ld %ld", &t, &c, &v);
                Want &w = last_time[t];
                w.known = true;
                if (k == 'M')
                    w.pending = v;
                else
                    w.done = v, w.pending = -2;
            }
        };
        std::string buf;
        char ch;
        int got = 0;
        while (got < lines && read(fds[0], &ch, 1) == 1) {
            if (ch != '\n') {
                buf += ch;
                continue;
            }
            apply(buf);
            buf.clear();
            got++;
        }
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        // The rest of the pipe: steps finished before the kill landed.
        while (read(fds[0], &ch, 1) == 1) {
            if (ch != '\n') {
                buf += ch;
                continue;
            }
            apply(buf);
            buf.clear();
        }
        close(fds[0]);
        close(gos[1]);
        ASSERT_TRUE(WIFSIGNALED(st)) << "child ended by itself, status " << st;
        ASSERT_GT(got, 0) << "the child reported nothing";

        open_stores();
        ASSERT_EQ(0, scene_linkage_storage_init());
        for (int t = 0; t < 2; t++) {
            std::map<std::string, std::string> rules;
            ASSERT_EQ(0, scene_linkage_storage_rule_walk(
                             (uint8_t)t,
                             [](const char *id, const char *text, void *u) {
                                 (*(std::map<std::string, std::string> *)u)[id] = text;
                                 return 0;
                             },
                             &rules));
            uint32_t cnt = 0;
            ASSERT_EQ(0, scene_linkage_storage_rule_cnt((uint8_t)t, &cnt));
            EXPECT_EQ(rules.size(), cnt) << "type " << t << " round " << round;
            for (int i = 0; i < kRules; i++) {
                std::string id = rule_id(t, i);
                auto it = rules.find(id);
                long have = -1;
                if (it != rules.end()) {
                    cJSON *j = cJSON_Parse(it->second.c_str());
                    ASSERT_NE(nullptr, j) << id << " does not parse, round " << round;
                    EXPECT_EQ(id, cJSON_GetObjectItem(j, "id")->valuestring);
                    have = (long)cJSON_GetObjectItem(j, "ver")->valuedouble;
                    EXPECT_EQ(rule_text(id, have), it->second) << "round " << round;
                    cJSON_Delete(j);
                    rules.erase(it);
                }
                const Want &w = want[{t, i}];
                EXPECT_TRUE(have == w.done || have == w.pending)
                    << id << " holds " << have << ", finished " << w.done << ", pending " << w.pending << ", round "
                    << round;
                checked++;
            }
            EXPECT_TRUE(rules.empty()) << rules.size() << " records of no rule, type " << t;
            if (last_time[t].known) {
                scene_linkage_sto_meta m = {};
                ASSERT_EQ(0, scene_linkage_storage_get_meta((uint8_t)t, &m));
                EXPECT_TRUE((long)m.last_time == last_time[t].done || (long)m.last_time == last_time[t].pending)
                    << "type " << t << " last_time " << m.last_time << ", finished " << last_time[t].done;
            }
        }
        close_stores();
    }
    EXPECT_EQ(6 * 2 * kRules, checked);
}

TEST(StorageCrash, KilledBetweenWritesLosesNothingFinished)
{
    crash_rounds(true);
}

// A kill may land inside a write of the record table: the database still opens with every rule
// whose write had returned, with or without a backup copy.
TEST(StorageCrash, KilledAtAnyMomentLosesNoFinishedWrite)
{
    crash_rounds(false);
}

} // namespace
