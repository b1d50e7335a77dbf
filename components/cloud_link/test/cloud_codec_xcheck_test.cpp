// Cross-check against the local cloud's own codec (tools/cloud/codec.py, Python, written apart
// from this one): what the gateway packs the cloud reads, what the cloud packs the gateway reads,
// the deterministic forms agree byte for byte, and both refuse a broken frame with the same code.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "com_protocol.h"
#include "envelope_test_util.h"
#include "gw_mq_frame.h"

using namespace envelope_test;

namespace {

// One JSON object in, one out; null when the codec printed nothing that parses.
cJSON *codec(const char *cmd, cJSON *req, int *status) {
    // Both variables must be set, which SetUp ensures by skipping the test otherwise. The request
    // travels in a temporary file because popen opens a pipe in one direction only, and that one
    // is needed for the answer. The caller owns the returned object.
    const char *py = getenv("PANEL_PYTHON");
    const char *src = getenv("PANEL_SOURCE_DIR");
    char path[] = "/tmp/envelope_xcheck_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    char *text = cJSON_PrintUnformatted(req);
    std::string body = text ? text : "";
    cJSON_free(text);
    // A short write counts as failure: the codec is then not run, out stays empty and the result
    // is null.
    bool written = write(fd, body.data(), body.size()) == (ssize_t)body.size();
    close(fd);
    std::string out;
    if (written) {
        // The quotes keep paths with spaces together for the shell. cmd goes in unquoted and is
        // one of the literals "pack" and "unpack".
        std::string line = std::string("'") + py + "' '" + src + "/tools/cloud/codec.py' " + cmd + " < " + path;
        FILE *p = popen(line.c_str(), "r");
        if (p) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            // pclose returns a wait status, from which the exit code is taken; an end without a
            // normal exit becomes -1. *status is written only here, so callers preset it to -1 to
            // notice a codec that never ran.
            int st = pclose(p);
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
    }
    unlink(path);
    return cJSON_Parse(out.c_str());
}

// A missing member yields a marker with its name instead of a crash, so the failed comparison
// shows what was absent. This also covers a null object, as codec returns on failure.
std::string str_of(const cJSON *o, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(v) ? v->valuestring : std::string("<missing ") + name + ">";
}

// The fallback lies far outside the range of the sequences, sources and codes compared with it, so
// a missing number cannot pass for a match.
double num_of(const cJSON *o, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsNumber(v) ? v->valuedouble : -1e18;
}

// Owns the buffer that a pack function returns through p and len, and frees it at the end of the
// scope, also when an ASSERT leaves the test early. Don't copy it, or both copies would free the
// same buffer; bytes() returns an independent copy of the data.
struct packed {
    uint8_t *p = nullptr;
    int32_t len = 0;
    ~packed() { pal_free(p); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(p, p + len); }
};

// Data texts: objects of every kind, an array, UTF-8 and escapes.
const char *DATA[] = {
    "{}",
    "{\"devId\":\"6c1f7a00fe12ab34\",\"dps\":{\"1\":true,\"2\":25,\"3\":\"auto\"}}",
    "[{\"a\":1},{\"b\":[1,2,3]}]",
    "{\"name\":\"\xe5\xae\xa2\xe5\x8e\x85 \\\"quoted\\\" \\\\ / \\u0041\"}",
    "{\"raw\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BB\"}",
};

// ver alone does not fix the body: "2.2" occurs with both targets. The cloud body nests the data
// under "data", while the LAN body puts the time and, for "3.1", the sequence beside the members
// of the data.
struct form {
    const char *ver;
    const char *target; // "cloud" or "lan"
};

// Adds the Python codec as the opposite side to the envelope fixture. Each call of its helpers
// starts one codec process, with LOCAL_KEY as the key unless cloud_unpack is given another.
class CloudCodec : public Envelope {
protected:
    void SetUp() override {
        Envelope::SetUp();
        const char *py = getenv("PANEL_PYTHON");
        const char *src = getenv("PANEL_SOURCE_DIR");
        // Skipping in SetUp keeps the test body from running at all, so codec can rely on both
        // variables being non-null.
        if (!py || !src || access(py, X_OK) != 0 ||
            access((std::string(src) + "/tools/cloud/codec.py").c_str(), R_OK) != 0)
            GTEST_SKIP() << "the local cloud's codec or Debian's python3 is not here";
        pal_log_set_level(LOG_LEVEL_ERR);
    }

