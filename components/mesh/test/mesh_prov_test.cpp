// The provisioner over the scripted port, on the driven clock: one device from invitation to a
// configured node, with its retries and failures.
#include "driven_clock.h"
#include "mesh_port_peer.h"
#include "pal_ble_mesh.h"
#include "pal_mesh_prov.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

using mesh_peer::Call;
using mesh_peer::Node;
using mesh_peer::Peer;
using mesh_peer::Unprov;
using sched_test::LogCapture;

namespace {

// ---- the driven clock: it moves only when a test moves it ----

void clock_install() { driven_clock::install(); }
void advance_ms(uint32_t ms) { driven_clock::advance(ms); }

// ---- the provisioner's results ----

std::mutex g_mu;
// Both vectors are filled by the callbacks and read by the tests under g_mu. SetUp clears them
// once per test, so a test that runs several devices in one body has to clear them itself between
// devices.
std::vector<mesh_prov_report> g_reports;
std::vector<std::vector<uint8_t>> g_retry_uuids;

void on_result(mesh_prov_report r)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reports.push_back(r);
}
void on_invite_retry(const uint8_t uuid[16])
{
    std::lock_guard<std::mutex> g(g_mu);
    // The 16 bytes are copied here, so the record does not depend on the caller's buffer once the
    // callback has returned.
    g_retry_uuids.emplace_back(uuid, uuid + 16);
}
// Returns a copy made under the lock, so a test can index it while further callbacks append. Each
// call copies afresh, and a pump in between can make two calls differ.
std::vector<mesh_prov_report> reports()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_reports;
}

// The port's answers delivered and the provisioner's queue run until both are quiet.
// A timer made due at once (a retry triggered) has run once advance_ms(0) returns.
void pump()
{
    // Ends after three rounds in a row in which deliver() returned 0; a delivery sets the count
    // back. One quiet round is not enough, since the event loop or a due timer can send something
    // whose answer is there only in the next round. Deliveries of 1, 0, 0, 0 make four rounds.
    for (int quiet = 0; quiet < 3;) {
        int n = Peer::get().deliver();
        // What eight turns leave over is taken up by the next round. At least three more rounds
        // follow the last delivery, so an event that arrived then still gets 32 turns.
        for (int i = 0; i < 8; i++)
            pal_mesh_prov_event_loop();
        advance_ms(0);
        quiet = n == 0 ? quiet + 1 : 0;
    }
}

// Low byte first: 0x07D0 becomes {0xD0, 0x07}.
std::vector<uint8_t> le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }

// Composition Data page 0: page byte, CID, PID, VID, CRPL, features, then the elements, each
// {SIG models, vendor models}.
struct Element {
    std::vector<uint16_t> sig;
    // The low half is written first, so 0x000407D0 goes out as D0 07 04 00: the company id 0x07D0,
    // then the model 0x0004.
    std::vector<uint32_t> vendor;
};
// The header takes 11 bytes, the page and five words. An element adds 4 bytes, 2 per SIG model and
// 4 per vendor model: LIGHT_EL takes 4 + 16 + 4 = 24, so a composition with it alone is 35 bytes
// long. The truncation cases in CompositionParse count on these sizes.
std::vector<uint8_t> compo(uint16_t cid, uint16_t pid, const std::vector<Element> &els)
{
    std::vector<uint8_t> c = {0x00};
    // cid and pid are the caller's; VID, CRPL and features are the same for each device built
    // here.
    for (uint16_t w : {cid, pid, (uint16_t)0x3130, (uint16_t)0x000A, (uint16_t)0x0003}) {
        std::vector<uint8_t> b = le16(w);
        c.insert(c.end(), b.begin(), b.end());
    }
    for (const Element &e : els) {
        c.push_back(0);
        c.push_back(0); // location
        c.push_back((uint8_t)e.sig.size());
        c.push_back((uint8_t)e.vendor.size());
        for (uint16_t m : e.sig) {
            std::vector<uint8_t> b = le16(m);
            c.insert(c.end(), b.begin(), b.end());
        }
        for (uint32_t m : e.vendor) {
            std::vector<uint8_t> lo = le16((uint16_t)m), hi = le16((uint16_t)(m >> 16));
            c.insert(c.end(), lo.begin(), lo.end());
            c.insert(c.end(), hi.begin(), hi.end());
        }
    }
    return c;
}

