// Bounded fuzz loop over the envelope readers: random bytes and mutated genuine frames of every
// form. A reader must never crash or read out of bounds (the sanitizers watch), and must hand back
// either 0 with a NUL-terminated text or a negative code with no text.
#include <random>
#include <string>
#include <vector>

#include "com_protocol.h"
#include "com_protocol_priv.h"
#include "envelope_test_util.h"
#include "gw_mq_frame.h"

using namespace envelope_test;

namespace {

constexpr uint32_t SEED = 0x5EED1234;
constexpr int ROUNDS = 4000; // per reader and input kind

using reader = int (*)(const std::vector<uint8_t> &f, char **out);

int rd_cloud(const std::vector<uint8_t> &f, char **out) {
    return parse_data_with_cmd(DP_CMD_MQ, f.data(), (int32_t)f.size(), out);
}
int rd_lan(const std::vector<uint8_t> &f, char **out) {
    return parse_data_with_cmd(DP_CMD_LAN, f.data(), (int32_t)f.size(), out);
}
int rd_v21(const std::vector<uint8_t> &f, char **out) {
    return com_protocol_parse_v21(DP_CMD_MQ, "2.1", f.data(), (int32_t)f.size(), LOCAL_KEY, out);
}
int rd_v31(const std::vector<uint8_t> &f, char **out) {
    return com_protocol_parse_v21(DP_CMD_LAN, "3.1", f.data(), (int32_t)f.size(), LOCAL_KEY, out);
}
int rd_v22(const std::vector<uint8_t> &f, char **out) {
    return com_protocol_parse_v22(DP_CMD_MQ, "2.2", f.data(), (int32_t)f.size(), LOCAL_KEY, out);
}
int rd_v22_lan(const std::vector<uint8_t> &f, char **out) { // no CRC: random bytes reach the cipher
    return com_protocol_parse_v22(DP_CMD_LAN, "2.2", f.data(), (int32_t)f.size(), LOCAL_KEY, out);
}
int rd_v23_direct(const std::vector<uint8_t> &f, char **out) {
    return com_protocol_parse_v23(DP_CMD_MQ, "2.3", f.data(), (int32_t)f.size(), LOCAL_KEY, out);
}
int rd_v35_direct(const std::vector<uint8_t> &f, char **out) {
    return com_protocol_parse_v35(DP_CMD_LAN, "3.5", f.data(), (int32_t)f.size(), LOCAL_KEY, out);
}
int rd_gw(const char *ver, const std::vector<uint8_t> &f, char **out) {
    return gw_mq_frame_unpack(DP_CMD_MQ, ver, f.data(), (int32_t)f.size(), LOCAL_KEY, out);
}
int rd_gw20(const std::vector<uint8_t> &f, char **out) { return rd_gw("2.0", f, out); }
int rd_gw21(const std::vector<uint8_t> &f, char **out) { return rd_gw("2.1", f, out); }
int rd_gw22(const std::vector<uint8_t> &f, char **out) { return rd_gw("2.2", f, out); }
int rd_gw23(const std::vector<uint8_t> &f, char **out) { return rd_gw("2.3", f, out); }

struct target {
    const char *name;
    reader read;
    std::vector<uint8_t> genuine; // a frame the reader accepts
    std::string prefix;           // leading bytes that get random input past the first checks
    bool text;                    // the form is printable text
};

class EnvelopeFuzz : public Envelope {
protected:
    void SetUp() override {
        Envelope::SetUp();
        pal_log_set_level(LOG_LEVEL_ERR);
        pal_log_remove_output(PAL_LOG_DEF_OUTPUT); // thousands of refusals: keep the run fast
        pal_log_remove_output("envelope_test");
    }
};


std::vector<target> targets() {
    uint8_t *p = nullptr;
    int32_t n = 0;
    const char *d = "{\"devId\":\"6c1f\",\"dps\":{\"1\":true,\"2\":\"abc\"}}";
    // The packed frame as a vector; p and n are read after the pack has run.
    auto frame_of = [&](int ret) {
        EXPECT_EQ(0, ret);
        std::vector<uint8_t> f(p, p + n);
        pal_free(p);
        p = nullptr;
        return f;
    };
    std::vector<target> t;
    t.push_back({"cloud", rd_cloud, frame_of(pack_data_with_cmd(DP_CMD_MQ, d, 5, 1, &p, &n)),
                 std::string("2.3\0\0\0\1\0\0\0\1\0", 12), false});
    t.push_back({"lan", rd_lan, frame_of(pack_data_with_cmd(DP_CMD_LAN, d, 5, 1, &p, &n)), "3.5", false});
    t.push_back({"v21", rd_v21, frame_of(com_protocol_pack_v21(DP_CMD_MQ, "2.1", d, 5, 1, LOCAL_KEY, &p, &n)),
                 "2.1a74ae1c3ac2b9460", true});
    t.push_back({"v31", rd_v31, frame_of(com_protocol_pack_v21(DP_CMD_LAN, "3.1", d, 5, 1, LOCAL_KEY, &p, &n)),
                 "3.1a74ae1c3ac2b9460", true});
    t.push_back({"v22", rd_v22, frame_of(com_protocol_pack_v22(DP_CMD_MQ, "2.2", d, 5, 1, 1, LOCAL_KEY, &p, &n)),
                 "2.2", false});
    t.push_back({"v22 lan", rd_v22_lan,
                 frame_of(com_protocol_pack_v22(DP_CMD_LAN, "2.2", d, 5, 1, 1, LOCAL_KEY, &p, &n)), "2.2",
                 false});
    t.push_back({"v23", rd_v23_direct,
                 frame_of(com_protocol_pack_v23(DP_CMD_MQ, "2.3", d, 5, 1, LOCAL_KEY, &p, &n)),
                 std::string("2.3\0\0\0\1\0\0\0\1\0", 12), false});
    t.push_back({"v35", rd_v35_direct,
                 frame_of(com_protocol_pack_v35(DP_CMD_LAN, "3.5", d, 5, 1, LOCAL_KEY, &p, &n)), "3.5", false});
    t.push_back({"gw 2.0", rd_gw20,
                 frame_of(gw_mq_frame_pack(DP_CMD_MQ, "2.0", d, nullptr, 5, 1, "gw1", LOCAL_KEY, &p, &n)),
                 "{\"data\":\"", true});
    t.push_back({"gw 2.1", rd_gw21,
                 frame_of(gw_mq_frame_pack(DP_CMD_MQ, "2.1", d, "\"x\":1", 5, 1, nullptr, LOCAL_KEY, &p, &n)),
                 "2.1a74ae1c3ac2b9460", true});
    t.push_back({"gw 2.2", rd_gw22,
                 frame_of(gw_mq_frame_pack(DP_CMD_MQ, "2.2", d, "\"x\":1", 5, 1, nullptr, LOCAL_KEY, &p, &n)),
                 "2.2", false});
    t.push_back({"gw 2.3", rd_gw23,
                 frame_of(gw_mq_frame_pack(DP_CMD_MQ, "2.3", d, "\"x\":1", 5, 1, nullptr, LOCAL_KEY, &p, &n)),
                 std::string("2.3\0\0\0\1\0\0\0\1\0", 12), false});
    return t;
}

void check_one(const target &t, const std::vector<uint8_t> &in, int *accepted) {
    // A copy with no room behind its last byte, so that any read past its end is caught.
    std::vector<uint8_t> view(in.begin(), in.end());
    view.shrink_to_fit();
    char *out = reinterpret_cast<char *>(0x1);
    int ret = t.read(view, &out);
    if (ret == 0) {
        ASSERT_NE(nullptr, out) << t.name;
        (void)strlen(out);
        pal_free(out);
        (*accepted)++;
    } else {
        ASSERT_LT(ret, 0) << t.name;
        ASSERT_EQ(nullptr, out) << t.name;
    }
}

TEST_F(EnvelopeFuzz, ReadersSurviveRandomAndMutatedInput) {
    std::mt19937 rng(SEED);
    const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    auto byte = [&] { return (uint8_t)(rng() & 0xFF); };
    for (const target &t : targets()) {
        // The genuine frame is accepted (the LAN one only once: its sequence is then known).
        int accepted = 0;
        mqc_seq_check_init();
        check_one(t, t.genuine, &accepted);
        ASSERT_EQ(1, accepted) << t.name;

        for (int i = 0; i < ROUNDS; i++) {
            // Random bytes of any length, or behind the form's fixed leading bytes.
            std::vector<uint8_t> f;
            if (i % 2) f.assign(t.prefix.begin(), t.prefix.end());
            size_t n = rng() % 200;
            for (size_t k = 0; k < n; k++) f.push_back(t.text ? (uint8_t)b64[rng() % (sizeof b64 - 1)] : byte());
            check_one(t, f, &accepted);

            // The genuine frame with a few bytes changed, cut, or lengthened.
            std::vector<uint8_t> m = t.genuine;
            switch (rng() % 4) {
            case 0:
                for (int k = 1 + rng() % 3; k > 0; k--) m[rng() % m.size()] ^= (uint8_t)(1u << (rng() % 8));
                break;
            case 1:
                m.resize(rng() % m.size());
                break;
            case 2:
                for (int k = 1 + rng() % 20; k > 0; k--) m.push_back(byte());
                break;
            default:
                m[rng() % m.size()] = t.text ? (uint8_t)"{}\":,[]0\\"[rng() % 9] : byte();
                m.erase(m.begin() + rng() % m.size());
                break;
            }
            check_one(t, m, &accepted);
        }
        RecordProperty(t.name, accepted);
    }
}

} // namespace