    // The cloud's unpack of a frame; status 0 expected.
    cJSON *cloud_unpack(const form &f, const std::vector<uint8_t> &frame, const char *key = LOCAL_KEY) {
        cJSON *req = cJSON_CreateObject();
        cJSON_AddStringToObject(req, "ver", f.ver);
        cJSON_AddStringToObject(req, "key", key);
        cJSON_AddStringToObject(req, "target", f.target);
        // A "2.0" frame is text and fits into a JSON string as it is. The other versions are
        // binary and may hold zero bytes, which would end a C string, so they go as hex.
        if (strcmp(f.ver, "2.0") == 0)
            cJSON_AddStringToObject(req, "text", std::string(frame.begin(), frame.end()).c_str());
        else
            cJSON_AddStringToObject(req, "hex", to_hex(frame.data(), frame.size()).c_str());
        // The status is not passed on. When the codec fails, callers notice it by the markers that
        // str_of and num_of return for the expected members.
        int status = -1;
        cJSON *ans = codec("unpack", req, &status);
        cJSON_Delete(req);
        return ans;
    }

    // The cloud's pack; the frame's bytes.
    std::vector<uint8_t> cloud_pack(const form &f, const char *data, int protocol, uint32_t seq, uint32_t src,
                                    const char *extra = nullptr, const char *nonce = nullptr,
                                    const char *gw_id = nullptr) {
        cJSON *req = cJSON_CreateObject();
        cJSON_AddStringToObject(req, "ver", f.ver);
        cJSON_AddStringToObject(req, "key", LOCAL_KEY);
        cJSON_AddStringToObject(req, "target", f.target);
        cJSON_AddNumberToObject(req, "seq", seq);
        cJSON_AddNumberToObject(req, "src", src);
        cJSON_AddNumberToObject(req, "protocol", protocol);
        // The time is the constant NOW, the same that cloud_body writes, so whole bodies and
        // frames can be compared as text or bytes.
        cJSON_AddNumberToObject(req, "t", NOW);
        cJSON_AddStringToObject(req, "data", data);
        // Optional members are left out when null, not sent as null. Without a nonce the codec
        // picks a random one for "2.3".
        if (extra) cJSON_AddStringToObject(req, "extra", extra);
        if (nonce) cJSON_AddStringToObject(req, "nonce", nonce);
        if (gw_id) cJSON_AddStringToObject(req, "gwId", gw_id);
        int status = -1;
        cJSON *ans = codec("pack", req, &status);
        cJSON_Delete(req);
        EXPECT_EQ(0, status) << f.ver;
        std::vector<uint8_t> frame;
        if (strcmp(f.ver, "2.0") == 0) {
            std::string t = str_of(ans, "text");
            frame.assign(t.begin(), t.end());
        } else {
            frame = from_hex(str_of(ans, "hex"));
        }
        cJSON_Delete(ans);
        return frame;
    }
};

// Builds the expected body as text, so the order of the members matters. With data {}, protocol 5
// and the tail ,"s":100 the result is {"protocol":5,"t":NOW,"data":{},"s":100}, with the number of
// NOW in its place. The tail must bring its own leading comma.
std::string cloud_body(const char *data, int protocol, const std::string &tail = "") {
    return "{\"protocol\":" + std::to_string(protocol) + ",\"t\":" + std::to_string(NOW) + ",\"data\":" + data +
           tail + "}";
}

TEST_F(CloudCodec, CloudReadsWhatTheGatewayPacks) {
    uint32_t seq = 100;
    for (const char *data : DATA) {
        for (int protocol : {4, 403}) {
            // Both frames of a round share this number. For the first text the rounds use 107 and
            // 114, and the older forms below reuse 114.
            seq += 7;
            // "2.3" and "3.5" through the entry points.
            for (const form f : {form{"2.3", "cloud"}, form{"3.5", "lan"}}) {
                packed g;
                // pack_data_with_cmd is told the target, not the version. That it chose "2.3" or
                // "3.5" shows in the cloud reading the frame under that version.
                uint8_t target = f.ver[0] == '2' ? DP_CMD_MQ : DP_CMD_LAN;
                ASSERT_EQ(0, pack_data_with_cmd(target, data, protocol, seq, &g.p, &g.len));
                cJSON *ans = cloud_unpack(f, g.bytes());
                EXPECT_EQ(cloud_body(data, protocol), str_of(ans, "body")) << f.ver << " " << data;
                EXPECT_EQ(seq, num_of(ans, "seq")) << f.ver;
                // The entry points take no source argument; the frames they build carry source 1.
                EXPECT_EQ(1, num_of(ans, "src")) << f.ver;
                cJSON_Delete(ans);
            }
        }
        // The older forms, cloud and LAN bodies.
        packed a, b, c, d;
        ASSERT_EQ(0, com_protocol_pack_v21(DP_CMD_MQ, "2.1", data, 5, seq, LOCAL_KEY, &a.p, &a.len));
        cJSON *ans = cloud_unpack({"2.1", "cloud"}, a.bytes());
        EXPECT_EQ(cloud_body(data, 5, ",\"s\":" + std::to_string(seq)), str_of(ans, "body")) << data;
        char *mine = nullptr;
        ASSERT_EQ(0, com_protocol_parse_v21(DP_CMD_MQ, "2.1", a.p, a.len, LOCAL_KEY, &mine));
        // Compares the decrypted bytes of both sides, not just the body, so a difference in what
        // surrounds the JSON shows up too.
        EXPECT_EQ(to_hex((const uint8_t *)mine, strlen(mine)), str_of(ans, "plain_hex"));
        pal_free(mine);
        cJSON_Delete(ans);

        // The source has four different bytes, so a swapped byte order would give another number.
        ASSERT_EQ(0, com_protocol_pack_v22(DP_CMD_MQ, "2.2", data, 5, seq, 0x01020304, LOCAL_KEY, &b.p, &b.len));
        ans = cloud_unpack({"2.2", "cloud"}, b.bytes());
        EXPECT_EQ(cloud_body(data, 5), str_of(ans, "body")) << data;
        EXPECT_EQ(0x01020304, num_of(ans, "src"));
        EXPECT_EQ(seq, num_of(ans, "seq"));
        cJSON_Delete(ans);

        // The LAN body adds its own members to the data object, so the array among the texts
        // cannot be used here.
        if (data[0] == '{') {
            ASSERT_EQ(0, com_protocol_pack_v21(DP_CMD_LAN, "3.1", data, 5, seq, LOCAL_KEY, &c.p, &c.len));
            ans = cloud_unpack({"3.1", "lan"}, c.bytes());
            EXPECT_NE(std::string::npos, str_of(ans, "body").find(",\"s\":" + std::to_string(seq) + "}")) << data;
            cJSON_Delete(ans);
            ASSERT_EQ(0, com_protocol_pack_v22(DP_CMD_LAN, "2.2", data, 5, seq, 9, LOCAL_KEY, &d.p, &d.len));
            ans = cloud_unpack({"2.2", "lan"}, d.bytes());
            // Only the end of the body is checked. The search text has no comma before "t" because
            // for {} nothing precedes that member.
            EXPECT_NE(std::string::npos, str_of(ans, "body").find("\"t\":" + std::to_string(NOW) + "}")) << data;
            cJSON_Delete(ans);
        }
    }
}

TEST_F(CloudCodec, GatewayReadsWhatTheCloudPacks) {
    mqc_set_time_check(1);
    uint32_t seq = 5000;
    for (const char *data : DATA) {
        // Starts at 5003 for the first text and grows by 3 for each further one; all frames of one
        // text share the number.
        seq += 3;
        // "2.3" from another source, with the cloud's random nonce; a replay is refused.
        std::vector<uint8_t> f = cloud_pack({"2.3", "cloud"}, data, 5, seq, 2);
        char *out = nullptr;
        ASSERT_EQ(0, parse_data_with_cmd(DP_CMD_MQ, f.data(), (int32_t)f.size(), &out)) << data;
        EXPECT_EQ(cloud_body(data, 5), out);
        pal_free(out);
        // The same bytes a second time: the first parse accepted them, so this refusal comes from
        // the replay check and not from the frame's content.
        EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, parse_data_with_cmd(DP_CMD_MQ, f.data(), (int32_t)f.size(), &out));

        f = cloud_pack({"3.5", "lan"}, data, 4, seq, 3);
        ASSERT_EQ(0, parse_data_with_cmd(DP_CMD_LAN, f.data(), (int32_t)f.size(), &out)) << data;
        EXPECT_EQ(cloud_body(data, 4), out);
        pal_free(out);

        f = cloud_pack({"2.1", "cloud"}, data, 5, seq, 1);
        ASSERT_EQ(0, com_protocol_parse_v21(DP_CMD_MQ, "2.1", f.data(), (int32_t)f.size(), LOCAL_KEY, &out));
        std::string body = cloud_body(data, 5, ",\"s\":" + std::to_string(seq));
        // Compares only as many characters as the expected body has, so anything the parser leaves
        // after it is ignored. The "2.2" result below is compared whole.
        EXPECT_EQ(body, std::string(out).substr(0, body.size()));
        pal_free(out);

        f = cloud_pack({"2.2", "cloud"}, data, 5, seq, 0);
        ASSERT_EQ(0, com_protocol_parse_v22(DP_CMD_MQ, "2.2", f.data(), (int32_t)f.size(), LOCAL_KEY, &out));
        EXPECT_EQ(cloud_body(data, 5), out);
        pal_free(out);

        for (const char *ver : {"2.1", "2.2", "2.3"}) {
            // The extra members are raw JSON text without braces or a leading comma; the codec
            // inserts them after the body's own members.
            f = cloud_pack({ver, "cloud"}, data, 206, seq, 0, "\"gid\":1,\"sid\":\"s\"");
            ASSERT_EQ(0, gw_mq_frame_unpack(DP_CMD_MQ, ver, f.data(), (int32_t)f.size(), LOCAL_KEY, &out)) << ver;
            // Only "2.1" repeats the sequence inside the body, and there it comes before the extra
            // members: ,"s":5003,"gid":1,"sid":"s" for the first text.
            body = cloud_body(data, 206, std::string(ver) == "2.1" ? ",\"s\":" + std::to_string(seq) + ",\"gid\":1,"
                                                                     "\"sid\":\"s\""
                                                                   : ",\"gid\":1,\"sid\":\"s\"");
            EXPECT_EQ(body, std::string(out).substr(0, body.size())) << ver;
            pal_free(out);
        }

        if (data[0] == '{') {
            f = cloud_pack({"3.1", "lan"}, data, 5, seq, 1);
            ASSERT_EQ(0, com_protocol_parse_v21(DP_CMD_LAN, "3.1", f.data(), (int32_t)f.size(), LOCAL_KEY, &out));
            // Looks for the sequence as the last member, directly before the closing brace, which
            // holds whatever the data object contains.
            EXPECT_NE(nullptr, strstr(out, (",\"s\":" + std::to_string(seq) + "}").c_str())) << out;
            pal_free(out);
            f = cloud_pack({"2.2", "lan"}, data, 5, seq, 1);
            ASSERT_EQ(0, com_protocol_parse_v22(DP_CMD_LAN, "2.2", f.data(), (int32_t)f.size(), LOCAL_KEY, &out));
            EXPECT_NE(nullptr, strstr(out, ("\"t\":" + std::to_string(NOW) + "}").c_str())) << out;
            pal_free(out);

            f = cloud_pack({"2.0", "cloud"}, data, 403, seq, 1, nullptr, nullptr, "gw-of-the-home-01");
            ASSERT_EQ(0, gw_mq_frame_unpack(DP_CMD_MQ, "2.0", f.data(), (int32_t)f.size(), LOCAL_KEY, &out)) << data;
            // In this version the data comes first and the gateway id is part of the body. The
            // comparison ends after the protocol, so the members behind it are not checked here.
            const std::string head = std::string("{\"data\":") + data + ",\"gwId\":\"gw-of-the-home-01\",\"protocol\":403,";
            EXPECT_EQ(head, std::string(out).substr(0, head.size()));
            pal_free(out);
        }
    }
}

