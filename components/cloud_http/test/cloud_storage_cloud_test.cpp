// Uploads through the local cloud's object store: the storage configuration fetched through the
// cloud API, then buffer uploads signed for S3 (SigV4), OSS and Azure (SAS) that the store checks
// and keeps; a 403 answer is a failure.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "cloud_storage.h"
#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "uni_utilities.h"

namespace {

const char *UUID = "uuidobjstore001";
const char *AUTHKEY = "AuthKeyObjStoreTest0123456789abc";
const char *PSK = "pskkeyobjstore";
const char *BUCKET = "gwbkt";
const char *ACCOUNT = "gwacct";

// One local cloud serves the whole suite and keeps what a test sets on it, so each test starts
// with fetch(), which selects the provider and clears injected faults.
class ObjectStore : public ::testing::Test {
protected:
    // The order matters: the cloud must run and the gateway be registered before their values can
    // go into the configuration file and the identity, and the file is written before the reset
    // and the inits that follow it.
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_random_init();
        root = new fx::TempRoot(false);
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        const std::string store = cloud->host("store").empty() ? "store.local-cloud.test" : cloud->host("store");
        // The bucket or the account is part of the upload host name, so both need an entry. With
        // the fallback store name these are gwbkt.store.local-cloud.test and
        // gwacct.store.local-cloud.test.
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + BUCKET + "." + store + "\":\"127.0.0.1\",\"" + ACCOUNT + "." +
                          store + "\":\"127.0.0.1\"}}";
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
    }
    static void TearDownTestSuite() {
        delete cloud;
        delete root;
    }
    // Runs after each test, also after one that an ASSERT ended early.
    void TearDown() override { cloud_operation_reset(); }
    // The storage configuration of the provider, fetched through the cloud API.
    static cloud_storage_cfg fetch(const char *provider) {
        // For Azure the account name travels as "ak"; for the other providers the string stays
        // empty and the member is left out of the JSON.
        const std::string who = !strcmp(provider, "azure") ? ACCOUNT : "";
        // A null "faults" removes what an earlier test injected, such as the 403 that
        // RefusedUploadIsAFailure leaves set. The checks here are EXPECT because ASSERT needs a
        // function that returns void.
        EXPECT_TRUE(cloud->set(std::string("{\"faults\":null,\"storage\":{\"provider\":\"") + provider +
                               "\",\"bucket\":\"" + BUCKET + "\"" + (who.empty() ? "" : ",\"ak\":\"" + who + "\"") +
                               "}}"));
        cloud_storage_cfg c = {};
        EXPECT_EQ(0, cloud_config_init(&c, CLOUD_CFG_MOTION, 1));
        return c;
    }
    // Bucket and key are joined without a separator, so the key must begin with a slash. The
    // result of the read is ignored: a missing object gives "", which the tests take as "not
    // stored".
    static std::string stored(const cloud_storage_cfg &c, const std::string &key) {
        std::string data;
        fx::read_file(cloud->dir() + "/objects/" + c.bucket + key, &data);
        return data;
    }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
    static std::string dev_id, sec_key;
};
fx::TempRoot *ObjectStore::root = nullptr;
htt::LocalCloud *ObjectStore::cloud = nullptr;
std::string ObjectStore::dev_id, ObjectStore::sec_key;

TEST_F(ObjectStore, SignedBufferUploadsAreStored) {
    for (const char *p : {"s3", "oss", "azure"}) {
        SCOPED_TRACE(p);
        cloud_storage_cfg c = fetch(p);
        ASSERT_STREQ(p, c.provider);
        // The text differs per provider (3020 bytes for s3, 3021 for oss), so an object left by
        // the previous round under the same key cannot pass for this one.
        const std::string body = std::string("picture bytes for ") + p + std::string(3000, 'x');
        // Cleared after fetch() and before the upload, so that the log checks below cover this
        // upload alone.
        htt::LogCapture::clear();
        ASSERT_EQ(0, kora_imm_cloud_put_data(&c, CLOUD_CFG_MOTION, 0, "pic.jpg", "image/jpeg",
                                             (const uint8_t *)body.data(), (uint32_t)body.size()));
        // The upload writes the key it used back into the configuration: detect path, slash, file
        // name. The read-back below relies on that.
        EXPECT_EQ(std::string(c.detect_path) + "/pic.jpg", c.object_key);
        EXPECT_EQ(body, stored(c, c.object_key)) << c.object_key;
        // The URL is logged without its query (an Azure SAS is a credential).
        if (!strcmp(p, "azure")) {
            EXPECT_FALSE(htt::LogCapture::contains("sig="));
        }
        EXPECT_FALSE(htt::LogCapture::contains(c.sk));
    }
}

