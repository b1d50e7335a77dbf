// Helpers of the engineering API tests: the application configuration with its storage and backup
// folders under the test root, captures of the engineering LAN clients' frames and of the calls
// into the callback tables.
#pragma once

#include "devos_test_util.h"

#include "gw_engineer.h"
#include "gw_engr_app.h"
#include "kora_app_config.h"
#include "kora_engr_api.h"
#include "kora_gw_base_event.h"
#include "kora_iot_sdk_api.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

namespace engr_test {

// Configuration of this process (taken once): storage "/data/", backup "/data/backup/".
inline void config()
{
    cJSON *c = cJSON_Parse("{\"storage_path\":\"/data/\",\"backup_path\":\"/data/backup/\"}");
    ASSERT_EQ(kora_set_config(c), 0);
    cJSON_Delete(c);
}

struct Frames {
    std::mutex mu;
    std::vector<std::string> texts; // of extension frame 34
};
inline Frames &frames()
{
    static Frames f;
    return f;
}
inline int capture(uint32_t frame, const char *text, uint32_t len)
{
    std::lock_guard<std::mutex> g(frames().mu);
    if (frame == GW_ENGR_APP_EXT_FRAME)
        frames().texts.push_back(std::string(text, len));
    return 0;
}
inline std::vector<std::string> take_frames()
{
    std::lock_guard<std::mutex> g(frames().mu);
    std::vector<std::string> t;
    t.swap(frames().texts);
    return t;
}

inline std::vector<std::string> &calls()
{
    static std::vector<std::string> c;
    return c;
}
inline int infra_upgrade(const char *id, int a, int b)
{
    calls().push_back("gw:" + std::string(id) + ":" + std::to_string(a) + ":" + std::to_string(b));
    return 5;
}
inline int zig_upgrade(const char *id, int a, int b)
{
    calls().push_back("zig:" + std::string(id) + ":" + std::to_string(a) + ":" + std::to_string(b));
    return 6;
}
inline int log_path(char *, int) { return 0; }
inline int cfg_sync() { return 0; }
inline int finished() { return 0; }
inline int cfg_remove() { return 0; }
inline int upgrade_rec(const void *) { return 0; }
inline int set_channel(int) { return 0; }
inline int get_channel(int *) { return 0; }
inline int scene_panel(const char *) { return 0; }

inline int g_word;
inline const ENGR_INFRA_CBS_S k_infra = {log_path, cfg_sync, finished, cfg_remove, infra_upgrade, &g_word};
inline const ENGR_ZIG_CBS_S k_zig = {zig_upgrade, upgrade_rec, set_channel, get_channel, scene_panel};

inline std::atomic<int> &uploads()
{
    static std::atomic<int> n{0};
    return n;
}
inline int upload_ok(const char *)
{
    uploads()++;
    return 0;
}

class EngrFixture : public devos_test::DevosFixture {
protected:
    void SetUp() override
    {
        DevosFixture::SetUp();
        ASSERT_EQ(mkdir(root_.at("/data/backup").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root_.at("/data/engineer").c_str(), 0755), 0);
        ASSERT_TRUE(fx::write_file(root_.at("/data/engineer/cloud.config"), "{}"));
        gw_engr_app_set_clients_sender(capture);
        gw_engineer_set_cfg_upload(upload_ok);
        uploads() = 0;
        calls().clear();
        take_frames();
    }
    void TearDown() override
    {
        gw_engineer_set_cfg_upload(nullptr);
        gw_engr_app_set_clients_sender(nullptr);
        DevosFixture::TearDown();
    }
    bool exists(const char *logical)
    {
        struct stat st;
        return stat(root_.at(logical).c_str(), &st) == 0;
    }
    int publish_int(const char *ev, int32_t v) { return gw_event_publish(ev, &v); }
};

} // namespace engr_test
