// Serial lines over a real pseudo-terminal pair: raw mode, line speeds, framing and data both ways.
#include "pkl_uart.h"
#include "pkl_root.h"
#include "socat_pty.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The two ids differ in type and number, so both ends of the pair can be open at once. They
// resolve to ttyS3 and ttyUSB7, the names that SetUp links.
constexpr pkl_uart_port kA = PKL_UART_PORT(PKL_UART_TYPE_TTYS, 3);
constexpr pkl_uart_port kB = PKL_UART_PORT(PKL_UART_TYPE_TTYUSB, 7);

// Each test gets a fresh root and its own socat pair. Members are destroyed in reverse order after
// TearDown, so the ports are closed first, then socat ends, then the root goes.
class PklUart : public ::testing::Test {
protected:
    fx::TempRoot root;
    SocatPty pty;

    void SetUp() override
    {
        ASSERT_TRUE(pty.start()) << "socat did not announce its ptys";
        // The result is ignored because the directory may exist already; if it is really missing,
        // the symlinks below fail the test.
        mkdir(root.at("/dev").c_str(), 0755);
        // The board's device names lead to the two ends of the pair.
        ASSERT_EQ(0, symlink(pty.a().c_str(), root.at("/dev/ttyS3").c_str()));
        ASSERT_EQ(0, symlink(pty.b().c_str(), root.at("/dev/ttyUSB7").c_str()));
    }
    void TearDown() override
    {
        // Ports are named by id and not held by the fixture, so one left open would still be open
        // for the next test. Closing a port that was not opened returns 0, so both calls fit every
        // test.
        pkl_uart_deinit(kA);
        pkl_uart_deinit(kB);
    }
    // The line settings as the device itself keeps them.
    struct termios attrs(const std::string &dev)
    {
        struct termios t = {};
        // A second descriptor reads the settings independently of the port's own. O_NOCTTY keeps
        // the terminal from becoming the test's controlling one, and O_NONBLOCK keeps the open
        // from waiting for a carrier.
        int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, tcgetattr(fd, &t));
        close(fd);
        return t;
    }
};

pkl_uart_cfg cfg8n1(uint32_t baud)
{
    // The order is speed, parity, data bits, stop bits code, flow control: here no parity, 8 data
    // bits, one stop bit and no flow control.
    return pkl_uart_cfg{baud, 0, 8, 1, 0};
}

TEST_F(PklUart, RawModeAtTheAskedSpeedAsSttySeesIt)
{
    pkl_uart_cfg c = cfg8n1(19200);
    ASSERT_EQ(0, pkl_uart_init(kA, &c));
    std::string out;
    ASSERT_EQ(0, fx::sh("stty -a -F " + pty.a(), &out));
    EXPECT_NE(std::string::npos, out.find("speed 19200 baud")) << out;
    // The blank after "-echo" matters: without it the search would also be met by "-echoe",
    // "-echok" or "-echonl".
    for (const char *flag : {"-icanon", "-echo ", "-isig", "-iexten", "-opost", "-icrnl", "-ixon",
                             "-istrip", "-inlcr", "-igncr", "-brkint", "-parmrk", "-ignbrk", "cs8",
                             "-parenb", "-cstopb", "-crtscts", "cread", "clocal", "hupcl", "min = 1"})
        EXPECT_NE(std::string::npos, out.find(flag)) << flag << " missing in: " << out;
}