TEST_F(CloudCodec, DeterministicFormsAgreeByteForByte) {
    uint32_t seq = 77;
    for (const char *data : DATA) {
        // One number per text, used by both sides for every form, since equal bytes need equal
        // sequence, source, time and key.
        seq++;
        packed g;
        // "2.3" with the gateway's nonce given to the cloud.
        ASSERT_EQ(0, pack_data_with_cmd(DP_CMD_MQ, data, 5, seq, &g.p, &g.len));
        // The nonce occupies bytes 12 to 23 of a "2.3" frame. The gateway's nonce differs from the
        // cloud's random one, so it must be handed over before the frames can be equal. It travels
        // as a C string in JSON, which requires that it holds no zero byte.
        std::string nonce((const char *)g.p + 12, 12);
        EXPECT_EQ(to_hex(g.p, g.len), to_hex(cloud_pack({"2.3", "cloud"}, data, 5, seq, 1, nullptr,
                                                        nonce.c_str()).data(), g.len))
            << data;
        packed v35;
        ASSERT_EQ(0, pack_data_with_cmd(DP_CMD_LAN, data, 4, seq, &v35.p, &v35.len));
        // No nonce is passed for "3.5": the same inputs give the same frame on both sides, and the
        // comparison includes the length.
        EXPECT_EQ(v35.bytes(), cloud_pack({"3.5", "lan"}, data, 4, seq, 1)) << data;
        packed v21, v22, w22, w23, w20;
        ASSERT_EQ(0, com_protocol_pack_v21(DP_CMD_MQ, "2.1", data, 5, seq, LOCAL_KEY, &v21.p, &v21.len));
        EXPECT_EQ(v21.bytes(), cloud_pack({"2.1", "cloud"}, data, 5, seq, 1)) << data;
        ASSERT_EQ(0, com_protocol_pack_v22(DP_CMD_MQ, "2.2", data, 5, seq, 0, LOCAL_KEY, &v22.p, &v22.len));
        EXPECT_EQ(v22.bytes(), cloud_pack({"2.2", "cloud"}, data, 5, seq, 0)) << data;
        ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.2", data, "\"x\":1", 403, seq, nullptr, LOCAL_KEY, &w22.p, &w22.len));
        // gw_mq_frame_pack takes no source argument, so the cloud is given 0 to arrive at the same
        // frame.
        EXPECT_EQ(w22.bytes(), cloud_pack({"2.2", "cloud"}, data, 403, seq, 0, "\"x\":1")) << data;
        ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.0", data, nullptr, 206, seq, "gw-of-the-home-01", LOCAL_KEY,
                                      &w20.p, &w20.len));
        std::vector<uint8_t> c20 = cloud_pack({"2.0", "cloud"}, data, 206, seq, 1, nullptr, nullptr,
                                              "gw-of-the-home-01");
        // Compared as strings and not as byte vectors, so a failure prints readable JSON.
        EXPECT_EQ(std::string(w20.p, w20.p + w20.len), std::string(c20.begin(), c20.end())) << data;
        // The LAN body of an empty object: the cloud writes {,"t":T,...}, the gateway {"t":T,...}
        // (valid JSON); both read either.
        if (data[0] == '{' && strcmp(data, "{}") != 0) {
            packed l21, l22;
            ASSERT_EQ(0, com_protocol_pack_v21(DP_CMD_LAN, "3.1", data, 5, seq, LOCAL_KEY, &l21.p, &l21.len));
            EXPECT_EQ(l21.bytes(), cloud_pack({"3.1", "lan"}, data, 5, seq, 1)) << data;
            ASSERT_EQ(0, com_protocol_pack_v22(DP_CMD_LAN, "2.2", data, 5, seq, 6, LOCAL_KEY, &l22.p, &l22.len));
            // The source 6 must be the same in both calls, since it is part of the frame.
            EXPECT_EQ(l22.bytes(), cloud_pack({"2.2", "lan"}, data, 5, seq, 6)) << data;
        }
    }
}

