// The walk over advertising data's AD structures: what it visits, and where a malformed length
// (zero, or running past the end) stops it without a read past the data.
#include "ble_ad.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Seen {
    std::vector<std::string> items; // "type:data hex"
    int stop_at = -1;               // the visit (0-based) that stops the walk
};

int record(uint8_t type, const uint8_t *data, uint32_t len, void *arg)
{
    Seen *s = (Seen *)arg;
    char buf[8];
    snprintf(buf, sizeof buf, "%02X:", type);
    std::string item = buf;
    for (uint32_t i = 0; i < len; i++) {
        snprintf(buf, sizeof buf, "%02X", data[i]);
        item += buf;
    }
    s->items.push_back(item);
    return (int)s->items.size() - 1 == s->stop_at;
}

struct Case {
    const char *name;
    std::vector<uint8_t> data;
    int zero;
    int stop_at;
    int want;
    std::vector<std::string> seen;
};

TEST(AdWalk, VisitsInOrderAndStopsSafelyOnMalformedLengths)
{
    const int SKIP = BLE_AD_ZERO_SKIP, STOP = BLE_AD_ZERO_STOP;
    const Case cases[] = {
        {"empty", {}, SKIP, -1, BLE_AD_END, {}},
        {"flags and a name", {0x02, 0x01, 0x06, 0x03, 0x09, 'A', 'B'}, SKIP, -1, BLE_AD_END, {"01:06", "09:4142"}},
        {"a type without data", {0x01, 0x09, 0x02, 0x01, 0x06}, SKIP, -1, BLE_AD_END, {"09:", "01:06"}},
        {"the type-only structure last", {0x02, 0x01, 0x06, 0x01, 0xFF}, SKIP, -1, BLE_AD_END, {"01:06", "FF:"}},
        {"zero padding stepped over", {0x00, 0x02, 0x01, 0x06, 0x00, 0x00}, SKIP, -1, BLE_AD_END, {"01:06"}},
        {"zero ends the significant part", {0x02, 0x01, 0x06, 0x00, 0x02, 0x0A, 0x04}, STOP, -1, BLE_AD_ZERO,
         {"01:06"}},
        {"only zeros", {0x00, 0x00, 0x00}, SKIP, -1, BLE_AD_END, {}},
        {"length one past the end", {0x02, 0x01, 0x06, 0x03, 0x09, 'A'}, SKIP, -1, BLE_AD_OVERRUN, {"01:06"}},
        {"a lone length byte at the end", {0x02, 0x01, 0x06, 0x05}, SKIP, -1, BLE_AD_OVERRUN, {"01:06"}},
        {"the largest length in a short buffer", {0xFF, 0x09, 'x'}, SKIP, -1, BLE_AD_OVERRUN, {}},
        {"a zero first under the stop rule", {0x00, 0x04, 0x16}, STOP, -1, BLE_AD_ZERO, {}},
        {"the visitor stops it", {0x02, 0x01, 0x06, 0x02, 0x0A, 0x04, 0x02, 0x01, 0x05}, SKIP, 1, BLE_AD_STOPPED,
         {"01:06", "0A:04"}},
    };
    for (const Case &c : cases) {
        // A heap copy of exactly the data's size: AddressSanitizer catches any read past it.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.data.size() ? c.data.size() : 1]);
        std::copy(c.data.begin(), c.data.end(), buf.get());
        Seen s;
        s.stop_at = c.stop_at;
        EXPECT_EQ(ble_ad_walk(buf.get(), (uint32_t)c.data.size(), c.zero, record, &s), c.want) << c.name;
        EXPECT_EQ(s.items, c.seen) << c.name;
    }
}

TEST(AdWalk, NullDataOrVisitorIsAnEmptyWalk)
{
    Seen s;
    EXPECT_EQ(ble_ad_walk(nullptr, 10, BLE_AD_ZERO_SKIP, record, &s), BLE_AD_END);
    EXPECT_TRUE(s.items.empty());
    const uint8_t d[] = {0x02, 0x01, 0x06, 0x09};
    EXPECT_EQ(ble_ad_walk(d, sizeof d, BLE_AD_ZERO_SKIP, nullptr, nullptr), BLE_AD_OVERRUN);
}

} // namespace
