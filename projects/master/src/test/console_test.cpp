// The console: word splitting, table and group dispatch, typed arguments on the stack, the help
// listing, and the readline loop driven through a pseudo-terminal.
#include "console.h"

#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

using app::Console;

namespace {

std::string g_ran;   // what the last handler saw
std::string g_stack; // the argument stack when the last handler started

void snapshot()
{
    Console *c = Console::instance();
    g_stack.assign((const char *)c->stack(), c->stack_used());
}

void ran(const std::string &what)
{
    g_ran = what;
    printf("RAN %s\n", what.c_str());
    fflush(stdout);
}

const Console::cmdEntry k_net[] = {
    {"up", [] { ran("net up"); }, "", nullptr, "bring the link up"},
    {"mtu", [] { ran("net mtu " + std::to_string(Console::instance()->pop<uint16_t>())); }, "v", nullptr, "set the mtu"},
    {nullptr, {}, nullptr, nullptr, nullptr},
};

const Console::cmdEntry k_table[] = {
    {"set",
     [] {
         snapshot();
         uint32_t v = Console::instance()->pop<uint32_t>();
         std::string name = Console::instance()->pop_string();
         ran("set " + name + " " + std::to_string(v));
     },
     "bw", nullptr, "set a value"},
    {"net", {}, nullptr, k_net, "network commands"},
    {"nums",
     [] {
         Console *c = Console::instance();
         uint32_t w = c->pop<uint32_t>();
         uint16_t v = c->pop<uint16_t>();
         uint8_t u = c->pop<uint8_t>();
         int8_t s = c->pop<int8_t>();
         int16_t r = c->pop<int16_t>();
         int32_t q = c->pop<int32_t>();
         ran("nums " + std::to_string(q) + " " + std::to_string(r) + " " + std::to_string(s) + " " +
             std::to_string(u) + " " + std::to_string(v) + " " + std::to_string(w));
     },
     "qrsuvw", nullptr, "all number types"},
    {"echo", [] { ran(std::string("echo [") + Console::instance()->pop_string() + "]"); }, "b", nullptr, "echo a word"},
    {"nine",
     [] {
         std::string last = Console::instance()->pop_string();
         ran("nine last " + last + " left " + std::to_string(Console::instance()->stack_used()));
     },
     "bbbbbbbbb", nullptr, "nine words"},
    {"ten", [] { ran("ten"); }, "bbbbbbbbbb", nullptr, "ten words"},
    {"badsig", [] { ran("badsig"); }, "bx", nullptr, "a bad letter"},
    {"nosig", [] { ran("nosig"); }, nullptr, nullptr, "no signature"},
    {nullptr, {}, nullptr, nullptr, nullptr},
};

// A table whose first row is a group.
const Console::cmdEntry k_grouped[] = {
    {"grp", {}, nullptr, k_net, "a group first"},
    {"hello", [] { ran("hello"); }, "", nullptr, "say hello"},
    {nullptr, {}, nullptr, nullptr, nullptr},
};

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { g_ran.clear(); }
    // parser() on a copy of line, with what it printed.
    int parse(Console &c, const std::string &line, std::string *out = nullptr)
    {
        std::string path = dir_ / "out.txt";
        fflush(stdout);
        int saved = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
        std::string copy = line;
        int r = c.parser(&copy[0]);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        if (out)
            fx::read_file(path, out);
        return r;
    }
    fx::TempDir dir_;
};

TEST_F(ConsoleTest, StringAndNumberArgumentsOnTheStack)
{
    Console c(k_table);
    EXPECT_EQ(&c, Console::instance());
    ASSERT_EQ(1, parse(c, "SET name 12"));
    EXPECT_EQ("set name 12", g_ran);
    uint32_t twelve = 12;
    EXPECT_EQ(std::string("name\x04", 5) + std::string((const char *)&twelve, 4), g_stack);
    EXPECT_EQ(0u, c.stack_used()); // the handler took everything

    ASSERT_EQ(1, parse(c, "nums 0x10 -1 300 0377 65537 4294967297"));
    EXPECT_EQ("nums 16 -1 44 255 1 1", g_ran);
}

