// Parts of the cloud API request checked against Python's own MD5 and AES-GCM: the signed query,
// the key forms of the body encryption; and the answer reader's clock adjustment and result
// hand-over on answers from memory.
#include <ctype.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md5.h>

#include "http_test_util.h"
#include "kora_iot_httpc.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

std::string py(const std::string &code) {
    std::string out;
    fx::sh(fx::python() + " -c '" + code + "'", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(IotHttpcSign, QuerySortedSignedAndJoined) {
    http_url_h *u = create_http_url_h(1024, 10);
    ASSERT_EQ(0, http_url_h_set_base(u, "https://api.test/api"));
    // Added out of order: the signature sorts by name.
    http_url_h_add_param(u, "t", "1700000000");
    http_url_h_add_param(u, "a", "kora.device.x");
    http_url_h_add_param(u, "et", "3");
    http_url_h_add_param(u, "devId", "dev1");
    ASSERT_EQ(0, iot_httpc_url_sign(u, "0123456789abcdefXYZ"));
    std::string md5 = py("import hashlib;print(hashlib.md5(b\"a=kora.device.x||devId=dev1||et=3||t=1700000000||"
                         "0123456789abcdefXYZ\").hexdigest())");
    ASSERT_EQ(32u, md5.size());
    EXPECT_EQ("https://api.test/api?a=kora.device.x&devId=dev1&et=3&t=1700000000&sign=" + md5, std::string(u->buf));
    del_http_url_h(u);
    http_url_h *empty = create_http_url_h(0, 4);
    http_url_h_set_base(empty, "https://x/");
    EXPECT_EQ(-2, iot_httpc_url_sign(empty, "k"));
    del_http_url_h(empty);
}

// Python decrypts the "data=" text with the 16-byte key form: the first 16 bytes of the key
// text, padded with zero bytes when shorter.
TEST(IotHttpcEncrypt, KeyFormsMatchAnIndependentDecryption) {
    uni_random_init();
    for (const char *key : {"short", "0123456789abcdef", "0123456789abcdefLONGER"}) {
        const char *text = "{\"a\":1,\"t\":5}";
        char *out = nullptr;
        ASSERT_EQ(0, iot_httpc_data_encrypt((const uint8_t *)text, (uint32_t)strlen(text), key, &out));
        std::string s = out;
        pal_free(out);
        ASSERT_EQ(0u, s.find("data="));
        ASSERT_EQ(5 + 2 * (strlen(text) + 28), s.size());
        std::string hex = s.substr(5);
        for (char c : hex) ASSERT_TRUE(isdigit((unsigned char)c) || (c >= 'A' && c <= 'F')) << hex;
        std::string iv_text = py("import binascii;print(binascii.unhexlify(\"" + hex.substr(0, 24) + "\").decode())");
        for (char c : iv_text) EXPECT_TRUE(isxdigit((unsigned char)c) && !isupper((unsigned char)c)) << iv_text;
        std::string plain = py(
            "import binascii\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
            "b=binascii.unhexlify(\"" + hex + "\")\nk=b\"" + std::string(key) +
            "\"[:16].ljust(16,bytes(1))\nprint(AESGCM(k).decrypt(b[:12],b[12:],None).decode())");
        EXPECT_EQ(text, plain) << key;
    }
    char *ecb = nullptr;
    ASSERT_EQ(0, iot_httpc_data_encrypt_ecb((const uint8_t *)"abc", 3, "0123456789abcdef", &ecb));
    std::string plain = py("import binascii\nfrom cryptography.hazmat.primitives.ciphers import Cipher,algorithms,modes\n"
                           "d=Cipher(algorithms.AES(b\"0123456789abcdef\"),modes.ECB()).decryptor()\n"
                           "p=d.update(binascii.unhexlify(\"" + std::string(ecb + 5) + "\"))+d.finalize()\n"
                           "print(p[:-p[-1]].decode())");
    EXPECT_EQ("abc", plain);
    pal_free(ecb);
}

// ---- Answers from memory ----

const char *KEY = "0123456789abcdef";

struct Mem {
    std::string data;
    size_t pos = 0;
};

int mem_read(http_conn *conn, uint8_t *buf, uint32_t len) {
    Mem *m = (Mem *)conn;
    size_t n = std::min<size_t>(len, m->data.size() - m->pos);
    memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return (int)n;
}

std::string signed_answer(const std::string &plain, long long t) {
    uint8_t blob[1024];
    memcpy(blob, "abcdef012345", 12);
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, (const uint8_t *)KEY, 128);
    mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, plain.size(), blob, 12, nullptr, 0,
                              (const uint8_t *)plain.data(), blob + 12, 16, blob + 12 + plain.size());
    mbedtls_gcm_free(&g);
    uint8_t b64[2048];
    size_t olen = 0;
    mbedtls_base64_encode(b64, sizeof b64, &olen, blob, plain.size() + 28);
    std::string result((char *)b64, olen);
    std::string text = "result=" + result + "||t=" + std::to_string(t) + "||" + KEY;
    uint8_t d[16];
    mbedtls_md5_ret((const uint8_t *)text.data(), text.size(), d);
    char sign[17];
    for (int i = 0; i < 8; i++) snprintf(sign + 2 * i, 3, "%02x", d[4 + i]);
    return "{\"result\":\"" + result + "\",\"t\":" + std::to_string(t) + ",\"sign\":\"" + sign + "\"}";
}

