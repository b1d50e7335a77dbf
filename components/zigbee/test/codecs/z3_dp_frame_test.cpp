// Private-cluster DP frames, the uplink entry, the online refresh and Green Power devices against
// the Python fake host: downlink frames as the host receives them, device frames sent by the host
// as 0x1004 datagrams through the receiver and the delay queue, DP reports as the DP engine's
// report observer sees them (form 2: sync, 0: ordinary), and the codecs and transports as
// recording stand-ins in the uplink's table. Timers run on the driven clock.
#include "z3_core_fixture.h"

#include "heart_work_queue.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_dev_status.h"
#include "kora_z3_dp_report.h"
#include "kora_z3_gp.h"
#include "kora_z3_online.h"
#include "kora_z3_uplink.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "smart_frame.h"
#include "subdev_sdk_api.h"
#include "thread_pool_temp.h"
#include "uni_time.h"

#include <future>

namespace {

using namespace zcf;

// Read by the library through now_clock from its own threads while a test moves it, hence atomic.
// Time stands still between calls of advance().
std::atomic<uint64_t> g_now{7000000};
uint64_t now_clock() { return g_now.load(); }
// Its callback does nothing. The timer exists so that advance() has something to trigger in the
// timer service after a jump of the clock.
TIMER_ID g_waker = nullptr;
void advance(uint64_t ms)
{
    // The clock moves first, then the timer service is woken. In the other order the service could
    // look at the old time, find nothing due and leave the expired timers waiting.
    g_now += ms;
    pal_sw_timer_trigger(g_waker);
}

// What reached the DP engine, the codecs and the transports.
std::mutex g_mu2;
// Recorded in order of arrival, so a comparison with seen() checks the sequence of calls as well
// as their content. Guarded by g_mu2, because the recorders run on the library's threads while the
// test reads.
std::vector<std::string> g_seen;
void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu2);
    g_seen.push_back(s);
}
std::vector<std::string> seen()
{
    std::lock_guard<std::mutex> g(g_mu2);
    // Returns a copy, so the caller can compare it without the lock while further notes come in.
    return g_seen;
}
void clear_seen()
{
    std::lock_guard<std::mutex> g(g_mu2);
    g_seen.clear();
}

// Gives "dpid:type=value", for instance 3:1=300. The type is the engine's PROP_ number, not the
// type byte of the frame: a bool has wire type 1 but prints as 0, an integer value 2 and 1, a
// string 3 and 2, an enum 4 and 3. Everything but a string is read through dp_value, so the
// expected texts need the parser to fill that whole union member.
std::string dp_text(const obj_dp_data &d)
{
    std::string v = d.type == PROP_STR ? std::string("\"") + d.value.dp_str + "\"" : std::to_string(d.value.dp_value);
    return std::to_string(d.dpid) + ":" + std::to_string(d.type) + "=" + v;
}

int observe(const dp_rept_cb_data *d)
{
    // Other report types carry a different structure behind rept, so the cast below is valid just
    // for object reports. They are acknowledged with 0 and leave no note.
    if (d->rept_type != DP_REPT_OBJ)
        return 0;
    const obj_dp_rept *r = (const obj_dp_rept *)d->rept;
    std::string s = std::string("dp ") + r->dev_id + " form " + std::to_string(r->form);
    for (uint32_t i = 0; i < r->dps_cnt; i++)
        s += " " + dp_text(r->dps[i]);
    note(s);
    return 0;
}

void raw_hook(const char *id, uint8_t dpid, const void *data, int len)
{
    note(std::string("raw ") + id + " " + std::to_string(dpid) + " " +
         zb_hex(std::vector<uint8_t>((const uint8_t *)data, (const uint8_t *)data + len)));
}

// What the reliable transport answers. NOT_CONSUMED lets a frame travel on to the DP parser, 0
// ends its road at the transport. SetUp puts it back, so a test may change it freely.
int g_reliable_rc = Z3_RELIABLE_NOT_CONSUMED;

// Installs fresh tables for the uplink, the DP sender and the report hooks. The tables start
// zeroed, so an entry not assigned here is null. SetUp calls it before each test, which also
// undoes a table that a test has replaced.
void set_stand_ins()
{
    z3_uplink_ops u = {};
    u.data_report_by_profile = [](const z3_zcl_msg *m, const char *id, uint32_t, const uint8_t *d, uint32_t n) {
        char b[64];
        snprintf(b, sizeof b, "codec %s 0x%04x ", id, m->cluster_id);
        note(b + zb_hex(std::vector<uint8_t>(d, d + n)));
        return 0;
    };
    u.power_cfg_report = [](const z3_zcl_msg *, const char *id, uint32_t, const uint8_t *) {
        note(std::string("power ") + id);
        return 0;
    };
    u.encrypt_frame_decode = [](const z3_zcl_msg *m, const char *, const uint8_t *d, uint32_t n, uint8_t **out,
                                uint32_t *out_len) {
        // The "decoded" data is the input unchanged, in a new heap block that is handed out
        // through out and not kept here. At least one byte is requested, since malloc(0) may
        // return null and an empty frame would then look like a failed allocation.
        note("decode " + std::to_string(m->cmd_id));
        *out = (uint8_t *)malloc(n ? n : 1);
        memcpy(*out, d, n);
        *out_len = n;
        return 0;
    };
    u.reliable_frame_process = [](subdev_dev_if *, z3_zcl_msg *m, uint8_t *d, uint32_t *n) {
        // Notes the bytes as they stand at this point, which shows whether decryption came before
        // the transport: a "decode" note must then precede this one.
        note("reliable " + std::to_string(m->cmd_id) + " " + zb_hex(std::vector<uint8_t>(d, d + *n)));
        return g_reliable_rc;
    };
    kora_z3_uplink_set_ops(&u);
    z3_com_pro_ops c = {};
    c.reliable_dp_send = [](uint32_t, const uint8_t *d, uint16_t n, z3_zcl_msg *, int) {
        // Notes the length and the first four bytes, which are the header of the first DP entry:
        // id, wire type and a big-endian length. 09030060 is DP 9, string, 0x60 = 96 bytes. The
        // caller must therefore pass at least four bytes.
        note("reliable_send " + std::to_string(n) + " " + zb_hex(std::vector<uint8_t>(d, d + 4)));
        return 0;
    };
    c.encrypt_seq_next = [](uint16_t *s) {
        *s = 0x1234;
        return 0;
    };
    kora_z3_com_pro_set_ops(&c);
    z3_dp_report_hooks h = {};
    h.lc_raw_dp_report = raw_hook;
    kora_z3_dp_report_set_hooks(&h);
}

