// Message envelope: the cloud "2.3" and LAN "3.5" forms through the entry points, the older signed
// and CRC forms, the replay check, and frames made by an independent AES-GCM/ECB implementation.
#include <mbedtls/cipher.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "com_protocol.h"
#include "com_protocol_priv.h"
#include "envelope_test_util.h"

using namespace envelope_test;

namespace {

// The gateway's identity with one field set, the others left as they are.
fx::GatewayIdentity with_local_key(const char *k) {
    fx::GatewayIdentity id;
    id.local_key = k;
    return id;
}
fx::GatewayIdentity with_pv(const char *v) {
    fx::GatewayIdentity id;
    id.pv = v;
    return id;
}
fx::GatewayIdentity with_lpv(const char *v) {
    fx::GatewayIdentity id;
    id.lpv = v;
    return id;
}

// Status of the "2.3" reader when the GCM tag does not match. The tests compare against it to tell
// a refusal by decryption from one by the checks before it, which give COM_PROTOCOL_ERR_FRAME, -2
// or -3.
constexpr int AUTH_FAILED = MBEDTLS_ERR_CIPHER_AUTH_FAILED; // -0x6300

// Frames made with Python's cryptography (AESGCM, ECB) and zlib/hashlib for the key
// "0123456789abcdef" at t = 1700000000.
// "2.3", seq 7, source 1, nonce "0123456789ab", body {"protocol":4,"t":1700000000,"data":{}}.
const char *PY_V23 = "322e3300000007000000010030313233343536373839616219607d89411442ea6c6f55deb0f68187b4b2475f5a8b"
                     "753354af41405bb0bfef8f988c3df8f1f40498096bd07ff87db8c27cd8738b626e";
// "2.3", seq 300, source 77, nonce "fedcba987654".
const char *PY_V23_PEER = "322e330000012c0000004d00666564636261393837363534353192bf51bb676423ff2d5eda8b96a7d98642f40d16"
                          "c5607fa63364d3e08051e11d77951ecfc00363945f2cc0270f0fae077aaf1a095630c8a0df54760cf5ba84a884"
                          "c3b69f6be59e9ac1d869ec5defc0e60bddaf3824";
const char *PY_V23_PEER_BODY = "{\"protocol\":5,\"t\":1700000000,\"data\":{\"devId\":\"6c1f\",\"dps\":{\"1\":false}}}";
// "2.1" cloud, seq 9, D {"dps":{"1":true}}.
const char *PY_V21 = "2.1a74ae1c3ac2b9460MqAHUP2dF36ANrZL7uSj0oDY7BzbbirIMYgwOe1vTcO765rrWnZ/KwtkZAE6i/lAEjHZfEFXH3m8Om1"
                     "EbZmmCA==";
// "3.1" LAN, seq 12, D {"devId":"x","dps":{"1":1}}.
const char *PY_V31 = "3.1270aadf8b76e4284HdicEoGh3raS2eFd/hwzLLetsauoKdfjfnwAiPqgUGI90LIWs6GKFEGqB6wf881BAwAK60/1HSkY"
                     "j4LkoWKh9g==";

// Owns the buffer that one pack call allocates and frees it at the end of the scope. Use a fresh
// one for each pack: a second pack into the same object would lose the first buffer, and a copy of
// the object would free the same pointer twice. p starts null so that a test can see that a
// refused pack left it untouched.
struct packed {
    uint8_t *p = nullptr;
    int32_t len = 0;
    ~packed() { pal_free(p); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(p, p + len); }
};

// Reads a frame through the entry point, which takes version and key from the gateway identity.
// The result is copied into body before it is freed, and body keeps its old value when the reader
// refuses the frame.
int parse(uint8_t target, const std::vector<uint8_t> &f, std::string *body = nullptr) {
    char *out = reinterpret_cast<char *>(0x1); // must come back null on failure
    int ret = parse_data_with_cmd(target, f.data(), (int32_t)f.size(), &out);
    if (ret == 0) {
        if (body) *body = out;
        pal_free(out);
    } else {
        EXPECT_EQ(nullptr, out);
    }
    return ret;
}

// A "2.3" frame of the gateway's own key for source and seq (the writer always writes source 1).
std::vector<uint8_t> v23_from(uint32_t source, uint32_t seq, const char *data = "{}") {
    packed f;
    EXPECT_EQ(0, pack_data_with_cmd(DP_CMD_MQ, data, 5, seq, &f.p, &f.len));
    std::vector<uint8_t> b = f.bytes();
    // Re-seal with another source: encrypt the same body again under the changed header.
    if (source != 1) {
        // The packer cannot be told another source, so the plaintext is recovered by reading the
        // frame just packed. The switch goes off first so that this inner read does not enter
        // source 1 and seq in the replay ring; it is still off on return.
        std::string body;
        mqc_set_time_check(0);
        EXPECT_EQ(0, parse(DP_CMD_MQ, b, &body));
        // The source is big-endian in bytes 7 to 10: source 9 becomes 00 00 00 09. The header is
        // authenticated, so the old tag no longer fits after this write and the body has to be
        // sealed again.
        b[7] = (uint8_t)(source >> 24), b[8] = (uint8_t)(source >> 16), b[9] = (uint8_t)(source >> 8),
        b[10] = (uint8_t)source;
        mbedtls_cipher_context_t ctx;
        mbedtls_cipher_init(&ctx);
        mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_GCM));
        mbedtls_cipher_setkey(&ctx, (const uint8_t *)LOCAL_KEY, 128, MBEDTLS_ENCRYPT);
        size_t olen = 0;
        // Bytes 0 to 11 (the header) are the additional data, bytes 12 to 23 the nonce, and the
        // ciphertext with its 16-byte tag goes to byte 24 onwards. Body and nonce are unchanged,
        // so the frame keeps its length and ciphertext, and only the tag comes out different. The
        // header must be patched before this call.
        mbedtls_cipher_auth_encrypt_ext(&ctx, b.data() + 12, 12, b.data(), 12, (const uint8_t *)body.data(),
                                        body.size(), b.data() + 24, body.size() + 16, &olen, 16);
        mbedtls_cipher_free(&ctx);
    }
    return b;
}