TEST_F(ConsoleTest, MissingWordsAndBadSignaturesPrintTheHelp)
{
    Console c(k_table);
    std::string out;
    EXPECT_EQ(0, parse(c, "set name", &out));
    EXPECT_EQ("", g_ran);
    EXPECT_NE(std::string::npos, out.find("\n使用帮助:\n"));
    EXPECT_NE(std::string::npos, out.find("\tset 参数( STRING UINT32) : \tset a value\n"));
    EXPECT_NE(std::string::npos, out.find("\tnet > : \tnetwork commands\n"));
    EXPECT_NE(std::string::npos, out.find("\tbadsig 参数( STRING ERR-TYPE) : \ta bad letter\n"));
    EXPECT_NE(std::string::npos, out.find("\tnums 参数( INT32 INT16 INT8 UINT8 UINT16 UINT32) : \tall number types\n"));
    EXPECT_EQ(out.size() - strlen("\n(*^_^*)\n"), out.rfind("\n(*^_^*)\n"));

    struct Case {
        const char *line;
    } cases[] = {{"set"}, {"badsig a b"}, {"nosig"}, {"unknown words"}, {"ten a b c d e f g h i"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        EXPECT_EQ(0, parse(c, k.line, &out));
        EXPECT_EQ("", g_ran);
        EXPECT_NE(std::string::npos, out.find("使用帮助:"));
    }
    // Blanks only: no word, nothing printed.
    EXPECT_EQ(0, parse(c, "    ", &out));
    EXPECT_EQ("", out);
}

TEST_F(ConsoleTest, GroupsAndTheirHelp)
{
    Console c(k_table);
    std::string out;
    ASSERT_EQ(1, parse(c, "net up"));
    EXPECT_EQ("net up", g_ran);
    ASSERT_EQ(1, parse(c, "NET Mtu 1500"));
    EXPECT_EQ("net mtu 1500", g_ran);
    // The group alone lists the table that holds it; an unknown sub-command lists the group's.
    EXPECT_EQ(0, parse(c, "net", &out));
    EXPECT_NE(std::string::npos, out.find("\tset 参数"));
    EXPECT_EQ(std::string::npos, out.find("\tup 参数"));
    EXPECT_EQ(0, parse(c, "net down", &out));
    EXPECT_NE(std::string::npos, out.find("\tup 参数() : \tbring the link up\n"));
    EXPECT_EQ(std::string::npos, out.find("\tset 参数"));

    // When the table's first row is a group, a found word lists that group's table instead.
    Console g(k_grouped);
    EXPECT_EQ(0, parse(g, "grp", &out));
    EXPECT_NE(std::string::npos, out.find("\tup 参数"));
    EXPECT_EQ(0, parse(g, "nothing", &out));
    EXPECT_NE(std::string::npos, out.find("\tgrp > : \ta group first\n"));
    EXPECT_NE(std::string::npos, out.find("\thello 参数() : \tsay hello\n"));
    ASSERT_EQ(1, parse(g, "hello extra words are ignored"));
    EXPECT_EQ("hello", g_ran);
}

TEST_F(ConsoleTest, WordLimits)
{
    Console c(k_table);
    // Words after the tenth are dropped: nine arguments still fit, ten do not.
    ASSERT_EQ(1, parse(c, "nine a b c d e f g h i j k l"));
    EXPECT_EQ("nine last i left " + std::to_string(8 * 2), g_ran);
    EXPECT_EQ(0, parse(c, "ten a b c d e f g h i j k"));
    // A word of 40 characters keeps its first 31.
    std::string word40(40, 'w');
    word40[30] = 'E';
    ASSERT_EQ(1, parse(c, "echo " + word40));
    EXPECT_EQ("echo [" + word40.substr(0, 31) + "]", g_ran);
}

TEST_F(ConsoleTest, PushAndPopStrings)
{
    Console c(k_table);
    c.push_string("abc");
    c.push<uint16_t>(0x1234);
    c.push_string("");
    EXPECT_EQ(3u + 1 + 2 + 1, c.stack_used());
    EXPECT_STREQ("", c.pop_string());
    EXPECT_EQ(0x1234, c.pop<uint16_t>());
    EXPECT_STREQ("abc", c.pop_string());
    EXPECT_EQ(0u, c.stack_used());
    // An empty stack gives empty values, never a read below the buffer.
    EXPECT_STREQ("", c.pop_string());
    EXPECT_EQ(0u, c.pop<uint32_t>());
}

// ---- The read loop through a pseudo-terminal.

class PtyConsole {
public:
    bool start()
    {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            Console *c = new Console(k_table);
            c->set_line_hook([](char *line) {
                printf("HOOK [%s]\n", line);
                fflush(stdout);
            });
            c->run();
        }
        return true;
    }
    ~PtyConsole()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    void type(const std::string &text) { ASSERT_EQ((ssize_t)text.size(), write(master_, text.data(), text.size())); }
    // Reads until text appears (output is kept); false after the time-out.
    bool expect(const std::string &text, int timeout_ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t at = seen_.find(text, pos_);
            if (at != std::string::npos) {
                pos_ = at + text.size();
                return true;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof(buf));
            if (n <= 0)
                return false;
            seen_.append(buf, (size_t)n);
        }
    }
    std::string rest() const { return seen_.substr(pos_); }
    const std::string &seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string seen_;
    size_t pos_ = 0;
};

TEST(ConsolePty, TypedCommandsAreParsedAndDispatched)
{
    PtyConsole pty;
    ASSERT_TRUE(pty.start());
    ASSERT_TRUE(pty.expect("\033[49;34mV6 $ \033[0m")) << pty.seen();

    // Runs of blanks become one before the one-shot hook and the parser see the line.
    pty.type("set   temp    21\r");
    ASSERT_TRUE(pty.expect("HOOK [set temp 21]")) << pty.seen();
    ASSERT_TRUE(pty.expect("RAN set temp 21")) << pty.seen();
    ASSERT_TRUE(pty.expect("V6 $ "));

    pty.type("NET up\r");
    ASSERT_TRUE(pty.expect("RAN net up")) << pty.seen();
    EXPECT_EQ(std::string::npos, pty.seen().find("HOOK [NET up]"));

    pty.type("net mtu 0x5dc\r");
    ASSERT_TRUE(pty.expect("RAN net mtu 1500")) << pty.seen();

    pty.type("net down\r");
    ASSERT_TRUE(pty.expect("使用帮助:")) << pty.seen();
    ASSERT_TRUE(pty.expect("\tup 参数() : \tbring the link up"));
    ASSERT_TRUE(pty.expect("(*^_^*)"));

    pty.type("set onlyname\r");
    ASSERT_TRUE(pty.expect("\tset 参数( STRING UINT32) : \tset a value")) << pty.seen();

    // Readline history: the up arrow brings the last line back.
    pty.type("echo again\r");
    ASSERT_TRUE(pty.expect("RAN echo [again]"));
    pty.type("\033[A\r");
    ASSERT_TRUE(pty.expect("RAN echo [again]")) << pty.seen();
}

} // namespace