const char *kPlain = "00124b00e0000001";  // private DPs
const char *kSleepy = "00124b00e0000002"; // private DPs, sleeps
const char *kRel = "00124b00e0000003";    // private DPs, reliable kind 1, own encryption
const char *kLight = "00124b00e0000004";  // home-automation light
const char *kReset = "00124b00e0000005";  // reset pending
const char *kBlock = "00124b00e0000006";  // a light without block transfer
const char *kMark = "00124b00e00000aa";
const char *kLock = "00124b00e0000007";   // a door lock with private DPs   // a light whose frames mark the queue's progress
// Flags of the device word uddd. They are combined with its low 16 bits, which hold the device
// type in the upper byte and the sub-type in the lower one.
const uint32_t kPrivate = 1u << 20, kBattery = 1u << 24, kEncrypt = 1u << 26, kRel1 = 1u << 27;

// The devices are registered once for the whole suite, and state inside the library, such as
// sequence numbers, stored counters and the query filter, lives on from test to test. The
// recorders and g_reliable_rc are reset before every test.
class DpFrames : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        // The driven clock is set before the timer service starts and before a timer is created,
        // so that no deadline is computed from real time.
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, heart_work_queue_init());
        GW_THREAD_POOL_TEMP_CFG_S pc = {1, 2};
        gw_thread_pool_temp_init(&pc);
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
        ASSERT_EQ(0, sf_reg_dev_matter_report_cb(observe));
        ASSERT_EQ(0, kora_z3_com_pro_init());
        ASSERT_EQ(0, kora_z3_online_init());
        struct {
            const char *id;
            uint32_t uddd, uddd2;
        } devs[] = {{kPlain, kPrivate | 0x0300, 0},         {kSleepy, kPrivate | kBattery | 0x0300, 0},
                    {kRel, kPrivate | kEncrypt | kRel1, 0}, {kLight, 0x0200, 0},
                    {kReset, 0x0200, 0},                    {kBlock, 0x0200, 0},
                    {kMark, 0x0200, 0},                     {kLock, kPrivate | 0x0900, 0}};
        // The device word is written straight into the registered record. The handlers choose
        // their road by these flags, so they must be in place before the first frame of the
        // device.
        for (auto &d : devs) {
            ASSERT_TRUE(fx::subdev_add_local(3, d.id));
            kora_iot_get_dev_if(d.id)->uddd = d.uddd;
            kora_iot_get_dev_if(d.id)->uddd2 = d.uddd2;
        }
        // The device stays registered, but with this flag its reports are to be held back.
        // UplinkFramesReachTheirHandlers checks that its On/Off report yields no note.
        kora_iot_get_dev_if(kReset)->reset_flag = 1;
        kora_z3_set_network_ready(1);
        kora_z3_set_permit(0);
    }
    static void TearDownTestSuite()
    {
        // The callbacks and tables are taken out before the base class tears down, so work that
        // still runs during the teardown no longer reaches the recorders.
        sf_reg_dev_matter_report_cb(nullptr);
        kora_z3_uplink_set_ops(nullptr);
        kora_z3_com_pro_set_ops(nullptr);
        kora_z3_dp_report_set_hooks(nullptr);
        CoreFixture::TearDownTestSuite();
    }
    void SetUp() override
    {
        CoreFixture::SetUp();
        set_stand_ins();
        clear_seen();
        g_reliable_rc = Z3_RELIABLE_NOT_CONSUMED;
    }
    // A device frame from the host: the record's fields, then the data.
    static std::vector<uint8_t> frame(const char *id, uint16_t cluster, uint8_t cmd, const std::vector<uint8_t> &data,
                                      uint8_t cmd_type = 2, uint16_t profile = 0x0104)
    {
        // The record is zeroed first, so fields a test does not set, padding included, go out as
        // 0. Tests overwrite single bytes of the result by offset when they need further fields.
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        kora_z3_id_to_eui(id, m.eui64);
        m.profile_id = profile;
        m.cluster_id = cluster;
        m.cmd_id = cmd;
        m.cmd_type = cmd_type;
        m.src_endpoint = 1;
        m.data_len = (uint16_t)data.size();
        m.lqi = 200;
        // Copies just the wire length of the record, not sizeof m, and appends the payload right
        // behind it. The receiver finds the payload by this fixed length, and data_len must match
        // what follows.
        std::vector<uint8_t> b((uint8_t *)&m, (uint8_t *)&m + Z3_ZCL_MSG_WIRE_LEN);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    // Sends a device frame and waits until the uplink is through with it: a marker frame of another
    // device follows it through the same queue to the codec stand-in, whose note is then dropped.
    void uplink(const std::vector<uint8_t> &f)
    {
        // An ASSERT_ in this helper ends the helper and not the test, so after a failure here the
        // calling test goes on with its own checks.
        ASSERT_TRUE(host->send(HOST_MSG_ZCL_REPORT, f));
        static uint8_t mark = 0;
        // The payload byte differs from the previous marker's, so the wait cannot be satisfied by
        // an older marker. It wraps after 256 calls, which does no harm because the marker notes
        // are erased below.
        uint8_t m = ++mark;
        ASSERT_TRUE(host->send(HOST_MSG_ZCL_REPORT, frame(kMark, 0x0006, 0x0A, {m}, 1)));
        std::string want = std::string("codec ") + kMark + " 0x0006 " + zb_hex({m});
        ASSERT_TRUE(wait_until(
            [&] {
                // The lock is taken afresh for each look and released in between. Held over the
                // whole wait, it would block note() on the uplink's thread and the marker could
                // not arrive.
                std::lock_guard<std::mutex> g(g_mu2);
                return std::find(g_seen.begin(), g_seen.end(), want) != g_seen.end();
            },
            5000))
            << want;
        std::lock_guard<std::mutex> g(g_mu2);
        // Removes the notes that contain the marker device's id, so a test sees just the effects
        // of its own frame. A test that wants to check a frame of kMark itself cannot use this
        // helper.
        g_seen.erase(std::remove_if(g_seen.begin(), g_seen.end(),
                                    [](const std::string &x) { return x.find(kMark) != std::string::npos; }),
                     g_seen.end());
    }
    // The ZCL frames (0x05) the host got: command id and data.
    std::vector<std::string> sent_frames()
    {
        std::vector<std::vector<uint8_t>> all;
        std::vector<std::string> out;
        // The loop body is empty on purpose: the message ids are not needed, the call is made for
        // the full messages it puts into all.
        for (uint32_t id : received(&all, 300))
            (void)id;
        for (auto &d : all) {
            if (d[0] != HOST_MSG_ZCL_SEND)
                continue;
            z3_zcl_msg m;
            // A message is a 4-byte message id, the 64-byte record and then the data, which puts
            // the data at 4 + 64 = 68. A change of the record's wire length needs the 68 below
            // changed too.
            memcpy(&m, d.data() + 4, Z3_ZCL_MSG_WIRE_LEN);
            char h[48];
            snprintf(h, sizeof h, "0x%04x/%02x ", m.cluster_id, m.cmd_id);
            out.push_back(h + zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + m.data_len)));
        }
        return out;
    }
};

