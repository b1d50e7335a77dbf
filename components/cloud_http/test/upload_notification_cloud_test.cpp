// Notification content through the local cloud's object store: the upload slots and their
// configurations, encrypted pictures with one-time keys, pieces over one open PUT, the AES form,
// the message texts of versions 3.0, 4.0 and 5.0 handed to the data-point sender, the snapshot
// URL and the map announcements.
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_httpc.h"
#include "cloud_storage.h"
#include "dns_cache.h"
#include "encrypt_pic.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "iot_httpc.h"
#include "http_inf.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "uni_time.h"
#include "uni_utilities.h"
#include "upload_notification.h"

namespace {

const char *UUID = "uuidnotify00001";
const char *AUTHKEY = "AuthKeyNotifyTest0123456789abcde";
const char *BUCKET = "ntfbkt";

struct Sent {
    std::string dev_id, text;
    uint8_t dp;
    uint32_t timeout;
};
std::mutex g_m;
std::vector<Sent> g_sent;
int g_send_ret = 0;

int capture(const char *dev_id, uint8_t dp, const uint8_t *data, uint32_t len, uint32_t timeout, uint32_t, const char *)
{
    std::lock_guard<std::mutex> lk(g_m);
    g_sent.push_back({dev_id ? dev_id : "", std::string((const char *)data, len), dp, timeout});
    return g_send_ret;
}

class Notify : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_random_init();
        root = new fx::TempRoot(false);
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, "pskkeynotify", &dev_id, &sec_key));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        const std::string store = cloud->host("store").empty() ? "store.local-cloud.test" : cloud->host("store");
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + BUCKET + "." + store + "\":\"127.0.0.1\"}}";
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
        ASSERT_TRUE(cloud->set(std::string("{\"storage\":{\"provider\":\"s3\",\"bucket\":\"") + BUCKET + "\"}}"));
        ASSERT_EQ(0, upload_notification_init());
        ASSERT_EQ(0, encrypt_pic_init());
        notification_set_dp_sender(capture);
        // The device OS's device post, as it registers it at its start, without its own overrides.
        cloud_httpc_reg_dev_post([](const char *api, const char *ver, const char *id, const char *body, char **res) {
            return iot_httpc_common_post_text(api, ver, nullptr, id, body, res);
        });
        uni_time_set(1767225600, UNI_TIME_SRC_SYNC);
    }
    static void TearDownTestSuite()
    {
        notification_set_dp_sender(nullptr);
        delete cloud;
        delete root;
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> lk(g_m);
        g_sent.clear();
        g_send_ret = 0;
        notification_check_start();
    }
    static std::string stored(const std::string &key)
    {
        std::string data;
        fx::read_file(cloud->dir() + "/objects/" + BUCKET + key, &data);
        return data;
    }
    static notification_msg *msg(int n)
    {
        notification_msg *m = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(0, kora_notification_message_malloc(n, &m, &size));
        EXPECT_EQ(68u + 289u * (uint32_t)n, size);
        return m;
    }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
    static std::string dev_id, sec_key;
};
fx::TempRoot *Notify::root = nullptr;
htt::LocalCloud *Notify::cloud = nullptr;
std::string Notify::dev_id, Notify::sec_key;

std::string picture(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 31 + 7);
    return s;
}