TEST_F(ObjectStore, RefusedUploadIsAFailure) {
    cloud_storage_cfg c = fetch("s3");
    const std::string body(500, 'a');
    ASSERT_EQ(0, cloud_put_buffer(&c, "https", CLOUD_PATH_LOG, "one.log", "text/plain",
                                  (const uint8_t *)body.data(), 500));
    // The same configuration serves a second upload, which must go under its own name and not
    // reuse the key of the first.
    ASSERT_EQ(0, cloud_put_buffer(&c, "https", CLOUD_PATH_LOG, "two.log", "text/plain",
                                  (const uint8_t *)body.data(), 500));
    EXPECT_EQ(body, stored(c, std::string(c.log_path) + "/two.log"));
    // A wrong secret: the store answers 403, which is not success.
    cloud_storage_cfg bad = c;
    // Only the copy gets the wrong secret; c stays usable for the last upload of this test.
    snprintf(bad.sk, sizeof bad.sk, "wrong");
    EXPECT_EQ(-5, cloud_put_buffer(&bad, "https", CLOUD_PATH_LOG, "three.log", "text/plain",
                                   (const uint8_t *)body.data(), 500));
    EXPECT_EQ("", stored(c, std::string(c.log_path) + "/three.log"));
    // Now the signature is right and the refusal comes from the injected fault alone. It must give
    // the same -5 as the wrong secret.
    ASSERT_TRUE(cloud->set("{\"faults\":{\"api\":\"object\",\"status\":403}}"));
    EXPECT_EQ(-5, cloud_put_buffer(&c, "https", CLOUD_PATH_LOG, "four.log", "text/plain",
                                   (const uint8_t *)body.data(), 500));
}

TEST_F(ObjectStore, FragmentUploadStreamsOnePut) {
    for (const char *p : {"s3", "oss", "azure"}) {
        SCOPED_TRACE(p);
        cloud_storage_cfg c = fetch(p);
        std::string body(30000, 0);
        // The pattern repeats every 256 bytes, and 7000 is not a multiple of 256, so neighbouring
        // fragments start at different points of it (88 bytes apart). A lost, repeated or swapped
        // fragment changes the body.
        for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 11 + 1);
        cloud_put_fragment *h = nullptr;
        ASSERT_EQ(0, kora_imm_cloud_put_fragment_data_start(&c, CLOUD_CFG_MOTION, 0, "clip.mp4", "video/mp4",
                                                            (uint32_t)body.size(), &h));
        ASSERT_TRUE(h != nullptr);
        // The total was declared at the start, so the pieces must add up to it: four of 7000 bytes
        // and a last one of 2000.
        for (size_t at = 0; at < body.size(); at += 7000) {
            int n = (int)std::min<size_t>(7000, body.size() - at);
            ASSERT_EQ(0, kora_imm_cloud_put_fragment_data_process(&h, (const uint8_t *)body.data() + at, n));
        }
        // Stop takes the address of the handle and leaves it null. With a null handle, stop and
        // process both return -2, as the end of the test checks.
        ASSERT_EQ(0, cloud_put_fragment_stop(&h));
        EXPECT_TRUE(h == nullptr);
        EXPECT_TRUE(body == stored(c, std::string(c.detect_path) + "/clip.mp4"));
    }
    cloud_put_fragment *h = nullptr;
    EXPECT_EQ(-2, cloud_put_fragment_stop(&h));
    EXPECT_EQ(-2, kora_imm_cloud_put_fragment_data_process(&h, (const uint8_t *)"x", 1));
}

