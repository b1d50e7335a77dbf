#include "quarn_log_file.h"

#include "log_capture.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

namespace {

TEST(LogStart, FirstStartWritesDefaultsAndLogsToTmp)
{
    fx::TempRoot root;
    unlink(root.at("/customer/log/logInfo").c_str());
    {
        KeepStdio keep;
        ASSERT_EQ(0, quarn_log_setup());
        printf("a line after the start\n");
    }
    quarn_log_info *info = quarn_log_get_info();
    EXPECT_EQ(0, info->logFlag);
    EXPECT_EQ(4, info->logLevel);
    EXPECT_EQ(0, info->upMessagesFlag);
    EXPECT_EQ(0, info->quarnLogClearFlag);
    std::string text;
    ASSERT_TRUE(fx::read_file(root.at("/customer/log/logInfo"), &text));
    EXPECT_NE(std::string::npos, text.find("\"logLevel\":\t4")) << text;
    ASSERT_TRUE(fx::read_file(root.at("/tmp/kora.log"), &text));
    EXPECT_NE(std::string::npos, text.find("Log redirection successful")) << text;
    EXPECT_NE(std::string::npos, text.find("a line after the start\n")) << text;

    // With remote logging on in the settings, the output goes to /customer/log/quarn.log.
    fx::write_file(root.at("/customer/log/logInfo"),
                   "{\"logFlag\":1,\"logLevel\":2,\"upMessagesFlag\":1,\"quarnLogClearFlag\":5}");
    {
        KeepStdio keep;
        ASSERT_EQ(0, quarn_log_setup());
        printf("remote\n");
    }
    EXPECT_EQ(1, info->logFlag);
    EXPECT_EQ(2, info->logLevel);
    EXPECT_EQ(5, info->quarnLogClearFlag);
    ASSERT_TRUE(fx::read_file(root.at("/customer/log/quarn.log"), &text));
    EXPECT_NE(std::string::npos, text.find("remote\n")) << text;
}

} // namespace