TEST_F(PklUart, EveryStandardRateOpensAtItsOwnSpeed)
{
    const struct {
        uint32_t baud;
        speed_t speed;
    } cases[] = {
        {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
        {921600, B921600}, {1000000, B1000000}, {4000000, B4000000},
        {12345, B9600}, // not a standard rate
        {0, B9600},
    };
    // The port is not closed between rounds, so this also checks that a second init of an open
    // port succeeds and takes the new speed. Both directions are compared, as termios keeps an
    // input and an output speed.
    for (const auto &tc : cases) {
        pkl_uart_cfg c = cfg8n1(tc.baud);
        ASSERT_EQ(0, pkl_uart_init(kA, &c)) << tc.baud;
        struct termios t = attrs(pty.a());
        EXPECT_EQ(tc.speed, cfgetospeed(&t)) << tc.baud;
        EXPECT_EQ(tc.speed, cfgetispeed(&t)) << tc.baud;
    }
}

// A pseudo-terminal always reports CS8 without parity, so framing is checked on the attributes
// the port computes; stop bits and flow control also on the device.
TEST(PklUartAttrs, FramingAndFlowControl)
{
    // Parity 1 is odd (PARENB with PARODD), 2 is even (PARENB alone). Stop code 3 sets CSTOPB,
    // while 1 and 2 leave it clear. Flow control 1 is CRTSCTS, 2 is IXON with IXOFF. The last row
    // is out of range in parity, data bits, stop bits and flow control, and must come out as 8
    // data bits, no parity, one stop bit and no flow control.
    const struct {
        pkl_uart_cfg cfg;
        tcflag_t csize, cset, cclear, iset, iclear;
    } cases[] = {
        {{9600, 1, 7, 3, 1}, CS7, PARENB | PARODD | CSTOPB | CRTSCTS, 0, 0, IXON | IXOFF | IXANY},
        {{9600, 2, 6, 1, 2}, CS6, PARENB, PARODD | CSTOPB | CRTSCTS, IXON | IXOFF, IXANY},
        {{9600, 0, 5, 2, 0}, CS5, 0, PARENB | PARODD | CSTOPB | CRTSCTS, 0, IXON | IXOFF | IXANY},
        {{9600, 9, 9, 0, 7}, CS8, 0, PARENB | PARODD | CSTOPB | CRTSCTS, 0, IXON | IXOFF | IXANY},
    };
    for (const auto &tc : cases) {
        struct termios t;
        memset(&t, 0xFF, sizeof(t)); // every flag set before: the port must clear what it clears
        // VTIME gets a value of its own to show that the port leaves it alone, whereas VMIN, 0xFF
        // after the memset, must become 1.
        t.c_cc[VTIME] = 7;
        pkl_uart_apply_cfg(&t, &tc.cfg);
        EXPECT_EQ(tc.csize, t.c_cflag & CSIZE);
        // Masking with the expected bits checks only those; a row with 0 here expects no bit set
        // and relies on the clear mask instead.
        EXPECT_EQ(tc.cset, t.c_cflag & tc.cset);
        EXPECT_EQ(0u, t.c_cflag & tc.cclear);
        EXPECT_EQ(tc.iset, t.c_iflag & tc.iset);
        EXPECT_EQ(0u, t.c_iflag & tc.iclear);
        EXPECT_EQ((tcflag_t)(CREAD | CLOCAL | HUPCL), t.c_cflag & (CREAD | CLOCAL | HUPCL));
        EXPECT_EQ(0u, t.c_oflag & OPOST);
        EXPECT_EQ(0u, t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN));
        EXPECT_EQ(0u, t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL));
        EXPECT_EQ(1, t.c_cc[VMIN]);
        EXPECT_EQ(7, t.c_cc[VTIME]);
    }
}

TEST_F(PklUart, StopBitsAndFlowControlOnTheDevice)
{
    pkl_uart_cfg two_rts = {57600, 0, 8, 3, 1};
    ASSERT_EQ(0, pkl_uart_init(kA, &two_rts));
    struct termios t = attrs(pty.a());
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    // The second init runs on the open port, so the stop bit and CRTSCTS set by the first must be
    // taken back, not merely left unset.
    pkl_uart_cfg xon = {57600, 0, 8, 1, 2};
    ASSERT_EQ(0, pkl_uart_init(kA, &xon));
    t = attrs(pty.a());
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_EQ((tcflag_t)(IXON | IXOFF), t.c_iflag & (IXON | IXOFF | IXANY));
    ASSERT_EQ(0, pkl_uart_init(kA, &two_rts));
    EXPECT_EQ(0, pkl_uart_deinit(kA)); // clears hardware flow control before closing
    // The settings can still be read after the port is closed, because socat holds the master side
    // and so the terminal lives on.
    t = attrs(pty.a());
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
}

