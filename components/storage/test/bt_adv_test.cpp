// Advertising-data walkers: names, the gateway's service data and changed manufacturer data.
#include "bt_adv_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One callback's arguments, copied so that a test can check them after the call has returned.
struct Call {
    std::vector<uint8_t> data;
    std::vector<uint8_t> addr;
    uint8_t type;
};
std::vector<Call> g_calls;

// The 7 differs from the 0 expected when nothing is passed on, so a test can tell that
// bt_adv_report_parse returned the callback's own result.
int record_cb(const uint8_t *data, uint8_t len, const uint8_t addr[6], uint8_t type)
{
    g_calls.push_back({std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(addr, addr + 6), type});
    return 7;
}

// The callback and the parser's state outlive a test, so each test starts from a reset with the
// recorder installed, and the recorder is taken off at the end.
class BtAdv : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        bt_adv_reset();
        bt_adv_set_scan_data_cb(record_cb);
    }
    void TearDown() override { bt_adv_set_scan_data_cb(nullptr); }
    // The report points into d without copying it, so d must outlive the report and hold at most
    // 255 bytes.
    static BT_ADV_REPORT_S report(const std::vector<uint8_t> &d)
    {
        // Six different address bytes make a change of byte order visible.
        return BT_ADV_REPORT_S{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, d.data(), (uint8_t)d.size()};
    }
};

// Builds one structure: length, type 0x09 (complete local name), characters. The length counts the
// type byte but not itself, so "panel" gets 6.
std::vector<uint8_t> name_ad(const std::string &n)
{
    std::vector<uint8_t> v = {(uint8_t)(n.size() + 1), 0x09};
    v.insert(v.end(), n.begin(), n.end());
    return v;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// 25 is the type byte 0xFF plus 24 payload bytes, which makes 26 bytes with the length byte.
std::vector<uint8_t> manu(uint8_t fill)
{
    std::vector<uint8_t> v = {25, 0xFF};
    v.insert(v.end(), 24, fill);
    return v;
}

TEST_F(BtAdv, NameMatch)
{
    std::vector<uint8_t> flags = {0x02, 0x01, 0x06};
    struct { std::vector<uint8_t> data; const char *want; int res; } cases[] = {
        {name_ad("panel"), "panel", 1},
        {name_ad("panel"), "Panel", 0},
        {name_ad("panel"), "pane", 0},
        {cat({flags, name_ad("gw")}), "gw", 1},
        {cat({{0x00}, name_ad("gw")}), "gw", 1}, // a zero length byte steps one byte
        {cat({{0x00, 0x00}, name_ad("gw")}), "gw", 1},
        {cat({flags}), "gw", 0},
        {name_ad("abcdefghijklmno"), "abcdefghijklmno", 1},  // 15 characters
        {name_ad("abcdefghijklmnop"), "abcdefghijklmno", 0}, // a longer name is not cut to match
        {name_ad("abcdefghijklmnop"), "abcdefghijklmnop", 0},
        {cat({name_ad("abc"), std::vector<uint8_t>(30, 0)}), "abc", 0}, // 35 bytes: longer than 32
        {{}, "", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.res, bt_adv_name_match(c.data.data(), (uint16_t)c.data.size(), c.want)) << c.want;
}

TEST_F(BtAdv, GetName)
{
    char name[32];
    struct { std::vector<uint8_t> data; int res; const char *name; } cases[] = {
        {name_ad("panel"), 0, "panel"},
        {cat({{0x02, 0x01, 0x06}, name_ad("gw-1")}), 0, "gw-1"},
        {cat({{0x01, 0x09}, name_ad("x")}), 0, "x"},           // L of 1 is stepped over
        {cat({{0x00}, name_ad("after")}), 0, "after"},
        {cat({std::vector<uint8_t>{26, 0x03}, std::vector<uint8_t>(25, 0), name_ad("late")}), -1, ""}, // ends past 31
        {{0x08, 0x09, 'a', 'b'}, -1, ""},                        // runs past the data
        {{0x02, 0x01, 0x06}, -1, ""},
    };
    for (auto &c : cases) {
        BT_ADV_REPORT_S r = report(c.data);
        // The fill leaves no terminator in the buffer, so a matching string must have been written
        // whole, with its end.
        memset(name, 0x5A, sizeof(name));
        EXPECT_EQ(c.res, bt_adv_get_name(&r, name, sizeof(name))) << c.name;
        if (c.res == 0) {
            EXPECT_STREQ(c.name, name);
        }
    }
    // The destination bounds the copy.
    std::vector<uint8_t> d = name_ad("a-long-device-name");
    BT_ADV_REPORT_S r = report(d);
    char small[5];
    EXPECT_EQ(0, bt_adv_get_name(&r, small, sizeof(small)));
    // Four characters and the terminator fill the five bytes; the call still reports success for
    // the cut name.
    EXPECT_STREQ("a-lo", small);
}

TEST_F(BtAdv, ServiceDataOfTheGateway)
{
    // Type 0x02 lists 16-bit UUIDs, low byte first, so 0x50, 0xFD is 0xFD50.
    std::vector<uint8_t> uuid = {0x03, 0x02, 0x50, 0xFD};
    // The length 6 covers the type 0x16, two UUID bytes and three payload bytes.
    std::vector<uint8_t> svc = {0x06, 0x16, 0x50, 0xFD, 0xA1, 0xA2, 0xA3};
    std::vector<uint8_t> d = cat({{0x02, 0x01, 0x06}, uuid, svc});
    BT_ADV_REPORT_S r = report(d);
    EXPECT_EQ(7, bt_adv_report_parse(&r));
    ASSERT_EQ(1u, g_calls.size());
    // The payload arrives without the UUID in front, and the address in the reverse of the
    // report's byte order.
    EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xA2, 0xA3}), g_calls[0].data);
    EXPECT_EQ((std::vector<uint8_t>{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), g_calls[0].addr);
    EXPECT_EQ(0x16, g_calls[0].type);

    // Each case ends with the good service data, so a result of 0 shows that the structure before
    // it ended the walk.
    struct { const char *what; std::vector<uint8_t> data; } stops[] = {
        {"two uuids", cat({{0x05, 0x02, 0x50, 0xFD, 0x0F, 0x18}, svc})},
        {"other uuid", cat({{0x03, 0x02, 0x0F, 0x18}, svc})},
        {"other service", cat({{0x06, 0x16, 0x50, 0x00, 1, 2, 3}, svc})},
        {"short manufacturer", cat({{0x03, 0xFF, 1, 2}, svc})},
    };
    for (auto &s : stops) {
        g_calls.clear();
        BT_ADV_REPORT_S rs = report(s.data);
        EXPECT_EQ(0, bt_adv_report_parse(&rs)) << s.what;
        EXPECT_TRUE(g_calls.empty()) << s.what;
    }
}

