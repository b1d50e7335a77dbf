// The cloud file service with the local cloud: backup (apply, PUT to the signed URL with the
// cloud's headers, confirm) and restore (backup fetch, fetch auth, download) round-trip an
// encrypted file; headers with CR/LF are refused; bad answers give -8; a refused PUT fails.
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "cloud_file_storage.h"
#include "cloud_storage.h"
#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

const char *UUID = "uuidfilestore001";
const char *AUTHKEY = "AuthKeyFileStoreTest0123456789ab";
const char *PSK = "pskkeyfilestore";
const char *ACCOUNT = "fsacct";
const char *BUCKET = "fsbkt";

class FileService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_random_init();
        root = new fx::TempRoot(false);
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + ACCOUNT + ".store.local-cloud.test\":\"127.0.0.1\",\"" + BUCKET +
                          ".store.local-cloud.test\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        fx::GatewayIdentity ident;
        ident.api_url = cloud->str("base_url");
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        // An Azure location with its SAS, as the file service's signed URL.
        ASSERT_TRUE(cloud->set(std::string("{\"storage\":{\"provider\":\"azure\",\"bucket\":\"") + BUCKET +
                               "\",\"ak\":\"" + ACCOUNT + "\"}}"));
        cloud_storage_cfg s = {};
        ASSERT_EQ(0, cloud_common_cfg_fetch(&s));
        url = std::string("https://") + s.ak + s.endpoint + "/" + s.bucket + "/backup/gw_fr.tar.gz" + s.token;
        get_url = std::string("https://") + s.bucket + "." + (s.endpoint + 1) + "/backup/gw_fr.tar.gz";
        const char *sv = strstr(s.token, "sv=");
        ASSERT_TRUE(sv != nullptr);
        version = std::string(sv + 3, strcspn(sv + 3, "&"));
    }
    static void TearDownTestSuite() {
        delete cloud;
        delete root;
    }
    static std::string headers(const std::string &ver) {
        return "{\"x-ms-blob-type\":\"BlockBlob\",\"x-ms-version\":\"" + ver + "\"}";
    }
    static bool answer(const char *api, const std::string &result) {
        // The state is merged: the old answer is dropped first.
        return cloud->set(std::string("{\"faults\":null,\"api\":{\"") + api + "\":null}}") &&
               cloud->set(std::string("{\"api\":{\"") + api + "\":" + result + "}}");
    }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
    static std::string dev_id, sec_key, url, get_url, version;
};
fx::TempRoot *FileService::root = nullptr;
htt::LocalCloud *FileService::cloud = nullptr;
std::string FileService::dev_id, FileService::sec_key, FileService::url, FileService::get_url, FileService::version;

TEST_F(FileService, BackupAndRestoreRoundTripThroughTheCloud) {
    const std::string file = "gateway configuration archive " + std::string(5000, 'z');
    ASSERT_TRUE(answer("kora.device.file.upload.apply",
                       "{\"fileId\":77,\"expireTime\":600,\"signUrl\":\"" + url +
                           "\",\"secretKey\":\"filekey0123456789abcdefghijklmno\",\"headers\":" + headers(version) +
                           "}"));
    ASSERT_TRUE(answer("kora.device.file.upload.confirm", "true"));
    cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id.c_str(), "gwfaultrplc1", "gw_fr.tar.gz");
    ASSERT_TRUE(c != nullptr);
    ASSERT_EQ(0, cloud_storage_backup_prepare(c));
    EXPECT_EQ(77, c->file_id);
    EXPECT_STREQ("filekey0123456789abcdefghijklmno", cloud_storage_ctx_local_key(c));
    ASSERT_EQ(0, cloud_storage_backup(c, (const uint8_t *)file.data(), (uint32_t)file.size(), 1));
    ASSERT_EQ(0, cloud_storage_backup_post(c));
    cloud_storage_ctx_free(c);
    // The stored object is the ciphertext: the length rounded up to the next block.
    std::string stored;
    ASSERT_TRUE(fx::read_file(cloud->dir() + "/objects/" + BUCKET + "/backup/gw_fr.tar.gz", &stored));
    EXPECT_EQ((file.size() / 16 + 1) * 16, stored.size());
    // The signed URL's query (the SAS) never reaches the log.
    EXPECT_FALSE(htt::LogCapture::contains("sig="));

    // Restore on another gateway's context: fetch, auth, GET and decrypt.
    ASSERT_TRUE(answer("kora.device.file.backup.fetch", "{\"fileId\":77,\"fileName\":\"gw_fr.tar.gz\",\"fileSize\":" +
                                                            std::to_string(stored.size()) + ",\"uploadTime\":1}"));
    ASSERT_TRUE(answer("kora.device.file.fetch.auth",
                       "{\"signUrl\":\"" + get_url + "\",\"expireTime\":600,\"secretKey\":\"filekey0123456789abcdefghijklmno"
                                                 "EXTRA678\"}"));
    uint8_t *back = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, cloud_storage_file_download(dev_id.c_str(), "gwfaultrplc1", "gw_fr.tar.gz", 1, &back, &len));
    ASSERT_EQ(file.size(), len);
    EXPECT_EQ(0, memcmp(back, file.data(), len));
    pal_free(back);
    int exists = 0;
    EXPECT_EQ(0, cloud_storage_file_exist(dev_id.c_str(), "gwfaultrplc1", "gw_fr.tar.gz", &exists));
    EXPECT_EQ(1, exists);
}