TEST_F(Notify, GenericFormEncryptsPicturesWithAOneTimeKeyAndSendsMediaAsTheyAre)
{
    notification_msg *m = msg(2);
    const std::string pic = picture(5000), clip = picture(3000);
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_generic(7, "jpg", (const uint8_t *)pic.data(),
                                                                       (int)pic.size(), m));
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_generic(8, "mediaclip", (const uint8_t *)clip.data(),
                                                                       (int)clip.size(), m));
    EXPECT_EQ(2, m->count);
    EXPECT_STREQ(BUCKET, m->bucket);
    EXPECT_STREQ("/detect/7.jpg", m->entries[0].object);
    EXPECT_STREQ("/detect/8.mediaclip", m->entries[1].object);
    EXPECT_EQ(16u, strlen(m->entries[0].key));
    EXPECT_STREQ("", m->entries[1].key);
    EXPECT_TRUE(stored("/detect/8.mediaclip") == clip);
    // The picture decrypts with the entry's key.
    std::string enc = stored("/detect/7.jpg");
    ASSERT_EQ(64u + (5000 / 16 + 1) * 16, enc.size());
    std::string plain(enc.size() - 64, 0);
    uint32_t plen = 0;
    ASSERT_EQ(0, encrypt_pic_decode((const uint8_t *)enc.data(), (uint32_t)enc.size(), (uint8_t *)&plain[0], &plen,
                                    m->entries[0].key));
    EXPECT_EQ(5000u, plen);
    EXPECT_TRUE(plain.substr(0, plen) == pic);
    // A second picture gets another key.
    notification_msg *m2 = msg(1);
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer(NOTIFY_CFG_MOTION, 9, "png", (const uint8_t *)pic.data(),
                                                              (int)pic.size(), 1, m2));
    EXPECT_STRNE(m->entries[0].key, m2->entries[0].key);
    EXPECT_FALSE(htt::LogCapture::contains(m2->entries[0].key));
    kora_notification_message_free(m);
    kora_notification_message_free(m2);
    EXPECT_EQ(-2, kora_notification_content_upload_from_buffer_generic(1, nullptr, (const uint8_t *)"x", 1, nullptr));
}

TEST_F(Notify, SlotTakesItsConfigurationAgainAfter600s)
{
    notification_msg *m = msg(3);
    const std::string clip = picture(100);
    htt::LogCapture::clear();
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer(NOTIFY_CFG_COMMON, 1, "media1", (const uint8_t *)clip.data(),
                                                              100, 0, m));
    EXPECT_EQ(1, htt::LogCapture::count("cloud config 1 Not Inited"));
    EXPECT_STREQ("/common/1.media1", m->entries[0].object);
    // The slot's configuration grows older.
    notification_upload_slot *s = notification_slot_get(0, NOTIFY_CFG_COMMON);
    s->fetched_at = uni_time_get_posix() - 599;
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer(NOTIFY_CFG_COMMON, 2, "media1", (const uint8_t *)clip.data(),
                                                              100, 0, m));
    EXPECT_EQ(1, htt::LogCapture::count("cloud config 1 Not Inited"));
    s->fetched_at = uni_time_get_posix() - 600;
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer(NOTIFY_CFG_COMMON, 3, "media1", (const uint8_t *)clip.data(),
                                                              100, 0, m));
    EXPECT_EQ(2, htt::LogCapture::count("cloud config 1 Not Inited"));
    EXPECT_EQ(3, m->count);
    EXPECT_EQ(1, notification_cfg_is_inited(0, NOTIFY_CFG_COMMON));
    notification_check_start();
    EXPECT_EQ(0, notification_cfg_is_inited(0, NOTIFY_CFG_COMMON));
    // A failed take keeps nothing and gives -1100.
    ASSERT_TRUE(cloud->set("{\"faults\":{\"api\":\"kora.device.storage.config.get\",\"error\":\"SYSTEM_ERROR\"}}"));
    notification_msg *m1 = msg(1);
    EXPECT_EQ(NOTIFY_ERR_CFG, kora_notification_content_upload_from_buffer(NOTIFY_CFG_SIZED, 4, "media1",
                                                                           (const uint8_t *)clip.data(), 100, 0, m1));
    EXPECT_EQ(0, m1->count);
    ASSERT_TRUE(cloud->set("{\"faults\":null}"));
    // Type 3 has no typed path: the buffer form refuses it after taking its configuration.
    EXPECT_EQ(NOTIFY_ERR_PUT, kora_notification_content_upload_from_buffer(NOTIFY_CFG_SIZED, 4, "media1",
                                                                           (const uint8_t *)clip.data(), 100, 0, m1));
    EXPECT_EQ(nullptr, notification_slot_get(1, 0));
    EXPECT_EQ(nullptr, notification_slot_get(0, 4));
    kora_notification_message_free(m);
    kora_notification_message_free(m1);
}