TEST_F(BtAdv, ManufacturerDataPassedOnWhenItChanges)
{
    std::vector<uint8_t> zero = manu(0), a = manu(0xAA), b = manu(0xBB);
    // The rows run in order and each depends on the payload kept from the row before. The last row
    // passes a on again because the comparison is with b, the latest payload, not with everything
    // seen.
    struct { std::vector<uint8_t> *d; int res; size_t calls; } seq[] = {
        {&zero, 0, 0}, // an all-zero payload first is never passed on
        {&a, 7, 1},
        {&a, 0, 1},
        {&b, 7, 2},
        {&a, 7, 3},
    };
    for (auto &s : seq) {
        BT_ADV_REPORT_S r = report(*s.d);
        EXPECT_EQ(s.res, bt_adv_report_parse(&r));
        EXPECT_EQ(s.calls, g_calls.size());
    }
    EXPECT_EQ(24u, g_calls.back().data.size());
    EXPECT_EQ(0xFF, g_calls.back().type);
    // Without a callback nothing is passed on, but the payload is still kept.
    bt_adv_set_scan_data_cb(nullptr);
    // The last payload kept is a, so b counts as changed here. The second parse, with the callback
    // back in place, returns 0 because b was kept meanwhile, and the count stays at 3.
    BT_ADV_REPORT_S r = report(b);
    EXPECT_EQ(0, bt_adv_report_parse(&r));
    bt_adv_set_scan_data_cb(record_cb);
    EXPECT_EQ(0, bt_adv_report_parse(&r));
    EXPECT_EQ(3u, g_calls.size());
}

} // namespace
