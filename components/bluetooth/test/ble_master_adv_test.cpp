// Advertisement screening and broadcast data points of the central, against a Python kit device
// (python3-cryptography's AESCCM and AES) and a stand-in owner and sub-device table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ble_adv.h"
#include "ble_master_cbs.h"
#include "ble_master_owner.h"
#include "ble_master.h"
#include "ble_master_scan.h"
#include "kora_bt_gw_svc.h"
#include "qx_blep.h"
#include "ble_peer_util.h"

namespace {

using namespace blepeer;

// One AD structure.
Bytes ad(uint8_t type, const Bytes &body)
{
    // The length byte counts the type and the body but not itself, so a two-byte body gives length
    // 3 and four bytes in total. Bodies above 254 bytes would wrap it.
    Bytes b{(uint8_t)(body.size() + 1), type};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (auto &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

const uint8_t kMac[6] = {0xDC, 0x23, 0x4D, 0x01, 0x02, 0x03};
const char *kDevId = "vdevoabcdefghijklmnopqrstu"; // 26 characters, as the owner stores it
const char *kDevKey = "0123456789abcdef";

// A stand-in owner: one device, its counter, a beacon key.
struct Owner {
    // Holds the last accepted counter under the single key "m"; a missing entry means that no
    // broadcast has been accepted yet.
    static std::map<std::string, uint32_t> seq;
    static int reports;
    static Bytes last_dp;
    static int dev(const uint8_t mac[6], ble_gw_dev_entry *e)
    {
        if (memcmp(mac, kMac, 6) != 0)
            return -6;
        memcpy(e->dev_id, kDevId, sizeof(e->dev_id)); // no terminating zero: the central bounds it
        // With no stored counter the entry carries 0xFFFFFFFF, while check() below accepts
        // whatever counter comes first.
        e->seq = seq.count("m") ? seq["m"] : 0xFFFFFFFF;
        return 0;
    }
    static int check(const uint8_t *, uint32_t c)
    {
        // Strictly greater: with 7 stored, 8 passes and a second 7 does not, which is what makes a
        // repeated broadcast drop out.
        return (!seq.count("m") || c > seq["m"]) ? 1 : 0;
    }
    static int set(const uint8_t *, uint32_t c)
    {
        seq["m"] = c;
        return 0;
    }
    static int subdev(const char *id, kora_bt_subdev_info *out)
    {
        if (strncmp(id, kDevId, 25) != 0)
            return -6;
        memset(out, 0, sizeof(*out));
        strcpy(out->sm_dev_key, kDevKey);
        strcpy(out->sm_sec_key, "SECKEY0123456789");
        return 0;
    }
    static void report(const ble_gw_dev_entry *, const uint8_t *dp, uint8_t len, uint8_t)
    {
        reports++;
        last_dp.assign(dp, dp + len);
    }
};
std::map<std::string, uint32_t> Owner::seq;
int Owner::reports;
Bytes Owner::last_dp;

class BleAdv : public testing::Test {
protected:
    void SetUp() override
    {
        ble_master_owner_ops o{};
        o.dev_get_by_mac = Owner::dev;
        o.seq_check = Owner::check;
        o.seq_set = Owner::set;
        ble_master_owner_set(&o);
        kora_bt_gw_svc_set_subdev(Owner::subdev, nullptr, nullptr);
        ble_master_cbs c{};
        c.adv_dp_report_cb = Owner::report;
        ble_master_cbs_install(&c);
        // These statics outlive a fixture, so a counter or report left by one test would change
        // the result of the next.
        Owner::seq.clear();
        Owner::reports = 0;
        kora_ble_master_cloud_stat_set(0);
    }
    void TearDown() override
    {
        // The hooks are process-wide, so they are withdrawn here and later tests do not run
        // against Owner.
        ble_master_owner_set(nullptr);
        ble_master_cbs_install(nullptr);
        kora_bt_gw_svc_set_subdev(nullptr, nullptr, nullptr);
    }
};

const Bytes kPid = {'p', 'r', 'o', 'd', 'u', 'c', 't', '1'};

// The 16-bit UUID 0xA201 goes out low byte first, followed by the type byte and the id. An 8-byte
// product id therefore makes 11 bytes of service data.
Bytes a201_sd(uint8_t type, const Bytes &id) { return ad(0x16, cat({{0x01, 0xA2, type}, id})); }

// 0xA201 manufacturer data: flags, version, id type, ability (BE), reserved, id (16).
Bytes a201_mfr(uint8_t flags, uint8_t ver, uint8_t id_type, uint16_t ability, const Bytes &id)
{
    // The company number 0x07D0 is low byte first, but the ability is high byte first: 0x0040 is
    // sent as 00 40.
    return ad(0xFF, cat({{0xD0, 0x07, flags, ver, id_type, (uint8_t)(ability >> 8), (uint8_t)ability, 0}, id}));
}

TEST_F(BleAdv, BroadcastParseTable)
{
    ble_broadcast_info b;
    // UUID, type and an 8-byte id make 11 bytes, the length accepted here. The extra byte in the
    // next case makes 12 and is refused.
    Bytes eleven = a201_sd(0, kPid);
    EXPECT_EQ(1, kora_ble_broadcast_parse(&b, eleven.data(), (uint32_t)eleven.size()));
    EXPECT_EQ(16u, b.kind);
    EXPECT_EQ(8, b.sd_len);
    EXPECT_EQ(0, memcmp(b.service_data, kPid.data(), 8));
    Bytes twelve = a201_sd(0, cat({kPid, {0x00}}));
    EXPECT_EQ(-1, kora_ble_broadcast_parse(&b, twelve.data(), (uint32_t)twelve.size()));
    // Only 4 bytes of version 5 service data here and 32 in the next case: one is too short and
    // the other too long, and both give -1.
    Bytes v5_short = ad(0x16, {0x50, 0xFD, 0x50, 0x00});
    EXPECT_EQ(-1, kora_ble_broadcast_parse(&b, v5_short.data(), (uint32_t)v5_short.size()));
    Bytes v5_long = ad(0x16, cat({{0x50, 0xFD, 0x50, 0x00}, Bytes(28, 1)}));
    EXPECT_EQ(-1, kora_ble_broadcast_parse(&b, v5_long.data(), (uint32_t)v5_long.size()));
    Bytes mfr_first = a201_mfr(0, 3, 0, 1, Bytes(16, 7));
    EXPECT_EQ(1, kora_ble_broadcast_parse(&b, mfr_first.data(), (uint32_t)mfr_first.size()));
    EXPECT_EQ(0u, b.kind);
    // 0x1828, the Mesh Proxy service, in a complete UUID list. The result is 0 although kind is
    // still filled in.
    Bytes mesh = ad(0x03, {0x28, 0x18});
    EXPECT_EQ(0, kora_ble_broadcast_parse(&b, mesh.data(), (uint32_t)mesh.size()));
    EXPECT_EQ(20u, b.kind);
    // A structure that runs past the data is not read.
    Bytes cut = a201_sd(0, kPid);
    // The length byte now claims 40 bytes where only 12 follow it.
    cut[0] = 40;
    EXPECT_EQ(-1, kora_ble_broadcast_parse(&b, cut.data(), (uint32_t)cut.size()));
}

TEST_F(BleAdv, ScanRecordOfAVersion3Device)
{
    NEED_PEER();
    Bytes id = unhex("00112233445566778899aabbccddeeff");
    // Flag 0x80 in the manufacturer data is what the bond result below comes from; the product id
    // comes from the service data in front of it.
    Bytes data = cat({a201_sd(0, kPid), a201_mfr(0x80, 3, 0, 1, id)});
    ble_master_scan_report rep{1, {1, 2, 3, 4, 5, 6}, 2, -40, data.data(), (uint8_t)data.size()};
    ble_master_scan_info si;
    // A non-zero fill makes a field that the call leaves unwritten fail the comparisons below.
    memset(&si, 0xEE, sizeof(si));
    ASSERT_EQ(0, kora_ble_master_scan_info_get(&rep, &si));
    EXPECT_EQ(3, si.version);
    EXPECT_EQ(0, memcmp(si.pid, kPid.data(), 8));
    EXPECT_EQ(0x50, si.adv_flags);
    EXPECT_EQ(1, si.bond);
    // The device derives the clear uuid from the product id and the encrypted id on its own, so
    // both sides must agree on key and cipher.
    auto ans = peer({"iddec " + hex(kPid.data(), 8) + " " + hex(id.data(), 16)});
    ASSERT_EQ(1u, ans.size());
    EXPECT_EQ(ans[0], hex(si.uuid, 16));

    // With ability 0x40 a clear 0x80 flag gives -4, a set flag without cloud -5, and a set flag
    // with cloud 0. The remaining rows change one thing at a time against an acceptable report:
    // version 2 or report kind 1 gives -2, and ability 2 gives -1.
    struct Row {
        uint8_t flags, ver;
        uint16_t ability;
        int cloud;
        uint32_t kind;
        int result;
    } rows[] = {{0x00, 3, 0x40, 1, 2, -4}, {0x80, 3, 0x40, 0, 2, -5}, {0x80, 3, 0x40, 1, 2, 0},
                {0x80, 2, 1, 0, 2, -2},    {0x80, 3, 1, 0, 1, -2},     {0x80, 3, 2, 0, 2, -1}};
    for (auto &r : rows) {
        Bytes d = cat({a201_sd(0, kPid), a201_mfr(r.flags, r.ver, 0, r.ability, id)});
        ble_master_scan_report rp{0, {1, 2, 3, 4, 5, 6}, r.kind, -40, d.data(), (uint8_t)d.size()};
        // The cloud state is process-wide, so it is set for each row before the call; the last row
        // leaves it at 0.
        kora_ble_master_cloud_stat_set(r.cloud);
        EXPECT_EQ(r.result, kora_ble_master_scan_info_get(&rp, &si)) << (int)r.ver << " " << r.ability;
    }
    EXPECT_EQ(-2, kora_ble_master_scan_info_get(nullptr, &si));
}

int check(const Bytes &d, ble_master_adv_check *c, const uint8_t *mac = kMac)
{
    // Builds a report around the data. The result record is zeroed each time, so a flag seen
    // afterwards was set by this call.
    ble_master_scan_report rep{0, {}, 0, -50, d.data(), (uint8_t)d.size()};
    memcpy(rep.mac, mac, 6);
    memset(c, 0, sizeof(*c));
    return kora_ble_master_adv_check(&rep, c);
}

TEST_F(BleAdv, AdvertisementCheckTable)
{
    // The version is the high nibble of the third byte, so 0x40 is 4. A foreign structure in front
    // of valid kit data is enough for refusal, and so is a broken structure after it: 0x09
    // promises nine bytes, but two follow.
    Bytes kit_sd = ad(0x16, {0x50, 0xFD, 0x40, 0x80}); // version 4, DPs present
    struct Row {
        const char *what;
        Bytes data;
        int result;
    } rows[] = {
        {"kit service data", kit_sd, 1},
        {"URI first", cat({ad(0x24, {1}), kit_sd}), 0},
        {"PB-ADV first", cat({ad(0x29, {1}), kit_sd}), 0},
        {"mesh message first", cat({ad(0x2A, {1}), kit_sd}), 0},
        {"mesh beacon first", cat({ad(0x2B, {1, 2}), kit_sd}), 0},
        {"list starting 0x180A", cat({ad(0x03, {0x0A, 0x18, 0x50, 0xFD}), kit_sd}), 0},
        {"list starting 0xFD50", ad(0x02, {0x50, 0xFD}), 1},
        {"version 2", ad(0x16, {0x50, 0xFD, 0x20, 0x80}), 0},
        {"version 6", ad(0x16, {0x50, 0xFD, 0x60, 0x80}), 0},
        {"length past the data", cat({kit_sd, {0x09, 0xFF, 0xD0}}), 0},
        {"manufacturer data", ad(0xFF, {0xD0, 0x07, 0x80}), 1},
        {"foreign manufacturer", ad(0xFF, {0x4C, 0x00, 0x80}), 0},
        {"other service data", ad(0x16, {0x0A, 0x18, 1}), 0},
    };
    for (auto &r : rows) {
        ble_master_adv_check c;
        EXPECT_EQ(r.result, check(r.data, &c)) << r.what;
    }
    ble_master_adv_check c;
    check(ad(0xFF, {0xD0, 0x07, 0x80}), &c);
    EXPECT_EQ(1u, c.mfr_bit);
    EXPECT_EQ(4, c.ad_flags);
    // 192 bytes are walked, 193 refused.
    Bytes pad = cat({ad(0x09, Bytes(184, 'n')), kit_sd});
    ASSERT_EQ(192u, pad.size());
    EXPECT_EQ(1, check(pad, &c));
    Bytes more = cat({ad(0x09, Bytes(185, 'n')), kit_sd});
    EXPECT_EQ(0, check(more, &c));
    // Version 5: connectivity means roaming and no connection; the extension flags the DPs.
    EXPECT_EQ(1, check(ad(0x16, {0x50, 0xFD, 0x50, 0x00, 0x60}), &c));
    EXPECT_EQ(1, c.roaming);
    EXPECT_EQ(1, c.forbid_conn);
    EXPECT_EQ(1u, c.adv_dp);
    EXPECT_EQ(1, check(ad(0x16, {0x50, 0xFD, 0x40, 0x40}), &c)); // bits 6..5 = 2
    EXPECT_EQ(1, c.forbid_conn);
    EXPECT_EQ(0, c.roaming);
}

// A bound device advertises an id derived from its key, and the check flags a mismatch without
// refusing the advertisement: the result stays 1 in each case.
TEST_F(BleAdv, BoundDeviceIdentity)
{
    NEED_PEER();
    // Three ids from the device: one from the device key alone, one that also uses the secKey, and
    // one from a foreign key that must not match.
    auto ans = peer({std::string("ident ") + kDevKey + " " + kDevId + " - 0",
                     std::string("ident ") + kDevKey + " " + kDevId + " SECKEY0123456789 1",
                     std::string("ident fedcba9876543210 ") + kDevId + " - 0"});
    ASSERT_EQ(3u, ans.size());
    // In 0x59 the high nibble is version 5, 0x08 the bond and 0x01 the id. The length byte is
    // fixed at 8, so idhex must hold 16 characters.
    auto frame = [](uint8_t fc_lo, const std::string &idhex) {
        // version 5, bond, id present; extension: connectivity; id length 8, id.
        return ad(0x16, cat({{0x50, 0xFD, 0x59, fc_lo, 0x40, 0x08}, unhex(idhex)}));
    };
    ble_master_adv_check c;
    EXPECT_EQ(1, check(frame(0x00, ans[0]), &c));
    EXPECT_EQ(0, c.id_mismatch);
    EXPECT_EQ(1, check(frame(0x08, ans[1]), &c)); // safe encryption in use: MD5 of the secKey
    EXPECT_EQ(0, c.id_mismatch);
    EXPECT_EQ(1, check(frame(0x00, ans[2]), &c)); // made with another key
    EXPECT_EQ(1, c.id_mismatch);
    const uint8_t other[6] = {9, 9, 9, 9, 9, 9};  // no entry: no check
    EXPECT_EQ(1, check(frame(0x00, ans[2]), &c, other));
    EXPECT_EQ(0, c.id_mismatch);
}

// A DP broadcast: 0xFD50, version 4 with DPs, encrypt type 1, the counter, ciphertext and MIC.
Bytes dp_adv(uint32_t counter, const Bytes &sealed, uint8_t enc = 0x20)
{
    // The counter is sent high byte first, so 7 becomes 00 00 00 07. The encrypt type sits in the
    // top three bits of enc: 0x20 is type 1 and 0x60 is type 3.
    return ad(0x16, cat({{0x50, 0xFD, 0x40, 0x80, enc, (uint8_t)(counter >> 24), (uint8_t)(counter >> 16),
                          (uint8_t)(counter >> 8), (uint8_t)counter},
                         sealed}));
}

// Follows the counter through a broadcast's life: accepted, repeated, failing its MIC, then
// accepted again with the next value.
TEST_F(BleAdv, BroadcastDataPoints)
{
    NEED_PEER();
    Bytes dps = unhex("0101000102040000002a");
    std::string mat = hex((const uint8_t *)kDevKey, 6); // frame-control bit 3 clear: 6 key bytes
    // The frame-control bytes 0x4080 and the counter go into the sealing, so they must equal what
    // dp_adv puts in the clear part.
    auto ans = peer({"ccm " + mat + " 0x4080 7 " + hex(dps.data(), dps.size()),
                     "ccm " + mat + " 0x4080 8 " + hex(dps.data(), dps.size())});
    ASSERT_EQ(2u, ans.size());
    Bytes s7 = unhex(ans[0]), s8 = unhex(ans[1]);

    Bytes a = dp_adv(7, s7);
    EXPECT_EQ(0, kora_ble_master_adv_report(kMac, a.data(), (uint8_t)a.size()));
    EXPECT_EQ(1, Owner::reports);
    EXPECT_EQ(hex(dps.data(), dps.size()), hex(Owner::last_dp.data(), Owner::last_dp.size()));
    // The same counter again: dropped without a report.
    EXPECT_EQ(0, kora_ble_master_adv_report(kMac, a.data(), (uint8_t)a.size()));
    EXPECT_EQ(1, Owner::reports);
    // A wrong MIC.
    Bytes bad = s8;
    // One flipped bit in the last byte, which belongs to the MIC.
    bad.back() ^= 1;
    Bytes b = dp_adv(8, bad);
    EXPECT_EQ(-15, kora_ble_master_adv_report(kMac, b.data(), (uint8_t)b.size()));
    EXPECT_EQ(1, Owner::reports);
    // Counter 8 is accepted here although the damaged frame already carried it, so a failed MIC
    // must not store the counter.
    Bytes g = dp_adv(8, s8);
    EXPECT_EQ(0, kora_ble_master_adv_report(kMac, g.data(), (uint8_t)g.size()));
    EXPECT_EQ(2, Owner::reports);
    // Four bytes after the counter: no room for DPs and a MIC.
    Bytes nomic = dp_adv(9, {1, 2, 3, 4});
    EXPECT_EQ(-2, kora_ble_master_adv_report(kMac, nomic.data(), (uint8_t)nomic.size()));
    // Unknown device, unknown encrypt type.
    const uint8_t other[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(-6, kora_ble_master_adv_report(other, g.data(), (uint8_t)g.size()));
    // Counter 10 is fresh, so the refusal comes from encrypt type 3 and not from the repeat check.
    Bytes t3 = dp_adv(10, s8, 0x60);
    EXPECT_EQ(-4, kora_ble_master_adv_report(kMac, t3.data(), (uint8_t)t3.size()));
    EXPECT_EQ(2, Owner::reports);
}

TEST_F(BleAdv, DpFrameFlags)
{
    // The rows hold bare service data, without the AD length and type. Exactly one of the two
    // data-point marks must be set: both or neither gives -1, while bad lengths give -2.
    ble_adv_frame f{};
    struct Row {
        const char *what;
        Bytes sd;
        int result;
    } rows[] = {
        {"bit 7 and extension bit 5", {0x50, 0xFD, 0x50, 0x80, 0x20, 0, 0, 0, 0, 1, 1}, -1},
        {"neither", {0x50, 0xFD, 0x40, 0x00, 0, 0, 0, 0, 1, 1}, -1},
        {"extension bit 5 only", {0x50, 0xFD, 0x50, 0x00, 0x20, 0, 0, 0, 0, 1, 1}, 0},
        {"bad id length", {0x50, 0xFD, 0x41, 0x80, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7}, -2},
        {"id past the frame", {0x50, 0xFD, 0x41, 0x80, 0x00, 0x10, 1, 2}, -2},
        {"DP block above 20", cat({{0x50, 0xFD, 0x40, 0x80, 0x00, 0, 0, 0, 1}, Bytes(21, 1)}), -2},
        {"counter cut short", {0x50, 0xFD, 0x40, 0x80, 0x00, 0, 0}, -2},
    };
    for (auto &r : rows)
        EXPECT_EQ(r.result, ble_adv(r.sd.data(), (uint32_t)r.sd.size(), &f)) << r.what;
    // A Flags structure alone contains no kit frame, which the finder reports as -6 rather than as
    // a malformed one.
    Bytes none = ad(0x01, {0x06});
    EXPECT_EQ(-6, kora_ble_adv_frame_find(none.data(), (uint8_t)none.size(), &f));
}

} // namespace
