// Block transfer on cluster 0xED00 against the Python fake host, its timers on the driven clock:
// the test plays the device with block transfer, answering the gateway's frames as the protocol
// describes; the delivered payload is seen at the uplink.
#include "z3_core_fixture.h"

#include "kora_z3_com_pro.h"
#include "kora_z3_packet.h"
#include "kora_z3_uplink.h"
#include "subdev_sdk_api.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "uni_time.h"

#include <fstream>

namespace {

using namespace zcf;

std::atomic<uint64_t> g_now{9000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;

const char *kDev = "00124b00ed000001";   // block transfer allowed
const char *kPlain = "00124b00ed000002"; // without it

std::mutex g_mu2;
std::vector<std::string> g_up;        // uplink frames other than 0xED00
std::vector<int> g_progress;
int progress_cb(z3_packet_cmd *, uint16_t, int p)
{
    std::lock_guard<std::mutex> g(g_mu2);
    g_progress.push_back(p);
    return 0;
}
std::vector<int> progress_seen()
{
    std::lock_guard<std::mutex> g(g_mu2);
    return g_progress;
}

struct Frame {
    uint8_t kind;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> le(uint32_t v, int n)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> r;
    for (const auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}
uint8_t sum(const std::vector<uint8_t> &d)
{
    uint8_t s = 0;
    for (uint8_t b : d)
        s = (uint8_t)(s + b);
    return s;
}

std::vector<uint8_t> notify(uint16_t id, uint32_t total, uint16_t cluster = 0xE004, uint8_t ft = 1, uint8_t cmd = 2)
{
    return cat({le(id, 2), le(total, 4), le(0, 4), le(cluster, 2), {ft, cmd}, le(0, 2)});
}
std::vector<uint8_t> notify_rsp(uint8_t st, uint16_t id, uint32_t total, uint16_t cluster = 0xE004, uint8_t ft = 1,
                                uint8_t cmd = 2)
{
    return cat({{st}, le(id, 2), le(total, 4), le(0, 4), le(cluster, 2), {ft, cmd}, le(0, 2)});
}
std::vector<uint8_t> block_req(uint16_t id, uint32_t offset, uint8_t max) { return cat({le(id, 2), le(offset, 4), {max}}); }
std::vector<uint8_t> block_rsp(uint16_t id, uint32_t offset, const std::vector<uint8_t> &d, int bad_sum = 0)
{
    return cat({{0}, le(id, 2), le(offset, 4), {(uint8_t)d.size()}, d, {(uint8_t)(sum(d) + bad_sum)}});
}
std::vector<uint8_t> result(uint8_t st, uint16_t id) { return cat({{st}, le(id, 2), le(0, 2)}); }
std::vector<uint8_t> result_rsp(uint16_t id) { return cat({le(id, 2), le(0, 2)}); }

std::vector<uint8_t> payload(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = (uint8_t)(i * 7 + 3);
    return p;
}

class Packet : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, uni_time_init());
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
        for (const char *id : {kDev, kPlain}) {
            ASSERT_TRUE(fx::subdev_add_local(3, id));
            kora_iot_get_dev_if(id)->uddd = 0x0200;
        }
        kora_iot_get_dev_if(kDev)->uddd2 = Z3_UDDD2_BLOCK_TRANSFER;
        kora_z3_set_network_ready(1);
        kora_z3_set_permit(0);
        ASSERT_EQ(0, kora_z3_packet_init());
        ASSERT_EQ(0, kora_z3_packet_init()); // started once
        z3_uplink_ops u = kora_z3_uplink_get_ops();
        ASSERT_NE(nullptr, u.packet_recv);
        u.raw_report = [](const z3_zcl_msg *m, const uint8_t *d, uint32_t n) {
            if (m->cluster_id == Z3_PACKET_CLUSTER)
                return;
            char b[64];
            snprintf(b, sizeof b, "0x%04x %u %u ", m->cluster_id, m->cmd_type, m->cmd_id);
            std::lock_guard<std::mutex> g(g_mu2);
            g_up.push_back(b + zb_hex(std::vector<uint8_t>(d, d + n)));
        };
        kora_z3_uplink_set_ops(&u);
    }
    static void TearDownTestSuite()
    {
        z3_uplink_ops u = kora_z3_uplink_get_ops();
        u.raw_report = nullptr;
        kora_z3_uplink_set_ops(&u);
        CoreFixture::TearDownTestSuite();
    }
    void SetUp() override
    {
        CoreFixture::SetUp();
        // Whatever a case left open ends with its time-outs.
        for (int i = 0; i < 20 && (kora_z3_packet_list_num(0) || kora_z3_packet_list_num(1) ||
                                   kora_z3_packet_list_num(2));
             i++)
            advance(10000);
        host->drain();
        std::lock_guard<std::mutex> g(g_mu2);
        g_up.clear();
        g_progress.clear();
    }
    static void advance(uint64_t ms)
    {
        g_now += ms;
        pal_sw_timer_trigger(g_waker);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // lets the pool thread run the job
    }
    static void dev_send(uint8_t kind, const std::vector<uint8_t> &d, const char *id = kDev)
    {
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        kora_z3_id_to_eui(id, m.eui64);
        m.profile_id = 0x0104;
        m.cluster_id = Z3_PACKET_CLUSTER;
        m.cmd_id = kind;
        m.cmd_type = 2;
        m.src_endpoint = 1;
        m.data_len = (uint16_t)d.size();
        std::vector<uint8_t> b((uint8_t *)&m, (uint8_t *)&m + Z3_ZCL_MSG_WIRE_LEN);
        b.insert(b.end(), d.begin(), d.end());
        ASSERT_TRUE(host->send(HOST_MSG_ZCL_REPORT, b));
    }
    // The gateway's next 0xED00 frame to the device (kind 0xFF: none within the bound).
    static Frame next(int ms = 3000)
    {
        for (std::vector<uint8_t> d = host->recv(ms); !d.empty(); d = host->recv(ms)) {
            z3_zcl_msg m;
            memcpy(&m, &d[4], Z3_ZCL_MSG_WIRE_LEN);
            if (d[0] != HOST_MSG_ZCL_SEND || m.cluster_id != Z3_PACKET_CLUSTER)
                continue;
            char id[17];
            kora_z3_eui_to_id(m.eui64, id);
            EXPECT_STREQ(kDev, id);
            EXPECT_EQ(2, m.cmd_type);
            EXPECT_EQ(1, m.src_endpoint);
            EXPECT_EQ(0xFF, m.dst_endpoint);
            EXPECT_EQ(1u, m.no_aps_retry);
            return {m.cmd_id, std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + m.data_len)};
        }
        return {0xFF, {}};
    }
    static std::vector<std::string> uplink()
    {
        std::lock_guard<std::mutex> g(g_mu2);
        return g_up;
    }
    static z3_zcl_msg header(const char *id, uint16_t cluster = 0xE004, uint8_t cmd = 2, uint8_t type = 2)
    {
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        kora_z3_id_to_eui(id, m.eui64);
        m.cluster_id = cluster;
        m.cmd_id = cmd;
        m.cmd_type = type;
        return m;
    }
};

