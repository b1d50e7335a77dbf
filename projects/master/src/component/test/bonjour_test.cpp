/*
 * Drives the bonjour task by hand: a test posts a JSON message, advances the task scheduler by one
 * period and looks at the announcements recorded on the PC. The component, the board root and the
 * process registry are set up once and shared by the whole suite. Announcement counts are
 * therefore compared with the value read at the start of a test, not with zero.
 */
#include "com_bonjour.h"
#include "component_test_env.h"

#include "bonjour_quarn.h"
#include "process_utils.h"
#include "stTask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

struct BonjourTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        ct::env();
        // A UI program that leaves a mark and ends (the board's program would keep running).
        std::string mark = ct::env().root->at("/pc/omvex.started");
        // Each start appends one "run" line to the mark, so a second start would show as a second
        // line.
        fx::write_file(ct::env().root->at(COM_UI_PROGRAM),
                       "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\necho run >>" + mark + "\n");
        chmod(ct::env().root->at(COM_UI_PROGRAM).c_str(), 0755);
        stTask_init();
        bonjour = new com::Com_Bonjour();
        nubra::MD::reg(bonjour, "bonjour");
        nubra::MD::reg(new nubra::Process_utils(-1), "process");
        ASSERT_TRUE(mu_process_reg(COM_UI_PROGRAM, "", true, ""));
    }
    static void post(const char *json)
    {
        cJSON *m = cJSON_Parse(json);
        // A failed assertion returns from this helper only; the calling test carries on.
        ASSERT_NE(m, nullptr);
        stTask_post_msg(COM_BONJOUR_TASK, m, 0);
        // The message is deleted before the task runs, so the helper relies on the post not
        // keeping this pointer.
        cJSON_Delete(m);
        stTask_run(COM_BONJOUR_PERIOD_MS);
    }
    static com::Com_Bonjour *bonjour;
};
com::Com_Bonjour *BonjourTest::bonjour;

} // namespace

TEST_F(BonjourTest, TaskRunsEveryThreeHundredMilliseconds)
{
    uint32_t period = 0, countdown = 0;
    ASSERT_EQ(stTask_get_state(COM_BONJOUR_TASK, &period, &countdown), 0);
    EXPECT_EQ(period, 300u);
}

TEST_F(BonjourTest, FalseOrMissingFlagAnnouncesNothing)
{
    int before = bonjour_pc_count();
    post("{\"en_bojour\": false}");
    post("{}");
    // The number 1 is not a JSON true and must not announce.
    post("{\"en_bojour\": 1}");
    stTask_run(COM_BONJOUR_PERIOD_MS); // a run without a message does nothing
    EXPECT_EQ(bonjour_pc_count(), before);
    EXPECT_EQ(stTask_msg_count(COM_BONJOUR_TASK), 0);
}

TEST_F(BonjourTest, ActivationStartsTheUiAndAnnouncesTheService)
{
    int before = bonjour_pc_count();
    post("{\"EN_BOJOUR\": true}"); // the member is found in any letter case
    EXPECT_EQ(bonjour_pc_count(), before + 1);
    char name[32], type[32];
    int port = 0;
    ASSERT_TRUE(bonjour_pc_last(name, sizeof(name), type, sizeof(type), &port));
    EXPECT_STREQ(type, "_afpovertcp._tcp.");
    EXPECT_EQ(strlen(name), 3u);
    EXPECT_EQ(port, 548);
    std::string rec;
    ASSERT_TRUE(fx::read_file(ct::env().root->at(BONJOUR_PC_RECORD_FILE), &rec));
    EXPECT_EQ(rec, std::string(name) + " _afpovertcp._tcp. local. 548\n");
    // The UI program was started through the process registry.
    std::string runs;
    // The script runs in its own process, so the mark is polled up to 100 times, 20 ms apart,
    // about two seconds in all.
    for (int i = 0; i < 100 && runs.empty(); i++) {
        fx::read_file(ct::env().root->at("/pc/omvex.started"), &runs);
        usleep(20000);
    }
    EXPECT_EQ(runs, "run\n");
}