obj_dp_data dp_bool(uint8_t id, int v)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = PROP_BOOL;
    d.value.dp_bool = v;
    return d;
}
obj_dp_data dp_value(uint8_t id, int32_t v)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = PROP_VALUE;
    d.value.dp_value = v;
    return d;
}
// Stores the pointer, not the text. The buffer must outlive the DP and any command made from it,
// which is why the tests keep their strings in local variables.
obj_dp_data dp_str(uint8_t id, char *s)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = PROP_STR;
    d.value.dp_str = s;
    return d;
}

// An object command of the DPs (freed by the caller with free).
recv_obj_dp_cmd *obj_cmd(const std::vector<obj_dp_data> &dps, uint8_t dtt = 0)
{
    // One zeroed block holds the header and the DP array behind it, so a single free releases it.
    // String DPs are copied as pointers; their text still belongs to the caller.
    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)calloc(1, sizeof(recv_obj_dp_cmd) + dps.size() * sizeof(obj_dp_data));
    c->dtt_tp = dtt;
    c->dps_cnt = (uint32_t)dps.size();
    for (size_t i = 0; i < dps.size(); i++)
        c->dps[i] = dps[i];
    return c;
}

// Runs without the fixture, since building and parsing need neither host nor device. That is why
// it starts the log itself.
TEST(ZigbeeDpEntries, BuildAndParse)
{
    kora_hal_log_init();
    char ab[] = "ab";
    recv_obj_dp_cmd *c = obj_cmd({dp_bool(1, 1), dp_value(2, 300), dp_str(3, ab)});
    uint8_t buf[Z3_COM_PRO_FRAME_MAX];
    int32_t pos = 0;
    ASSERT_EQ(0, kora_z3_com_pro_dps_build(c, 1, buf, &pos));
    // An entry is id, wire type, two length bytes with the high one first, then the value. The
    // value 300 becomes 00 00 01 2c. The three entries take 5 + 8 + 6 = 19 bytes, and pos ends at
    // 19.
    EXPECT_EQ(hexs("01 01 00 01 01 02 02 00 04 00 00 01 2c 03 03 00 02 61 62"),
              zb_hex(std::vector<uint8_t>(buf, buf + pos)));
    free(c);

    // One entry each: bytes, or the refusal.
    std::string big(Z3_COM_PRO_FRAME_MAX - 4, 'x'), over(Z3_COM_PRO_FRAME_MAX - 3, 'x');
    // The two strings above mark the edge of the frame: an entry has 4 header bytes, so a text of
    // FRAME_MAX - 4 fills it exactly and one more byte is refused.
    obj_dp_data bm = {};
    bm.dpid = 5, bm.type = PROP_BITMAP, bm.value.dp_bitmap = 0x0102;
    obj_dp_data en = {};
    en.dpid = 4, en.type = PROP_ENUM, en.value.dp_enum = 2;
    obj_dp_data st = {};
    st.dpid = 6, st.type = 5; // struct: no wire type
    struct Case {
        const char *name;
        obj_dp_data dp;
        int rc;
        int len; // bytes appended
    } cases[] = {
        {"bitmap always 4 bytes", bm, 0, 8},
        {"enum 1 byte", en, 0, 5},
        {"struct has no wire type", st, -4, 0},
        {"string filling the frame", dp_str(7, &big[0]), 0, Z3_COM_PRO_FRAME_MAX},
        {"string one byte past the frame", dp_str(7, &over[0]), -1, 0},
    };
    for (const Case &k : cases) {
        // pos is both input and output: entries are appended at pos, so it must start at 0 here.
        // After a refusal it is expected to be still 0, meaning nothing was appended.
        pos = 0;
        EXPECT_EQ(k.rc, __buildQxComProOneDpData(&k.dp, nullptr, 1, buf, &pos)) << k.name;
        EXPECT_EQ(k.len, pos) << k.name;
    }
    pos = 0;
    ASSERT_EQ(0, __buildQxComProOneDpData(&bm, nullptr, 1, buf, &pos));
    EXPECT_EQ("0505000400000102", zb_hex(std::vector<uint8_t>(buf, buf + pos)));
    // The second entry of a command past the frame: the whole command is refused.
    recv_obj_dp_cmd *two = obj_cmd({dp_str(1, &big[0]), dp_bool(2, 0)});
    pos = 0;
    // The first entry alone fills the frame, so the 5 bytes of the bool have no room. A command
    // with no DP at all, below, is refused with the same -1.
    EXPECT_EQ(-1, kora_z3_com_pro_dps_build(two, 1, buf, &pos));
    free(two);
    recv_obj_dp_cmd *none = obj_cmd({});
    pos = 0;
    EXPECT_EQ(-1, kora_z3_com_pro_dps_build(none, 1, buf, &pos));
    free(none);

    struct P {
        const char *name;
        std::vector<uint8_t> entry;
        int rc;
        uint32_t value;
    } parses[] = {
        {"bool 1", {1, 1, 0, 1, 1}, 0, 1},
        {"bool 2 is an error", {1, 1, 0, 1, 2}, -1, 0},
        {"value of 4 bytes, negative", {2, 2, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE}, 0, 0xFFFFFFFE},
        {"value of 3 bytes", {2, 2, 0, 3, 0, 1, 2}, -1, 0},
        {"enum: the first byte", {4, 4, 0, 2, 7, 9}, 0, 7},
        {"bitmap of 2 bytes", {5, 5, 0, 2, 0x01, 0x02}, 0, 0x0102},
        {"bitmap of 1 byte", {5, 5, 0, 1, 0x81}, 0, 0x81},
        {"bitmap of 3 bytes", {5, 5, 0, 3, 1, 2, 3}, -1, 0},
        {"wire type 6", {9, 6, 0, 1, 0}, -4, 0},
    };
    for (const P &p : parses) {
        // The entry header is decoded here by hand and passed along; the parser gets the raw bytes
        // and the offset 4, where the value begins.
        z3_dp_entry e = {p.entry[0], p.entry[1], (uint16_t)(p.entry[2] << 8 | p.entry[3])};
        obj_dp_data out;
        EXPECT_EQ(p.rc, kora_z3_com_pro_dp_parse(p.entry.data(), 4, &e, &out)) << p.name;
        if (p.rc == 0) {
            // The result is read as an unsigned 32-bit number whatever its type. The negative
            // value FF FF FF FE thus shows as 0xFFFFFFFE, that is -2, and a bool or enum must have
            // its upper bytes cleared.
            EXPECT_EQ(p.value, out.value.dp_bitmap) << p.name;
        }
    }
    char ver[11];
    // The byte holds major in its top two bits, minor in the next two and the patch number in the
    // low four. 0x46 is 01 00 0110, so 1.0.6; 0xFF gives the largest text, 3.3.15.
    kora_z3_app_ver_text(0x46, ver);
    EXPECT_STREQ("1.0.6", ver);
    kora_z3_app_ver_text(0xFF, ver);
    EXPECT_STREQ("3.3.15", ver);
}