TEST_F(FileService, StreamedUploadRemoveAndMetaQuery) {
    ASSERT_TRUE(answer("kora.device.file.upload.apply",
                       "{\"fileId\":78,\"expireTime\":600,\"signUrl\":\"" + url +
                           "\",\"secretKey\":\"filekey0123456789abcdefghijklmno\",\"headers\":" + headers(version) +
                           "}"));
    cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id.c_str(), "gwfaultrplc1", "gw_fr.tar.gz");
    ASSERT_TRUE(c != nullptr);
    ASSERT_EQ(0, cloud_storage_backup_prepare(c));
    EXPECT_EQ(-2, cloud_storage_backup_stream_write(c, (const uint8_t *)"x", 1, 0)); // nothing open
    EXPECT_EQ(0, cloud_storage_backup_stream_close(c));
    EXPECT_EQ(-2, cloud_storage_backup_stream_open(c, 0));
    const std::string a(3000, 'a'), b(1234, 'b');
    ASSERT_EQ(0, cloud_storage_backup_stream_open(c, (uint32_t)(a.size() + b.size())));
    ASSERT_EQ(0, cloud_storage_backup_stream_write(c, (const uint8_t *)a.data(), (uint32_t)a.size(), 0));
    ASSERT_EQ(0, cloud_storage_backup_stream_write(c, (const uint8_t *)b.data(), (uint32_t)b.size(), 0));
    ASSERT_EQ(0, cloud_storage_backup_stream_close(c));
    EXPECT_EQ(nullptr, c->raw);
    std::string stored;
    ASSERT_TRUE(fx::read_file(cloud->dir() + "/objects/" + BUCKET + "/backup/gw_fr.tar.gz", &stored));
    EXPECT_TRUE(stored == a + b);
    // Each piece encrypted on its own: two padded pieces.
    ASSERT_EQ(0, cloud_storage_backup_stream_open(c, 3008 + 1248));
    ASSERT_EQ(0, cloud_storage_backup_stream_write(c, (const uint8_t *)a.data(), (uint32_t)a.size(), 1));
    ASSERT_EQ(0, cloud_storage_backup_stream_write(c, (const uint8_t *)b.data(), (uint32_t)b.size(), 1));
    ASSERT_EQ(0, cloud_storage_backup_stream_close(c));
    ASSERT_TRUE(fx::read_file(cloud->dir() + "/objects/" + BUCKET + "/backup/gw_fr.tar.gz", &stored));
    ASSERT_EQ(3008u + 1248u, stored.size());
    uint8_t *plain = nullptr;
    uint32_t plen = 0;
    ASSERT_EQ(0, cloud_storage_decrypt(c, (const uint8_t *)stored.data() + 3008, 1248, &plain, &plen));
    EXPECT_EQ(b, std::string((const char *)plain, plen));
    pal_free(plain);
    // A refused PUT: -718 at the close.
    ASSERT_TRUE(cloud->set("{\"faults\":{\"api\":\"object\",\"status\":403}}"));
    ASSERT_EQ(0, cloud_storage_backup_stream_open(c, 10));
    ASSERT_EQ(0, cloud_storage_backup_stream_write(c, (const uint8_t *)a.data(), 10, 0));
    EXPECT_EQ(CLOUD_STORAGE_ERR_STREAM_STATUS, cloud_storage_backup_stream_close(c));
    ASSERT_TRUE(cloud->set("{\"faults\":null}"));
    cloud_storage_ctx_free(c);

    // Removal: the backup fetch names the file id.
    ASSERT_TRUE(answer("kora.device.file.backup.fetch",
                       "{\"fileId\":78,\"fileName\":\"gw_fr.tar.gz\",\"fileSize\":10,\"uploadTime\":1}"));
    EXPECT_EQ(0, cloud_storage_file_remove(dev_id.c_str(), "gwfaultrplc1", "gw_fr.tar.gz"));
    cJSON *rec = cloud->last_api_record();
    ASSERT_TRUE(rec != nullptr);
    EXPECT_STREQ("kora.device.file.oprate.remove", cJSON_GetStringValue(cJSON_GetObjectItem(rec, "api")));
    cJSON *body = cJSON_Parse(cJSON_GetStringValue(cJSON_GetObjectItem(rec, "body")));
    EXPECT_STREQ("78", cJSON_GetStringValue(cJSON_GetObjectItem(body, "fileId")));
    EXPECT_STREQ("gwfaultrplc1", cJSON_GetStringValue(cJSON_GetObjectItem(body, "sceneCode")));
    cJSON_Delete(body);
    cJSON_Delete(rec);
    ASSERT_TRUE(answer("kora.device.file.oprate.remove", "false"));
    EXPECT_EQ(1, cloud_storage_file_remove(dev_id.c_str(), "gwfaultrplc1", "gw_fr.tar.gz"));
    cloud_storage_ctx *z = cloud_storage_ctx_create(dev_id.c_str(), "gwfaultrplc1", "gw_fr.tar.gz");
    EXPECT_EQ(-2, cloud_storage_remove(z)); // no file id yet
    cloud_storage_ctx_free(z);

    // Meta query: the apply's file id, then the query's result.
    ASSERT_TRUE(answer("kora.device.file.meta.query", "[{\"fileId\":78,\"fileSize\":10}]"));
    cJSON *meta = nullptr;
    ASSERT_EQ(0, cloud_storage_file_meta_query(dev_id.c_str(), "gwfaultrplc1", "gw_fr.tar.gz", &meta));
    EXPECT_EQ(78, cJSON_GetObjectItem(cJSON_GetArrayItem(meta, 0), "fileId")->valueint);
    cJSON_Delete(meta);
    rec = cloud->last_api_record();
    body = cJSON_Parse(cJSON_GetStringValue(cJSON_GetObjectItem(rec, "body")));
    EXPECT_STREQ("78", cJSON_GetStringValue(cJSON_GetObjectItem(body, "fileIds")));
    cJSON_Delete(body);
    cJSON_Delete(rec);
}