TEST_F(Notify, PiecesGoOverOneOpenPut)
{
    notification_msg *m = msg(2);
    const std::string a = picture(1000), b = picture(600);
    htt::LogCapture::clear();
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_subpack(NOTIFY_CFG_MOTION, "video/mp4", 1500, "clip.mp4",
                                                                       (const uint8_t *)a.data(), 1000, "k1", m));
    EXPECT_EQ(0, m->count);
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_subpack(NOTIFY_CFG_MOTION, "video/mp4", 1500, "clip.mp4",
                                                                       (const uint8_t *)b.data(), 600, "k1", m));
    EXPECT_TRUE(htt::LogCapture::contains("upload len 1000 + data_len 600 > total_len 1500"));
    EXPECT_EQ(1, m->count);
    EXPECT_STREQ("/detect/clip.mp4", m->entries[0].object);
    EXPECT_STREQ("k1", m->entries[0].key);
    EXPECT_TRUE(stored("/detect/clip.mp4") == a + b.substr(0, 500));
    notification_upload_slot *s = notification_slot_get(0, NOTIFY_CFG_MOTION);
    EXPECT_EQ(0, s->sent_len);
    EXPECT_EQ(nullptr, s->fragment);

    // A piece whose upload broke off fails, and so does every later one, until the stop.
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_subpack(NOTIFY_CFG_MOTION, "video/mp4", 1500, "two.mp4",
                                                                       (const uint8_t *)a.data(), 1000, nullptr, m));
    // The connection is gone.
    http_inf_raw_close(s->fragment);
    pal_free(s->fragment);
    s->fragment = nullptr;
    EXPECT_EQ(NOTIFY_ERR_PUT, kora_notification_content_upload_from_buffer_subpack(
                                  NOTIFY_CFG_MOTION, "video/mp4", 1500, "two.mp4", (const uint8_t *)b.data(), 500, nullptr, m));
    EXPECT_EQ(1000, s->sent_len);
    EXPECT_EQ(NOTIFY_ERR_PUT, kora_notification_content_upload_from_buffer_subpack(
                                  NOTIFY_CFG_MOTION, "video/mp4", 1500, "two.mp4", (const uint8_t *)b.data(), 500, nullptr, m));
    EXPECT_EQ(0, notification_content_upload_subpack_stop(NOTIFY_CFG_MOTION));
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_subpack(NOTIFY_CFG_MOTION, "video/mp4", 600, "three.mp4",
                                                                       (const uint8_t *)b.data(), 600, nullptr, m));
    EXPECT_EQ(2, m->count);
    EXPECT_TRUE(stored("/detect/three.mp4") == b);
    EXPECT_EQ(-1, notification_content_upload_subpack_stop(7));
    kora_notification_message_free(m);
}