TEST_F(DpFrames, DownlinkRoads)
{
    char ab[] = "ab";
    std::string s100(96, 'a'), s130(126, 'b');
    struct Case {
        const char *name;
        uint32_t uddd;
        uint8_t addr_mode;
        std::vector<obj_dp_data> dps;
        int rc;
        std::vector<std::string> frames; // what the host got
        std::vector<std::string> notes;  // what the transports got
    } cases[] = {
        {"plain private-DP device: entries as they are",
         kPrivate,
         0,
         {dp_bool(1, 1), dp_value(2, 300), dp_str(3, ab)},
         0,
         {"0xef00/00 0101000101020200040000012c03030002616 2"},
         {}},
        {"reliable kind 1, group: the group sequence in front", kPrivate | kRel1, 1, {dp_bool(1, 0)}, 0,
         {"0xef00/00 00000101000100"}, {}},
        {"reliable kind 1, the next group frame counts on", kPrivate | kRel1, 2, {dp_bool(1, 1)}, 0,
         {"0xef00/00 00010101000101"}, {}},
        {"reliable kind 1, 100 bytes: the reliable sender", kPrivate | kRel1, 0, {dp_str(9, &s100[0])}, 0, {},
         {"reliable_send 100 09030060"}},
        {"reliable kind 1, 130 bytes: the encryption counter in front", kPrivate | kRel1, 0, {dp_str(9, &s130[0])},
         0, {std::string("0xef00/00 1234") + "0903007e" + zb_hex(std::vector<uint8_t>(126, 'b'))}, {}},
        {"own encryption, 130 bytes: the reliable sender", kPrivate | kRel1 | kEncrypt, 0, {dp_str(9, &s130[0])}, 0,
         {}, {"reliable_send 130 0903007e"}},
    };
    // The cases depend on their order. The group sequence is kept in the library, not in the
    // record m, which is new for every case: the first group frame carries 0000 and the next 0001,
    // although they use different address modes.
    for (Case &c : cases) {
        for (std::string &f : c.frames) // "header data": blanks in the data are for reading
            f = f.substr(0, 10) + hexs(f.substr(10));
        host->drain();
        clear_seen();
        recv_obj_dp_cmd *cmd = obj_cmd(c.dps);
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        kora_z3_id_to_eui(kLight, m.eui64);
        m.addr_mode = c.addr_mode;
        // The road is chosen by the flags passed in, not by those of the device: kLight has no
        // private DPs of its own and just supplies the address.
        EXPECT_EQ(c.rc, kora_z3_com_pro_dp_down(c.uddd, cmd, 1, &m, kLight)) << c.name;
        free(cmd);
        EXPECT_EQ(c.frames, sent_frames()) << c.name;
        EXPECT_EQ(c.notes, seen()) << c.name;
    }
    // A command past the frame: -1, nothing sent.
    std::string big(Z3_COM_PRO_FRAME_MAX, 'z');
    recv_obj_dp_cmd *cmd = obj_cmd({dp_str(1, &big[0])});
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    EXPECT_EQ(-1, kora_z3_com_pro_dp_down(kPrivate, cmd, 1, &m, kLight));
    free(cmd);
    EXPECT_TRUE(sent_frames().empty());
    // Standard-reliable DPs travel one per frame with their own sequence.
    const uint32_t std_rel = (1u << 21) | kRel1 | (1u << 30);
    obj_dp_data one = dp_bool(101, 1);
    EXPECT_EQ(-4, kora_z3_std_reliable_dp_send(kPrivate, &m, &one, 1));
    EXPECT_EQ(0, kora_z3_std_reliable_dp_send(std_rel, &m, &one, 1));
    EXPECT_EQ(0, kora_z3_std_reliable_dp_send(std_rel, &m, &one, 1));
    // The data is a two-byte sequence and one entry: 0000, then 65 01 0001 01 for DP 0x65 = 101,
    // bool, one byte, true. The second call sends the same DP with sequence 0001. The refused call
    // before them used up no number.
    EXPECT_EQ((std::vector<std::string>{"0xef00/04 000065010001" "01", "0xef00/04 000165010001" "01"}), sent_frames());
}

