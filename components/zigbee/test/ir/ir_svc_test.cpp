// IR service toward the blasters and the gateway's own transmitter: study and send commands as
// cluster 0xE004 frames at the host, version-3 keys as time codes for the application, and the
// own transmitter's learnt samples compressed into the study report.
#include "codec_link.h"

#include "gw_svc_ir_control.h"
#include "kora_ir_code.h"

#include <mbedtls/base64.h>

using namespace cdc;

namespace {

const char *kIr = "00124b0000150001";
const char *kAlpha = "GHIJKLMNOPQRSTUVWXYZghijklmnopqrs";
const char *kHead = "010ED8000000000003" "0014" "003C" "1388"; // 38000 Hz; 20, 60, 5000 periods

std::vector<std::string> g_user;
// The callback receives the time codes with their ownership: it turns each one into a text line
// and then must free the whole array of n entries, after the last read of codes.
void user_send(ir_timecode *t, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        std::string s = "send n" + std::to_string(t[i].send_count) + " f" + std::to_string(t[i].feq) + " [";
        for (uint16_t k = 0; k < t[i].code_len; k++)
            s += (k ? " " : "") + std::to_string(t[i].codes[k]);
        g_user.push_back(s + "]");
    }
    kora_ir_control_free(t, n);
}
void user_study(int mode) { g_user.push_back("study " + std::to_string(mode)); }

// The terminator is copied too, because heads and bodies are handed on as C strings without a
// length. The memory comes from pal_malloc since the service takes it over.
char *dup(const std::string &s)
{
    char *d = (char *)pal_malloc(s.size() + 1);
    memcpy(d, s.c_str(), s.size() + 1);
    return d;
}

// Keys as the IR control hands them over (the callee owns them).
struct Keys {
    std::vector<ir_send_key> v;
    // A null head leaves first null, which is how a test builds a library key without header.
    // send_count stays 0 from the zeroed struct.
    void lib(const char *head, const std::string &body, uint16_t delay = 5)
    {
        ir_send_key k = {};
        k.kind = IR_KEY_LIB;
        k.first = head ? (uint8_t *)dup(head) : nullptr;
        k.second.body = dup(body);
        k.delay = delay;
        v.push_back(k);
    }
    // FastLZ data is binary and has no terminator, so its length travels in fz.len. That field
    // takes 16 bits, which limits b to 65535 bytes.
    void fz(const std::vector<uint8_t> &b, uint16_t feq, uint8_t cnt)
    {
        ir_send_key k = {};
        k.kind = IR_KEY_FASTLZ;
        k.first = (uint8_t *)pal_malloc(b.size());
        memcpy(k.first, b.data(), b.size());
        k.second.fz.len = (uint16_t)b.size();
        k.second.fz.feq = feq;
        k.send_count = cnt;
        k.delay = 9;
        v.push_back(k);
    }
    // Only the array is copied; the pointers inside the keys are shared with v. Call it once for
    // each Keys object, since a second call would hand the same buffers to a second owner.
    ir_send_key *take()
    {
        ir_send_key *p = (ir_send_key *)pal_calloc(v.size(), sizeof *p);
        memcpy(p, v.data(), v.size() * sizeof *p);
        return p;
    }
};

std::vector<uint8_t> compressed(const std::vector<uint16_t> &samples)
{
    // Input that does not shrink can come out slightly longer, so the buffer has 100 bytes more
    // than the two bytes per sample; the returned length then trims it.
    std::vector<uint8_t> z(samples.size() * 2 + 100);
    z.resize(gw_svc_ir_code_compress(samples.data(), (uint32_t)samples.size(), z.data(), (uint32_t)z.size()));
    return z;
}

class IrSvc : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kIr, uddd_of(20, 0x01));
        // The alphabet has to be set before a library key is decoded; the own-transmitter test
        // depends on it.
        ASSERT_EQ(0, kora_ir_code_alphabet_set(kAlpha));
    }
};

TEST_F(IrSvc, StudyAndSendReachTheBlaster)
{
    const std::string hs = tohex((const uint8_t *)"{\"study\":0}", 11);
    ir_dev_ids ids = {kIr, nullptr};
    gw_svc_ir_study_cb(0, &ids);
    EXPECT_EQ(std::vector<std::string>{"E004/2/00 ep 1>255 : " + hs}, frames());
    // The ids have 15 digits, 16 characters ending in a non-hex g, and 17 digits, so both the
    // length and the characters are checked.
    for (const char *bad : {"00124b000015000", "00124b000015000g", "00124b00001500011"}) {
        ids.devid = bad;
        gw_svc_ir_study_cb(0, &ids);
    }
    ids.devid = nullptr;
    gw_svc_ir_study_cb(0, &ids);
    gw_svc_ir_study_cb(0, nullptr);
    EXPECT_TRUE(frames().empty()) << "ids that are not 16 hex digits";

    // One key of each kind shows the shared and the separate fields: header H1 and delay 5 stand
    // once for the whole command, and the FastLZ key's delay of 9 does not appear. The bytes 1, 2,
    // 3 become AQID in base64.
    Keys k;
    k.lib("H1", "01G");
    k.fz({1, 2, 3}, 36000, 3);
    ids.devid = kIr;
    gw_svc_ir_send_cb(k.take(), 2, &ids);
    const std::string js = "{\"key_num\":2,\"delay\":5,\"header\":\"H1\",\"key1\":{\"type\":0,\"key_code\":\"01G\"},"
                           "\"key2\":{\"num\":3,\"freq\":36000,\"type\":1,\"key_code\":\"AQID\"}}";
    EXPECT_EQ(std::vector<std::string>{"E004/2/02 ep 1>255 : " + tohex((const uint8_t *)js.data(), js.size())},
              frames());
    // The first key is valid by itself, so an empty frame list proves that one library key without
    // header stops the whole command and not just that key.
    Keys nohead;
    nohead.fz({1}, 38000, 1);
    nohead.lib(nullptr, "01G");
    gw_svc_ir_send_cb(nohead.take(), 2, &ids);
    Keys badid;
    badid.lib("H1", "01G");
    ids.devid = "nothex";
    gw_svc_ir_send_cb(badid.take(), 1, &ids);
    EXPECT_TRUE(frames().empty()) << "a library key without header, an id that is not 16 hex digits";
}

