// Device registration against a real HTTPS server on loopback (Python http.server with a
// certificate of a CA made at test time).
#include "quarn_dev_register.h"

#include "log_peer_util.h"
#include "quarn_log.h"
#include "quarn_log_client.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

namespace {

const char *const k_mac = "02:00:00:AA:BB:01";
const char *const k_pk = "3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e";
const char *const k_app = "5f3e2d1c0b9a48765e4d3c2b1a0f9e8d";
const char *const k_token = "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5";

h2::Certs *g_certs = nullptr;

class DevRegister : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_certs = new h2::Certs;
        h2::make_certs(*g_certs, true);
    }
    static void TearDownTestSuite()
    {
        delete g_certs;
        g_certs = nullptr;
    }
    void SetUp() override
    {
        quarn_client_settings_reset();
        quarn_set_ca_file(g_certs->ca.ca_cert().c_str());
        snprintf(quarn_mac_text, sizeof(quarn_mac_text), "%s", k_mac);
        cap_.reset(new h2::Capture(dir_ / "out.txt"));
    }
    void TearDown() override
    {
        std::string out = cap_->text();
        cap_.reset();
        if (HasFailure())
            fprintf(stderr, "---- output ----\n%s\n", out.c_str());
        quarn_client_settings_reset();
    }
    bool start_peer(const std::string &cert, const std::string &key, std::vector<std::string> extra = {},
                    const char *host = "localhost")
    {
        std::vector<std::string> args = {"--cert", cert, "--keyfile", key, "--ports", dir_ / "ports",
                                         "--events", dir_ / "events.jsonl", "--app-id", k_app,
                                         "--token", k_token, "--pk", k_pk, "--mac", k_mac};
        args.insert(args.end(), extra.begin(), extra.end());
        return peer_.start("register_peer.py", args, dir_ / "ports") &&
               quarn_set_register_server(host, peer_.port()) == 0;
    }
    // The requests the server saw.
    std::vector<cJSON *> requests() { return h2::Events(dir_ / "events.jsonl").load(); }
    static bool flag(cJSON *j, const char *name) { return cJSON_IsTrue(cJSON_GetObjectItem(j, name)); }

    fx::TempDir dir_;
    h2::PyPeer peer_;
    std::unique_ptr<h2::Capture> cap_;
};

TEST_F(DevRegister, PostsBodyAndHeadersToTheRegistrationPath)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key, {"--reply", "{\"code\":\"200\",\"data\":\"did-7\"}"}));
    EXPECT_EQ(1, quarn_dev_register());
    std::vector<cJSON *> reqs = requests();
    ASSERT_EQ(1u, reqs.size());
    cJSON *r = reqs[0];
    EXPECT_STREQ("/ms/dev/register", cJSON_GetObjectItem(r, "path")->valuestring);
    EXPECT_TRUE(flag(r, "content_type_ok"));
    EXPECT_TRUE(flag(r, "accept_ok"));
    EXPECT_TRUE(flag(r, "app_id_ok"));
    EXPECT_TRUE(flag(r, "auth_ok"));
    EXPECT_TRUE(flag(r, "header_order_ok"));
    EXPECT_TRUE(flag(r, "body_ok")) << cJSON_GetObjectItem(r, "body")->valuestring;
    h2::Events::free_all(reqs);
    std::string out = cap_->text();
    EXPECT_NE(std::string::npos, out.find("did is [did-7]"));
    EXPECT_NE(std::string::npos, out.find("res = 0"));
    // No credential and no request body reaches the log.
    for (const char *secret : {k_pk, k_app, k_token})
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret;
}

// Whether a library whose file name holds name is mapped into this process.
bool mapped(const char *name)
{
    return fx::slurp("/proc/self/maps").find(name) != std::string::npos;
}

TEST_F(DevRegister, LibcurlIsMappedOnlyWhileThePostRuns)
{
    ASSERT_FALSE(mapped("libcurl")); // the process does not link it
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key, {"--reply", "{\"code\":\"200\",\"data\":\"did-8\"}"}));
    EXPECT_EQ(1, quarn_dev_register());
    EXPECT_NE(std::string::npos, cap_->text().find("did is [did-8]"));
    EXPECT_FALSE(mapped("libcurl"));
    // A second request loads it again.
    EXPECT_EQ(1, quarn_dev_register());
    EXPECT_EQ(2u, [&] {
        std::vector<cJSON *> reqs = requests();
        size_t n = reqs.size();
        h2::Events::free_all(reqs);
        return n;
    }());
    EXPECT_FALSE(mapped("libcurl"));
}

