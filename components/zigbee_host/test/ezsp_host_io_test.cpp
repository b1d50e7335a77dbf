// Serial layer of the NCP line over the port layer: the device name rule, the line set-up, the
// receive ring under a stream larger than itself, the host's ASH over it against the simulated
// NCP (its device dev/ttyS1 linked under the file-system root), and the speed probe.
#include "framework/ezsp-host-io.h"
#include "framework/ezsp-host.h"
#include "framework/ezsp-protocol.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace zbh;

namespace {

// Open descriptors of this process that lead to path.
int fds_to(const std::string &path)
{
    char want[PATH_MAX];
    // The links under /proc/self/fd name the resolved file, so path is resolved first and a
    // symlink such as dev/ttyS1 counts as its target. A path that does not resolve counts as 0.
    if (!realpath(path.c_str(), want))
        return 0;
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    // A failed opendir leaves d null and the loop ends at once with n at 0. The entries "." and
    // ".." are directories, so readlink fails on them and they are passed over.
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        char link[300], target[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%s", e->d_name);
        // readlink writes no terminator. The byte held back here leaves room for the zero stored
        // at target[l].
        ssize_t l = readlink(link, target, sizeof(target) - 1);
        if (l > 0) {
            target[l] = 0;
            n += strcmp(target, want) == 0;
        }
    }
    if (d)
        closedir(d);
    return n;
}

// A root whose dev/ttyS1 is a link to target.
struct LinkedRoot {
    // The body runs after the member initialisers, so ok starts false and turns true only if the
    // link was made. Tests assert it before they use the device name.
    explicit LinkedRoot(const std::string &target)
    {
        mkdir(root.at("/dev").c_str(), 0755);
        ok = symlink(target.c_str(), root.at("/dev/ttyS1").c_str()) == 0;
    }
    fx::TempRoot root{false};
    bool ok = false;
};

void configure(const char *dev, uint32_t baud, bool rtscts)
{
    ezsp_io_cfg c;
    // Fields that are not set below go to the layer as zero, not as stack contents.
    memset(&c, 0, sizeof(c));
    snprintf(c.port_name, sizeof(c.port_name), "%s", dev);
    c.baud = baud;
    c.stop_bits = 1;
    c.rtscts = rtscts;
    c.out_block_len = 256;
    c.in_block_len = 256;
    ezsp_io_configure(&c);
}

} // namespace

