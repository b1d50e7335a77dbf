// A burst of table changes in a child process killed with SIGKILL at several points: each restart
// loads a whole table, never older than the last save the child reported done.
#include "group_scene_serve.h"

#include "pal_log.h"
#include "pal_system.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Devices of group 1 in the loaded table, -1 when there is no table or it is not whole.
int loaded_devices(const std::string &folder)
{
    group_scene_serve_deinit();
    if (group_scene_core_init(folder.c_str()) != 0)
        return -1;
    char *t = group_scene_serve_list_dup();
    if (!t)
        return -1;
    cJSON *a = cJSON_Parse(t);
    pal_free(t);
    cJSON *devs = cJSON_GetObjectItem(cJSON_GetArrayItem(a, 0), "dev_list");
    int n = cJSON_IsArray(devs) ? cJSON_GetArraySize(devs) : -1;
    // The devices are d0, d1, ... in order: a whole table of some save.
    for (int i = 0; i < n; i++) {
        cJSON *d = cJSON_GetObjectItem(cJSON_GetArrayItem(devs, i), "dev");
        if (!cJSON_IsString(d) || std::string(d->valuestring) != "d" + std::to_string(i))
            n = -1;
    }
    cJSON_Delete(a);
    return n;
}

// The child: adds devices from `from` on and saves after each, reporting every finished save.
[[noreturn]] void burst(const std::string &folder, int from, int fd)
{
    group_scene_serve_deinit();
    if (group_scene_core_init(folder.c_str()) != 0)
        _exit(2);
    // Long device lists make each write span many blocks.
    for (int i = from;; i++) {
        std::string dev = "d" + std::to_string(i);
        if (group_add_store("1", GRP_SCE_MODE_DEC, dev.c_str()) != 0)
            _exit(3);
        group_scene_serve_save_check();
        if (group_scene_serve_save_pending())
            _exit(4);
        if (write(fd, &i, sizeof i) != (ssize_t)sizeof i)
            _exit(5);
    }
}

TEST(GrpSceKill, RestartAfterSigkillHoldsTheLastWholeTable)
{
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    group_scene_serve_thread_enable(0);
    fx::TempRoot root;
    const std::string folder = "/data";
    mkdir(root.at(folder).c_str(), 0755);
    int have = 0; // devices on file
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        int p[2];
        ASSERT_EQ(0, pipe(p));
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            burst(folder, have, p[1]);
        }
        close(p[1]);
        // Kill after a number of finished saves that differs from round to round.
        int last = have - 1, v = 0, wanted = 10 + round * 17;
        while (last - have + 1 < wanted && read(p[0], &v, sizeof v) == (ssize_t)sizeof v)
            last = v;
        ASSERT_EQ(0, kill(pid, SIGKILL));
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        ASSERT_TRUE(WIFSIGNALED(st)) << "child ended by itself: " << st;
        // Saves reported after the kill was decided count as done too.
        while (read(p[0], &v, sizeof v) == (ssize_t)sizeof v)
            last = v;
        close(p[0]);
        int n = loaded_devices(folder);
        // At least every reported save; at most the one whose report the kill cut off.
        EXPECT_GE(n, last + 1);
        EXPECT_LE(n, last + 2);
        ASSERT_GT(n, 0);
        have = n;
    }
    group_scene_serve_deinit();
}

} // namespace