TEST_F(PklUart, BytesWrittenOnOneSideAreReadOnTheOther)
{
    pkl_uart_cfg c = cfg8n1(115200);
    ASSERT_EQ(0, pkl_uart_init(kA, &c));
    ASSERT_EQ(0, pkl_uart_init(kB, &c));
    uint8_t buf[64];
    // An empty line gives an error from the read, not 0 and not a blocking call, which is why the
    // loops below wait for data before each read.
    EXPECT_EQ(PKL_UART_ERR_READ, pkl_uart_read(kB, buf, sizeof(buf))); // nothing pending
    EXPECT_EQ(PKL_UART_ERR_TIMEOUT, pkl_uart_wait_for_data(kB, 50));

    // Every byte value, control characters included, passes unchanged in raw mode.
    uint8_t frame[256];
    for (int i = 0; i < 256; i++)
        frame[i] = (uint8_t)i;
    ASSERT_EQ(256, pkl_uart_write(kA, frame, sizeof(frame)));
    std::string got;
    // The buffer holds 64 bytes, so the 256-byte frame takes at least four reads. A read may
    // return any part of it, so the loop counts bytes, not rounds.
    while (got.size() < 256) {
        ASSERT_EQ(0, pkl_uart_wait_for_data(kB, 3000)) << "after " << got.size() << " bytes";
        int n = pkl_uart_read(kB, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        // The length is passed explicitly since the frame begins with a zero byte, at which a C
        // string would end.
        got.append((const char *)buf, (size_t)n);
    }
    EXPECT_EQ(std::string((const char *)frame, 256), got);

    ASSERT_EQ(3, pkl_uart_write(kB, (const uint8_t *)"\x1a\xc0\x7e", 3));
    // With data on its way, even a timeout of -1 must come back with 0.
    ASSERT_EQ(0, pkl_uart_wait_for_data(kA, -1));
    std::string back;
    while (back.size() < 3) {
        ASSERT_EQ(0, pkl_uart_wait_for_data(kA, 3000));
        int n = pkl_uart_read(kA, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        back.append((const char *)buf, (size_t)n);
    }
    EXPECT_EQ("\x1a\xc0\x7e", back);
}

TEST_F(PklUart, IdsAndClosedPorts)
{
    pkl_uart_cfg c = cfg8n1(9600);
    // The port prints its complaints to standard output, so they are captured and compared after
    // the five failing calls.
    testing::internal::CaptureStdout();
    EXPECT_EQ(PKL_UART_ERR_PARAM, pkl_uart_init(PKL_UART_PORT(2, 0), &c));
    EXPECT_EQ(PKL_UART_ERR_PARAM, pkl_uart_init(PKL_UART_PORT(4, 0), &c));
    EXPECT_EQ(PKL_UART_ERR_PARAM, pkl_uart_init(PKL_UART_PORT(0, 32), &c));
    EXPECT_EQ(PKL_UART_ERR_PARAM, pkl_uart_init(kA, nullptr));
    // Type 0 maps to ttyS, so number 9 leads to /dev/ttyS9 under the root, where SetUp made no
    // link.
    EXPECT_EQ(PKL_UART_ERR_OPEN, pkl_uart_init(PKL_UART_PORT(0, 9), &c)); // no such device
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Invalid uart type 2\n")) << out;
    EXPECT_NE(std::string::npos, out.find("invalid uart type 4\n")) << out;
    EXPECT_NE(std::string::npos, out.find("invalid uart number 32\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Failed to open " + root.at("/dev/ttyS9") + "\n")) << out;

    uint8_t b[4];
    // The init with a null configuration was refused above and must have left kA closed.
    EXPECT_EQ(PKL_UART_ERR_PORT, pkl_uart_write(kA, b, 1)); // never opened
    EXPECT_EQ(PKL_UART_ERR_PORT, pkl_uart_read(kA, b, 1));
    EXPECT_EQ(PKL_UART_ERR_PORT, pkl_uart_wait_for_data(kA, 0));
    ASSERT_EQ(0, pkl_uart_init(kA, &c));
    EXPECT_EQ(0, pkl_uart_deinit(kA));
    EXPECT_EQ(PKL_UART_ERR_PORT, pkl_uart_write(kA, b, 1)); // closed
    // Closing twice, or closing a port of an unknown type, counts as success, so callers need not
    // track whether a port is open.
    EXPECT_EQ(0, pkl_uart_deinit(kA));
    EXPECT_EQ(0, pkl_uart_deinit(PKL_UART_PORT(9, 0)));
}

} // namespace