TEST_F(Notify, AesFormCarriesItsIvAndTheSecretKeyGoesInTheEntry)
{
    notification_msg *m = msg(2);
    const std::string data = picture(1000);
    int enc_len = 0;
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_aes(NOTIFY_CFG_SIZED, "application/octet-stream",
                                                                   "blob.bin", CLOUD_PATH_COMMON,
                                                                   (const uint8_t *)data.data(), 1000, &enc_len, m));
    EXPECT_EQ(1008, enc_len);
    notification_upload_slot *s = notification_slot_get(0, NOTIFY_CFG_SIZED);
    EXPECT_STREQ(s->cfg.secret_key, m->entries[0].key);
    std::string body = stored("/common/blob.bin");
    ASSERT_EQ(64u + 1008u, body.size());
    uint32_t ver = 0, clen = 0;
    memcpy(&ver, body.data(), 4);
    memcpy(&clen, body.data() + 20, 4);
    EXPECT_EQ(1u, ver);
    EXPECT_EQ(1008u, clen);
    EXPECT_EQ(std::string(40, '\0'), body.substr(24, 40));
    uint8_t key[16] = {0};
    memcpy(key, s->cfg.secret_key, strnlen(s->cfg.secret_key, 16));
    std::string plain(1008, 0);
    uint32_t plen = 0;
    ASSERT_EQ(0, openssl_aes_cbc_decrypt((const uint8_t *)body.data() + 64, 1008, (uint8_t *)&plain[0], &plen, key,
                                         (const uint8_t *)body.data() + 4));
    EXPECT_EQ(1000u, plen);
    EXPECT_TRUE(plain.substr(0, 1000) == data);
    // Each upload draws its own IV.
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_aes(NOTIFY_CFG_SIZED, "application/octet-stream",
                                                                   "blob2.bin", CLOUD_PATH_COMMON,
                                                                   (const uint8_t *)data.data(), 1000, &enc_len, m));
    EXPECT_NE(body.substr(4, 16), stored("/common/blob2.bin").substr(4, 16));
    kora_notification_message_free(m);
}

TEST_F(Notify, PicturesUnderTheGatewaysPictureKey)
{
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.ipc.storage.secret.get\":{\"encryptKey\":\"gwpickey01234567\"}}}"));
    const std::string pic = picture(777), clip = picture(99);
    notification_msg *m = msg(3);
    notification_upload_req r = {};
    r.number = 11;
    r.suffix = "jpg";
    r.data = (const uint8_t *)pic.data();
    r.data_len = 777;
    r.cfg_type = NOTIFY_CFG_MOTION;
    r.key = "ignored";
    r.msg = m;
    ASSERT_EQ(0, kora_notify_content_upload(&r));
    EXPECT_STREQ("gwpickey01234567", m->entries[0].key);
    std::string enc = stored("/detect/11.jpg");
    std::string plain(enc.size(), 0);
    uint32_t plen = 0;
    ASSERT_EQ(0, encrypt_pic_decode((const uint8_t *)enc.data(), (uint32_t)enc.size(), (uint8_t *)&plain[0], &plen,
                                    "gwpickey01234567"));
    EXPECT_TRUE(plain.substr(0, plen) == pic);
    EXPECT_FALSE(htt::LogCapture::contains("gwpickey01234567"));
    // An encrypted picture and media go as they are, with the request's key text.
    r.number = 12;
    r.no_encrypt = 1;
    ASSERT_EQ(0, kora_notify_content_upload(&r));
    EXPECT_STREQ("ignored", m->entries[1].key);
    EXPECT_TRUE(stored("/detect/12.jpg") == pic);
    // A sub-device's upload takes the sub-device's configuration.
    r.number = 13;
    r.suffix = "media";
    r.dev_id = "subdev0001";
    r.data = (const uint8_t *)clip.data();
    r.data_len = 99;
    notification_check_start();
    htt::LogCapture::clear();
    ASSERT_EQ(0, kora_notify_content_upload(&r));
    cJSON *rec = cloud->last_api_record();
    ASSERT_TRUE(rec != nullptr);
    EXPECT_STREQ("kora.device.qx.sub.stor.config.get", cJSON_GetStringValue(cJSON_GetObjectItem(rec, "api")));
    cJSON_Delete(rec);
    EXPECT_TRUE(stored("/detect/13.media") == clip);
    r.index = 1;
    EXPECT_EQ(-2, kora_notify_content_upload(&r));
    r.index = 0;
    r.cfg_type = 4;
    EXPECT_EQ(-2, kora_notify_content_upload(&r));
    kora_notification_message_free(m);
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.ipc.storage.secret.get\":null}}"));
}