TEST(EzspIo, PortIdOfADeviceName)
{
    // The id is the number in the name plus a multiple of 65536 for the kind: 0 for ttyS, 1 for
    // ttyUSB, 3 for ttyWCH, so ttyWCH2 gives 196610. The names giving -1 cover another kind, no
    // digits, no /dev/ prefix, a non-digit, and a number too large for an int32_t.
    const struct {
        const char *dev;
        int32_t id;
    } cases[] = {
        {"/dev/ttyS1", 1},           {"/dev/ttyUSB0", 65536},   {"/dev/ttyWCH2", 3 * 65536 + 2},
        {"/dev/ttyS12", 12},         {"/dev/ttyACM0", -1},      {"/dev/ttyS", -1},
        {"ttyS1", -1},               {"/dev/ttyUSBx", -1},      {"/dev/ttyS99999999999", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ezsp_io_port_of(c.dev), c.id) << c.dev;
    EXPECT_EQ(ezsp_io_port_of(nullptr), -1);
}

TEST(EzspIo, CommandLineChoosesSpeedAndFlowControl)
{
    char p0[] = "Silicon_host", p1[] = "-n", p2[] = "1", p3[] = "-p", p4[] = "/dev/ttyUSB3", bad[] = "-x";
    // With "-n 1" the expected set-up is 57600 without RTS/CTS. The second call leaves the option
    // out and must give 115200 with RTS/CTS, so nothing of the first choice may carry over.
    char *with_n[] = {p0, p1, p2, p3, p4};
    ASSERT_EQ(ezsp_io_configure_from_args(5, with_n), 0);
    EXPECT_STREQ(ezsp_io_config()->port_name, "/dev/ttyUSB3");
    EXPECT_EQ(ezsp_io_config()->baud, 57600u);
    EXPECT_FALSE(ezsp_io_config()->rtscts);
    char *plain[] = {p0, p3, p4};
    ASSERT_EQ(ezsp_io_configure_from_args(3, plain), 0);
    EXPECT_EQ(ezsp_io_config()->baud, 115200u);
    EXPECT_TRUE(ezsp_io_config()->rtscts);
    char *wrong[] = {p0, bad};
    EXPECT_EQ(ezsp_io_configure_from_args(2, wrong), -1);
}

TEST(EzspIo, LineSetUpFlowControlAndBootloaderMode)
{
    // The layer opens the slave side by name through the link, while the test keeps its own
    // descriptor to it. Terminal settings belong to the device, not to a descriptor, so tcgetattr
    // on slave shows what the layer set.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    LinkedRoot r(ttyname(slave));
    ASSERT_TRUE(r.ok);
    // Without rtscts the line uses XON/XOFF, with it CRTSCTS. Bootloader mode turns both off even
    // when rtscts is asked for, as the last row shows.
    const struct {
        bool rtscts, bootloader;
        bool crtscts, ixon;
        speed_t speed;
    } cases[] = {
        {true, false, true, false, B115200},
        {false, false, false, true, B57600},
        {true, true, false, false, B115200},
    };
    for (const auto &c : cases) {
        // The trace number packs both flags: the rows show as 2, 0 and 3.
        SCOPED_TRACE(c.rtscts * 2 + c.bootloader);
        configure("/dev/ttyS1", c.speed == B57600 ? 57600 : 115200, c.rtscts);
        int32_t port = -1;
        char err[128] = "";
        ASSERT_EQ(ezspSetupSerialPort(&port, err, sizeof(err), c.bootloader), EZSP_SUCCESS) << err;
        EXPECT_EQ(port, 1);
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        ezspSerialClose();
        EXPECT_EQ(ezspSerialGetPort(), -1);
    }
    // A name of no known kind: 0x21 with the error text; a missing device: the same.
    for (const char *dev : {"/dev/ttyACM0", "/dev/ttyS7"}) {
        configure(dev, 115200, true);
        // Starting from 5 proves that a failed set-up itself writes -1 to the port.
        int32_t port = 5;
        char err[128] = "";
        EXPECT_EQ(ezspSetupSerialPort(&port, err, sizeof(err), false), EZSP_HOST_FATAL_ERROR) << dev;
        EXPECT_EQ(port, -1);
        EXPECT_NE(err[0], '\0');
        EXPECT_EQ(ezspSerialInit(), EZSP_HOST_FATAL_ERROR);
        EXPECT_EQ(ezsp_io_ash_error(), EZSP_ERROR_SERIAL_INIT);
        EXPECT_EQ(ezspResetDtr(), EZSP_SUCCESS) << "tolerant";
    }
    close(master);
    close(slave);
}

// The stream also sets the link-busy flag, which a quiet line clears; a frame after it is read at
// once.
TEST(EzspIo, AStreamLargerThanTheRingArrivesWholeAndInOrder)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // On Linux the termios calls on a pty master act on the slave's settings. Raw mode keeps the
    // terminal from echoing or translating bytes of the stream.
    struct termios raw;
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    LinkedRoot r(ttyname(slave));
    ASSERT_TRUE(r.ok);
    configure("/dev/ttyS1", 115200, true);
    ASSERT_EQ(ezspSerialInit(), EZSP_SUCCESS);
    // The odd 123 bytes make the stream end part of the way through the ring after it has wrapped.
    std::vector<uint8_t> sent(3 * EZSP_IO_RING + 123);
    // i * 7 alone repeats every 256 bytes. The i / 251 term breaks that: byte 0 is 0 but byte 256
    // is 1, so a lost or doubled block of 256 bytes shows in the comparison.
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = (uint8_t)(i * 7 + i / 251);
    // A pty holds far less than an unbounded stream, so a write may block until the other side
    // reads. Writing from its own thread lets the test read meanwhile, and a short write goes on
    // from done.
    std::thread writer([&] {
        size_t done = 0;
        while (done < sent.size()) {
            ssize_t n = write(master, sent.data() + done, sent.size() - done);
            if (n > 0)
                done += (size_t)n;
        }
    });
    std::vector<uint8_t> got;
    ash_serial_ops ops;
    ezsp_io_serial_ops(&ops);
    while (got.size() < sent.size()) {
        if (ops.wait(ops.ctx, 2000) != 1)
            break;
        uint8_t b;
        // The ring is emptied before the next wait, so one wake-up may yield many bytes.
        while (ezspSerialReadByte(&b) == EZSP_SUCCESS)
            got.push_back(b);
    }
    writer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    // With the whole stream taken, the ring must be empty: no byte came twice or from elsewhere.
    EXPECT_EQ(ezspSerialReadFlush(), EZSP_NO_RX_DATA);
    EXPECT_TRUE(ezsp_io_link_busy()) << "a stream of far more than ten chunks";
    // The quiet line clears the flag (the receive thread's wait ends for it while it is set).
    for (int i = 0; i < 500 && ezsp_io_link_busy(); i++)
        usleep(10000);
    EXPECT_FALSE(ezsp_io_link_busy());
    // One frame on the quiet line is taken at once and does not set it again.
    const uint8_t frame[] = {0x81, 0x60, 0x59, 0x7E};
    ASSERT_EQ(write(master, frame, sizeof(frame)), (ssize_t)sizeof(frame));
    got.clear();
    // The frame may arrive in pieces, so the loop waits again until all four bytes are in or a
    // wait brings nothing for 2 s.
    while (got.size() < sizeof(frame) && ops.wait(ops.ctx, 2000) == 1) {
        uint8_t b;
        while (ezspSerialReadByte(&b) == EZSP_SUCCESS)
            got.push_back(b);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(frame, frame + sizeof(frame)));
    EXPECT_FALSE(ezsp_io_link_busy());
    ezspSerialClose();
    close(master);
    close(slave);
}