// For a device of class word 0x1015 and product word 0x0001 five of these ids are bound: 0x1000,
// 0x1300, 0x1306, 0x1307 and the vendor model. The other four are there to be passed over.
const Element LIGHT_EL = {{0x0000, 0x0002, 0x1000, 0x1300, 0x1301, 0x1306, 0x1307, 0x1001}, {0x000407D0}};

struct Dev {
    uint8_t mac[6] = {0xDC, 0x23, 0x4D, 0x00, 0x11, 0x22};
    // Bytes 6 and 7 are the class word, high byte first: 0x10, 0x15 read as 0x1015, which the bind
    // filter treats as a light. Changing them changes which models get bound.
    uint8_t uuid[16] = {0xA8, 0x01, 0x71, 0x00, 0x00, 0x00, 0x10, 0x15, 'k', 'e', 'y', 'p', 'r', 'o', 'd', '1'};
    pal_mesh_invite inv(uint16_t addr) const
    {
        pal_mesh_invite i;
        memcpy(i.mac, mac, 6);
        memcpy(i.uuid, uuid, 16);
        i.addr = addr;
        return i;
    }
};

// LightConfiguredModelByModel looks for the first bytes of this key, as hex text, in the log. A
// new key needs a new search text there, or the check passes without testing anything.
const uint8_t APP_KEY[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76, 0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};

class MeshProv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock goes in before the provisioner is set up, so that its retry periods are
        // counted in driven time.
        clock_install();
        LogCapture::get().clear();
        pal_mesh_prov_reset();
        Peer::get().reset();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_reports.clear();
            g_retry_uuids.clear();
        }
        ASSERT_EQ(0, pal_mesh_prov_init());
        pal_mesh_prov_callbacks cbs = {on_result, on_invite_retry};
        ASSERT_EQ(0, pal_mesh_prov_cb_register(&cbs));
        mesh_local_info info;
        memset(&info, 0, sizeof(info));
        info.src_addr = 0x7FF0;
        memset(info.net_key, 0x11, 16);
        memcpy(info.app_key, APP_KEY, 16);
        ASSERT_EQ(0, pal_mesh_prov_set_local_info(info));
        // Whatever the setup left in the port's record is dropped, so a test counts its own calls
        // from zero.
        Peer::get().reset();
    }
    void TearDown() override { pal_mesh_prov_reset(); }

    // The configuration messages the port was given, in order.
    std::vector<Call> cfg() { return Peer::get().calls("config"); }
};

} // namespace