TEST_F(Packet, LargeFrameGoesInBlocksOfFiftyToABlockDevice)
{
    kora_z3_packet_last_id_set(0);
    std::vector<uint8_t> p = payload(67);
    z3_zcl_msg m = header(kDev);
    m.data = p.data();
    m.data_len = 67;
    ASSERT_EQ(0, kora_z3_zcl_send(&m));
    Frame f = next();
    ASSERT_EQ(PKT_NOTIFY, f.kind);
    EXPECT_EQ("01004300000000000000" "04e001020000", zb_hex(f.data));
    dev_send(PKT_NOTIFY_RSP, notify_rsp(0, 1, 67));
    struct Step {
        uint32_t offset;
        uint8_t max;
        size_t n;
    } steps[] = {{0, 58, 50}, {50, 58, 17}};
    for (const Step &s : steps) {
        dev_send(PKT_BLOCK_REQ, block_req(1, s.offset, s.max));
        f = next();
        ASSERT_EQ(PKT_BLOCK_RSP, f.kind) << s.offset;
        std::vector<uint8_t> d(p.begin() + s.offset, p.begin() + s.offset + s.n);
        EXPECT_EQ(zb_hex(block_rsp(1, s.offset, d)), zb_hex(f.data)) << s.offset;
    }
    EXPECT_EQ(1u, kora_z3_packet_list_num(2));
    dev_send(PKT_RESULT, result(0, 1));
    f = next();
    EXPECT_EQ(PKT_RESULT_RSP, f.kind);
    EXPECT_EQ("01000000", zb_hex(f.data));
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(2) == 0; }, 3000));
    // The answered notify is dropped at the next check and never resent.
    advance(Z3_PACKET_CMD_CHECK_MS);
    EXPECT_EQ(0xFF, next(300).kind);
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(0) == 0; }, 3000));

    // Without block transfer the frame goes out whole.
    z3_zcl_msg plain = header(kPlain);
    plain.data = p.data();
    plain.data_len = 67;
    ASSERT_EQ(0, kora_z3_zcl_send(&plain));
    std::vector<uint8_t> d = host->recv();
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    EXPECT_EQ(HOST_MSG_ZCL_SEND, d[0]);
    EXPECT_EQ(zb_hex(p), zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + 67)));
}

