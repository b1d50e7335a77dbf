// The Bluetooth LE port functions of the wired panel only log their names.
#include "pal_log.h"
#include "pkl_bluetooth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs each function of the PKL_BLE_STUBS list through one table and checks that it returns 0 and
// logs a single info line, which the log output appends to g_lines. The vendor command is called
// apart from the table, since it returns -4.
std::vector<std::string> g_lines;
void capture(const char *text) { g_lines.push_back(text); }

TEST(PklBluetooth, EveryFunctionLogsItsOwnName)
{
    ASSERT_EQ(0, pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 1024, capture));
    struct Case {
        const char *name;
        int (*fn)(...);
    };
#define PKL_BLE_CASE(name) {#name, name},
    const Case cases[] = {PKL_BLE_STUBS(PKL_BLE_CASE)};
#undef PKL_BLE_CASE
    EXPECT_EQ(32u, sizeof(cases) / sizeof(cases[0]));
    for (const Case &c : cases) {
        g_lines.clear();
        EXPECT_EQ(0, c.fn(1, nullptr, 2)) << c.name;
        ASSERT_EQ(1u, g_lines.size()) << c.name;
        const std::string &line = g_lines[0];
        EXPECT_NE(std::string::npos, line.find(" I]")) << line;
        // The "] " before the name and the line end after it make the match exact: a longer name
        // sharing this beginning or ending fails.
        EXPECT_NE(std::string::npos, line.find(std::string("] ") + c.name + "\r\n")) << line;
    }
    g_lines.clear();
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(-4, pkl_ble_vendor_command_control(0x1234, data, 2));
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("] pkl_ble_vendor_command_control\r\n"));
    pal_log_destroy_manage();
}

} // namespace