// The whole path runs in one pump without moving the clock, because several models are bound. A
// lone model needs a tick before the last stage, see LoneModelWaitsForTheNextTick.
TEST_F(MeshProv, LightConfiguredModelByModel)
{
    Dev d;
    Unprov u;
    u.node.compo = compo(0x07D0, 0x0001, {LIGHT_EL});
    Peer::get().add_unprov(d.uuid, u);
    ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0008)));
    // Busy holds from the invite call itself, before the queue or the port has run.
    EXPECT_EQ(1, pal_mesh_prov_busy());
    pump();

    std::vector<Call> inv = Peer::get().calls("invite");
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].addr, 0x0008);
    // The port records an invitation as 6 MAC bytes followed by 16 UUID bytes, hence the offset.
    EXPECT_EQ(std::vector<uint8_t>(inv[0].data.begin() + 6, inv[0].data.end()), std::vector<uint8_t>(d.uuid, d.uuid + 16));

    std::vector<Call> c = cfg();
    // AppKey Add starts with the two key indexes packed into three bytes, both 0 here, then the 16
    // key bytes: 19 in all.
    std::vector<uint8_t> appkey = {0x00, 0x00, 0x00};
    appkey.insert(appkey.end(), APP_KEY, APP_KEY + 16);
    // A bind (0x803D) is expected as element address, key index and a four-byte model field, each
    // low byte first: 08 00, 00 00, 00 10 00 00 for model 0x1000 on element 0x0008. The vendor
    // model fills all four model bytes. In the last row 0x0B packs a transmit count of 3 in the
    // low three bits and an interval step of 1 above them.
    struct {
        uint32_t opcode;
        std::vector<uint8_t> data;
    } want[] = {
        {0x8008, {0x00}},
        {0x0000, appkey},
        {0x803D, {0x08, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}},
        {0x803D, {0x08, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00}},
        {0x803D, {0x08, 0x00, 0x00, 0x00, 0x06, 0x13, 0x00, 0x00}},
        {0x803D, {0x08, 0x00, 0x00, 0x00, 0x07, 0x13, 0x00, 0x00}},
        {0x803D, {0x08, 0x00, 0x00, 0x00, 0xD0, 0x07, 0x04, 0x00}},
        {0x8024, {0x0B}},
    };
    // The sizes must agree before the loop, which indexes want by the number of calls seen.
    ASSERT_EQ(c.size(), sizeof(want) / sizeof(want[0]));
    for (size_t i = 0; i < c.size(); i++) {
        EXPECT_EQ(c[i].addr, 0x0008) << i;
        EXPECT_EQ(c[i].opcode, want[i].opcode) << i;
        EXPECT_EQ(c[i].data, want[i].data) << i;
        EXPECT_EQ(c[i].key, Peer::dev_key_of(0x0008)) << i; // under the node's device key
    }
    Node n = Peer::get().node(0x0008);
    EXPECT_EQ(n.app_key, std::vector<uint8_t>(APP_KEY, APP_KEY + 16));
    EXPECT_EQ(n.binds.size(), 5u);
    EXPECT_EQ(n.net_tx, 0x0B);

    std::vector<mesh_prov_report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[0].node.addr, 0x0008);
    EXPECT_EQ(std::vector<uint8_t>(r[0].node.dev_key, r[0].node.dev_key + 16), Peer::dev_key_of(0x0008));
    EXPECT_EQ(0, memcmp(r[0].node.mac, d.mac, 6));
    EXPECT_EQ(std::vector<uint8_t>(r[0].compo, r[0].compo + r[0].compo_len), u.node.compo);
    EXPECT_EQ(0, pal_mesh_prov_busy());
    EXPECT_EQ(MESH_PROV_IDLE, pal_mesh_prov_stage_get());
    EXPECT_EQ(1, LogCapture::get().count("[0x08]Provision Success"));
    // No key in any line.
    EXPECT_EQ(0, LogCapture::get().count("639647"));
    EXPECT_EQ(0, LogCapture::get().count("d0d1d2"));
}

// The refused call must leave the running device alone: the port sees one invitation, for 0x0010
// and not for 0x0018.
TEST_F(MeshProv, SecondInviteRefusedWhileBusy)
{
    Dev d;
    Peer::get().add_unprov(d.uuid, Unprov());
    ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0010)));
    EXPECT_EQ(MESH_PROV_ERR_BUSY, pal_mesh_prov_invite(d.inv(0x0018)));
    pump();
    EXPECT_EQ(Peer::get().calls("invite").size(), 1u);
    EXPECT_EQ(Peer::get().calls("invite")[0].addr, 0x0010);
}

// An invitation the full queue cannot take leaves the provisioner free for the next device.
TEST_F(MeshProv, UnqueuedInviteReleasesBusy)
{
    // Six events are left waiting, with no pump in between, which fills the queue. Their source
    // 0x0777 is no device being provisioned.
    for (int i = 0; i < 6; i++)
        Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x8025, 0x0777, {0x0B});
    Dev d;
    EXPECT_EQ(-24, pal_mesh_prov_invite(d.inv(0x0010)));
    EXPECT_EQ(0, pal_mesh_prov_busy());
    pump(); // the strangers' statuses are ignored
    Peer::get().add_unprov(d.uuid, Unprov());
    EXPECT_EQ(0, pal_mesh_prov_invite(d.inv(0x0010)));
    pump();
    EXPECT_EQ(Peer::get().calls("invite").size(), 1u);
    // The device added here was given no composition, so the workflow stands at the composition
    // request. That is enough to show that the second invitation was taken.
    EXPECT_EQ(MESH_PROV_COMPO_GET, pal_mesh_prov_stage_get());
}