TEST_F(DevRegister, ByAddressWithTheCertificatesAddress)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key, {}, "127.0.0.1"));
    char url[256];
    quarn_register_url(url, sizeof(url));
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(peer_.port()) + "/ms/dev/register", std::string(url));
    quarn_dev_register();
    EXPECT_NE(std::string::npos, cap_->text().find("did is [did-0001]"));
}

TEST_F(DevRegister, RefusesServersThatAreNotTrustedOrNotNamed)
{
    struct Case {
        const char *name;
        std::string cert, key;
        bool system_store;
    } cases[] = {
        {"another CA", g_certs->other_cert, g_certs->other_key, false},
        {"another name", g_certs->misnamed_cert, g_certs->misnamed_key, false},
        {"test CA not in the system store", g_certs->cert, g_certs->key, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir_ / "events.jsonl").c_str());
        quarn_set_ca_file(c.system_store ? "" : g_certs->ca.ca_cert().c_str());
        ASSERT_TRUE(start_peer(c.cert, c.key));
        EXPECT_EQ(1, quarn_dev_register());
        std::vector<cJSON *> reqs = requests();
        for (cJSON *r : reqs)
            EXPECT_STREQ("", cJSON_GetObjectItem(r, "method")->valuestring); // handshake errors only
        h2::Events::free_all(reqs);
        peer_.stop();
    }
    std::string out = cap_->text();
    EXPECT_EQ(std::string::npos, out.find("did is"));
    EXPECT_NE(std::string::npos, out.find("Failed to parse JSON response."));
    EXPECT_NE(std::string::npos, out.find("res = 60")); // peer certificate refused
}

TEST_F(DevRegister, AnswersThatAreNotARegistration)
{
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"--reply", "{\"code\":200,\"data\":\"x\"}"}, "Code is not 200 or code not found."},
        {{"--reply", "{\"code\":\"404\",\"data\":\"x\"}"}, "Code is not 200 or code not found."},
        {{"--reply", "{\"data\":\"x\"}"}, "Code is not 200 or code not found."},
        {{"--reply", "{\"code\":\"200\"}"}, "did not found or is not a string."},
        {{"--reply", "{\"code\":\"200\",\"data\":7}"}, "did not found or is not a string."},
        {{"--reply", "not json"}, "Failed to parse JSON response."},
        {{"--reply", ""}, "Failed to parse JSON response."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key, c.args));
        size_t before = cap_->text().size();
        EXPECT_EQ(1, quarn_dev_register());
        std::string out = cap_->text().substr(before);
        EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        EXPECT_EQ(std::string::npos, out.find("did is")) << out;
        peer_.stop();
    }
}

TEST_F(DevRegister, LongAnswerIsCutAtTheBuffer)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key, {"--reply-size", "5000"}));
    EXPECT_EQ(1, quarn_dev_register());
    std::string out = cap_->text();
    EXPECT_NE(std::string::npos, out.find("Response: [" + std::string(1023, 'a') + "]"));
    EXPECT_NE(std::string::npos, out.find("Failed to parse JSON response."));
}

TEST_F(DevRegister, SilentServerTimesOut)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key, {"--delay", "6"}));
    EXPECT_EQ(1, quarn_dev_register());
    std::string out = cap_->text();
    EXPECT_NE(std::string::npos, out.find("res = 28")); // operation timed out
    EXPECT_NE(std::string::npos, out.find("Response: []"));
    EXPECT_NE(std::string::npos, out.find("Failed to parse JSON response."));
}

TEST(DevRegisterBuffer, AppendKeepsTheBound)
{
    char text[8];
    memset(text, 'z', sizeof(text));
    text[0] = '\0';
    quarn_http_buf b = {text, sizeof(text), 0};
    EXPECT_EQ(4u, http_write_append((void *)"abcd", 1, 4, &b));
    EXPECT_EQ(2u, http_write_append((void *)"efgh", 2, 1, &b));
    EXPECT_STREQ("abcdef", text);
    // One more byte fits, the rest ends the transfer.
    EXPECT_EQ(0u, http_write_append((void *)"XYZ", 1, 3, &b));
    EXPECT_STREQ("abcdefX", text);
    EXPECT_EQ(0u, http_write_append((void *)"Q", 1, 1, &b));
    EXPECT_STREQ("abcdefX", text);
    EXPECT_EQ(0u, http_write_append((void *)"Q", (size_t)-1, 2, &b));
    EXPECT_EQ(0u, http_write_append((void *)"Q", 1, 1, nullptr));
}

} // namespace