TEST_F(FileService, BadAnswersAndHeadersAreRefused) {
    struct {
        std::string result;
        int want;
    } t[] = {
        {"{\"fileId\":1,\"expireTime\":1,\"signUrl\":\"" + std::string(513, 'u') + "\",\"secretKey\":\"k\"}", -8},
        {"{\"fileId\":1,\"expireTime\":1,\"signUrl\":\"" + std::string(512, 'u') + "\",\"secretKey\":\"k\"}", 0},
        {"{\"fileId\":\"1\",\"expireTime\":1,\"signUrl\":\"u\",\"secretKey\":\"k\"}", -8},
        {"{\"fileId\":1,\"expireTime\":1,\"signUrl\":\"u\",\"secretKey\":\"k\",\"headers\":{\"X-A\":\"v\\r\\nX-B: 1\"}}",
         -8},
        {"{\"fileId\":1,\"expireTime\":1,\"signUrl\":\"u\",\"secretKey\":\"k\",\"headers\":{\"X:A\":\"v\"}}", -8},
        {"{\"fileId\":1,\"expireTime\":1,\"signUrl\":\"u\",\"secretKey\":\"k\",\"headers\":{\"X-A\":\"v\"}}", 0},
    };
    for (auto &e : t) {
        ASSERT_TRUE(answer("kora.device.file.upload.apply", e.result));
        cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id.c_str(), "scene", "f");
        EXPECT_EQ(e.want, cloud_storage_backup_prepare(c)) << e.result.substr(0, 120);
        cloud_storage_ctx_free(c);
    }
    // A PUT that the store refuses (no blob headers) is tried twice and fails.
    ASSERT_TRUE(answer("kora.device.file.upload.apply",
                       "{\"fileId\":2,\"expireTime\":1,\"signUrl\":\"" + url + "\",\"secretKey\":\"k\"}"));
    cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id.c_str(), "scene", "f");
    ASSERT_EQ(0, cloud_storage_backup_prepare(c));
    htt::LogCapture::clear();
    EXPECT_NE(0, cloud_storage_backup(c, (const uint8_t *)"abc", 3, 0));
    EXPECT_EQ(2, htt::LogCapture::count("cloud storage HTTP PUT status code"));
    cloud_storage_ctx_free(c);
}

TEST(FileServiceCrypto, PaddingAndPadCount) {
    cloud_storage_ctx *c = cloud_storage_ctx_create("d", "s", "f");
    cloud_storage_ctx_set_local_key(c, "0123456789abcdef");
    EXPECT_STREQ(CLOUD_STORAGE_IV_DEFAULT, cloud_storage_ctx_iv(c));
    uint8_t in[16] = {0}, *out = nullptr, *plain = nullptr;
    uint32_t n = 0, p = 0;
    ASSERT_EQ(0, cloud_storage_encrypt(c, in, 16, &out, &n));
    EXPECT_EQ(32u, n);
    ASSERT_EQ(0, cloud_storage_decrypt(c, out, n, &plain, &p));
    EXPECT_EQ(16u, p);
    pal_free(out);
    pal_free(plain);
    ASSERT_EQ(0, cloud_storage_encrypt(c, in, 15, &out, &n));
    EXPECT_EQ(16u, n);
    pal_free(out);
    cloud_storage_ctx_free(c);
}

} // namespace
