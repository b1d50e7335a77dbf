// Ability marks against the real store: changes, the listener order, withdrawal and restart.
#include "kora_iot_func_mark.h"

#include "kora_ws_db_kv.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

std::vector<std::pair<int, int>> g_calls;
void listener(int type, int value)
{
    g_calls.push_back({type, value});
}

std::string stored()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read("gw_sensor_ablity", &d, &n) != 0)
        return "";
    std::string s((const char *)d, n);
    wd_common_free(d);
    return s;
}

int ability(const char *json)
{
    cJSON *o = json ? cJSON_Parse(json) : nullptr;
    int rt = kora_gw_func_mark_ability_cb(o);
    cJSON_Delete(o);
    return rt;
}

int mark(int t)
{
    int v = -99;
    EXPECT_EQ(kora_iot_func_mark_get(t, &v), 0);
    return v;
}

TEST(FuncMark, ChangesStoreAndNotifyInBitOrder)
{
    fx::TempRoot root(false);
    ASSERT_EQ(mkdir(root.at("/data").c_str(), 0755), 0);
    ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
    kora_gw_func_mark_init();
    EXPECT_EQ(mark(1), 30);
    EXPECT_EQ(mark(4), 200);
    ASSERT_EQ(kora_iot_func_mark_cb_register(listener), 0);

    ASSERT_EQ(ability("{\"deabipuWFx\":\"true\"}"), 0);
    EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{3, 1}}));
    EXPECT_EQ(stored(), std::string("{\"deabipuWFx\":\"true\"}") + '\0');
    g_calls.clear();
    ASSERT_EQ(ability("{\"deabipuWFx\":\"true\"}"), 0);
    EXPECT_TRUE(g_calls.empty());

    // Types 0, 1, 2 change: bits 1, 2, 0 are heard as bit 0, 2, 1 -> types 2, 1, 0.
    ASSERT_EQ(ability("{\"deabipuWFx\":\"true\",\"deabiGTwA9\":\"3s\",\"deabiRq2oU\":\"ffff\",\"deabilxxIm\":\"true\"}"), 0);
    EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{2, 1}, {1, -1}, {0, 1}}));
    g_calls.clear();

    ASSERT_EQ(ability(nullptr), 0);
    for (int t = 0; t < FUNC_MARK_NUM; t++)
        EXPECT_EQ(mark(t), 0);
    EXPECT_EQ(stored(), std::string("null") + '\0');

    int rst = 1;
    EXPECT_EQ(kora_gw_func_mark_reset_cb(&rst), 0);
    EXPECT_NE(stored(), "");
    rst = 3;
    EXPECT_EQ(kora_gw_func_mark_reset_cb(&rst), 0);
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(kora_gw_func_mark_reset_cb(nullptr), -2);

    int v;
    EXPECT_EQ(kora_iot_func_mark_get(6, &v), -2);
    EXPECT_EQ(kora_iot_func_mark_get(0, nullptr), -2);
    for (int i = 1; i < FUNC_MARK_CB_MAX; i++)
        EXPECT_EQ(kora_iot_func_mark_cb_register(listener), 0);
    EXPECT_EQ(kora_iot_func_mark_cb_register(listener), -1);
    ws_db_uninit();
}

} // namespace