// A device that stops answering at one stage: the stage's message goes out 4 times, one period
// apart, and the device fails with the stage's code one period after the last.
TEST_F(MeshProv, SilentStageFailsWithItsCode)
{
    // mute is the request the node leaves unanswered, opcode the one counted as the stage's send.
    // With a period of 15000 the sends fall at 0, 15, 30 and 45 s and the failure at 60 s; the
    // network transmit stage, with 5000, fails after 20 s.
    struct {
        const char *what;
        uint32_t mute; // 0xFFFFFFFF: the invitation is never answered
        uint32_t opcode;
        uint32_t period_ms;
        int code;
    } rows[] = {
        {"invite", 0xFFFFFFFF, 0, 15000, MESH_PROV_ERR_INVITE},
        {"composition", 0x8008, 0x8008, 15000, MESH_PROV_ERR_COMPO},
        {"appkey", 0x0000, 0x0000, 15000, MESH_PROV_ERR_APPKEY},
        {"bind", 0x803D, 0x803D, 15000, MESH_PROV_ERR_BIND},
        {"net tx", 0x8024, 0x8024, 5000, MESH_PROV_ERR_NET_TX},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share one provisioner, which the row before must have left idle. Only the port
        // and the records are cleared here.
        Peer::get().reset();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_reports.clear();
            g_retry_uuids.clear();
        }
        Dev d;
        Unprov u;
        u.node.compo = compo(0x0059, 0x0001, {{{0x1000}, {}}}); // one bindable model
        if (r.mute == 0xFFFFFFFF)
            u.answers_invite = false;
        else
            u.node.mute.insert(r.mute);
        Peer::get().add_unprov(d.uuid, u);
        ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0020)));
        pump();
        if (r.mute == 0x8024) { // the lone model was bound: the next tick starts this stage
            advance_ms(15000);
            pump();
        }
        // Counts this stage's messages alone: invitations by their own port call, the others by
        // opcode among the configuration messages, so what earlier stages sent does not add up.
        auto sends = [&] {
            return r.mute == 0xFFFFFFFF ? Peer::get().calls("invite").size() : [&] {
                size_t n = 0;
                for (const Call &c : cfg())
                    n += c.opcode == r.opcode;
                return n;
            }();
        };
        EXPECT_EQ(sends(), 1u);
        for (size_t i = 2; i <= 4; i++) {
            // One millisecond short, then the last one: the count must hold at 14999 and rise at
            // 15000, which pins the period from both sides.
            advance_ms(r.period_ms - 1);
            pump();
            EXPECT_EQ(sends(), i - 1) << "not before its period";
            advance_ms(1);
            pump();
            EXPECT_EQ(sends(), i);
            EXPECT_TRUE(reports().empty());
        }
        // The fourth wait ends in the report instead of a fifth send.
        advance_ms(r.period_ms);
        pump();
        EXPECT_EQ(sends(), 4u);
        std::vector<mesh_prov_report> rep = reports();
        ASSERT_EQ(rep.size(), 1u);
        EXPECT_EQ(rep[0].result, r.code);
        EXPECT_EQ(rep[0].node.addr, 0x0020);
        EXPECT_EQ(0, pal_mesh_prov_busy());
        EXPECT_EQ(MESH_PROV_IDLE, pal_mesh_prov_stage_get());
        if (r.mute == 0xFFFFFFFF) {
            // The vector is read directly here, so the lock is taken by hand. Three entries belong
            // to four sends, since the first invitation does not call the hook.
            std::lock_guard<std::mutex> g(g_mu);
            ASSERT_EQ(g_retry_uuids.size(), 3u); // before each repeat
            EXPECT_EQ(g_retry_uuids[0], std::vector<uint8_t>(d.uuid, d.uuid + 16));
        }
        // Nothing more follows.
        advance_ms(60000);
        // The minute just passed is four of the longest periods, so a timer left running would
        // show as a further send or a second report.
        pump();
        EXPECT_EQ(reports().size(), 1u);
        EXPECT_EQ(sends(), 4u);
    }
}

// The product word 0x0201 skips the bind stage whole, although LIGHT_EL has five models that
// 0x0001 would bind. With no lone model to wait for, the report comes without a tick.
TEST_F(MeshProv, VendorProductClassTakesNoBind)
{
    Dev d;
    Unprov u;
    u.node.compo = compo(0x07D0, 0x0201, {LIGHT_EL});
    Peer::get().add_unprov(d.uuid, u);
    ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0030)));
    pump();
    std::vector<uint32_t> ops;
    for (const Call &c : cfg())
        ops.push_back(c.opcode);
    EXPECT_EQ(ops, std::vector<uint32_t>({0x8008, 0x0000, 0x8024}));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].result, 0);
}