TEST_F(DpFrames, FrameDumpsSpareLocksAndOwnEncryption)
{
    uint8_t d[5] = {0x01, 0x01, 0x00, 0x01, 0x01};
    struct Case {
        const char *name;
        const char *id;
        uint8_t cmd;
        bool dump;
    } cases[] = {
        {"plain private-DP device", kPlain, 0x00, true},
        {"own encryption", kRel, 0x00, false},
        {"a lock", kLock, 0x00, false},
        {"command 0x14", kPlain, 0x14, false},
        {"command 0x52", kPlain, 0x52, false},
    };
    for (const Case &c : cases) {
        // A new capture per case, so a dump logged for an earlier device cannot count for this
        // one.
        sdt::LogCapture log;
        EXPECT_EQ(0, kora_z3_DevDataDown_Send(c.id, d, sizeof d, 0xEF00, c.cmd, 2)) << c.name;
        EXPECT_EQ(c.dump, log.has("ComdataSend")) << c.name;
        // The flags and the command decide about the log line alone. In every case the host must
        // get the same frame, so leaving out the dump may not cost the transmission.
        EXPECT_EQ(std::vector<std::string>{"0xef00/" + zb_hex({c.cmd}) + " 0101000101"}, sent_frames()) << c.name;
    }
    EXPECT_EQ(-2, kora_z3_DevDataDown_Send("00124b", d, sizeof d, 0xEF00, 0, 2));
    // The uplink's "buffer" dump likewise.
    for (const char *id : {kPlain, kLock}) {
        sdt::LogCapture log;
        uplink(frame(id, 0xEF00, 0x0B, {0x01, 0x01, 0x00, 0x01, 0x01}));
        // Comparing the pointers is enough here, because id is taken from the two constants in the
        // list above. The frame's data has 5 bytes, hence len:5.
        EXPECT_EQ(id == kPlain, log.has("buffer len:5")) << id;
    }
}

TEST_F(DpFrames, UplinkFramesReachTheirHandlers)
{
    sdt::LogCapture log;
    std::vector<uint8_t> b1 = {0x01, 0x01, 0x00, 0x01, 0x01};                      // DP 1 bool true
    std::vector<uint8_t> r2 = {0x02, 0x00, 0x00, 0x02, 0xAB, 0xCD};                // DP 2 raw
    std::vector<uint8_t> v3 = {0x03, 0x02, 0x00, 0x04, 0x00, 0x00, 0x01, 0x2C};    // DP 3 value 300
    std::vector<uint8_t> s4 = {0x04, 0x03, 0x00, 0x02, 'h', 'i'};                  // DP 4 string
    auto cat = [](std::initializer_list<std::vector<uint8_t>> l) {
        std::vector<uint8_t> o;
        for (auto &v : l)
            o.insert(o.end(), v.begin(), v.end());
        return o;
    };
    std::vector<uint8_t> many;
    // 21 valid enum entries of 5 bytes, one above the limit of 20, so the number of entries is the
    // one reason for the refusal.
    for (int i = 0; i < 21; i++)
        many.insert(many.end(), {(uint8_t)(i + 1), 0x04, 0x00, 0x01, 0x00});
    std::string p = std::string(kPlain);
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        std::vector<std::string> want;
        const char *log_line;
    } cases[] = {
        {"a raw entry among others: all reported", frame(kPlain, 0xEF00, 0x0A, cat({b1, r2, v3, s4})),
         {"raw " + p + " 2 abcd", "dp " + p + " form 2 1:0=1 3:1=300 4:2=\"hi\""}, nullptr},
        {"a DP of a device not queried and without a schema: skipped", frame(kPlain, 0xEF00, 0x01, b1), {},
         "dpid:1 not find"},
        {"21 entries: nothing", frame(kPlain, 0xEF00, 0x01, many), {}, "the dp_data is more than the max num 20"},
        {"an entry longer than the frame: nothing", frame(kPlain, 0xEF00, 0x01, cat({b1, {0x05, 0x01, 0x00, 0x09, 1}})),
         {}, "sComData.len:9 error"},
        {"a bool of 2: nothing, not even the raw", frame(kPlain, 0xEF00, 0x01, cat({r2, {0x05, 0x01, 0x00, 0x01, 2}})),
         {}, "invaild bool value"},
        {"an answer 0x0B of a device not queried: sync form", frame(kPlain, 0xEF00, 0x0B, b1),
         {"dp " + p + " form 2 1:0=1"}, "gw_ez_map_remove op_ret:"},
        {"a sleepy device: ordinary form", frame(kSleepy, 0xEF00, 0x0B, b1),
         {"dp " + std::string(kSleepy) + " form 0 1:0=1"}, "is NONE_QUERY_TYPE"},
        {"command 0x62: not a DP frame, goes nowhere", frame(kPlain, 0xEF00, 0x62, b1), {}, "kora com pro drop cmd: 0x62"},
        {"own encryption, kind 1: 0x13 reaches the transport undecrypted", frame(kRel, 0xEF00, 0x13, b1),
         {"reliable 19 0101000101", "raw-less"}, "not encrypt"},
        {"own encryption, kind 1: 0x0B is decrypted first, then parsed", frame(kRel, 0xEF00, 0x0B, b1),
         {"decode 11", "reliable 11 0101000101", "dp " + std::string(kRel) + " form 2 1:0=1"}, nullptr},
        {"a light's On/Off report: the profile codec", frame(kLight, 0x0006, 0x0A, {0x00, 0x00, 0x10, 0x01}, 1),
         {"codec " + std::string(kLight) + " 0x0006 00001001"}, "zb_gateway_up | ERR:0 | [ devId:00124b00e0000004"},
        {"power configuration", frame(kLight, 0x0001, 0x0A, {0x21, 0x00, 0x20, 0xC8}, 1),
         {"power " + std::string(kLight)}, "Update power config."},
        {"0xED00 without block transfer: the profile codec", frame(kBlock, 0xED00, 0x01, {0x01}),
         {"codec " + std::string(kBlock) + " 0xed00 01"}, nullptr},
        {"a group report of a light: logged, then the codec", frame(kLight, 0x0004, 0x00, {0x01}),
         {"codec " + std::string(kLight) + " 0x0004 01"}, "group or scenes report."},
        {"reset pending: nothing reported", frame(kReset, 0x0006, 0x0A, {0x00, 0x00, 0x10, 0x01}, 1), {},
         "zb_gateway_end | ERR:0 | [ devId:00124b00e0000005"},
        {"an unknown device", frame("00124b00e00000ff", 0x0006, 0x0A, {}, 1), {},
         "ERR:-12804 | [ devId:00124b00e00000ff"},
    };
    for (Case &c : cases) {
        // The word raw-less in an expected list stands for "no further note" and is stripped
        // before the comparison. For command 0x13 just the transport's note remains; 19 in it is
        // 0x13 in decimal.
        c.want.erase(std::remove(c.want.begin(), c.want.end(), "raw-less"), c.want.end());
        clear_seen();
        uplink(c.frame);
        // A frame is checked as a whole before anything is reported. The cases with a good entry
        // in front of a bad one expect no note at all, not even for the good entry.
        EXPECT_EQ(c.want, seen()) << c.name;
        if (c.log_line) {
            // One capture covers the whole loop, so the text is looked for in everything logged so
            // far. A new case needs a log text that no earlier case produces.
            EXPECT_TRUE(log.has(c.log_line)) << c.name << "\n" << log.all();
        }
    }
    // The transport that consumes a frame ends its road with -12805.
    g_reliable_rc = 0;
    clear_seen();
    // The same frame as in the table, now consumed by the transport. The note is the same, so the
    // log line with the error code is what tells the two outcomes apart.
    uplink(frame(kRel, 0xEF00, 0x13, b1));
    EXPECT_EQ(std::vector<std::string>{"reliable 19 0101000101"}, seen());
    EXPECT_TRUE(log.has("ERR:-12805 | [ devId:00124b00e0000003")) << log.all();
}