// The LAN payload is neither encrypted nor protected by a tag, so another source can be written
// straight into bytes 11 to 14 with no second sealing.
std::vector<uint8_t> v35_from(uint32_t source, uint32_t seq) {
    packed f;
    EXPECT_EQ(0, pack_data_with_cmd(DP_CMD_LAN, "{\"a\":1}", 5, seq, &f.p, &f.len));
    std::vector<uint8_t> b = f.bytes();
    b[11] = (uint8_t)(source >> 24), b[12] = (uint8_t)(source >> 16), b[13] = (uint8_t)(source >> 8),
    b[14] = (uint8_t)source;
    return b;
}

class ComProtocol : public Envelope {};

TEST_F(ComProtocol, V23WorkedExample) {
    packed f;
    ASSERT_EQ(0, pack_data_with_cmd(DP_CMD_MQ, "{}", 4, 7, &f.p, &f.len));
    const std::string body = "{\"protocol\":4,\"t\":1700000000,\"data\":{}}";
    // 40 is the 12-byte header, the 12-byte nonce and the 16-byte tag. GCM adds no padding, so
    // this body of 39 characters gives a frame of exactly 79 bytes.
    ASSERT_EQ((int32_t)(40 + body.size()), f.len);
    EXPECT_EQ("322e33" "00000007" "00000001" "00", to_hex(f.p, 12));
    // The nonce is made of twelve lower-case hex digits, not of raw random bytes.
    for (int i = 12; i < 24; i++) EXPECT_TRUE(strchr("0123456789abcdef", f.p[i])) << i;
    std::string got;
    ASSERT_EQ(0, parse(DP_CMD_MQ, f.bytes(), &got));
    EXPECT_EQ(body, got);

    // Two packs of one body differ in nonce and ciphertext.
    packed g;
    ASSERT_EQ(0, pack_data_with_cmd(DP_CMD_MQ, "{}", 4, 7, &g.p, &g.len));
    // The 28 bytes from offset 12 are the nonce and the first 16 bytes of ciphertext. Header, body
    // and time are the same in both packs, so only a fresh nonce can make them differ.
    EXPECT_NE(to_hex(f.p + 12, 28), to_hex(g.p + 12, 28));
}

// The data text is pasted into the body without being parsed or reformatted: an array, a bare
// string and odd blanks all come back character by character. The protocol number is signed and is
// written in full up to the 32-bit maximum.
TEST_F(ComProtocol, BodyCopiesDataVerbatim) {
    const struct {
        const char *data;
        int32_t protocol;
        const char *body;
    } cases[] = {
        {"[1,2]", 31, "{\"protocol\":31,\"t\":1700000000,\"data\":[1,2]}"},
        {"\"x\"", -1, "{\"protocol\":-1,\"t\":1700000000,\"data\":\"x\"}"},
        {"{ \"a\" : 1 }", 2147483647, "{\"protocol\":2147483647,\"t\":1700000000,\"data\":{ \"a\" : 1 }}"},
    };
    // Goes up with every pack because LAN payloads pass the replay check whatever the switch says.
    // The cloud gets 1, 3, 5 and the LAN 2, 4, 6; with one fixed number the second LAN payload of
    // source 1 would be refused.
    uint32_t seq = 1;
    for (const auto &c : cases) {
        for (uint8_t target : {DP_CMD_MQ, DP_CMD_LAN}) {
            packed f;
            ASSERT_EQ(0, pack_data_with_cmd(target, c.data, c.protocol, seq++, &f.p, &f.len));
            std::string got;
            ASSERT_EQ(0, parse(target, f.bytes(), &got));
            EXPECT_EQ(c.body, got) << (int)target;
        }
    }
}

TEST_F(ComProtocol, ReadsFramesOfAnIndependentCodec) {
    std::string body;
    ASSERT_EQ(0, parse(DP_CMD_MQ, from_hex(PY_V23), &body));
    EXPECT_EQ("{\"protocol\":4,\"t\":1700000000,\"data\":{}}", body);
    // Switched on between the two frames so that the peer frame, sequence 300 of source 77, is
    // recorded when it is accepted. Reading the same bytes again must then fail as a replay, not
    // as a bad frame.
    mqc_set_time_check(1);
    ASSERT_EQ(0, parse(DP_CMD_MQ, from_hex(PY_V23_PEER), &body));
    EXPECT_EQ(PY_V23_PEER_BODY, body);
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, parse(DP_CMD_MQ, from_hex(PY_V23_PEER)));
}