TEST(NotifyText, MessageVersions)
{
    notification_msg *m = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(0, kora_notification_message_malloc(2, &m, &size));
    char *t = kora_notification_message_text_v3(m, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ("{\"v\":\"3.0\",\"bucket\":\"\",\"files\":[]}", t);
    pal_free(t);
    ASSERT_EQ(0, __message_pack("bk", "/detect/1.jpg", "0123456789abcdef", m));
    ASSERT_EQ(0, __message_pack("bk2", "/detect/2.mediaclip", nullptr, m));
    EXPECT_EQ(-1, __message_pack(nullptr, "/x", nullptr, m));
    t = kora_notification_message_text_v3(m, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ("{\"v\":\"3.0\",\"bucket\":\"bk2\",\"files\":[[\"/detect/1.jpg\",\"0123456789abcdef\"],"
                 "[\"/detect/2.mediaclip\",\"\"]]}",
                 t);
    pal_free(t);
    t = kora_notification_message_text_v3(m, "ipc_door", "a", "image", "\"devId\":\"d1\"");
    EXPECT_STREQ("{\"v\":\"3.0\",\"bucket\":\"bk2\",\"devId\":\"d1\",\"cmd\":\"ipc_door\",\"type\":\"image\","
                 "\"with\":\"a\",\"files\":[[\"/detect/1.jpg\",\"0123456789abcdef\"],[\"/detect/2.mediaclip\",\"\"]]}",
                 t);
    pal_free(t);
    t = kora_notification_message_text_v4(m, "c", "w", "text", nullptr, 1, 99);
    EXPECT_STREQ("{\"v\":\"4.0\",\"bucket\":\"bk2\",\"cmd\":\"c\",\"type\":\"text\",\"with\":\"w\",\"alarm\":true,"
                 "\"time\":99}",
                 t);
    pal_free(t);
    t = kora_notification_message_text_v4(m, "c", "w", "image", nullptr, 0, 99);
    EXPECT_STREQ("{\"v\":\"4.0\",\"bucket\":\"bk2\",\"cmd\":\"c\",\"type\":\"image\",\"with\":\"w\",\"alarm\":false,"
                 "\"time\":99,\"files\":[[\"/detect/1.jpg\",\"0123456789abcdef\"],[\"/detect/2.mediaclip\",\"\"]]}",
                 t);
    pal_free(t);
    t = kora_notification_message_text_v5(m, "c", "w", "image", "\"e\":1", 1, 5, 1000);
    EXPECT_STREQ("{\"v\":\"5.0\",\"e\":1,\"cmd\":\"c\",\"type\":\"image\",\"with\":\"w\",\"alarm\":true,\"time\":5,"
                 "\"files\":[[\"bk2\",\"/detect/1.jpg\",\"0123456789abcdef\",\"1000\"],"
                 "[\"bk2\",\"/detect/2.mediaclip\",\"\",\"1000\"]]}",
                 t);
    pal_free(t);
    kora_notification_message_free(m);

    // Entries of the longest object keys and keys fit the texts of every version.
    ASSERT_EQ(0, kora_notification_message_malloc(3, &m, &size));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, __message_pack(std::string(63, 'b').c_str(), std::string(255, 'o').c_str(),
                                    std::string(32, 'k').c_str(), m));
    for (int v = 3; v <= 5; v++) {
        t = v == 3 ? kora_notification_message_text_v3(m, "c", "w", "t", nullptr)
                   : v == 4 ? kora_notification_message_text_v4(m, "c", "w", "t", nullptr, 0, 0)
                            : kora_notification_message_text_v5(m, "c", "w", "t", nullptr, 0, 0, 4000000000u);
        ASSERT_TRUE(t != nullptr) << v;
        cJSON *j = cJSON_Parse(t);
        ASSERT_TRUE(j != nullptr) << t;
        EXPECT_EQ(3, cJSON_GetArraySize(cJSON_GetObjectItem(j, "files")));
        cJSON_Delete(j);
        pal_free(t);
    }
    kora_notification_message_free(m);
    EXPECT_EQ(-1, kora_notification_message_malloc(1, nullptr, &size));
}

TEST(NotifyText, PercentEncoding)
{
    char out[32];
    EXPECT_EQ(0, notification_url_encode(out, "a b/c", sizeof out));
    EXPECT_STREQ("a%20b%2Fc", out);
    EXPECT_EQ(0, notification_url_encode(out, "A-z.0_~+=", sizeof out));
    EXPECT_STREQ("A-z.0_~%2B%3D", out);
    char small[5];
    EXPECT_EQ(-1, notification_url_encode(small, "ab/c", sizeof small));
    EXPECT_STREQ("ab", small);
    EXPECT_EQ(0, notification_url_encode(small, "abcd", sizeof small));
}

TEST_F(Notify, MessagesGoToTheDataPointSender)
{
    notification_msg *m = msg(1);
    ASSERT_EQ(0, __message_pack("bk", "/unify/1.jpg", "kk", m));
    ASSERT_EQ(0, kora_notification_message_upload(101, m, 5));
    ASSERT_EQ(0, kora_notification_message_upload_with_cmd(102, m, 6, "c", "w", "image", nullptr));
    ASSERT_EQ(0, kora_notification_message_upload_with_alarm(103, m, 7, "c", "w", "text", nullptr, 1, 3));
    // Version 5 takes the slot's lifetime for the expiry.
    const std::string clip = picture(64);
    notification_msg *u = msg(1);
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer_unify(NOTIFY_CFG_UNIFY, 5, "media2",
                                                                     (const uint8_t *)clip.data(), 64, "ck", u));
    EXPECT_STREQ("/unify/5.media2", u->entries[0].object);
    EXPECT_STREQ("ck", u->entries[0].key);
    notify_message_req r = {};
    r.dev_id = "sub1";
    r.dp = 104;
    r.timeout = 8;
    r.cmd = "c";
    r.with = "w";
    r.type = "image";
    r.cfg_type = NOTIFY_CFG_UNIFY;
    r.msg = u;
    uint32_t now = uni_time_get_posix();
    ASSERT_EQ(0, kora_notify_message_upload(&r));
    r.index = 1;
    EXPECT_EQ(-2, kora_notify_message_upload(&r));
    EXPECT_EQ(-1, kora_notification_message_upload(1, nullptr, 5));
    g_send_ret = -5890;
    EXPECT_EQ(-5890, kora_notification_message_upload(101, m, 5));
    std::lock_guard<std::mutex> lk(g_m);
    ASSERT_EQ(5u, g_sent.size());
    EXPECT_EQ(101, g_sent[0].dp);
    EXPECT_EQ(5u, g_sent[0].timeout);
    EXPECT_EQ("", g_sent[0].dev_id);
    EXPECT_EQ("{\"v\":\"3.0\",\"bucket\":\"bk\",\"files\":[[\"/unify/1.jpg\",\"kk\"]]}", g_sent[0].text);
    EXPECT_NE(std::string::npos, g_sent[1].text.find("\"cmd\":\"c\""));
    EXPECT_EQ(std::string::npos, g_sent[2].text.find("files"));
    EXPECT_EQ("sub1", g_sent[3].dev_id);
    const uint32_t life = 86400; // the local cloud's "lifeCycle"
    const std::string e1 = "\"" + std::to_string(now + life) + "\"]", e2 = "\"" + std::to_string(now + life + 1) + "\"]";
    EXPECT_TRUE(g_sent[3].text.find(e1) != std::string::npos || g_sent[3].text.find(e2) != std::string::npos)
        << g_sent[3].text;
    EXPECT_NE(std::string::npos, g_sent[3].text.find("[\"" + std::string(BUCKET) + "\",\"/unify/5.media2\",\"ck\","));
    kora_notification_message_free(m);
    kora_notification_message_free(u);
}