TEST_F(Packet, PayloadFromTheDeviceIsPulledAndDeliveredOnce)
{
    std::vector<uint8_t> p = payload(300);
    dev_send(PKT_NOTIFY, notify(0x1234, 300));
    Frame f = next();
    ASSERT_EQ(PKT_NOTIFY_RSP, f.kind);
    EXPECT_EQ(zb_hex(notify_rsp(0, 0x1234, 300)), zb_hex(f.data));
    for (uint32_t off = 0; off < 300;) {
        f = next();
        ASSERT_EQ(PKT_BLOCK_REQ, f.kind) << off;
        ASSERT_EQ(zb_hex(block_req(0x1234, off, 58)), zb_hex(f.data));
        size_t n = std::min<size_t>(58, 300 - off);
        dev_send(PKT_BLOCK_RSP, block_rsp(0x1234, off, std::vector<uint8_t>(p.begin() + off, p.begin() + off + n)));
        off += n;
    }
    f = next();
    ASSERT_EQ(PKT_RESULT, f.kind);
    EXPECT_EQ(zb_hex(result(0, 0x1234)), zb_hex(f.data));
    // Not delivered before the device confirms.
    advance(Z3_PACKET_RECV_CHECK_MS);
    EXPECT_TRUE(uplink().empty());
    dev_send(PKT_RESULT_RSP, result_rsp(0x1234));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    advance(Z3_PACKET_RECV_CHECK_MS);
    ASSERT_TRUE(wait_until([] { return uplink().size() == 1; }, 3000));
    EXPECT_EQ("0xe004 2 2 " + zb_hex(p), uplink()[0]);
    advance(Z3_PACKET_RECV_CHECK_MS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, uplink().size());
    EXPECT_EQ(0u, kora_z3_packet_list_num(1));
}