// A single bindable model bound before the first retry tick: the bind is complete, the network
// transmit stage starts at that tick.
TEST_F(MeshProv, LoneModelWaitsForTheNextTick)
{
    Dev d;
    d.uuid[6] = 0x10;
    d.uuid[7] = 0x20; // not a light: OnOff and the vendor model only
    Unprov u;
    // For class word 0x1020 the filter leaves out 0x1300, so of these two models only 0x1000 is
    // bound.
    u.node.compo = compo(0x0059, 0x0001, {{{0x1000, 0x1300}, {}}});
    Peer::get().add_unprov(d.uuid, u);
    ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0040)));
    pump();
    std::vector<Call> c = cfg();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2].opcode, 0x803Du);
    EXPECT_EQ(Peer::get().node(0x0040).binds.size(), 1u);
    // pump moves no time, so the full 15000 ms of the bind stage are still ahead at this point.
    advance_ms(14999);
    pump();
    EXPECT_EQ(cfg().size(), 3u);
    advance_ms(1);
    pump();
    c = cfg();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[3].opcode, 0x8024u);
    EXPECT_EQ(1, LogCapture::get().count("model bind success."));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].result, 0);
}

TEST_F(MeshProv, LateStatusLeavesIdle)
{
    Dev d;
    Unprov u;
    u.node.compo = compo(0x0059, 0x0001, {{{0x1000}, {}}});
    Peer::get().add_unprov(d.uuid, u);
    ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0050)));
    pump();
    // The lone model needs this tick to get from binding to the network transmit stage; without it
    // there would be no report yet.
    advance_ms(15000);
    pump();
    ASSERT_EQ(reports().size(), 1u);
    // A second Network Transmit Status and a late bind status change nothing.
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x8025, 0x0050, {0x0B});
    // Status 0, element 0x0050, key index 0, model 0x1000: a well-formed success, so its form
    // gives no reason to drop it. It must be ignored because the device is finished.
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x803E, 0x0050, {0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10});
    pump();
    EXPECT_EQ(MESH_PROV_IDLE, pal_mesh_prov_stage_get());
    EXPECT_EQ(reports().size(), 1u);
    Dev d2;
    // Another last byte makes this a second device for the port. Its run to the end shows that the
    // late statuses left nothing behind.
    d2.uuid[15] = '2';
    Peer::get().add_unprov(d2.uuid, u);
    EXPECT_EQ(0, pal_mesh_prov_invite(d2.inv(0x0058)));
    pump();
    advance_ms(15000);
    pump();
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1].node.addr, 0x0058);
    EXPECT_EQ(reports()[1].result, 0);
}

// Status messages the workflow must not take: another node's, a refusing status, too short.
TEST_F(MeshProv, StatusesThatDoNotCount)
{
    Dev d;
    Unprov u;
    u.node.compo = compo(0x0059, 0x0001, {{{0x1000}, {}}});
    // With AppKey Add unanswered the workflow stays in that stage, and the test supplies the
    // statuses by hand.
    u.node.mute = {0x0000};
    Peer::get().add_unprov(d.uuid, u);
    ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0060)));
    pump();
    ASSERT_EQ(MESH_PROV_APPKEY_ADD, pal_mesh_prov_stage_get());
    // A status that counts comes from the invited address, has code 0 and four bytes, the code and
    // three bytes of packed indexes. Each of these three messages breaks one of those conditions.
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x8003, 0x0068, {0x00, 0x00, 0x00, 0x00}); // another node
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x8003, 0x0060, {0x04, 0x00, 0x00, 0x00}); // refused
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x8003, 0x0060, {0x00, 0x00, 0x00});       // short
    pump();
    EXPECT_EQ(MESH_PROV_APPKEY_ADD, pal_mesh_prov_stage_get());
    EXPECT_EQ(1, LogCapture::get().count("appkey status short"));
    // A failed provisioning result is dropped (the invitation's retry covers it).
    KORA_BLE_MESH_EVENT_S e;
    memset(&e, 0, sizeof(e));
    // Type 6 is the provisioning result. The nonzero error marks it as failed, although the
    // address is the device's own.
    e.type = 6;
    e.error = 2;
    e.body.prov.addr = 0x0060;
    Peer::get().inject_raw(&e);
    pump();
    EXPECT_EQ(MESH_PROV_APPKEY_ADD, pal_mesh_prov_stage_get());
    // The same status with all conditions met moves the workflow on to the bind, so the earlier
    // ones were refused for their content and not for their timing.
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x8003, 0x0060, {0x00, 0x00, 0x00, 0x00});
    pump();
    EXPECT_EQ(Peer::get().calls("config").back().opcode, 0x803Du);
}