TEST_F(ComProtocol, V23TamperedFramesAreRefused) {
    const std::vector<uint8_t> good = from_hex(PY_V23_PEER);
    // The code tells which check stops the frame. Version and reserved byte are compared before
    // decryption and give a frame error; sequence and source are taken as they are and fail only
    // through the tag, which covers the header. The offsets hit the first and last byte of most
    // fields: in this 111-byte frame the ciphertext is bytes 24 to 94 and the tag bytes 95 to 110.
    const struct {
        const char *what;
        size_t at;
        int code;
    } cases[] = {
        {"version", 0, COM_PROTOCOL_ERR_FRAME},    {"version", 2, COM_PROTOCOL_ERR_FRAME},
        {"reserved", 11, COM_PROTOCOL_ERR_FRAME},  {"sequence", 3, AUTH_FAILED},
        {"sequence", 6, AUTH_FAILED},              {"source", 7, AUTH_FAILED},
        {"source", 10, AUTH_FAILED},               {"nonce", 12, AUTH_FAILED},
        {"nonce", 23, AUTH_FAILED},                {"ciphertext", 24, AUTH_FAILED},
        {"ciphertext", good.size() - 17, AUTH_FAILED}, {"tag", good.size() - 16, AUTH_FAILED},
        {"tag", good.size() - 1, AUTH_FAILED},
    };
    // With the switch on, a sequence recorded too early would show. Flipping byte 3 turns 300 into
    // 0x0100012C, and if that number entered the ring before the tag was verified, the genuine
    // frame at the end would be refused as old.
    mqc_set_time_check(1);
    for (const auto &c : cases) {
        std::vector<uint8_t> f = good;
        f[c.at] ^= 0x01;
        EXPECT_EQ(c.code, parse(DP_CMD_MQ, f)) << c.what << " byte " << c.at;
    }
    // None of them reached the ring: the genuine frame (seq 300 of source 77) is still new.
    EXPECT_EQ(0, parse(DP_CMD_MQ, good));
}