TEST_F(Notify, SnapshotSendsASignedUrlAndLogsNoQuery)
{
    notification_msg *m = msg(1);
    const std::string clip = picture(64);
    ASSERT_EQ(0, kora_notification_content_upload_from_buffer(NOTIFY_CFG_MOTION, 6, "media3", (const uint8_t *)clip.data(),
                                                              64, 0, m));
    notification_snapshot_req r = {nullptr, notification_slot_get(0, NOTIFY_CFG_MOTION), 120, 10};
    htt::LogCapture::clear();
    ASSERT_EQ(0, __notification_snapshot_message_upload(&r));
    {
        std::lock_guard<std::mutex> lk(g_m);
        ASSERT_EQ(1u, g_sent.size());
        const std::string &u = g_sent[0].text;
        const std::string want = std::string("https://") + BUCKET + ".";
        EXPECT_EQ(0u, u.find(want)) << u;
        EXPECT_NE(std::string::npos, u.find("/detect/6.media3?X-Amz-Security-Token=")) << u;
        EXPECT_NE(std::string::npos, u.find("&X-Amz-Expires=60&")) << u;
        EXPECT_EQ(120, g_sent[0].dp);
    }
    EXPECT_FALSE(htt::LogCapture::contains("X-Amz-Signature"));
    EXPECT_FALSE(htt::LogCapture::contains("X-Amz-Security-Token"));
    EXPECT_EQ(-2, __notification_snapshot_message_upload(nullptr));
    kora_notification_message_free(m);
}