TEST_F(MeshProv, CompositionParse)
{
    mesh_node_info n;
    memset(&n, 0, sizeof(n));
    // This is the address of the first element; a later one gets its index added, so the second
    // element's models appear under 0x0101.
    n.addr = 0x0100;
    n.uuid[6] = 0x10;
    n.uuid[7] = 0x15;
    pal_mesh_prov_active_model m[PAL_MESH_PROV_ACTIVE_MAX];

    // Seven bindable models over two elements: the first six in element and model order.
    std::vector<uint8_t> c = compo(0x0059, 0x0001, {LIGHT_EL, {{0x1000, 0x1300}, {0x000407D0, 0x000107D0}}});
    // A full list is no error: 0x1000 of the second element takes the sixth place, the models
    // after it are left out, and the result is still 0.
    EXPECT_EQ(0, pal_mesh_prov_compo_parse(&n, c.data(), (uint32_t)c.size()));
    pal_mesh_prov_active_models(m);
    std::vector<std::pair<uint16_t, uint32_t>> got;
    for (auto &x : m)
        if (x.used)
            got.push_back({x.elem_addr, x.model_id});
    std::vector<std::pair<uint16_t, uint32_t>> want = {{0x0100, 0x1000}, {0x0100, 0x1300}, {0x0100, 0x1306},
                                                       {0x0100, 0x1307}, {0x0100, 0x000407D0}, {0x0101, 0x1000}};
    EXPECT_EQ(got, want);

    // Cutting 2 bytes halves the vendor id: the result is -3, but the four SIG models already
    // taken stay listed. Cutting 4 + 2 + 1 = 7 removes the vendor id, the last SIG id and half of
    // the one before: -2, and none is listed, not even those that were still whole.
    struct {
        const char *what;
        size_t cut; // bytes taken off the end
        int rt;
        size_t models;
    } rows[] = {
        {"whole", 0, 0, 5},
        {"vendor models cut", 2, -3, 4},
        {"SIG models cut", 4 + 2 * 1 + 1, -2, 0},
    };
    std::vector<uint8_t> one = compo(0x0059, 0x0001, {LIGHT_EL});
    for (auto &r : rows) {
        std::vector<uint8_t> b(one.begin(), one.end() - r.cut);
        EXPECT_EQ(r.rt, pal_mesh_prov_compo_parse(&n, b.data(), (uint32_t)b.size())) << r.what;
        pal_mesh_prov_active_models(m);
        size_t used = 0;
        for (auto &x : m)
            used += x.used;
        EXPECT_EQ(used, r.models) << r.what;
    }
    std::vector<uint8_t> el_cut = one;
    // Three bytes of a second element whose header needs four.
    el_cut.insert(el_cut.end(), {0x00, 0x00, 0x01});
    EXPECT_EQ(-1, pal_mesh_prov_compo_parse(&n, el_cut.data(), (uint32_t)el_cut.size()));
    // Ten bytes do not reach the end of the 11-byte header.
    EXPECT_EQ(-1, pal_mesh_prov_compo_parse(&n, one.data(), 10));

    // The bind filter by class word and product word.
    struct {
        uint32_t model;
        uint16_t pk, ext;
        // The client model that faces the given server model, or -1 when it is not to be bound.
        // 0x1300 gives 0x1302 for class 0x1015 but -1 for 0x1020; with product word 0x0200 the
        // model 0x1000 is refused while the vendor model keeps its pair.
        int pair;
    } f[] = {
        {0x1000, 0x1015, 0, 0x1001},   {0x1300, 0x1015, 0, 0x1302}, {0x1306, 0x3015, 0, 0x1305},
        {0x1307, 0x1015, 0, 0x1309},   {0x1300, 0x1020, 0, -1},     {0x1000, 0x1020, 0, 0x1001},
        {0x000407D0, 0x1020, 0, 0x000507D0}, {0x1000, 0x1015, 0x0200, -1}, {0x000407D0, 0x1015, 0x0200, 0x000507D0},
        {0x1002, 0x1015, 0, -1},       {0x000107D0, 0x1015, 0, -1},
    };
    for (auto &x : f)
        EXPECT_EQ(x.pair, pal_mesh_prov_model_filter(x.model, x.pk, x.ext)) << std::hex << x.model << " " << x.pk;
}

