// Azure uploads against azurite, Azure's storage emulator, which checks the shared access
// signature and the headers of each request: a buffer upload with a SAS is stored byte for byte;
// the same upload with a tampered signature is refused and reported as a failure.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_storage.h"
#include "dns_cache.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"

namespace {

const char *ACCOUNT = "devstoreaccount1";

std::string field(const std::string &json, const char *k) {
    cJSON *j = cJSON_Parse(json.c_str());
    cJSON *v = cJSON_GetObjectItem(j, k);
    std::string s = cJSON_IsString(v) ? v->valuestring : "";
    cJSON_Delete(j);
    return s;
}

TEST(Azurite, SasUploadIsAcceptedAndATamperedOneRefused) {
    const std::string peers = fx::binary_dir() + "/npm-peers";
    std::string why;
    if (!fx::npm_peer("azurite", &why) || fx::sh("test -x " + peers + "/node_modules/.bin/azurite-blob") != 0)
        GTEST_SKIP() << (why.empty() ? "azurite is installed without its azurite-blob program" : why);
    htt::LogCapture::install();
    fx::TempRoot root(false);
    fx::TempDir data;
    const int port = fx::free_tcp_port();
    htt::Child az;
    ASSERT_TRUE(az.start({peers + "/node_modules/.bin/azurite-blob", "--blobHost", "127.0.0.1", "--blobPort",
                          std::to_string(port), "--location", data.path(), "--silent", "--skipApiVersionCheck"}));
    ASSERT_TRUE(fx::wait_tcp_port(port, 20000));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string script = fx::python() + " " + fx::source_dir() + "/components/cloud_http/test/azurite_sas.py ";
    std::string out;
    ASSERT_EQ(0, fx::sh(script + base + " cont", &out)) << out;
    const std::string token = field(out, "token");
    ASSERT_FALSE(token.empty()) << out;

    mkdir(root.at("/appconfigs").c_str(), 0755);
    ASSERT_TRUE(fx::write_file(root.at(KORA_CLOUD_CFG_FILE),
                               std::string("{\"dns_static\":{\"") + ACCOUNT + ".blob.localhost\":\"127.0.0.1\"}}"));
    kora_cloud_cfg_reset();
    init_dns_cache();

    cloud_storage_cfg c = {};
    snprintf(c.provider, sizeof c.provider, "azure");
    snprintf(c.ak, sizeof c.ak, "%s", ACCOUNT);
    snprintf(c.endpoint, sizeof c.endpoint, ".blob.localhost:%d", port);
    snprintf(c.bucket, sizeof c.bucket, "cont");
    snprintf(c.media_path, sizeof c.media_path, "/media/gw1");
    snprintf(c.token, sizeof c.token, "%s", token.c_str());
    std::string body(70000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 29 + 3);
    htt::LogCapture::clear();
    ASSERT_EQ(0, cloud_put_buffer(&c, "http", CLOUD_PATH_MEDIA, "pic.bin", "application/octet-stream",
                                  (const uint8_t *)body.data(), (uint32_t)body.size()));
    EXPECT_FALSE(htt::LogCapture::contains("sig="));
    ASSERT_EQ(0, fx::sh(script + base + " cont media/gw1/pic.bin", &out));
    EXPECT_EQ(body.size() * 2, field(out, "hex").size());
    std::string hex;
    static const char *d = "0123456789abcdef";
    for (unsigned char ch : body) {
        hex += d[ch >> 4];
        hex += d[ch & 15];
    }
    EXPECT_TRUE(field(out, "hex") == hex);

    // A signature that does not match: azurite answers 403, the upload fails.
    cloud_storage_cfg bad = c;
    char *sig = strstr(bad.token, "sig=");
    ASSERT_TRUE(sig != nullptr);
    sig[4] = sig[4] == 'A' ? 'B' : 'A';
    EXPECT_EQ(-5, cloud_put_buffer(&bad, "http", CLOUD_PATH_MEDIA, "bad.bin", "application/octet-stream",
                                   (const uint8_t *)body.data(), 100));
}

} // namespace