TEST_F(ComProtocol, V23WrongKeyIsRefused) {
    // Differs from the right key only in the case of its 16th character, so the last character
    // that counts is shown to matter.
    fx::set_gateway_identity(with_local_key("0123456789abcdeF"));
    EXPECT_EQ(AUTH_FAILED, parse(DP_CMD_MQ, from_hex(PY_V23)));
    // Only the first 16 characters of a key text count.
    char *out = nullptr;
    std::vector<uint8_t> f = from_hex(PY_V23);
    // This call takes the key as an argument, so the wrong key set in the identity above plays no
    // part here.
    ASSERT_EQ(0, com_protocol_parse_by_ver(DP_CMD_MQ, "2.3", f.data(), (int32_t)f.size(), "0123456789abcdefXYZ", &out));
    pal_free(out);
    // A shorter key text is padded with zeros, never read beyond its end.
    EXPECT_EQ(AUTH_FAILED, com_protocol_parse_by_ver(DP_CMD_MQ, "2.3", f.data(), (int32_t)f.size(), "0123", &out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(ComProtocol, ForgedHighSequenceDoesNotBlockTheSource) {
    mqc_set_time_check(1);
    ASSERT_EQ(0, parse(DP_CMD_MQ, v23_from(9, 10)));
    std::vector<uint8_t> forged = v23_from(9, 1000);
    // The last byte of the frame belongs to the tag. The header still reads source 9, sequence
    // 1000, but authentication fails.
    forged.back() ^= 0x80;
    EXPECT_EQ(AUTH_FAILED, parse(DP_CMD_MQ, forged));
    EXPECT_EQ(0, parse(DP_CMD_MQ, v23_from(9, 11)));
}

TEST_F(ComProtocol, LengthLimits) {
    std::vector<uint8_t> f = from_hex(PY_V23);
    // One byte less than the 40 that header, nonce and tag need. Such a frame passes the general
    // length check and is stopped by the "2.3" reader with -3, while 14 bytes, null pointers and
    // negative lengths get -2.
    f.resize(39);
    char *out = nullptr;
    // 39 bytes: the "2.3" reader refuses before decrypting.
    EXPECT_EQ(-3, com_protocol_parse_by_ver(DP_CMD_MQ, "2.3", f.data(), 39, LOCAL_KEY, &out));
    // Called directly, the reader has no general check in front of it and must refuse 5 bytes by
    // itself, before it touches the nonce or the tag.
    EXPECT_EQ(-3, com_protocol_parse_v23(DP_CMD_MQ, "2.3", f.data(), 5, LOCAL_KEY, &out));
    EXPECT_EQ(-3, parse(DP_CMD_MQ, f));
    f.resize(14);
    EXPECT_EQ(-2, parse(DP_CMD_MQ, f));
    EXPECT_EQ(-2, parse(DP_CMD_LAN, f));
    EXPECT_EQ(-2, parse_data_with_cmd(DP_CMD_MQ, nullptr, 100, &out));
    EXPECT_EQ(-2, parse_data_with_cmd(DP_CMD_MQ, f.data(), -1, &out));
    packed n;
    EXPECT_EQ(-2, pack_data_with_cmd(DP_CMD_MQ, nullptr, 1, 1, &n.p, &n.len));
    EXPECT_EQ(-2, pack_data_with_cmd(DP_CMD_MQ, "{}", 1, 1, &n.p, nullptr));
    EXPECT_EQ(-2, com_protocol_parse_v35(DP_CMD_LAN, "3.5", f.data(), 14, LOCAL_KEY, &out));
    // An empty body: header, nonce and tag only.
    packed e;
    // Only the data text is empty here. The packer still writes the body around it and does not
    // check that the result is JSON, so the 37 characters read back end in "data":}.
    ASSERT_EQ(0, com_protocol_pack_v23(DP_CMD_MQ, "2.3", "", 0, 1, LOCAL_KEY, &e.p, &e.len));
    std::string body;
    ASSERT_EQ(0, parse(DP_CMD_MQ, e.bytes(), &body));
    EXPECT_EQ("{\"protocol\":0,\"t\":1700000000,\"data\":}", body);
}

// The ring holds five sources with the highest sequence accepted from each, and a number passes
// only if it is greater than the stored one. When the ring is full a new source overwrites the
// entries in turn, in the order they were filled; a refused check does not renew an entry.
TEST_F(ComProtocol, ReplayRing) {
    mqc_set_time_check(1);
    EXPECT_EQ(0, mqc_seq_check(5, 10));
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, mqc_seq_check(5, 10));
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, mqc_seq_check(5, 9));
    EXPECT_EQ(0, mqc_seq_check(5, 11));
    // After this the stored number for source 5 is the largest possible, so every later one is
    // refused until its entry is overwritten. That is why 11 fails while the ring still knows
    // source 5 and passes once source 10 has replaced it.
    EXPECT_EQ(0, mqc_seq_check(5, 0xFFFFFFFFu)); // unsigned order
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, mqc_seq_check(5, 0x7FFFFFFFu));
    for (int i = 0; i < 3; i++) EXPECT_EQ(0, mqc_seq_check(0, 1)); // source 0 is never refused
    // Sources 6..9 fill the ring (5 is its first entry); a sixth source replaces source 5.
    for (uint32_t s = 6; s <= 9; s++) EXPECT_EQ(0, mqc_seq_check(s, 100));
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, mqc_seq_check(5, 11));
    EXPECT_EQ(0, mqc_seq_check(10, 100));
    EXPECT_EQ(0, mqc_seq_check(5, 11)); // forgotten, taken as new (and replaces source 6)
    EXPECT_EQ(0, mqc_seq_check(6, 100)); // new again, replaces source 7
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, mqc_seq_check(8, 100));

    // With the switch off (TLS session) cloud frames are not checked and the ring stays as it is.
    mqc_set_time_check(0);
    EXPECT_EQ(0, mqc_seq_check(8, 100));
    // The next entry to be overwritten is now that of source 8, then that of source 9. Had source
    // 11 here or source 1 in the two frames below been entered, those would be gone; the last two
    // checks find both still at 100.
    EXPECT_EQ(0, mqc_seq_check(11, 1));
    EXPECT_EQ(0, parse(DP_CMD_MQ, v23_from(1, 3)));
    EXPECT_EQ(0, parse(DP_CMD_MQ, v23_from(1, 3)));
    mqc_set_time_check(1);
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, mqc_seq_check(8, 100));
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, mqc_seq_check(9, 100));
}

TEST_F(ComProtocol, ReplayedCloudFrameIsRefusedWhileTheSwitchIsOn) {
    mqc_set_time_check(1);
    // Source 1 is what the packer writes, so the helper returns the frame as packed and leaves the
    // switch on.
    std::vector<uint8_t> f = v23_from(1, 42);
    EXPECT_EQ(0, parse(DP_CMD_MQ, f));
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, parse(DP_CMD_MQ, f));
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, parse(DP_CMD_MQ, v23_from(1, 41)));
    EXPECT_EQ(0, parse(DP_CMD_MQ, v23_from(1, 43)));
}

TEST_F(ComProtocol, LanPayloadsAreAlwaysCheckedForReplay) {
    for (uint32_t on : {0u, 1u}) {
        // Both passes use the same numbers, so the ring has to be emptied in between. Otherwise
        // the second pass would find 259 stored for source 3 and refuse 258.
        mqc_seq_check_init();
        mqc_set_time_check(on);
        std::vector<uint8_t> f = v35_from(3, 258);
        EXPECT_EQ(0, parse(DP_CMD_LAN, f)) << on;
        EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, parse(DP_CMD_LAN, f)) << on;
        EXPECT_EQ(0, parse(DP_CMD_LAN, v35_from(3, 259))) << on;
        EXPECT_EQ(0, parse(DP_CMD_LAN, v35_from(0, 1))) << on;
        EXPECT_EQ(0, parse(DP_CMD_LAN, v35_from(0, 1))) << on;
    }
}