TEST_F(MeshProv, ModelStatusLengths)
{
    Dev d;
    Unprov u;
    u.node.compo = compo(0x0059, 0x0001, {{{0x1000}, {0x000407D0}}});
    // The node leaves the binds unanswered, so only the statuses injected below can move the stage
    // on.
    u.node.mute = {0x803D};
    Peer::get().add_unprov(d.uuid, u);
    ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0070)));
    pump();
    ASSERT_EQ(MESH_PROV_BIND_ALL, pal_mesh_prov_stage_get());
    // Length 7: a SIG model; length 9: a vendor model; shorter, or a refusing status: dropped.
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x803E, 0x0070, {0x00, 0x70, 0x00, 0x00, 0x00, 0x00});
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x803E, 0x0070, {0x02, 0x70, 0x00, 0x00, 0x00, 0x00, 0x10});
    pump();
    EXPECT_EQ(MESH_PROV_BIND_ALL, pal_mesh_prov_stage_get());
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x803E, 0x0070, {0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x10});
    pump();
    // Nine bytes: status, element, key index, then the four-byte model D0 07 04 00. It completes
    // the second of two binds, so the network transmit message follows without a tick.
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x803E, 0x0070, {0x00, 0x70, 0x00, 0x00, 0x00, 0xD0, 0x07, 0x04, 0x00});
    pump();
    std::vector<uint32_t> ops;
    for (const Call &c : cfg())
        ops.push_back(c.opcode);
    EXPECT_EQ(ops, std::vector<uint32_t>({0x8008, 0x0000, 0x803D, 0x803D, 0x8024}));
}

TEST_F(MeshProv, Helpers)
{
    // The top two bits of the first byte give the opcode's length: 11 as in 0xC9 means three
    // bytes, 10 as in 0x80 two, anything else one. The bytes are joined with the first one
    // highest.
    const uint8_t v[] = {0xC9, 0xD0, 0x07}, c[] = {0x80, 0x3E}, s[] = {0x02}, s1[] = {0x52};
    EXPECT_EQ(0xC9D007u, pal_mesh_prov_opcode_get(v));
    EXPECT_EQ(0x803Eu, pal_mesh_prov_opcode_get(c));
    EXPECT_EQ(0x02u, pal_mesh_prov_opcode_get(s));
    EXPECT_EQ(0x52u, pal_mesh_prov_opcode_get(s1));
    std::vector<uint8_t> big(80, 0xAB);
    const char *a = pal_mesh_prov_hex_str(v, 3);
    EXPECT_STREQ(a, "c9d007");
    // 80 bytes would need 160 characters; the text stops after 68 bytes.
    EXPECT_EQ(strlen(pal_mesh_prov_hex_str(big.data(), 80)), 136u);
    // With the 80-byte call these make three calls since a was returned, so at least four buffers
    // have to take turns for a to keep its text.
    pal_mesh_prov_hex_str(s, 1);
    pal_mesh_prov_hex_str(s, 1);
    EXPECT_STREQ(a, "c9d007"); // still valid before its buffer's turn comes again
}

TEST_F(MeshProv, InitRegistersOnceMore)
{
    // The fan-out holds the provisioner's own handler; a full fan-out refuses a fifth.
    pal_mesh_event e;
    memset(&e, 0, sizeof(e));
    // Init already took one of the four places, so three more handlers fit and the next gets -24.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, pal_mesh_prov_event_handler_add([](const pal_mesh_event *) {}));
    EXPECT_EQ(-24, pal_mesh_prov_event_handler_add([](const pal_mesh_event *) {}));
    EXPECT_EQ(-2, pal_mesh_prov_cb_register(nullptr));
    EXPECT_EQ(0, pal_mesh_prov_result_cb_set(nullptr));
    Dev d;
    Peer::get().add_unprov(d.uuid, Unprov());
    ASSERT_EQ(0, pal_mesh_prov_invite(d.inv(0x0080)));
    pump();
    // The device gets no further than the composition request, so four periods of 15 s take that
    // stage through its three repeats to its failure. Busy must be released even though no one is
    // told.
    for (int i = 0; i < 4; i++) {
        advance_ms(15000);
        pump();
    }
    EXPECT_TRUE(reports().empty()); // no result callback; the retry hook stays
    EXPECT_EQ(0, pal_mesh_prov_busy());
}
