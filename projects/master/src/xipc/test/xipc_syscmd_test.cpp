// System commands from the peers of the UI link ("set_reboot", "__sys", "log_level") are logged at
// warning level with their sender, from every inbound topic. In-process: real data centres over
// SQLite files in a temporary root; a recorded reboot is caught through the runner's end hook.
#include "data_center.h"
#include "nubra_md.h"
#include "pkl_cmd.h"
#include "stTask.h"
#include "test_fixtures.h"
#include "xipc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using xipc::Xipc;

// Fills the "cloud" name, without which z8_sync_data_with_cloud() returns before doing anything.
class CloudStandIn : public nubra::MD {};

// Built on the first call and then shared by all cases, so the registrations and whatever one case
// stores are still there for the next.
Xipc *link()
{
    static Xipc *x = [] {
        static fx::TempRoot root;
        fx::write_file(root.at("/appconfigs/dev.cfg"), "1\n");
        fx::write_file(root.at("/appconfigs/config_pro.json"), R"({"product_name":"p","log_level":3})");
        stTask_init();
        // Both data centres are registered before the Xipc is built, because its init() looks up
        // "dc" once to hook the data-active callbacks.
        nubra::MD::reg(new app::Data_center("/customer/hausgear/quarniot.db"), "dc");
        nubra::MD::reg(new app::Data_center("/customer/hausgear/quarncfg.db"), "dc_cfg");
        Xipc *n = new Xipc("127.0.0.1", fx::free_tcp_port()); // nothing listens: never connects
        nubra::MD::reg(n, "xipc");
        nubra::MD::reg(new CloudStandIn, "cloud");
        return n;
    }();
    return x;
}

// Leaves z8_xipcParse() at the point of the reboot, so that nothing after it runs and the test
// process survives.
struct RebootCaught : std::runtime_error {
    RebootCaught() : std::runtime_error("reboot") {}
};

void throw_on_reboot(const char *) { throw RebootCaught(); }

// The line of the log that holds text, or "".
std::string line_with(const std::string &log, const std::string &text)
{
    size_t at = log.find(text);
    if (at == std::string::npos)
        return "";
    // With the log lines a, bc and d and the text "c", at is 3, the newline before it is at 1 and
    // the one after it at 4, so substr(2, 2) gives "bc".
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    // On a last line without a newline find() yields npos; the count is then huge and substr()
    // clamps it to the end of the log.
    return log.substr(begin, log.find('\n', at) - begin);
}

struct Case {
    Xipc::MessageSrc_E src;
    const char *message;
    bool reboots;
    const char *line;
};

class XipcSystemCommandLog : public ::testing::TestWithParam<Case> {};

TEST_P(XipcSystemCommandLog, IsAWarningNamingTheSender)
{
    const Case &c = GetParam();
    Xipc *x = link();
    pkl_cmd_set_end_hook(throw_on_reboot);
    cJSON *t = cJSON_Parse(c.message);
    ASSERT_NE(t, nullptr);
    bool rebooted = false;
    ::testing::internal::CaptureStdout();
    try {
        x->z8_xipcParse(c.src, t);
    } catch (const RebootCaught &) {
        rebooted = true;
    }
    // Reached with or without a caught reboot. The capture ends before the checks below, so that
    // their failure messages reach the real stdout.
    std::string log = ::testing::internal::GetCapturedStdout();
    cJSON_Delete(t);
    pkl_cmd_set_end_hook(nullptr);
    EXPECT_EQ(rebooted, c.reboots);
    std::string line = line_with(log, c.line);
    ASSERT_FALSE(line.empty()) << log;
    EXPECT_NE(line.find("QUARN_W]"), std::string::npos) << line;
}

// "__sys" has to end in a reboot for 0, 1 and 2 alike, while "log_level" has to return normally.
INSTANTIATE_TEST_SUITE_P(
    EveryCommandAndSender, XipcSystemCommandLog,
    ::testing::Values(
        Case{Xipc::MS_UI, R"({"name":"wr","items_dat":[{"set_reboot":1}]})", true, "system command [set_reboot] from ui2master"},
        Case{Xipc::MS_GO, R"({"name":"wr","items_dat":[{"set_reboot":1}]})", true, "system command [set_reboot] from go2master"},
        Case{Xipc::MS_OMVEX, R"({"name":"wr","items_dat":[{"set_reboot":1}]})", true, "system command [set_reboot] from omvex2master"},
        Case{Xipc::MS_UI, R"({"name":"wr","items_dat":[{"__sys":1}]})", true, "system command [__sys] 1 from ui2master"},
        Case{Xipc::MS_GO, R"({"name":"wr","items_dat":[{"__sys":2}]})", true, "system command [__sys] 2 from go2master"},
        Case{Xipc::MS_UI, R"({"name":"wr","items_dat":[{"__sys":0}]})", true, "system command [__sys] 0 from ui2master"},
        Case{Xipc::MS_GO, R"({"name":"wr","items_dat":[{"log_level":4}]})", false, "system command [log_level] 4 from go2master"},
        Case{Xipc::MS_OMVEX, R"({"name":"wr","items_dat":[{"log_level":5}]})", false, "system command [log_level] 5 from omvex2master"}));

} // namespace