TEST_F(Packet, FaultsFromTheDevice)
{
    struct Case {
        const char *name;
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> frames; // from the device
        std::vector<std::pair<uint8_t, std::string>> answers;           // gateway frames in order
    } cases[] = {
        {"bad sum",
         {{PKT_NOTIFY, notify(7, 4)}, {PKT_BLOCK_RSP, block_rsp(7, 0, {1, 2, 3, 4}, 1)}},
         {{PKT_NOTIFY_RSP, zb_hex(notify_rsp(0, 7, 4))}, {PKT_BLOCK_REQ, zb_hex(block_req(7, 0, 58))},
          {PKT_RESULT, zb_hex(result(1, 7))}}},
        {"length byte disagrees", {{PKT_BLOCK_RSP, cat({{0}, le(8, 2), le(0, 4), {5}, {1, 2, 3}, {6}})}},
         {{PKT_RESULT, zb_hex(result(1, 8))}}},
        {"no record", {{PKT_BLOCK_RSP, block_rsp(9, 0, {1, 2})}}, {{PKT_RESULT, zb_hex(result(2, 9))}}},
        {"total 0", {{PKT_NOTIFY, notify(10, 0)}}, {{PKT_NOTIFY_RSP, zb_hex(notify_rsp(2, 10, 0))}}},
        {"total 70000", {{PKT_NOTIFY, notify(11, 70000)}}, {{PKT_NOTIFY_RSP, zb_hex(notify_rsp(2, 11, 70000))}}},
        {"short notify", {{PKT_NOTIFY, std::vector<uint8_t>(15, 0)}}, {}},
        {"kind 6", {{6, notify(12, 4)}}, {}},
    };
    for (const Case &c : cases) {
        for (const auto &fr : c.frames)
            dev_send(fr.first, fr.second);
        for (const auto &a : c.answers) {
            Frame f = next();
            EXPECT_EQ(a.first, f.kind) << c.name;
            EXPECT_EQ(a.second, zb_hex(f.data)) << c.name;
        }
        EXPECT_EQ(0xFF, next(300).kind) << c.name; // nothing more
    }
    // Only the bad sum's transfer is open; its result is resent, then given up, and the transfer
    // ends after 60 s idle.
    EXPECT_EQ(1u, kora_z3_packet_list_num(1));
    for (int i = 0; i < 62; i++)
        advance(Z3_PACKET_RECV_CHECK_MS);
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(0) + kora_z3_packet_list_num(1) == 0; }, 3000));
    host->drain();

    // A block at the wrong offset is dropped without an answer; the transfer dies after 60 s.
    dev_send(PKT_NOTIFY, notify(20, 100));
    EXPECT_EQ(PKT_NOTIFY_RSP, next().kind);
    EXPECT_EQ(PKT_BLOCK_REQ, next().kind);
    dev_send(PKT_BLOCK_RSP, block_rsp(20, 10, {1, 2, 3}));
    EXPECT_EQ(0xFF, next(300).kind);
    EXPECT_EQ(1u, kora_z3_packet_list_num(1));
    advance(Z3_PACKET_RECV_IDLE_S * 1000 - 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, kora_z3_packet_list_num(1));
    for (int i = 0; i < 3; i++)
        advance(Z3_PACKET_RECV_CHECK_MS);
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(1) == 0; }, 3000));
    EXPECT_TRUE(uplink().empty());
    for (int i = 0; i < 4; i++)
        advance(Z3_PACKET_CMD_CHECK_MS);
    host->drain();

    // A result with an error status that the device confirms still never delivers a cut payload.
    dev_send(PKT_NOTIFY, notify(21, 8));
    EXPECT_EQ(PKT_NOTIFY_RSP, next().kind);
    EXPECT_EQ(PKT_BLOCK_REQ, next().kind);
    dev_send(PKT_BLOCK_RSP, block_rsp(21, 0, {1, 2, 3}, 5));
    EXPECT_EQ(PKT_RESULT, next().kind);
    dev_send(PKT_RESULT_RSP, result_rsp(21));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 62; i++)
        advance(Z3_PACKET_RECV_CHECK_MS);
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(1) == 0; }, 3000));
    EXPECT_TRUE(uplink().empty());
}