// The receive thread's link-busy count, step by step on its clock (ms). A thread that runs late
// finds the data that follows a quiet line in a wait that had not yet timed out: that ends the
// busy spell as the time-out would have; the flag left set would make every later wait endless
// and hold the device discovery off an idle line for good.
TEST(EzspIo, LinkBusyFlagFollowsTheQuietLineWhicheverWayTheWaitEnds)
{
    enum Kind { CHUNKS, DATA, TIME_OUT };
    struct Step {
        const char *what;
        Kind kind;
        uint64_t at;    // the wait's end, or the last of the chunks (read one ms apart)
        unsigned count; // chunks
        bool busy;
    };
    // One counter runs through all rows, so their order matters. Chunks at 1 to 10 leave the flag
    // clear and the one at 11 sets it. Data at 16 is only 5 ms after the last chunk and keeps it;
    // data at 26 is 10 ms after the chunk at 16 and clears it. The chunk at 26 then counts as the
    // first, so ten more, at 27 to 36, set the flag again.
    const Step steps[] = {
        {"ten chunks in a row", CHUNKS, 10, 10, false},
        {"the eleventh", CHUNKS, 11, 1, true},
        {"data 5 ms after the last chunk", DATA, 16, 0, true},
        {"its chunk", CHUNKS, 16, 1, true},
        {"data 10 ms after the last chunk, found late by the timed wait", DATA, 26, 0, false},
        {"its chunk", CHUNKS, 26, 1, false},
        {"ten more without a pause", CHUNKS, 36, 10, true},
        {"the time-out", TIME_OUT, 46, 0, false},
        {"data after the endless wait", DATA, 5000, 0, false},
        {"its chunk", CHUNKS, 5000, 1, false},
    };
    ezsp_io_busy b = {};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.kind == CHUNKS) {
            // Spreads the chunks one ms apart so that the last falls on s.at: at 36 with a count
            // of 10, t runs from 27 to 36.
            for (uint64_t t = s.at + 1 - s.count; t <= s.at; t++)
                ezsp_io_busy_chunk(&b, t);
        } else {
            ezsp_io_busy_waited(&b, s.kind == DATA, s.at);
        }
        EXPECT_EQ(b.busy, s.busy);
        // While busy the next wait is timed, so that silence can clear the flag; otherwise -1
        // makes it endless.
        EXPECT_EQ(ezsp_io_busy_wait_ms(&b), s.busy ? EZSP_IO_QUIET_MS : -1);
    }
}