// Four threads offer the same rising numbers for one source. If comparing and storing were two
// separate steps, two threads could both see the old value and both have the same number accepted.
TEST_F(ComProtocol, ReplayCheckIsAtomic) {
    mqc_set_time_check(1);
    constexpr uint32_t N = 2000;
    std::vector<std::atomic<int>> accepted(N + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (uint32_t s = 1; s <= N; s++)
                if (mqc_seq_check(77, s) == 0) accepted[s]++;
        });
    }
    for (auto &t : threads) t.join();
    // At most one, not exactly one: a number is accepted by nobody if a faster thread has already
    // stored a higher one. Number 1 is the exception, because every thread begins with it and so
    // the very first check is for 1.
    for (uint32_t s = 1; s <= N; s++) ASSERT_LE(accepted[s].load(), 1) << s;
    EXPECT_EQ(1, accepted[1].load());
    EXPECT_EQ(COM_PROTOCOL_ERR_REPLAY, mqc_seq_check(77, N));
}

TEST_F(ComProtocol, V35WorkedExample) {
    packed f;
    ASSERT_EQ(0, pack_data_with_cmd(DP_CMD_LAN, "{\"a\":1}", 5, 258, &f.p, &f.len));
    const std::string body = "{\"protocol\":5,\"t\":1700000000,\"data\":{\"a\":1}}";
    ASSERT_EQ((int32_t)(15 + body.size()), f.len);
    // Version, four zero bytes, sequence 258 as 0x00000102 and source 1, all big-endian. The zero
    // field puts the sequence at byte 7 and the source at byte 11, four bytes further than in the
    // "2.3" form.
    EXPECT_EQ("332e35" "00000000" "00000102" "00000001", to_hex(f.p, 15));
    EXPECT_EQ(body, std::string((const char *)f.p + 15, f.len - 15));
    // The reader ignores the version and the zero field.
    std::vector<uint8_t> b = f.bytes();
    b[0] = 'X', b[4] = 0xFF;
    std::string got;
    ASSERT_EQ(0, parse(DP_CMD_LAN, b, &got));
    EXPECT_EQ(body, got);
}

TEST_F(ComProtocol, VersionSwitch) {
    packed f;
    std::vector<uint8_t> v23 = from_hex(PY_V23);
    // Both frames are made before the identity changes, because the packer refuses to work once
    // the configured version is not the one it knows.
    std::vector<uint8_t> v35 = v35_from(1, 1);
    fx::set_gateway_identity(with_pv("2.2"));
    EXPECT_EQ(-1, pack_data_with_cmd(DP_CMD_MQ, "{}", 1, 1, &f.p, &f.len));
    EXPECT_EQ(-1, parse(DP_CMD_MQ, v23));
    fx::set_gateway_identity(with_pv("2.3"));
    fx::set_gateway_identity(with_lpv("3.4"));
    EXPECT_EQ(-1, pack_data_with_cmd(DP_CMD_LAN, "{}", 1, 1, &f.p, &f.len));
    EXPECT_EQ(-1, parse(DP_CMD_LAN, v35));
    fx::set_gateway_identity(with_lpv("3.5"));
    for (uint8_t target : {2, 8, 255}) {
        EXPECT_EQ(-1, pack_data_with_cmd(target, "{}", 1, 1, &f.p, &f.len));
        EXPECT_EQ(-1, parse(target, v23));
    }
    // None of the refused packs above may have stored a buffer, so a caller can release its
    // pointer without looking at the reason for the failure.
    EXPECT_EQ(nullptr, f.p);
    // The configured version is compared, not the frame's: a "3.5" payload on the cloud target
    // reaches the "2.3" reader, which refuses it.
    EXPECT_EQ(COM_PROTOCOL_ERR_FRAME, parse(DP_CMD_MQ, v35));
    EXPECT_EQ(-2, com_protocol_pack_by_ver(DP_CMD_MQ, "2.3", "{}", 1, 1, LOCAL_KEY, nullptr, &f.len));
    EXPECT_EQ(-2, com_protocol_pack_by_ver(DP_CMD_MQ, "2.3", "{}", 1, 1, nullptr, &f.p, &f.len));
}

// ---------------------------------------------------------------------------------------------
// Signed form.

TEST_F(ComProtocol, SignedFormMatchesAnIndependentCodec) {
    // The whole text can be compared because this form has no nonce: ECB and the signature give
    // the same output for the same key, body and time.
    packed f;
    ASSERT_EQ(0, com_protocol_pack_v21(DP_CMD_MQ, "2.1", "{\"dps\":{\"1\":true}}", 5, 9, LOCAL_KEY, &f.p, &f.len));
    EXPECT_EQ(PY_V21, std::string((const char *)f.p, f.len));
    packed l;
    ASSERT_EQ(0, com_protocol_pack_v21(DP_CMD_LAN, "3.1", "{\"devId\":\"x\",\"dps\":{\"1\":1}}", 5, 12, LOCAL_KEY,
                                       &l.p, &l.len));
    EXPECT_EQ(PY_V31, std::string((const char *)l.p, l.len));
}

