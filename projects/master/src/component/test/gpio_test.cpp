#include "com_gpio.h"
#include "component_test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

std::string file(const std::string &logical)
{
    std::string s;
    fx::read_file(ct::env().root->at(logical), &s);
    return s;
}

} // namespace

// Runs first, before the binary's environment registers "dc".
TEST(ComGpio, WithoutDcNoLineIsConfigured)
{
    EXPECT_EXIT(
        {
            fx::TempRoot root;
            fx::write_file(root.at("/sys/class/gpio/gpio67/direction"), "in");
            fx::write_file(root.at("/sys/class/gpio/export"), "");
            com::Com_gpio g;
            std::string dir;
            std::string exp;
            fx::read_file(root.at("/sys/class/gpio/gpio67/direction"), &dir);
            fx::read_file(root.at("/sys/class/gpio/export"), &exp);
            exit(g.dc == nullptr && dir == "in" && exp.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ComGpio, WithDcTheLedLinesBecomeOutputs)
{
    ct::env();
    for (int line : {67, 68, 69})
        EXPECT_EQ(file("/sys/class/gpio/gpio" + std::to_string(line) + "/direction"),
                  std::string("out\0", 4))
            << line;
}

TEST(ComGpio, ExportWritesOneHundredBytesOnlyForANewLine)
{
    com::Com_gpio *g = ct::env().gpio;
    fx::write_file(ct::env().root->at("/sys/class/gpio/export"), "");
    EXPECT_EQ(g->quarn_export_gpio(67), 0); // its folder exists: nothing written
    EXPECT_EQ(file("/sys/class/gpio/export"), "");
    EXPECT_EQ(g->quarn_export_gpio(123), 0);
    std::string want(100, '\0');
    want.replace(0, 3, "123");
    EXPECT_EQ(file("/sys/class/gpio/export"), want);
}

TEST(ComGpio, ValueAndDirectionWritesAndTheirFailures)
{
    com::Com_gpio *g = ct::env().gpio;
    EXPECT_EQ(g->quarn_set_gpio_value(68, 1), 0);
    EXPECT_EQ(file("/sys/class/gpio/gpio68/value").substr(0, 2), std::string("1\0", 2));
    EXPECT_EQ(g->quarn_set_gpio_direction(68, false), 0);
    EXPECT_EQ(file("/sys/class/gpio/gpio68/direction").substr(0, 3), std::string("in\0", 3));
    g->quarn_set_gpio_direction(68, true);
    EXPECT_EQ(g->quarn_set_gpio_value(250, 1), -1); // no such line
    EXPECT_EQ(g->quarn_set_gpio_direction(250, true), -1);
}

TEST(ComGpio, LocalSwitchOutputsUseLinesEightSevenSixAndNine)
{
    com::Com_gpio *g = ct::env().gpio;
    struct {
        int (com::Com_gpio::*set)(bool);
        int line;
    } outs[] = {{&com::Com_gpio::set_lswitch_1, 8},
                {&com::Com_gpio::set_lswitch_2, 7},
                {&com::Com_gpio::set_lswitch_3, 6},
                {&com::Com_gpio::set_lswitch_4, 9}};
    for (auto &o : outs) {
        EXPECT_EQ((g->*o.set)(true), 0);
        EXPECT_EQ(ct::gpio_value(o.line), "1") << o.line;
        EXPECT_EQ((g->*o.set)(false), 0);
        EXPECT_EQ(ct::gpio_value(o.line), "0") << o.line;
    }
}

TEST(ComGpio, ValueFileHelpers)
{
    std::string path = ct::env().root->at("/tmp/gpio_file");
    fx::write_file(path, "0");
    com::quarn_gpio_file f{fopen(path.c_str(), "r+")};
    ASSERT_NE(f.fp, nullptr);
    EXPECT_EQ(com::quarn_gpio_file_write(&f, 1), 0);
    EXPECT_EQ(file("/tmp/gpio_file"), "1");
    EXPECT_EQ(com::quarn_gpio_file_write(&f, 0), 0);
    EXPECT_EQ(file("/tmp/gpio_file"), "0");
    EXPECT_EQ(com::quarn_gpio_file_set(&f), 0);
    EXPECT_EQ(file("/tmp/gpio_file"), "1");
    fclose(f.fp);
    com::quarn_gpio_file none{nullptr};
    EXPECT_EQ(com::quarn_gpio_file_write(&none, 1), -1);
}
