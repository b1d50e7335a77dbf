// The stored-record entries of the gateway API: their null checks and the forwarded results.
#include "kora_iot_wd_api.h"

#include "kora_ws_db_kv.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

namespace {

class WdApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(root_.at("/data").c_str(), 0755), 0);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
    }
    void TearDown() override { ws_db_uninit(); }
    fx::TempRoot root_{false};
};

TEST_F(WdApi, EntriesCheckTheirArgumentsAndReturnTheForwardedResult)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    GW_DESC_IF_S di;
    char *text = nullptr;
    wd_field_desc f = {};
    struct {
        const char *name;
        std::function<int()> call;
        int rt;
    } cases[] = {
        {"write null key", [&] { return iot_wd_common_write(nullptr, (const uint8_t *)"x", 1); }, -2},
        {"write null data", [&] { return iot_wd_common_write("k", nullptr, 1); }, -2},
        {"write", [&] { return iot_wd_common_write("k", (const uint8_t *)"abc", 4); }, 0},
        {"read null key", [&] { return iot_wd_common_read(nullptr, &d, &n); }, -2},
        {"read null out", [&] { return iot_wd_common_read("k", nullptr, &n); }, -2},
        {"read null len", [&] { return iot_wd_common_read("k", &d, nullptr); }, -2},
        {"read missing", [&] { return iot_wd_common_read("none", &d, &n); }, -6},
        {"free null", [&] { return iot_wd_common_free(nullptr); }, -2},
        {"delete null", [&] { return iot_wd_common_delete(nullptr); }, -2},
        {"delete missing", [&] { return iot_wd_common_delete("none"); }, wd_common_delete("none")},
        {"desc null", [&] { return kora_iot_read_gw_desc(nullptr); }, -2},
        {"desc missing", [&] { return kora_iot_read_gw_desc(&di); }, -6},
        {"serialize null", [&] { return kora_iot_wd_serialize(nullptr, 1, &text, &n); }, -2},
        {"serialize null out", [&] { return kora_iot_wd_serialize(&f, 1, nullptr, &n); }, -2},
        {"serialize free null", [&] { return kora_iot_wd_serialize_free(nullptr); }, -2},
        {"deserialize null", [&] { return kora_iot_wd_deserialize(nullptr, &f, 1); }, -2},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.call(), c.rt) << c.name;
    ASSERT_EQ(iot_wd_common_read("k", &d, &n), 0);
    EXPECT_EQ(std::string((const char *)d, n), std::string("abc", 4));
    EXPECT_EQ(iot_wd_common_free(d), 0);
}

} // namespace