TEST_F(CloudCodec, BothRefuseBrokenFramesWithTheSameCode) {
    const char *data = DATA[1];
    // One intact frame per version, from which the broken ones are derived. They are packed here
    // once and copied for each case.
    packed v23, v22, v21, v20;
    ASSERT_EQ(0, pack_data_with_cmd(DP_CMD_MQ, data, 5, 1, &v23.p, &v23.len));
    ASSERT_EQ(0, com_protocol_pack_v22(DP_CMD_MQ, "2.2", data, 5, 1, 0, LOCAL_KEY, &v22.p, &v22.len));
    ASSERT_EQ(0, com_protocol_pack_v21(DP_CMD_MQ, "2.1", data, 5, 1, LOCAL_KEY, &v21.p, &v21.len));
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.0", data, nullptr, 5, 1, "gw1", LOCAL_KEY, &v20.p, &v20.len));
    // The key belongs to the case, so that an intact frame read with a wrong key can be tested
    // like a damaged one.
    struct broken {
        const char *what;
        form f;
        std::vector<uint8_t> frame;
        const char *key;
    };
    // Takes the frame by value, so the source stays intact for the next case. Inverting a single
    // bit changes the byte whatever its value; at must lie within the frame.
    auto flip = [](std::vector<uint8_t> b, size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    std::vector<uint8_t> b23 = v23.bytes();
    std::vector<uint8_t> t20 = v20.bytes();
    // Replaces one character by a different one in every case: 'a' becomes 'b', anything else
    // becomes 'a'. The text stays valid JSON, so the signature check has to catch it. The offset
    // counts from the end and depends on the length of what follows the signature.
    t20[t20.size() - 30] = t20[t20.size() - 30] == 'a' ? 'b' : 'a'; // inside "sign"
    // The offsets follow the frame layout, in "2.3" for example 2 for the version, 5 for the
    // sequence and 11 for the reserved byte. A change of the layout has to be followed here, or a
    // case would hit another field than its name says.
    const broken cases[] = {
        {"2.3 tag", {"2.3", "cloud"}, flip(b23, b23.size() - 1), LOCAL_KEY},
        {"2.3 sequence", {"2.3", "cloud"}, flip(b23, 5), LOCAL_KEY},
        {"2.3 wrong key", {"2.3", "cloud"}, b23, "fedcba9876543210"},
        {"2.3 reserved byte", {"2.3", "cloud"}, flip(b23, 11), LOCAL_KEY},
        {"2.3 version", {"2.3", "cloud"}, flip(b23, 2), LOCAL_KEY},
        {"2.3 39 bytes", {"2.3", "cloud"}, std::vector<uint8_t>(b23.begin(), b23.begin() + 39), LOCAL_KEY},
        {"2.2 CRC", {"2.2", "cloud"}, flip(v22.bytes(), 20), LOCAL_KEY},
        {"2.1 signature", {"2.1", "cloud"}, flip(v21.bytes(), 5), LOCAL_KEY},
        {"2.1 wrong key", {"2.1", "cloud"}, v21.bytes(), "fedcba9876543210"},
        {"2.0 signature", {"2.0", "cloud"}, t20, LOCAL_KEY},
    };
    for (const broken &c : cases) {
        char *out = nullptr;
        int mine = gw_mq_frame_unpack(DP_CMD_MQ, c.f.ver, c.frame.data(), (int32_t)c.frame.size(), c.key, &out);
        pal_free(out);
        // Checked on its own because equal codes would not show that the frame was refused.
        EXPECT_NE(0, mine) << c.what;
        // Built here and not through cloud_unpack, because the exit status is needed below and
        // that helper drops it.
        cJSON *req = cJSON_CreateObject();
        cJSON_AddStringToObject(req, "ver", c.f.ver);
        cJSON_AddStringToObject(req, "key", c.key);
        if (strcmp(c.f.ver, "2.0") == 0)
            cJSON_AddStringToObject(req, "text", std::string(c.frame.begin(), c.frame.end()).c_str());
        else
            cJSON_AddStringToObject(req, "hex", to_hex(c.frame.data(), c.frame.size()).c_str());
        int status = -1;
        cJSON *ans = codec("unpack", req, &status);
        cJSON_Delete(req);
        // Exit status 1 is the codec's refusal, with the reason in "code" and "error". The preset
        // -1 would remain if it had not run, which keeps a missing answer apart from a refused
        // frame.
        EXPECT_EQ(1, status) << c.what;
        EXPECT_EQ(mine, num_of(ans, "code")) << c.what << ": " << str_of(ans, "error");
        cJSON_Delete(ans);
    }
}

} // namespace