TEST_F(ObjectStore, FileInChunks) {
    // The size is 250000 bytes: S3 gets three numbered objects, OSS a single one that holds
    // everything. An empty file succeeds, stores nothing and leaves the caller's list as it was.
    struct {
        const char *provider;
        uint32_t size;
        const char *list;
        int objects;
    } t[] = {{"s3", 2 * 102400 + 45200, "1,2,3", 3}, {"oss", 2 * 102400 + 45200, "1", 1}, {"s3", 0, "keep", 0}};
    for (auto &e : t) {
        SCOPED_TRACE(e.provider);
        cloud_storage_cfg c = fetch(e.provider);
        std::string data(e.size, 0);
        // 102400 is a multiple of 256, so i * 3 alone would make all chunks start alike. The
        // shifted term adds 100 per chunk: the chunks begin with 0, 100 and 200, and a wrong order
        // shows.
        for (uint32_t i = 0; i < e.size; i++) data[i] = (char)(i * 3 + (i >> 10));
        const std::string path = root->at("/f.bin");
        ASSERT_TRUE(fx::write_file(path, data));
        char list[128] = "keep";
        ASSERT_EQ(0, cloud_put_file(&c, "https", CLOUD_PATH_LOG, path.c_str(), "/up.bin", "application/txt", list,
                                    sizeof list));
        EXPECT_STREQ(e.list, list);
        std::string got;
        // Object names end in the chunk number, counted from 1. Joined in that order they must
        // give the file again; with no objects both sides are empty.
        for (int i = 1; i <= e.objects; i++) got += stored(c, std::string(c.log_path) + "/up.bin" + std::to_string(i));
        EXPECT_TRUE(got == data) << got.size();
    }
    // A list too small for the chunk numbers is refused before anything is sent.
    cloud_storage_cfg c = fetch("s3");
    const std::string path = root->at("/f.bin");
    // One byte more than two chunks makes three. Their list "1,2,3" needs 6 bytes with the
    // terminator, while the buffer below has 4.
    ASSERT_TRUE(fx::write_file(path, std::string(2 * 102400 + 1, 'q')));
    char small[4] = "";
    EXPECT_EQ(-2, cloud_put_file(&c, "https", CLOUD_PATH_LOG, path.c_str(), "tiny.bin", "text/plain", small,
                                 sizeof small));
    EXPECT_EQ("", stored(c, std::string(c.log_path) + "/tiny.bin1"));
}

} // namespace

namespace {

// The state behind the callbacks, handed to them as the void pointer. The position only moves
// forward, so a source that has been read must be rewound before it can be sent again.
struct Src {
    std::string data;
    size_t at = 0;
};
uint32_t src_len(void *u) { return (uint32_t)((Src *)u)->data.size(); }
// Sets the chunk size to 1000 and, through the comma operator, returns 0 for success. At that size
// the 4500 bytes take five reads, the last of 500.
int src_before(void *, uint32_t *chunk) { return *chunk = 1000, 0; }
// The position never passes the end, so the subtraction cannot wrap; once all data is read, the
// result is 0.
int src_read(uint8_t *buf, uint32_t chunk, void *u) {
    Src *s = (Src *)u;
    size_t n = std::min<size_t>(chunk, s->data.size() - s->at);
    memcpy(buf, s->data.data() + s->at, n);
    s->at += n;
    return (int)n;
}
int src_after(void *) { return 0; }

TEST_F(ObjectStore, BodySourceUpload) {
    cloud_storage_cfg c = fetch("s3");
    Src s;
    s.data.assign(4500, 'b');
    for (size_t i = 0; i < s.data.size(); i++) s.data[i] = (char)(i * 5);
    http_custom_content_ops ops = {src_len, src_before, src_read, src_after, &s};
    ASSERT_EQ(0, cloud_put_custom_ctx(&c, "https", CLOUD_PATH_FACE, "face.jpg", "image/jpeg", &ops));
    EXPECT_TRUE(s.data == stored(c, std::string(c.detect_path) + "/face.jpg")); // 5 selects the detect prefix
    // Even a callback that does nothing, like src_after, has to be given: a null one is refused
    // with -2.
    ops.after_read = nullptr;
    EXPECT_EQ(-2, cloud_put_custom_ctx(&c, "https", CLOUD_PATH_FACE, "face.jpg", "image/jpeg", &ops));
}

} // namespace