TEST(EzspIo, FlagResynchronisationDropsUpToTheFlag)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    LinkedRoot r(ttyname(slave));
    ASSERT_TRUE(r.ok);
    configure("/dev/ttyS1", 115200, true);
    ASSERT_EQ(ezspSerialInit(), EZSP_SUCCESS);
    // The flag byte 0x7E is third, so resynchronisation drops 0x12, 0x34 and the flag itself,
    // which is the 3 in the log line, and 0xC1 is read next.
    const uint8_t junk[] = {0x12, 0x34, 0x7E, 0xC1, 0x02};
    ASSERT_EQ(write(master, junk, sizeof(junk)), (ssize_t)sizeof(junk));
    ash_serial_ops ops;
    ezsp_io_serial_ops(&ops);
    uint16_t n = 0;
    // All five bytes must be in the ring before the resynchronisation, or its count could differ.
    // The result of wait is ignored because n decides; the limit is 200 waits of 20 ms.
    for (int i = 0; i < 200 && n < sizeof(junk); i++) {
        ops.wait(ops.ctx, 20);
        ezspSerialReadAvailable(&n);
    }
    ASSERT_EQ(n, sizeof(junk));
    log_clear();
    ezspSerialFlagResync();
    EXPECT_EQ(log_count("ASH_FLAG KORA check, abnormal_data_num:3."), 1);
    uint8_t b = 0;
    ASSERT_EQ(ezspSerialReadByte(&b), EZSP_SUCCESS);
    EXPECT_EQ(b, 0xC1);
    ezspSerialClose();
    close(master);
    close(slave);
}

TEST(EzspIo, HostStartsTheSimulatedNcpThroughTheLayer)
{
    NcpSimProcess sim;
    ASSERT_TRUE(sim.start());
    LinkedRoot r(sim.pty());
    ASSERT_TRUE(r.ok);
    configure("/dev/ttyS1", 115200, true);
    // A lambda without captures can become a plain function pointer but cannot reach ordinary
    // locals, hence the static counters.
    static int opened = 0, closed = 0;
    ezspSerialPortRegisterCallback([](bool open, int32_t port, int32_t) {
        // The callback may ask for the port: it sees the port it is told of while open, -1 after.
        if (port == 1 && ezspSerialGetPort() == (open ? 1 : -1))
            (open ? opened : closed)++;
    });
    ASSERT_EQ(ezspSerialInit(), EZSP_SUCCESS);
    EXPECT_EQ(opened, 1);
    ash_serial_ops ops;
    ezsp_io_serial_ops(&ops);
    ezsp_host h;
    ezsp_host_init(&h, &ops, nullptr, nullptr);
    uint8_t protocol = 0, stack = 0;
    uint16_t ver = 0;
    EXPECT_EQ(ezsp_host_start(&h, 7, &protocol, &stack, &ver), EZSP_SUCCESS);
    EXPECT_EQ(protocol, 7);
    EXPECT_EQ(stack, 2);
    uint8_t rsp[8];
    size_t n = 0;
    EXPECT_EQ(ezsp_command(&h, EZSP_GET_NODE_ID, nullptr, 0, rsp, sizeof(rsp), &n), EZSP_SUCCESS);
    EXPECT_EQ(n, 2u);
    // The host works through ops, which lead to the open port, so it is destroyed before the port
    // is closed.
    ezsp_host_destroy(&h);
    ezspSerialClose();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(ezspSerialPortRegisterCallback(nullptr), 0) << "a callback is stored once";
    EXPECT_EQ(fds_to(sim.pty()), 0);
}