TEST_F(IrSvc, OwnTransmitterGetsTimeCodes)
{
    // Static, so the callback table outlives this test even if the service keeps the pointer.
    static const gw_svc_ir_user_cbs user = {user_send, user_study};
    ASSERT_EQ(0, gw_svc_ir_init(&user));
    ASSERT_EQ(0, gw_svc_ir_init(nullptr)) << "a second start does nothing";
    g_user.clear();
    // An empty device id addresses the gateway's own transmitter; the null id in the test above
    // leads to no frame.
    ir_dev_ids ids = {"", nullptr};
    gw_svc_ir_study_cb(0, &ids);
    gw_svc_ir_study_cb(1, &ids);
    // Mode 2 never reaches the callback: the four lines counted below are studies 0 and 1 and the
    // two sends.
    gw_svc_ir_study_cb(2, &ids);
    std::vector<uint16_t> samples;
    for (int i = 0; i < 300; i++)
        samples.push_back(i % 2 ? (i % 3 ? 560 : 1690) : 560);
    Keys k;
    k.lib(kHead, "02IGH");
    k.fz(compressed(samples), 36000, 4);
    gw_svc_ir_send_cb(k.take(), 2, &ids);
    ASSERT_EQ(4u, g_user.size());
    EXPECT_EQ("study 0", g_user[0]);
    EXPECT_EQ("study 1", g_user[1]);
    // 20 periods at 38000 Hz last 526.3 microseconds and 60 last 1578.9, both rounded down; 5000
    // would last 131578, hence the cut.
    EXPECT_EQ("send n2 f38000 [65000 526 1578]", g_user[2]) << "5000 periods at 38000 Hz cut at 65000";
    std::string want = "send n1 f38000 [";
    for (size_t i = 0; i < samples.size(); i++)
        want += (i ? " " : "") + std::to_string(samples[i]);
    EXPECT_EQ(want + "]", g_user[3]);
    EXPECT_TRUE(frames().empty());

    ir_timecode *tc = nullptr;
    EXPECT_EQ(-2, gw_svc_ir_keys_to_timecode(nullptr, 1, &tc));
    uint16_t out[4];
    // As FastLZ this is one literal byte, then a match that reaches back 6 bytes when only 1 has
    // been written. The decoder must give up with 0 samples instead of reading in front of the
    // output.
    const uint8_t junk[] = {0x00, 'a', 0x20, 0x05};
    EXPECT_EQ(0u, gw_svc_ir_code_decompress(junk, sizeof junk, out, 4)) << "a match before the start";
}

TEST_F(IrSvc, OwnLearntCodeIsCompressed)
{
    // The pattern repeats every 4 samples, that is every 8 bytes, so the compressor has long
    // matches to find.
    std::vector<uint16_t> samples(400, 560);
    for (size_t i = 1; i < samples.size(); i += 4)
        samples[i] = 1690;
    std::vector<uint8_t> raw;
    // The report call takes bytes, low byte first: 560 is 0x0230 and goes in as 30 02. Splitting
    // by hand keeps this independent of the byte order of the build machine.
    for (uint16_t s : samples) {
        raw.push_back((uint8_t)s);
        raw.push_back((uint8_t)(s >> 8));
    }
    ASSERT_EQ(0, gw_svc_ir_code_report("", raw.data(), (uint32_t)raw.size()));
    std::vector<std::string> reps = take_reports();
    ASSERT_EQ(1u, reps.size());
    std::vector<uint8_t> txt = hx(reps[0].substr(reps[0].find(" : ") + 3));
    std::string t(txt.begin(), txt.end());
    const std::string head = "{\"ver\":\"3\",\"ir_feq\":38000,\"data\":\"";
    ASSERT_EQ(0u, t.find(head)) << t;
    // Takes off the known head and the two closing characters, a quote and a brace, which leaves
    // the bare base64 text.
    std::string b64 = t.substr(head.size(), t.size() - head.size() - 2);
    std::vector<uint8_t> z(b64.size());
    size_t zn = 0;
    ASSERT_EQ(0, mbedtls_base64_decode(z.data(), z.size(), &zn, (const unsigned char *)b64.data(), b64.size()));
    // 400 samples are 800 bytes, so the compressed code must stay below 200.
    EXPECT_LT(zn, raw.size() / 4) << "compressed";
    std::vector<uint16_t> back(1024);
    back.resize(gw_svc_ir_code_decompress(z.data(), (uint32_t)zn, back.data(), 1024));
    EXPECT_EQ(samples, back);
    // A null id is an argument error, unlike the empty id above, which is a valid address.
    EXPECT_EQ(-2, gw_svc_ir_code_report(nullptr, raw.data(), 4));
    EXPECT_EQ(-2, gw_svc_ir_code_report("", nullptr, 4));
}

} // namespace