TEST_F(Packet, FileSourceProgressAndRefusals)
{
    std::string path = root->at("/data/pkt.bin");
    std::vector<uint8_t> p = payload(120);
    std::ofstream(path, std::ios::binary).write((const char *)p.data(), p.size());
    z3_packet_src src;
    memset(&src, 0, sizeof src);
    src.type = 1;
    snprintf(src.path, sizeof src.path, "%s", path.c_str());
    z3_zcl_msg h = header(kDev, 0xE004, 7, 1);
    uint16_t id = 0;
    kora_z3_packet_last_id_set(Z3_PACKET_ID_LAST); // the id after 65000 is 0
    ASSERT_EQ(0, kora_z3_packet_send(&h, &src, &id, progress_cb));
    EXPECT_EQ(0, id);
    Frame f = next();
    ASSERT_EQ(PKT_NOTIFY, f.kind);
    EXPECT_EQ(zb_hex(notify(0, 120, 0xE004, 0, 7)), zb_hex(f.data));
    dev_send(PKT_NOTIFY_RSP, notify_rsp(0, 0, 120, 0xE004, 0, 7));
    // A file block is up to 50 bytes whatever the device asks for.
    struct Step {
        uint32_t offset;
        size_t n;
    } steps[] = {{0, 50}, {50, 50}, {100, 20}};
    for (const Step &s : steps) {
        dev_send(PKT_BLOCK_REQ, block_req(0, s.offset, 30));
        f = next();
        ASSERT_EQ(PKT_BLOCK_RSP, f.kind);
        EXPECT_EQ(zb_hex(block_rsp(0, s.offset, std::vector<uint8_t>(p.begin() + s.offset, p.begin() + s.offset + s.n))),
                  zb_hex(f.data));
    }
    dev_send(PKT_RESULT, result(0, 0));
    EXPECT_EQ(PKT_RESULT_RSP, next().kind);
    ASSERT_TRUE(wait_until([] { return progress_seen().size() == 4; }, 3000));
    EXPECT_EQ((std::vector<int>{0, 41, 83, 100}), progress_seen());

    // Past the end of the file: status 1 without data, then -1.
    g_progress.clear();
    ASSERT_EQ(0, kora_z3_packet_send(&h, &src, &id, progress_cb));
    EXPECT_EQ(1, id);
    EXPECT_EQ(PKT_NOTIFY, next().kind);
    dev_send(PKT_NOTIFY_RSP, notify_rsp(0, 1, 120, 0xE004, 0, 7));
    dev_send(PKT_BLOCK_REQ, block_req(1, 500, 58));
    f = next();
    EXPECT_EQ(PKT_BLOCK_RSP, f.kind);
    EXPECT_EQ("010100000000000000", zb_hex(f.data));
    ASSERT_TRUE(wait_until([] { return progress_seen() == std::vector<int>{-1}; }, 3000));

    // A device that never answers the notify: three sends, then -1.
    g_progress.clear();
    ASSERT_EQ(0, kora_z3_packet_send(&h, &src, &id, progress_cb));
    f = next();
    EXPECT_EQ(zb_hex(notify(id, 120, 0xE004, 0, 7)), zb_hex(f.data));
    int sends = f.kind == PKT_NOTIFY ? 1 : 0;
    for (int i = 0; i < 15 && progress_seen().empty(); i++) {
        advance(1000);
        for (f = next(50); f.kind != 0xFF; f = next(50)) {
            EXPECT_EQ(zb_hex(notify(id, 120, 0xE004, 0, 7)), zb_hex(f.data)) << i;
            sends++;
        }
    }
    ASSERT_TRUE(wait_until([] { return progress_seen() == std::vector<int>{-1}; }, 3000));
    for (f = next(300); f.kind != 0xFF; f = next(300))
        sends++;
    EXPECT_EQ(3, sends);
    EXPECT_EQ(0u, kora_z3_packet_list_num(2));

    // A refusal with the transfer's attributes ends it with -1; other attributes remove it quietly.
    g_progress.clear();
    ASSERT_EQ(0, kora_z3_packet_send(&h, &src, &id, progress_cb));
    EXPECT_EQ(PKT_NOTIFY, next().kind);
    dev_send(PKT_NOTIFY_RSP, notify_rsp(1, id, 120, 0xE004, 0, 7));
    ASSERT_TRUE(wait_until([] { return progress_seen() == std::vector<int>{-1}; }, 3000));
    g_progress.clear();
    ASSERT_EQ(0, kora_z3_packet_send(&h, &src, &id, progress_cb));
    EXPECT_EQ(PKT_NOTIFY, next().kind);
    dev_send(PKT_NOTIFY_RSP, notify_rsp(1, id, 121, 0xE004, 0, 7));
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(2) == 0; }, 3000));
    EXPECT_TRUE(progress_seen().empty());

    // Arguments.
    z3_packet_src mem;
    memset(&mem, 0, sizeof mem);
    uint8_t b[1] = {1};
    mem.data = b;
    EXPECT_EQ(-1, kora_z3_packet_send(&h, &mem, nullptr, nullptr)); // length 0
    mem.len = Z3_PACKET_MEM_MAX + 1;
    EXPECT_EQ(-1, kora_z3_packet_send(&h, &mem, nullptr, nullptr));
    mem.len = 1;
    EXPECT_EQ(-2, kora_z3_packet_send(&h, &mem, nullptr, progress_cb)); // a memory source has no callback
    EXPECT_EQ(-2, kora_z3_packet_send(nullptr, &mem, nullptr, nullptr));
    memset(src.path, 'a', 129);
    src.path[129] = 0;
    EXPECT_EQ(-2, kora_z3_packet_send(&h, &src, nullptr, progress_cb));
    EXPECT_EQ(-1, kora_z3_packet_recv(&h, b, 0));
    EXPECT_EQ(-2, kora_z3_packet_cancel(nullptr, 1));
}