TEST(EzspIo, SpeedProbe)
{
    const struct {
        const char *name;
        int sim_baud; // 0: nobody answers
        int rc;
        uint32_t speed;
    } cases[] = {
        {"NCP at 115200", 115200, 0, 115200},
        {"NCP only at 57600", 57600, 0, 57600},
        {"no NCP", 0, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NcpSimProcess sim;
        // These stay -1 when the simulator supplies the pty, which tells the end of the loop
        // whether there is anything to close.
        int master = -1, slave = -1;
        std::string dev;
        if (c.sim_baud) {
            ASSERT_TRUE(sim.start(c.sim_baud));
            dev = sim.pty();
        } else {
            ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            dev = ttyname(slave);
        }
        LinkedRoot r(dev);
        ASSERT_TRUE(r.ok);
        // Without a simulator the test itself holds the slave open, so the probe is checked
        // against this count and not against 0.
        int open_before = fds_to(dev);
        uint32_t speed = 0;
        EXPECT_EQ(ezsp_io_probe_speed("/dev/ttyS1", &speed), c.rc);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(fds_to(dev), open_before) << "no port left open";
        if (c.sim_baud) {
            // The number of resets is left open, but a successful probe must have asked for the
            // version exactly once.
            EXPECT_GE(sim.count("rx RST"), 1);
            EXPECT_EQ(sim.count("ezsp version desired 7"), c.rc == 0 ? 1 : 0);
        }
        if (master >= 0) {
            close(master);
            close(slave);
        }
    }
}

TEST(EzspIo, WritesThatStallOnAFullLineLoseNoByte)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    LinkedRoot r(ttyname(slave));
    ASSERT_TRUE(r.ok);
    ezsp_io_cfg c;
    memset(&c, 0, sizeof(c));
    snprintf(c.port_name, sizeof(c.port_name), "/dev/ttyS1");
    c.baud = 115200;
    c.stop_bits = 1;
    c.rtscts = true;
    c.out_block_len = 512;
    c.in_block_len = 256;
    ezsp_io_configure(&c);
    ASSERT_EQ(ezspSerialInit(), EZSP_SUCCESS);
    std::vector<uint8_t> sent;
    // Returns true only when it stopped on a full line; reaching upto and a refused byte both
    // return false. With stop_on_full false it keeps asking until there is space, so something
    // must be draining the line by then.
    auto produce = [&](size_t upto, bool stop_on_full) -> bool {
        while (sent.size() < upto) {
            if (ezspSerialWriteAvailable() != EZSP_SUCCESS) {
                if (stop_on_full)
                    return true;
                continue;
            }
            uint8_t b = (uint8_t)(sent.size() * 13 + sent.size() / 256);
            if (ezspSerialWriteByte(b) != EZSP_SUCCESS)
                return false;
            // A byte is recorded only once the layer has accepted it, so sent is exactly what must
            // come out at the master.
            sent.push_back(b);
        }
        return false;
    };
    // Nobody reads: the line fills and write available says no space.
    ASSERT_TRUE(produce(1 << 20, true));
    EXPECT_EQ(ezspSerialWriteAvailable(), EZSP_NO_TX_SPACE) << "still no space while the line is full";
    std::vector<uint8_t> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t b[1024];
        // The order of the test matters: sent.size() is looked at only once done is set, after the
        // last push_back, so the two threads never use the vector at the same time.
        while (!done || got.size() < sent.size()) {
            struct pollfd p = {master, POLLIN, 0};
            // After done, 200 ms of silence ends the loop, so lost bytes show up as a size
            // mismatch and not as a hang.
            if (poll(&p, 1, 200) <= 0) {
                if (done)
                    break;
                continue;
            }
            ssize_t n = read(master, b, sizeof(b));
            if (n > 0)
                got.insert(got.end(), b, b + n);
        }
    });
    size_t total = sent.size() + 5000;
    produce(total, false);
    // Accepted bytes may still wait inside the layer. They are pushed out before done is set,
    // while the reader still makes room.
    while (ezsp_io_tx_pending())
        ezspSerialWriteFlush();
    done = true;
    // got belongs to the reader thread until this join; the comparisons come after it.
    reader.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    ezspSerialClose();
    close(master);
    close(slave);
}