TEST_F(DpFrames, FilterLinkOnTheDrivenClock)
{
    kora_z3_filterlink_set_active(1);
    std::vector<uint8_t> b1 = {0x01, 0x01, 0x00, 0x01, 0x01};
    std::string p = kPlain;
    // The status query of a private-DP device is the query-all command, which starts the link.
    ASSERT_EQ(0, kora_Z3_GetDevStatusPro_process(kPlain, kPrivate | 0x0300));
    // Command 0x03 without data. This call also enters the device in the filter, which the next
    // steps rely on.
    EXPECT_EQ(std::vector<std::string>{"0xef00/03 "}, sent_frames());
    EXPECT_TRUE(kora_z3_link_filter_contains(kPlain));
    uplink(frame(kPlain, 0xEF00, 0x02, b1));
    uplink(frame(kPlain, 0xEF00, 0x02, b1));
    // The first report of DP 1 after the query is taken as the answer and goes out in the sync
    // form 2. The identical second one is an ordinary report, form 0.
    EXPECT_EQ((std::vector<std::string>{"dp " + p + " form 2 1:0=1", "dp " + p + " form 0 1:0=1"}), seen());
    // With the link off a new DP of a queried device goes out in the ordinary form.
    kora_z3_filterlink_set_active(0);
    clear_seen();
    uplink(frame(kPlain, 0xEF00, 0x02, {0x02, 0x04, 0x00, 0x01, 0x03}));
    EXPECT_EQ((std::vector<std::string>{"dp " + p + " form 0 2:3=3"}), seen());
    kora_z3_filterlink_set_active(1);
    // 30 s without a new query: the cleanup takes the device out.
    sdt::LogCapture log;
    // The jump just makes the cleanup due; it runs on another thread. The log line is therefore
    // awaited before the filter is looked at.
    advance(Z3_FILTER_CLEAN_MS);
    ASSERT_TRUE(wait_until([&] { return log.has("remain com dev nums:0."); }, 5000)) << log.all();
    EXPECT_FALSE(kora_z3_link_filter_contains(kPlain));
    // A rejoin (0x1026) puts it back and switches the link on for 15 s.
    kora_z3_filterlink_set_active(0);
    ASSERT_TRUE(host->send(HOST_MSG_DEV_REJOIN, frame(kPlain, 0, 0, {})));
    ASSERT_TRUE(wait_until([&] { return log.has("sub-dev rejoin, restart filterlink"); }, 5000));
    EXPECT_TRUE(kora_z3_link_filter_contains(kPlain));
    EXPECT_EQ(1u, kora_z3_filterlink_active());
    advance(Z3_FILTER_REJOIN_MS);
    ASSERT_TRUE(wait_until([&] { return kora_z3_filterlink_active() == 0; }, 5000));
}

TEST_F(DpFrames, SleepersFlushedOnce)
{
    sdt::LogCapture log;
    const char *ids[] = {"00124b00e0000011", "00124b00e0000012", "00124b00e0000013"};
    for (const char *id : ids) {
        ASSERT_TRUE(fx::subdev_add_local(3, id));
        kora_iot_get_dev_if(id)->uddd = kBattery | 0x0300;
    }
    auto pushed = [&] {
        std::vector<std::string> v;
        std::string a = log.all();
        // The marker text has 9 characters and the id after it 16. The search runs on a copy of
        // the log, so lines added meanwhile do not shift the positions.
        for (size_t p = a.find("push dev:"); p != std::string::npos; p = a.find("push dev:", p + 1))
            v.push_back(a.substr(p + 9, 16));
        return v;
    };
    uplink(frame(ids[2], 0xEE00, 0x01, {0x01}));
    advance(1000);
    uplink(frame(ids[0], 0xEE00, 0x01, {0x01}));
    uplink(frame(ids[2], 0xEE00, 0x01, {0x01})); // listed once
    advance(1000);
    uplink(frame(ids[1], 0xEE00, 0x01, {0x01}));
    // The delay counts from the latest arrival: the first sleeper has by now waited 2000 ms longer
    // than the third, yet nothing may be pushed until one more millisecond passes.
    advance(Z3_LP_PUSH_DELAY_MS - 1);
    EXPECT_TRUE(pushed().empty());
    EXPECT_TRUE(log.has("wait push list already contains"));
    advance(1);
    ASSERT_TRUE(wait_until([&] { return pushed().size() == 3; }, 5000)) << log.all();
    // The order is that of the first arrival. The second frame of ids[2] neither adds an entry nor
    // moves the device back, and after the push the list is empty.
    EXPECT_EQ((std::vector<std::string>{ids[2], ids[0], ids[1]}), pushed());
    EXPECT_EQ(0, kora_z3_lp_push_list_ids(nullptr, 0));
}