TEST_F(ComProtocol, SignedFormReader) {
    char *out = nullptr;
    std::vector<uint8_t> f = bytes_of(PY_V21);
    ASSERT_EQ(0, com_protocol_parse_v21(DP_CMD_MQ, "2.1", f.data(), (int32_t)f.size(), LOCAL_KEY, &out));
    // The plaintext is handed on with its block padding.
    std::string body = "{\"protocol\":5,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}},\"s\":9}";
    // The body has 61 characters, so pad is 3 and three bytes of value 3 follow it. A body that
    // fills its last block would get 16 bytes more, never none.
    size_t pad = 16 - body.size() % 16;
    EXPECT_EQ(body + std::string(pad, (char)pad), std::string(out));
    pal_free(out);

    std::vector<uint8_t> l = bytes_of(PY_V31);
    ASSERT_EQ(0, com_protocol_parse_v21(DP_CMD_LAN, "3.1", l.data(), (int32_t)l.size(), LOCAL_KEY, &out));
    const std::string lan = "{\"devId\":\"x\",\"dps\":{\"1\":1},\"t\":1700000000,\"s\":12}";
    // The LAN body has no wrapper: time and sequence are added as last members of the data object
    // itself. Only the front is compared because the padding follows here too.
    EXPECT_EQ(lan, std::string(out).substr(0, lan.size()));
    pal_free(out);

    const struct {
        const char *what;
        uint8_t target;
        const char *ver;
        const char *key;
        int at; // byte changed, or -1
        int code;
    } cases[] = {
        {"expected version differs", DP_CMD_MQ, "2.2", LOCAL_KEY, -1, -1},
        {"label of the other target", DP_CMD_LAN, "2.1", LOCAL_KEY, -1, -1},
        {"wrong key", DP_CMD_MQ, "2.1", "fedcba9876543210", -1, -1},
        {"signature", DP_CMD_MQ, "2.1", LOCAL_KEY, 3, -1},
        {"signature", DP_CMD_MQ, "2.1", LOCAL_KEY, 18, -1},
        {"base64 text", DP_CMD_MQ, "2.1", LOCAL_KEY, 19, -1},
        {"unknown target", 2, "2.1", LOCAL_KEY, -1, -1},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> g = f;
        // The new character always differs from the old one and is always a Base64 letter, so a
        // changed byte 19 still decodes. Bytes 3 and 18 are the first and last character of the
        // signature.
        if (c.at >= 0) g[c.at] = g[c.at] == 'A' ? 'B' : 'A';
        out = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(c.code, com_protocol_parse_v21(c.target, c.ver, g.data(), (int32_t)g.size(), c.key, &out)) << c.what;
        EXPECT_EQ(nullptr, out) << c.what;
    }
    // Not Base64, whole blocks missing, too short for the header.
    std::vector<uint8_t> bad = bytes_of("2.1a74ae1c3ac2b9460!!!!");
    EXPECT_EQ(-1, com_protocol_parse_v21(DP_CMD_MQ, "2.1", bad.data(), (int32_t)bad.size(), LOCAL_KEY, &out));
    bad = bytes_of("2.1a74ae1c3ac2b9460QUJD");
    // Four Base64 characters decode to three bytes, which is no whole cipher block. The result is
    // -2 and not -1 although the signature cannot match either, so the block size is checked
    // first.
    EXPECT_EQ(-2, com_protocol_parse_v21(DP_CMD_MQ, "2.1", bad.data(), (int32_t)bad.size(), LOCAL_KEY, &out));
    EXPECT_EQ(-2, com_protocol_parse_v21(DP_CMD_MQ, "2.1", bad.data(), 18, LOCAL_KEY, &out));
}

TEST_F(ComProtocol, LanBodyOfAnEmptyObjectStaysJson) {
    packed f, g;
    ASSERT_EQ(0, com_protocol_pack_v21(DP_CMD_LAN, "3.1", "{ }", 5, 3, LOCAL_KEY, &f.p, &f.len));
    char *out = nullptr;
    ASSERT_EQ(0, com_protocol_parse_v21(DP_CMD_LAN, "3.1", f.p, f.len, LOCAL_KEY, &out));
    // The fields go in before the closing brace, and a comma is put in front of them only if the
    // object has members; a blank between the braces does not count as one. 23 is the length of
    // the expected text, with the padding left out.
    EXPECT_EQ(0, strncmp(out, "{ \"t\":1700000000,\"s\":3}", 23)) << out;
    pal_free(out);
    EXPECT_EQ(-1, com_protocol_pack_v21(DP_CMD_LAN, "3.1", "[1]", 5, 3, LOCAL_KEY, &g.p, &g.len));
    EXPECT_EQ(-1, com_protocol_pack_v22(DP_CMD_LAN, "2.2", "no brace", 5, 3, 1, LOCAL_KEY, &g.p, &g.len));
    EXPECT_EQ(nullptr, g.p);
}

// ---------------------------------------------------------------------------------------------
// CRC form.