TEST_F(Packet, MemoryBlocksAndCancel)
{
    std::vector<uint8_t> p = payload(200);
    z3_packet_src mem;
    memset(&mem, 0, sizeof mem);
    mem.data = p.data();
    mem.len = 200;
    z3_zcl_msg h = header(kDev);
    uint16_t id = 0;
    ASSERT_EQ(0, kora_z3_packet_send(&h, &mem, &id, nullptr));
    EXPECT_EQ(PKT_NOTIFY, next().kind);
    struct Step {
        uint32_t offset;
        uint8_t max;
        size_t n;
    } steps[] = {{155, 30, 45}, {100, 30, 30}, {100, 60, 50}, {151, 10, 49}, {150, 10, 10}};
    for (const Step &s : steps) {
        dev_send(PKT_BLOCK_REQ, block_req(id, s.offset, s.max));
        Frame f = next();
        ASSERT_EQ(PKT_BLOCK_RSP, f.kind) << s.offset;
        EXPECT_EQ(zb_hex(block_rsp(id, s.offset, std::vector<uint8_t>(p.begin() + s.offset, p.begin() + s.offset + s.n))),
                  zb_hex(f.data))
            << s.offset << " " << (int)s.max;
    }
    // After a block was served a refusal is ignored; a cancel ends the transfer.
    dev_send(PKT_NOTIFY_RSP, notify_rsp(1, id, 200));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, kora_z3_packet_list_num(2));
    ASSERT_EQ(0, kora_z3_packet_cancel(kDev, id));
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(2) == 0; }, 3000));
    dev_send(PKT_BLOCK_REQ, block_req(id, 0, 58));
    EXPECT_EQ(0xFF, next(300).kind); // no record: no answer

    // A request past the end: status 1, the transfer removed.
    ASSERT_EQ(0, kora_z3_packet_send(&h, &mem, &id, nullptr));
    EXPECT_EQ(PKT_NOTIFY, next().kind);
    dev_send(PKT_BLOCK_REQ, block_req(id, 200, 58));
    Frame f = next();
    EXPECT_EQ(PKT_BLOCK_RSP, f.kind);
    EXPECT_EQ(1, f.data.at(0));
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(2) == 0; }, 3000));

    // An unanswered transfer ends after 180 s.
    ASSERT_EQ(0, kora_z3_packet_send(&h, &mem, &id, nullptr));
    EXPECT_EQ(PKT_NOTIFY, next().kind);
    dev_send(PKT_NOTIFY_RSP, notify_rsp(0, id, 200));
    dev_send(PKT_BLOCK_REQ, block_req(id, 0, 58));
    EXPECT_EQ(PKT_BLOCK_RSP, next().kind);
    for (int i = 0; i < 17; i++)
        advance(Z3_PACKET_BLOCK_CHECK_MS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, kora_z3_packet_list_num(2));
    advance(Z3_PACKET_BLOCK_CHECK_MS);
    advance(Z3_PACKET_BLOCK_CHECK_MS);
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(2) == 0; }, 3000));
}

} // namespace