TEST_F(DpFrames, PowerOnQueriesArePaced)
{
    auto long_pauses = [] {
        std::lock_guard<std::mutex> l(g_mu);
        std::vector<uint32_t> v;
        // Shorter sleeps are left out, so the count of entries equals the count of queries that
        // have paused.
        for (uint32_t p : g_pauses)
            if (p >= 1000)
                v.push_back(p);
        return v;
    };
    // While at most ten were ever queued, a job pauses 1 s. The hold of its query (100 ms) is not
    // slept on its own: it joins the pause, one sleep of the queue's thread.
    take_pauses();
    kora_z3_power_on_query_add(kLight);
    ASSERT_TRUE(wait_until([&] { return long_pauses().size() == 1; }, 5000));
    EXPECT_EQ(std::vector<uint32_t>{1100}, take_pauses());
    host->drain();
    // A gate job holds the heart queue until twenty more are queued.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    static std::shared_future<void> *g = nullptr;
    // A lambda without captures can be passed as a plain function pointer but cannot see locals,
    // so it reaches the gate through this static pointer. The gate job has returned before the
    // twenty later jobs can run, and these are awaited below, so the local future outlives its
    // use.
    g = &gate;
    ASSERT_EQ(0, heart_work_queue_add([](void *) { g->wait(); }, nullptr));
    take_pauses();
    for (int i = 0; i < 20; i++)
        kora_z3_power_on_query_add(kLight);
    open.set_value();
    ASSERT_TRUE(wait_until([&] { return long_pauses().size() == 20; }, 10000));
    std::vector<uint32_t> want(20, 1100);
    // With twenty queued, the first job sleeps 3000 + 100 ms and the remaining nineteen 1000 + 100
    // ms each. The gate makes this repeatable, since no job can start before the last one is
    // queued.
    want[0] = 3100;
    EXPECT_EQ(want, long_pauses());
    // Each query read the light's On/Off attributes with the 0xFEFE mark.
    std::vector<std::string> f = sent_frames();
    ASSERT_FALSE(f.empty());
    // Attribute ids travel low byte first: 0140 is 0x4001, 0180 is 0x8001 and 0050 is 0x5000.
    EXPECT_EQ("0x0006/00 " + hexs("0000 0140 0240 0180 0280 0050 fefe"), f[0]);
    // A refresh with the power-on flag queues one more; a device that has gone is skipped without
    // a pause.
    take_pauses();
    std::vector<uint8_t> pl = frame(kLight, 0, 0, {});
    // Byte 48 of the record is the power-on flag. frame() leaves it 0, and without it a refresh of
    // this light would queue no query.
    pl[48] = 1;
    ASSERT_TRUE(host->send(HOST_MSG_DEV_ONLINE, pl));
    ASSERT_TRUE(wait_until([&] { return long_pauses().size() == 1; }, 5000));
    EXPECT_EQ(std::vector<uint32_t>{1100}, long_pauses());
    // A device of profile kind 1 is queried on every refresh, flag or not.
    const char *zll = "00124b00e0000031";
    ASSERT_TRUE(fx::subdev_add_local(3, zll));
    kora_iot_get_dev_if(zll)->uddd = (1u << 16) | 0x0100;
    take_pauses();
    std::vector<uint8_t> z = frame(zll, 0, 0, {});
    kora_z3_dev_online_fresh_handle(z.data(), 64, 0);
    kora_z3_dev_online_fresh_handle(z.data(), 64, 1);
    ASSERT_TRUE(wait_until([&] { return long_pauses().size() == 2; }, 5000));
    take_pauses();
    // Called directly instead of through the queue, so its pauses can be checked at once without a
    // wait. The job gets a heap copy of the id, which is not freed here.
    kora_z3_power_on_query_job(strdup("00124b00e00000fe"));
    EXPECT_TRUE(long_pauses().empty());
}

TEST_F(DpFrames, OnlineRefreshVersion)
{
    const char *id = "00124b00e0000021";
    ASSERT_TRUE(fx::subdev_add_local(3, id));
    subdev_dev_if *d = kora_iot_get_dev_if(id);
    d->uddd = (1u << 25) | 0x0200;
    snprintf(d->sw_ver, sizeof d->sw_ver, "1.0.0");
    std::vector<std::string> vers;
    static std::vector<std::string> *pv = nullptr;
    pv = &vers;
    // Starts from the table in use and changes one entry, so the other recorders stay connected.
    // The next SetUp installs a table without this entry, which matters because pv points to a
    // local vector.
    z3_uplink_ops u = kora_z3_uplink_get_ops();
    u.lc_dev_online_ver = [](const char *i, const char *v) { pv->push_back(std::string(i) + " " + (v ? v : "-")); };
    kora_z3_uplink_set_ops(&u);
    sdt::LogCapture log;
    std::vector<uint8_t> pl = frame(id, 0, 0, {});
    // Byte 23 says that a version is present, byte 24 is the version, 0x46 for 1.0.6, and byte 28
    // is the link quality that must reach the device record.
    pl[23] = 0xFF, pl[24] = 0x46, pl[28] = 77;
    kora_z3_dev_online_fresh_handle(pl.data(), 64, 0);
    EXPECT_EQ(std::vector<std::string>{std::string(id) + " 1.0.6"}, vers);
    EXPECT_TRUE(log.has("old ver: 1.0.0, new ver:1.0.6.")) << log.all();
    EXPECT_EQ(77, d->lqi);
    // The Basic information is read again.
    EXPECT_EQ(std::vector<std::string>{"0x0000/00 040000000100050007 00feff"}, [&] {
        std::vector<std::string> v = sent_frames();
        // Puts a blank before the last six digits, as in the expected text. The attribute ids
        // read, low byte first, are 4, 0, 1, 5, 7 and 0xFFFE.
        for (std::string &s : v)
            s.insert(s.size() - 6, " ");
        return v;
    }());
    // Without the version flag: no text, no update; 63 bytes: nothing.
    vers.clear();
    pl[23] = 0;
    kora_z3_dev_online_fresh_handle(pl.data(), 64, 0);
    EXPECT_EQ(std::vector<std::string>{std::string(id) + " -"}, vers);
    EXPECT_TRUE(sent_frames().empty());
    vers.clear();
    // One byte less than the 64-byte record: the message is refused before the version callback is
    // reached.
    kora_z3_dev_online_fresh_handle(pl.data(), 63, 0);
    EXPECT_TRUE(vers.empty());
}

// A Green Power notification of application id 0: options, source id, counter, command, payload.
std::vector<uint8_t> gpdf(uint16_t options, uint32_t src, uint32_t counter, uint8_t cmd)
{
    // The multi-byte fields go out low byte first: options 2 bytes, source id 4, counter 4, then
    // the command and a zero for an empty payload, 12 bytes in all.
    std::vector<uint8_t> d = {(uint8_t)options, (uint8_t)(options >> 8)};
    for (int i = 0; i < 4; i++)
        d.push_back((uint8_t)(src >> (8 * i)));
    for (int i = 0; i < 4; i++)
        d.push_back((uint8_t)(counter >> (8 * i)));
    d.push_back(cmd);
    d.push_back(0);
    return d;
}

