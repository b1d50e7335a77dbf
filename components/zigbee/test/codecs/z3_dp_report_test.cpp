// Data-point reports of the Zigbee codecs as the DP engine receives them (its report observer):
// the kind's option byte (report mode 2: 2, forced: 1, with every DP sent), the filter link's
// forced first report, the hooks; the invalid-device list.
#include "kora_z3_dp_report.h"

#include "kora_z3_core.h"
#include "pal_log.h"
#include "pal_system.h"
#include "smart_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sends reports through kora_z3_dev_dp_report and checks what its observer and hooks get, then
// checks the list of invalid devices. The observer turns each object report into a line in g_seen,
// the bridge and lc hooks add theirs to g_hooked, and g_filter is the answer of the filter-link
// hook. These globals are cleared or set before each report, since they outlive it. Observer and
// hooks are registered process-wide and are taken out again before the test ends.
std::vector<std::string> g_seen;
int observe(const dp_rept_cb_data *d)
{
    const obj_dp_rept *r = (const obj_dp_rept *)d->rept;
    if (d->rept_type == DP_REPT_OBJ)
        g_seen.push_back(std::string(r->dev_id) + " force " + std::to_string(r->force_send) + " form " +
                         std::to_string(r->form));
    return 0;
}

int g_filter = 0;
std::vector<std::string> g_hooked;

TEST(ZigbeeDpReport, KindFilterLinkAndHooks)
{
    kora_hal_log_init();
    ASSERT_EQ(0, sf_reg_dev_matter_report_cb(observe));
    z3_dp_report_hooks h = {};
    h.bridge_dp_report = [](const char *id, const obj_dp_data *, int n) {
        g_hooked.push_back(std::string("bridge ") + id + " " + std::to_string(n));
    };
    h.lc_dp_report = [](const char *id, const obj_dp_data *, int n) {
        g_hooked.push_back(std::string("lc ") + id + " " + std::to_string(n));
    };
    h.filter_link_active = [](const char *) { return g_filter; };
    kora_z3_dp_report_set_hooks(&h);
    obj_dp_data dp = {};
    dp.dpid = 1;
    dp.type = 1;
    struct Case {
        const char *name;
        int kind;
        uint32_t first; // first-DP-report flag before
        int filter;
        const char *seen;
    } cases[] = {
        {"kind 0", 0, 0, 0, "d1 force 0 form 0"},
        {"kind 1: report mode 2", 1, 0, 0, "d1 force 0 form 2"},
        {"kind 2: forced, every DP", 2, 0, 0, "d1 force 1 form 1"},
        {"first report under a filter link", 0, 1, 1, "d1 force 1 form 1"},
        {"first report without a filter link", 0, 1, 0, "d1 force 0 form 0"},
        {"first flag under a filter link, kind 1", 1, 1, 1, "d1 force 1 form 1"},
        {"the next report follows its kind", 1, 0, 1, "d1 force 0 form 2"},
    };
    // A first report under an active filter link overrides the kind: kind 1 alone gives form 2,
    // but with flag and filter set it gives force 1, form 1. Both conditions are needed, and the
    // flag must be set again for every case because the report clears it.
    for (const Case &c : cases) {
        g_seen.clear();
        g_hooked.clear();
        kora_z3_first_dp_report_set(c.first);
        g_filter = c.filter;
        kora_z3_dev_dp_report("d1", &dp, 1, c.kind);
        EXPECT_EQ(std::vector<std::string>{c.seen}, g_seen) << c.name;
        EXPECT_EQ((std::vector<std::string>{"bridge d1 1", "lc d1 1"}), g_hooked) << c.name;
        EXPECT_EQ(0u, kora_z3_first_dp_report_get()) << c.name; // cleared by every report
    }
    // Without hooks the report goes on.
    kora_z3_dp_report_set_hooks(nullptr);
    g_seen.clear();
    g_hooked.clear();
    // The flag is set and g_filter is still 1 from the last case, yet the report is not forced:
    // with no hook to ask, no filter link counts as active.
    kora_z3_first_dp_report_set(1);
    kora_z3_dev_dp_report("d2", &dp, 1, 0);
    EXPECT_EQ(std::vector<std::string>{"d2 force 0 form 0"}, g_seen);
    EXPECT_TRUE(g_hooked.empty());
    EXPECT_EQ(-2, kora_z3_dev_dp_report(nullptr, &dp, 1, 0));
    EXPECT_EQ(-2, kora_z3_dev_dp_report("d2", &dp, 0, 0));
    sf_reg_dev_matter_report_cb(nullptr);
}

// The list hangs on a head node made by init, and new entries go in directly behind it, so the
// newest comes first. Clear removes the entries but keeps the head, which the caller frees.
TEST(ZigbeeInvalidDevList, AddAndClear)
{
    z3_invalid_dev *head = nullptr;
    ASSERT_EQ(0, invalid_dev_list_init(&head));
    EXPECT_EQ(0, invalid_dev_list_clear(head)); // empty: nothing
    EXPECT_EQ(nullptr, head->next);
    ASSERT_EQ(0, invalid_dev_list_add(head, "00124b0001020304"));
    ASSERT_EQ(0, invalid_dev_list_add(head, "00124b0001020305"));
    ASSERT_NE(nullptr, head->next);
    EXPECT_STREQ("00124b0001020305", head->next->dev_id); // right after the head
    EXPECT_STREQ("00124b0001020304", head->next->next->dev_id);
    EXPECT_EQ(-2, invalid_dev_list_add(head, nullptr));
    EXPECT_EQ(-2, invalid_dev_list_add(nullptr, "x"));
    EXPECT_EQ(0, invalid_dev_list_clear(head));
    EXPECT_EQ(nullptr, head->next);
    EXPECT_EQ(-2, invalid_dev_list_clear(nullptr));
    EXPECT_EQ(-2, invalid_dev_list_init(nullptr));
    pal_free(head);
}

} // namespace