std::vector<uint8_t> v22_with_plain(uint8_t target, const std::string &plain) {
    // Builds the frame by hand so that the plaintext can be something the packer would not write,
    // such as text without braces. The header carries sequence 1 and source 2.
    uint8_t k[16];
    com_key16(LOCAL_KEY, k);
    uint8_t *c = nullptr;
    uint32_t clen = 0;
    EXPECT_EQ(0, com_aes128_ecb_encode((const uint8_t *)plain.data(), (uint32_t)plain.size(), k, &c, &clen));
    std::vector<uint8_t> f = {'2', '.', '2', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    f.insert(f.end(), c, c + clen);
    pal_free(c);
    if (target == DP_CMD_MQ) {
        // The checksum covers everything behind its own field: sequence, source and ciphertext. It
        // has to be computed after the ciphertext is appended. For the LAN the field stays zero.
        uint32_t crc = (uint32_t)crc32(0L, f.data() + 7, (uInt)(f.size() - 7));
        f[3] = (uint8_t)(crc >> 24), f[4] = (uint8_t)(crc >> 16), f[5] = (uint8_t)(crc >> 8), f[6] = (uint8_t)crc;
    }
    return f;
}

TEST_F(ComProtocol, CrcFormRoundTrip) {
    packed f;
    ASSERT_EQ(0, com_protocol_pack_v22(DP_CMD_MQ, "2.2", "{\"a\":1}", 5, 0x01020304, 0x0A0B0C0D, LOCAL_KEY, &f.p,
                                       &f.len));
    const std::string body = "{\"protocol\":5,\"t\":1700000000,\"data\":{\"a\":1}}";
    // The 44 characters of the body fill two blocks and part of a third, so the ciphertext is 48
    // bytes and the frame 63.
    ASSERT_EQ((int32_t)(15 + (body.size() / 16 + 1) * 16), f.len);
    EXPECT_EQ("322e32", to_hex(f.p, 3));
    EXPECT_EQ("01020304" "0a0b0c0d", to_hex(f.p + 7, 8));
    uint32_t crc = (uint32_t)crc32(0L, f.p + 7, f.len - 7);
    EXPECT_EQ(crc, (uint32_t)f.p[3] << 24 | f.p[4] << 16 | f.p[5] << 8 | f.p[6]);
    char *out = nullptr;
    ASSERT_EQ(0, com_protocol_parse_v22(DP_CMD_MQ, "2.2", f.p, f.len, LOCAL_KEY, &out));
    EXPECT_EQ(body, out);
    pal_free(out);

    packed l;
    ASSERT_EQ(0, com_protocol_pack_v22(DP_CMD_LAN, "2.2", "{\"a\":1}", 5, 1, 2, LOCAL_KEY, &l.p, &l.len));
    EXPECT_EQ("00000000", to_hex(l.p + 3, 4));
    ASSERT_EQ(0, com_protocol_parse_v22(DP_CMD_LAN, "2.2", l.p, l.len, LOCAL_KEY, &out));
    // The LAN body gets only the time; unlike the signed form it repeats no sequence, which is
    // found in the header alone. The padding is gone as well, because this reader ends the text at
    // the last brace.
    EXPECT_STREQ("{\"a\":1,\"t\":1700000000}", out);
    pal_free(out);
}

TEST_F(ComProtocol, CrcFormReader) {
    char *out = nullptr;
    // Leading blanks are kept; the text ends after the last "}".
    std::vector<uint8_t> f = v22_with_plain(DP_CMD_MQ, " \t\n{\"a\":{}} tail");
    ASSERT_EQ(0, com_protocol_parse_v22(DP_CMD_MQ, "2.2", f.data(), (int32_t)f.size(), LOCAL_KEY, &out));
    EXPECT_STREQ(" \t\n{\"a\":{}}", out);
    pal_free(out);

    const struct {
        const char *what;
        std::vector<uint8_t> frame;
        uint8_t target;
        int code;
    } cases[] = {
        {"no first brace", v22_with_plain(DP_CMD_MQ, "  [1]"), DP_CMD_MQ, -1},
        {"no last brace", v22_with_plain(DP_CMD_MQ, "{\"a\":1"), DP_CMD_MQ, -1},
        {"blanks only", v22_with_plain(DP_CMD_MQ, "   "), DP_CMD_MQ, -1},
        {"LAN target skips the CRC", v22_with_plain(DP_CMD_LAN, "{}"), DP_CMD_MQ, COM_PROTOCOL_ERR_CRC},
        {"unknown target", v22_with_plain(DP_CMD_MQ, "{}"), 3, -1},
    };
    for (const auto &c : cases) {
        out = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(c.code, com_protocol_parse_v22(c.target, "2.2", c.frame.data(), (int32_t)c.frame.size(), LOCAL_KEY,
                                                 &out))
            << c.what;
        EXPECT_EQ(nullptr, out) << c.what;
    }
    std::vector<uint8_t> lan = v22_with_plain(DP_CMD_LAN, "{}");
    ASSERT_EQ(0, com_protocol_parse_v22(DP_CMD_LAN, "2.2", lan.data(), (int32_t)lan.size(), LOCAL_KEY, &out));
    pal_free(out);

    std::vector<uint8_t> g = v22_with_plain(DP_CMD_MQ, "{}");
    // One byte each of the stored checksum, the sequence, the source and the ciphertext. All four
    // must fail at the checksum, before anything is decrypted.
    for (size_t at : {size_t(3), size_t(7), size_t(14), g.size() - 1}) {
        std::vector<uint8_t> t = g;
        t[at] ^= 0x10;
        EXPECT_EQ(COM_PROTOCOL_ERR_CRC, com_protocol_parse_v22(DP_CMD_MQ, "2.2", t.data(), (int32_t)t.size(),
                                                               LOCAL_KEY, &out))
            << at;
    }
    // Not whole blocks (LAN target: no CRC in the way); too short for the header.
    lan.pop_back();
    EXPECT_EQ(-2, com_protocol_parse_v22(DP_CMD_LAN, "2.2", lan.data(), (int32_t)lan.size(), LOCAL_KEY, &out));
    EXPECT_EQ(-2, com_protocol_parse_v22(DP_CMD_LAN, "2.2", lan.data(), 14, LOCAL_KEY, &out));
}

TEST_F(ComProtocol, EcbPadding) {
    uint8_t k[16];
    com_key16(LOCAL_KEY, k);
    for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 32u}) {
        std::string in(len, 'x');
        uint8_t *c = nullptr;
        uint32_t clen = 0;
        ASSERT_EQ(0, com_aes128_ecb_encode((const uint8_t *)in.data(), len, k, &c, &clen));
        // Padding is always added: 0 bytes give 16, 15 give 16, and 16 give 32. A length that is
        // already a multiple of the block therefore grows by a whole block.
        EXPECT_EQ((len / 16 + 1) * 16, clen) << len;
        uint8_t *p = nullptr;
        ASSERT_EQ(0, com_aes128_ecb_decode(c, clen, k, &p));
        EXPECT_EQ(0, memcmp(p, in.data(), len));
        // The decoder does not remove the padding, so the caller has to find the end of the text
        // itself. It does add one zero byte behind the last block, which makes the buffer usable
        // as a string.
        for (uint32_t i = len; i < clen; i++) EXPECT_EQ(clen - len, p[i]);
        EXPECT_EQ(0, p[clen]);
        pal_free(c);
        pal_free(p);
    }
}