TEST_F(DpFrames, GreenPowerReplayAndDecommission)
{
    const char *gp = "0000000000001234";
    ASSERT_TRUE(fx::subdev_add_local(3, gp));
    kora_iot_get_dev_if(gp)->uddd = (3u << 16) | 0x0202; // GPD, device type 2, sub-type 2
    std::string want_on = std::string("dp ") + gp + " form 0 1:0=1";
    sdt::LogCapture log;
    struct Case {
        const char *name;
        uint16_t options;
        std::vector<uint32_t> counters;
        size_t reports;
    } cases[] = {
        {"secured (level 2): only a higher counter passes", 0x0080, {17, 17, 16, 18}, 2},
        {"secured (level 3)", 0x00C0, {30, 29, 31}, 2},
        {"level 0: only a repeat is refused", 0x0000, {17, 17, 16}, 2},
    };
    for (const Case &c : cases) {
        // Drops the stored counter, so the first number of each list is accepted whatever the
        // previous case left behind.
        green_power_counter_forget(gp);
        clear_seen();
        // Bits 6 and 7 of the options are the security level: 0x0080 is 2, 0x00C0 is 3. Of 17, 17,
        // 16, 18 at level 2, the repeat and the lower 16 are refused. At level 0 the 16 passes,
        // because it merely differs from the last one.
        for (uint32_t n : c.counters)
            uplink(frame(gp, Z3_GP_CLUSTER, 0x00, gpdf(c.options, 0x1234, n, 0x25), 2, Z3_GP_PROFILE));
        EXPECT_EQ(std::vector<std::string>(c.reports, want_on), seen()) << c.name;
    }
    // The record gets the device's address: source id 0x21234 gives node 0x1234.
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    std::vector<uint8_t> d = gpdf(0, 0x21234, 5, 0x10);
    kora_z3_GreenPower_DataReport_process(&m, d.data(), (uint32_t)d.size());
    // The node id is the low 16 bits of the source id, while the long address keeps the whole
    // number.
    EXPECT_EQ(0x1234, m.node_id);
    char id[17];
    kora_z3_eui_to_id(m.eui64, id);
    EXPECT_STREQ("0000000000021234", id);
    // Too short for its counter: dropped, nothing stored.
    memset(&m, 0, sizeof m);
    // Options and source id 0x9999 are complete, but one byte of the four-byte counter is there.
    // No counter may be stored for a source read from such a frame.
    std::vector<uint8_t> cut = {0x00, 0x00, 0x99, 0x99, 0x00, 0x00, 0x01};
    kora_z3_GreenPower_DataReport_process(&m, cut.data(), (uint32_t)cut.size());
    uint32_t *ctr = nullptr;
    EXPECT_NE(0, green_power_get_counter("0000000000009999", &ctr));
    // Sub-type 2: 0x24 is DP 1 false, another command nothing.
    clear_seen();
    uplink(frame(gp, Z3_GP_CLUSTER, 0x00, gpdf(0, 0x1234, 100, 0x24), 2, Z3_GP_PROFILE));
    uplink(frame(gp, Z3_GP_CLUSTER, 0x00, gpdf(0, 0x1234, 101, 0x30), 2, Z3_GP_PROFILE));
    EXPECT_EQ(std::vector<std::string>{std::string("dp ") + gp + " form 0 1:0=0"}, seen());
    // The command table by sub-type.
    const char *gp1 = "0000000000004321", *gp9 = "0000000000004329";
    ASSERT_TRUE(fx::subdev_add_local(3, gp1));
    ASSERT_TRUE(fx::subdev_add_local(3, gp9));
    kora_iot_get_dev_if(gp1)->uddd = (3u << 16) | 0x0201;
    kora_iot_get_dev_if(gp9)->uddd = (3u << 16) | 0x0209;
    struct T {
        const char *id;
        uint32_t src;
        uint8_t cmd;
        const char *dp; // null: nothing reported
    } table[] = {
        {gp1, 0x4321, 0x01, "1:3=0"}, {gp1, 0x4321, 0x2F, "47:3=0"}, {gp1, 0x4321, 0x30, nullptr},
        {gp9, 0x4329, 0x10, "4:3=0"}, {gp9, 0x4329, 0x11, "3:3=0"},  {gp9, 0x4329, 0x20, "1:3=0"},
        {gp9, 0x4329, 0x21, "2:3=0"}, {gp9, 0x4329, 0x22, nullptr},
    };
    // Rising counters keep the replay check from dropping a frame, so an empty result in the table
    // comes from the command itself.
    uint32_t n = 200;
    for (const T &t : table) {
        clear_seen();
        // For sub-type 1 the command number is the DP number, 0x01 to DP 1 and 0x2F to DP 47,
        // while 0x30 gives nothing. Sub-type 9 maps four commands to DPs 1 to 4. The reported
        // value is enum 0.
        uplink(frame(t.id, Z3_GP_CLUSTER, 0x00, gpdf(0, t.src, n++, t.cmd), 2, Z3_GP_PROFILE));
        std::vector<std::string> want;
        if (t.dp)
            want.push_back(std::string("dp ") + t.id + " form 0 " + t.dp);
        EXPECT_EQ(want, seen()) << t.id << " " << (int)t.cmd;
    }
    // 0xE1 removes the device even with a repeated counter; its counter is forgotten.
    host->drain();
    // Counter 101 was last used by command 0x30 above, so an ordinary command with it would be
    // refused as a repeat.
    uplink(frame(gp, Z3_GP_CLUSTER, 0x00, gpdf(0, 0x1234, 101, Z3_GP_CMD_DECOMMISSION), 2, Z3_GP_PROFILE));
    std::vector<uint32_t> ids = received();
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), (uint32_t)HOST_MSG_DEV_DEL));
    // -6 means that no counter is stored for the id.
    EXPECT_EQ(-6, green_power_get_counter(gp, &ctr));
    // A device removed by any road starts its counter anew.
    ASSERT_EQ(0, green_power_set_counter("0000000000005678", 40));
    kora_z3_dev_del("0000000000005678", 0);
    EXPECT_EQ(-6, green_power_get_counter("0000000000005678", &ctr));
    // Notifications are handled before the admission check.
    EXPECT_FALSE(log.has("Join permit status is FALSE")) << log.all();
}

} // namespace
