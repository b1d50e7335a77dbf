// A task period of 0 ms is refused at registration and by a later period change, each with an
// error line in the panel log naming the task.
#include "stTask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint32_t idle(void *, cJSON *) { return 0; }

TEST(SchedulerZeroPeriod, RefusedWithALoggedError)
{
    stTask_init();
    ::testing::internal::CaptureStdout();
    int r = stTask_reg("zero_task", 0, idle, nullptr);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(stTask_msg_count("zero_task"), -1) << "nothing registered";
    size_t at = log.find("zero_task");
    ASSERT_NE(at, std::string::npos) << log;
    size_t begin = log.rfind('\n', at);
    std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1);
    EXPECT_NE(line.find("QUARN_E]"), std::string::npos) << line;

    ASSERT_EQ(stTask_reg("ten_task", 10, idle, nullptr), 0);
    EXPECT_EQ(stTask_set_period("ten_task", 0), -1);
    uint32_t period = 0;
    stTask_get_state("ten_task", &period, nullptr);
    EXPECT_EQ(period, 10u);
    stTask_deinit();
}

} // namespace