int decode(const std::string &answer, cJSON **res) {
    Mem m;
    m.data = answer;
    http_inf_session r;
    memset(&r, 0, sizeof r);
    r.conn = (http_conn *)&m;
    r.read = mem_read;
    r.content_length = (uint32_t)answer.size();
    r.ctx = res;
    r.caller_buf = (void *)KEY;
    r.hook_user = (void *)"kora.test";
    return iot_httpc_resp_decode(&r);
}

TEST(IotHttpcAnswer, ClockAdjustmentAndResult) {
    htt::LogCapture::install();
    const uint32_t base = 1800000000;
    ASSERT_EQ(0, uni_time_set(base, UNI_TIME_SRC_SYNC));
    auto answer_at = [&](long long t) {
        std::string plain = "{\"success\":true,\"result\":{\"v\":1},\"t\":" + std::to_string(t) + "}";
        cJSON *res = nullptr;
        EXPECT_EQ(0, decode(signed_answer(plain, t), &res));
        cJSON_Delete(res);
        return uni_time_get_posix();
    };
    uint32_t now = uni_time_get_posix();
    EXPECT_LE(answer_at(now) - now, 1u);         // equal: left alone
    now = uni_time_get_posix();
    EXPECT_GE(answer_at(now - 5), now);          // 5 s behind: left alone
    now = uni_time_get_posix();
    EXPECT_LT(answer_at(now - 6), now);          // 6 s behind: set
    now = uni_time_get_posix();
    EXPECT_GE(answer_at(now + 100), now + 100);  // ahead: set

    // success without a result: a null tree and 0.
    cJSON *res = cJSON_CreateObject();
    cJSON *sentinel = res;
    EXPECT_EQ(0, decode(signed_answer("{\"success\":true}", now), &res));
    EXPECT_EQ(nullptr, res);
    cJSON_Delete(sentinel);
    // A changed result fails its signature; "EXPIRE" without "errorMsg" is a missing member.
    std::string a = signed_answer("{\"success\":true,\"result\":1}", now);
    a[12] = a[12] == 'A' ? 'B' : 'A';
    EXPECT_EQ(IOT_HTTPC_ERR_SIGN, decode(a, nullptr));
    EXPECT_EQ(IOT_HTTPC_ERR_MISSING, decode(signed_answer("{\"success\":false,\"errorCode\":\"EXPIRE\"}", now), nullptr));
    EXPECT_EQ(IOT_HTTPC_ERR_MISSING, decode(signed_answer("{\"success\":false}", now), nullptr));
    EXPECT_EQ(IOT_HTTPC_ERR_NOT_JSON, decode(signed_answer("nope", now), nullptr));
    EXPECT_EQ(IOT_HTTPC_ERR_MISSING, decode("{\"t\":1,\"sign\":\"x\"}", nullptr));
    EXPECT_TRUE(htt::LogCapture::contains("json get result fail."));
    // The decoded answer is logged only for the APIs the filter accepts.
    EXPECT_FALSE(htt::LogCapture::contains("Decode Rev:"));
    iot_httpc_set_log_filter([](const char *api) { return strcmp(api, "kora.test") == 0 ? 1 : 0; });
    EXPECT_EQ(0, decode(signed_answer("{\"success\":true}", now), nullptr));
    EXPECT_TRUE(htt::LogCapture::contains("Decode Rev:{\"success\":true}"));
    iot_httpc_set_log_filter(nullptr);
}

} // namespace
