#include "queue_utils.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace {

TEST(QueueUtils, UnknownNameIsRefused)
{
    nubra::Queue_utils q(4);
    int *x = static_cast<int *>(malloc(sizeof(int)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, q.send("nobody", x, 0));
    void *out = nullptr;
    EXPECT_EQ(0, q.receive("nobody", &out, 0));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("error key: nobody")) << printed;
    free(x);
}

TEST(QueueUtils, SendDropsTheOldestWhenFull)
{
    nubra::Queue_utils q(3);
    ASSERT_EQ(1, q.create("a"));
    for (int i = 1; i <= 4; i++) {
        int *x = static_cast<int *>(malloc(sizeof(int)));
        *x = i;
        EXPECT_EQ(1, q.send("a", x, 0));
    }
    for (int expect = 2; expect <= 4; expect++) {
        void *out = nullptr;
        ASSERT_EQ(1, q.receive("a", &out, 0));
        EXPECT_EQ(expect, *static_cast<int *>(out));
        free(out);
    }
    void *out = nullptr;
    EXPECT_EQ(0, q.receive("a", &out, 0));
    int *left = static_cast<int *>(malloc(sizeof(int)));
    EXPECT_EQ(1, q.send("a", left, 0)); // freed by the destructor
}

TEST(QueueUtilsDeathTest, SizeTwoOrLessEndsTheProcess)
{
    EXPECT_EXIT(nubra::Queue_utils(2), ::testing::ExitedWithCode(255), "exit code -1 line 8 return code: 0");
}

} // namespace