TEST_F(Notify, MapUploadAnnouncesOverHttpOnlyAfterMqtt)
{
    const std::string map = picture(2000);
    // The MQTT link is down: the announcement fails and the HTTP one is not made.
    EXPECT_NE(0, notification_map_upload_from_buffer(3, (const uint8_t *)map.data(), 2000, "map3.png", 0, 1, "{}", 1));
    EXPECT_TRUE(stored("/common/map3.png") == map);
    cJSON *rec = cloud->last_api_record();
    ASSERT_TRUE(rec != nullptr);
    EXPECT_STRNE("kora.device.common.file.upload.complete", cJSON_GetStringValue(cJSON_GetObjectItem(rec, "api")));
    cJSON_Delete(rec);
    const std::string file = root->at("/map4.png");
    ASSERT_TRUE(fx::write_file(file, map));
    ASSERT_EQ(0, notification_map_upload_from_file(4, file.c_str(), "map4.png", 0, 0, "ext4", 1));
    rec = cloud->last_api_record();
    ASSERT_TRUE(rec != nullptr);
    EXPECT_STREQ("kora.device.common.file.upload.complete", cJSON_GetStringValue(cJSON_GetObjectItem(rec, "api")));
    const char *body = cJSON_GetStringValue(cJSON_GetObjectItem(rec, "body"));
    ASSERT_TRUE(body != nullptr);
    EXPECT_NE(nullptr, strstr(body, "\"fileType\":\"pic\",\"extend\":\"ext4\",\"bucket\":\"ntfbkt\","
                                    "\"file\":\"/common/map4.png\""))
        << body;
    cJSON_Delete(rec);
    // An empty file gives no buffer.
    const std::string empty = root->at("/empty.png");
    ASSERT_TRUE(fx::write_file(empty, ""));
    htt::LogCapture::clear();
    EXPECT_EQ(-3, notification_map_upload_from_file(5, empty.c_str(), "e.png", 0, 0, nullptr, 1));
    EXPECT_TRUE(htt::LogCapture::contains("Malloc Fail 0"));
    EXPECT_EQ(-1, notification_map_upload_from_file(5, root->at("/none.png").c_str(), "e.png", 0, 0, nullptr, 1));
    notification_msg *m = msg(1);
    EXPECT_EQ(-3, kora_notification_content_upload_from_file(0, empty.c_str(), "image/png", "e.png", 2, m));
    kora_notification_message_free(m);
}

} // namespace