// ---------------------------------------------------------------------------------------------
// Nothing of a key or a body reaches the log, not even at trace level or on a failure.

TEST_F(ComProtocol, NoKeyOrBodyInTheLog) {
    const char *secret = "{\"token\":\"SECRET-TOKEN-0042\"}";
    std::vector<uint8_t> v21 = bytes_of(PY_V21); // its signature replaced: the right one is not logged
    memset(v21.data() + 3, 'A', 16);
    mqc_set_time_check(1);
    for (uint8_t target : {DP_CMD_MQ, DP_CMD_LAN}) {
        packed f;
        // Both rounds pack as source 1, so the LAN round takes the higher number and stays new to
        // the replay check after the cloud round.
        ASSERT_EQ(0, pack_data_with_cmd(target, secret, 5, target == DP_CMD_MQ ? 10 : 20, &f.p, &f.len));
        ASSERT_EQ(0, parse(target, f.bytes()));
        EXPECT_NE(0, parse(target, f.bytes())); // replayed
        std::vector<uint8_t> t = f.bytes();
        t[t.size() - 1] ^= 1;
        // The result is not looked at: the call is made for the log lines it may write. The cloud
        // frame has a changed tag here, the LAN payload a changed last character of its body.
        parse(target, t);
        for (int form = 0; form < 2; form++) {
            packed o;
            if (form == 0)
                ASSERT_EQ(0, com_protocol_pack_v21(target, "2.1", secret, 5, 1, LOCAL_KEY, &o.p, &o.len));
            else
                ASSERT_EQ(0, com_protocol_pack_v22(target, "2.2", secret, 5, 1, 1, LOCAL_KEY, &o.p, &o.len));
            char *out = nullptr;
            const char *other = "ffffffffffffffff";
            if (form == 0) {
                // Two different failures of the signed form: a wrong key, then the right key with
                // a signature that does not match. On the cloud target the second would expose a
                // reader that logs the signature it expected, which is what the last search below
                // looks for.
                com_protocol_parse_v21(target, "2.1", o.p, o.len, other, &out);
                com_protocol_parse_v21(target, "2.1", v21.data(), (int32_t)v21.size(), LOCAL_KEY, &out);
            } else {
                o.p[o.len - 1] ^= 1;
                com_protocol_parse_v22(target, "2.2", o.p, o.len, LOCAL_KEY, &out);
            }
            pal_free(out);
        }
    }
    std::vector<std::string> lines = log_snapshot();
    // Without any captured line the searches below would pass and prove nothing.
    ASSERT_FALSE(lines.empty());
    for (const std::string &l : lines) {
        EXPECT_EQ(std::string::npos, l.find("SECRET-TOKEN")) << l;
        EXPECT_EQ(std::string::npos, l.find(LOCAL_KEY)) << l;
        EXPECT_EQ(std::string::npos, l.find("a74ae1c3ac2b9460")) << l; // a signature
    }
}

} // namespace
