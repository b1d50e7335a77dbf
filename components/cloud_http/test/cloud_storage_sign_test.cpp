// Upload request signatures at fixed times and keys, checked against independent signers:
// botocore's SigV4 signer and presigner for S3 and, where Node is present, ali-oss for OSS and
// cos-nodejs-sdk-v5 for COS. Also the HTTP date,
// the Azure version header, and the type and method mappings of the typed upload.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "cloud_storage.h"
#include "kora_file_storage_upd.h"
#include "pal_system.h"
#include "uni_utilities.h"
#include "test_fixtures.h"

namespace {

// One signing input. The token is a std::string because one case builds a 2000-character token at
// run time; the other texts point to literals.
struct Case {
    uint32_t t;
    const char *ak, *sk, *region, *bucket, *endpoint, *key, *ctype;
    std::string token;
};

// Fields not set here, among them append and position, stay zero. snprintf cuts a text that is too
// long without an error, so a case that outgrows its field would show up as a signature mismatch.
cloud_storage_cfg make(const char *provider, const Case &c) {
    cloud_storage_cfg cfg = {};
    snprintf(cfg.provider, sizeof cfg.provider, "%s", provider);
    snprintf(cfg.ak, sizeof cfg.ak, "%s", c.ak);
    snprintf(cfg.sk, sizeof cfg.sk, "%s", c.sk);
    snprintf(cfg.region, sizeof cfg.region, "%s", c.region);
    snprintf(cfg.bucket, sizeof cfg.bucket, "%s", c.bucket);
    snprintf(cfg.endpoint, sizeof cfg.endpoint, "%s", c.endpoint);
    snprintf(cfg.object_key, sizeof cfg.object_key, "%s", c.key);
    snprintf(cfg.content_type, sizeof cfg.content_type, "%s", c.ctype);
    snprintf(cfg.token, sizeof cfg.token, "%s", c.token.c_str());
    return cfg;
}

// Signs at time t and returns the headers by name. The map loses the sequence and merges equal
// names, so a caller that checks these passes order, which gets each name as it was produced. A
// negative result from the signer gives an empty map.
std::map<std::string, std::string> ours(const cloud_storage_cfg &cfg, uint32_t t, std::vector<std::string> *order) {
    cloud_sign_header h[CLOUD_SIGN_HEADERS_MAX];
    int n = cloud_sign_headers(&cfg, t, h, CLOUD_SIGN_HEADERS_MAX);
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; i++) {
        m[h[i].name] = h[i].value;
        if (order) order->push_back(h[i].name);
    }
    return m;
}

// Runs a peer script with a JSON list on stdin; the parsed JSON list it prints, or null.
cJSON *run_peer(const std::string &cmd, cJSON *in) {
    // The input goes through a file and not the command line, so secrets with characters such as +
    // and = and the 2000-character token need no shell quoting. The directory object lives until
    // the return, after the script has ended.
    fx::TempDir d;
    char *text = cJSON_PrintUnformatted(in);
    fx::write_file(d / "in.json", text);
    cJSON_free(text);
    std::string out;
    // Null stands for a script that failed as well as for output that is not JSON. Otherwise the
    // caller owns the result and deletes it, and it still owns the input.
    if (fx::sh(cmd + " < " + d / "in.json", &out) != 0) return nullptr;
    return cJSON_Parse(out.c_str());
}

// A null object, a missing key and a value that is not a string all give "", so a gap in the
// peer's answer appears as a failed comparison with the expected text and not as a crash.
std::string get(cJSON *obj, const char *k) {
    cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, k);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// Each pass removes one space and searches again from the start, so runs of spaces go too: "a, b,
// c" becomes "a,b,c". The string gets shorter each time, which ends the loop.
std::string strip_spaces_after_commas(std::string s) {
    for (size_t p; (p = s.find(", ")) != std::string::npos;) s.erase(p + 1, 1);
    return s;
}

// Built once and shared. Tests also pick entries by index, cases()[0] and cases()[3], so new cases
// belong at the end. The times include 0, a leap day (29 February 2000) and 4102444799, which does
// not fit a signed 32-bit integer and therefore has the u suffix. Keys, secrets and tokens contain
// characters that need care when they are encoded.
const std::vector<Case> &cases() {
    static const std::vector<Case> v = {
        {1700000000, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "gw-media",
         "s3.amazonaws.com", "/log/gw1/a.txt", "text/plain", "FQoGZXIvYXdzEJr//////////wEaDOkTtoken"},
        {0, "AK", "sk", "eu-central-1", "b", "local.test", "/x", "application/octet-stream", "t"},
        {951782400, "AK2", "s+e/c=r", "cn-north-1", "bucket.with.dots", "store.local-cloud.test",
         "/media/2000/02/29/pic-1_~.jpg", "image/jpeg", "tok=="},
        {4102444799u, "A", "B", "ap-southeast-1", "b-1", "e.x", "/d/e/f/123", "text/plain; charset=utf-8",
         std::string(2000, 'T')},
    };
    return v;
}

TEST(CloudSign, S3HeadersEqualBotocore) {
    // Without botocore there is nothing to compare with, so the test is skipped and does not fail.
    if (fx::sh(fx::python() + " -c 'import botocore' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps.sh installs it)";
    cJSON *in = cJSON_CreateArray();
    for (const Case &c : cases()) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "t", c.t);
        cJSON_AddStringToObject(o, "ak", c.ak);
        cJSON_AddStringToObject(o, "sk", c.sk);
        cJSON_AddStringToObject(o, "token", c.token.c_str());
        cJSON_AddStringToObject(o, "region", c.region);
        cJSON_AddStringToObject(o, "bucket", c.bucket);
        cJSON_AddStringToObject(o, "endpoint", c.endpoint);
        cJSON_AddStringToObject(o, "key", c.key);
        cJSON_AddStringToObject(o, "ctype", c.ctype);
        cJSON_AddItemToArray(in, o);
    }
    cJSON *res =
        run_peer(fx::python() + " " + fx::source_dir() + "/components/cloud_http/test/sign_botocore.py", in);
    // Deleted before the first ASSERT, which would return from the test and leak it. The peer has
    // already read its own text copy.
    cJSON_Delete(in);
    ASSERT_TRUE(res != nullptr);
    // Results are matched to cases by index, so the count must agree before the loop.
    ASSERT_EQ((int)cases().size(), cJSON_GetArraySize(res));
    for (size_t i = 0; i < cases().size(); i++) {
        const Case &c = cases()[i];
        cJSON *b = cJSON_GetArrayItem(res, (int)i);
        std::vector<std::string> order;
        // Signs at the time that was sent to the peer; the date is part of what is signed, so
        // another second would give another signature.
        auto m = ours(make("s3", c), c.t, &order);
        SCOPED_TRACE(c.key);
        EXPECT_EQ((std::vector<std::string>{"Content-Type", "x-amz-content-sha256", "Authorization", "x-amz-date",
                                            "x-amz-security-token"}),
                  order);
        // botocore separates the parts of the authorization with ", ", the gateway with ",";
        // stores accept both.
        EXPECT_EQ(strip_spaces_after_commas(get(b, "Authorization")), m["Authorization"]);
        EXPECT_EQ(get(b, "X-Amz-Date"), m["x-amz-date"]);
        EXPECT_EQ(get(b, "X-Amz-Content-SHA256"), m["x-amz-content-sha256"]);
        EXPECT_EQ(get(b, "X-Amz-Security-Token"), m["x-amz-security-token"]);
        // The content type is compared with the case itself, as it is an input and not something
        // the peer computes.
        EXPECT_EQ(c.ctype, m["Content-Type"]);
    }
    cJSON_Delete(res);
}

// The log upload's S3 form: the content type is neither sent by the hook nor signed.
TEST(CloudSign, S3LogFormEqualsBotocore) {
    if (fx::sh(fx::python() + " -c 'import botocore' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps.sh installs it)";
    cJSON *in = cJSON_CreateArray();
    for (const Case &c : cases()) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "t", c.t);
        cJSON_AddStringToObject(o, "ak", c.ak);
        cJSON_AddStringToObject(o, "sk", c.sk);
        cJSON_AddStringToObject(o, "token", c.token.c_str());
        cJSON_AddStringToObject(o, "region", c.region);
        cJSON_AddStringToObject(o, "bucket", c.bucket);
        cJSON_AddStringToObject(o, "endpoint", c.endpoint);
        cJSON_AddStringToObject(o, "key", c.key);
        // Tells the script to leave the content type out of the signature; the case's ctype is not
        // sent at all.
        cJSON_AddBoolToObject(o, "noctype", 1);
        cJSON_AddItemToArray(in, o);
    }
    cJSON *res =
        run_peer(fx::python() + " " + fx::source_dir() + "/components/cloud_http/test/sign_botocore.py", in);
    cJSON_Delete(in);
    ASSERT_TRUE(res != nullptr);
    ASSERT_EQ((int)cases().size(), cJSON_GetArraySize(res));
    for (size_t i = 0; i < cases().size(); i++) {
        const Case &c = cases()[i];
        SCOPED_TRACE(c.key);
        // The log upload signs from one shared configuration, not from a struct passed in, so it
        // is emptied before each case. Its fields hold heap strings, hence the mm_strdup on every
        // literal.
        kora_file_storage_cfg_clear();
        kora_file_storage_cfg *k = kora_file_storage_cfg_get();
        k->fields[KFS_PROVIDER] = mm_strdup("s3");
        k->fields[KFS_AK] = mm_strdup(c.ak);
        k->fields[KFS_SK] = mm_strdup(c.sk);
        k->fields[KFS_BUCKET] = mm_strdup(c.bucket);
        k->fields[KFS_ENDPOINT] = mm_strdup(c.endpoint);
        k->fields[KFS_TOKEN] = mm_strdup(c.token.c_str());
        k->fields[KFS_REGION] = mm_strdup(c.region);
        k->object = mm_strdup(c.key);
        kfs_header h[KFS_HEADERS_MAX];
        // Exactly four headers, in the fixed order that the indexes below rely on: hash,
        // authorization, date, token.
        ASSERT_EQ(4, kora_file_storage_sign_headers(c.t, h, KFS_HEADERS_MAX));
        cJSON *b = cJSON_GetArrayItem(res, (int)i);
        EXPECT_STREQ("x-amz-content-sha256", h[0].name);
        EXPECT_EQ(get(b, "X-Amz-Content-SHA256"), h[0].value);
        EXPECT_STREQ("Authorization", h[1].name);
        EXPECT_EQ(strip_spaces_after_commas(get(b, "Authorization")), h[1].value);
        // Signed header names are sorted, and content-type would come before host. A list that
        // starts with host therefore shows that the content type was not signed.
        EXPECT_NE(std::string::npos, std::string(h[1].value).find("SignedHeaders=host;x-amz-content-sha256;"));
        EXPECT_EQ(get(b, "X-Amz-Date"), h[2].value);
        EXPECT_EQ(get(b, "X-Amz-Security-Token"), h[3].value);
    }
    // A secret whose key text "AWS4..." passes 63 characters is refused.
    kora_file_storage_cfg *k = kora_file_storage_cfg_get();
    // The field owns its string, so the old one is freed before the pointer is replaced.
    pal_free(k->fields[KFS_SK]);
    // "AWS4" and 60 characters make 64, one more than the limit.
    k->fields[KFS_SK] = mm_strdup(std::string(60, 's').c_str());
    kfs_header h[KFS_HEADERS_MAX];
    EXPECT_EQ(-2, kora_file_storage_sign_headers(0, h, KFS_HEADERS_MAX));
    // The configuration outlives this test, so it is emptied for whatever uses it next.
    kora_file_storage_cfg_clear();
    cJSON_Delete(res);
}

TEST(CloudSign, HttpDate) {
    char d[64];
    ASSERT_EQ(0, cloud_http_date_at(0, d));
    EXPECT_STREQ("Thu, 01 Jan 1970 00:00:00 GMT", d);
    // Midnight of the leap day plus 3723 seconds, which is 3600 + 120 + 3, so hour, minute and
    // second each have a different value to get wrong.
    ASSERT_EQ(0, cloud_http_date_at(951782400 + 3723, d));
    EXPECT_STREQ("Tue, 29 Feb 2000 01:02:03 GMT", d);
    EXPECT_EQ(-2, cloud_http_date_at(0, nullptr));
}

TEST(CloudSign, AzureVersionFromTheSas) {
    // The version is the value of sv, wherever it stands in the query. The 40-digit value is cut
    // to 31 characters. Without sv neither the version nor the blob type is added, just the
    // content type.
    struct {
        const char *token;
        std::vector<std::string> names;
        const char *ver;
    } t[] = {
        {"?sv=2021-08-06&ss=b&sig=abc", {"Content-Type", "x-ms-blob-type", "x-ms-version"}, "2021-08-06"},
        {"?se=1&sv=2020-10-02", {"Content-Type", "x-ms-blob-type", "x-ms-version"}, "2020-10-02"},
        {"?sv=0123456789012345678901234567890123456789&x", {"Content-Type", "x-ms-blob-type", "x-ms-version"},
         "0123456789012345678901234567890"},
        {"?ss=b&sig=abc", {"Content-Type"}, nullptr},
    };
    for (auto &e : t) {
        // For Azure the SAS query is carried as the token, the container as the bucket and the
        // account as the access key; there is no secret to sign with.
        Case c = {0, "acct", "", "", "cont", ".blob.local", "/p/n", "image/png", e.token};
        std::vector<std::string> order;
        auto m = ours(make("azure", c), 0, &order);
        EXPECT_EQ(e.names, order) << e.token;
        // The map would create a missing entry on access, so values are checked just for the rows
        // that expect a version.
        if (e.ver) {
            EXPECT_EQ("BlockBlob", m["x-ms-blob-type"]);
            EXPECT_EQ(e.ver, m["x-ms-version"]);
        }
    }
    // Any other provider adds only the content type.
    std::vector<std::string> order;
    ours(make("gcs", cases()[0]), 0, &order);
    EXPECT_EQ(std::vector<std::string>{"Content-Type"}, order);
}

TEST(CloudSign, TypeAndMethodMapping) {
    int p = -1;
    // Public types 0 to 4 map to path types with gaps: 1 becomes 2 and 3 becomes 5. The numbers 1
    // and 4 are not reachable this way.
    const int want[] = {0, 2, 3, 5, 6};
    for (int t = 0; t < 5; t++) {
        ASSERT_EQ(0, cloud_put_path_type_get(t, &p));
        EXPECT_EQ(want[t], p);
    }
    EXPECT_EQ(-2, cloud_put_path_type_get(5, &p));
    EXPECT_EQ(-2, cloud_put_path_type_get(-1, &p));
    char s[32];
    ASSERT_EQ(0, cloud_put_scheme_get(0, s));
    EXPECT_STREQ("https", s);
    ASSERT_EQ(0, cloud_put_scheme_get(1, s));
    EXPECT_STREQ("http", s);
    EXPECT_EQ(-2, cloud_put_scheme_get(2, s));
    cloud_storage_cfg cfg = make("s3", cases()[0]);
    const uint8_t d[1] = {1};
    // Each of these calls has one bad argument and is otherwise valid: type 5, method 2, length 0,
    // then path type 7 given directly. All must end with -2, the code for refused arguments, and
    // not with the -5 of a refused upload.
    EXPECT_EQ(-2, kora_imm_cloud_put_data(&cfg, 5, 0, "n", "text/plain", d, 1));
    EXPECT_EQ(-2, kora_imm_cloud_put_data(&cfg, 0, 2, "n", "text/plain", d, 1));
    EXPECT_EQ(-2, kora_imm_cloud_put_data(&cfg, 0, 0, "n", "text/plain", d, 0));
    EXPECT_EQ(-2, cloud_put_buffer(&cfg, "https", 7, "n", "text/plain", d, 1));
}

} // namespace

namespace {

TEST(CloudSign, OssAuthorizationEqualsAliOss) {
    const std::string peers = fx::binary_dir() + "/npm-peers";
    std::string why;
    // npm_peer fills in the reason when the package cannot be used, and that text becomes the skip
    // message.
    if (!fx::npm_peer("ali-oss", &why))
        GTEST_SKIP() << why;
    // Append and position change what OSS signs, so they are varied along with the case. 204800 is
    // 2 * 102400, the offset of a third chunk.
    struct O {
        Case c;
        int append, position;
    };
    const std::vector<O> t = {
        {cases()[0], 0, 0},
        {cases()[1], 1, 0},
        {cases()[2], 1, 204800},
        {cases()[3], 0, 0},
    };
    cJSON *in = cJSON_CreateArray();
    for (const O &o : t) {
        char date[64];
        // The peer gets the finished date text and not the time, so both sides sign the same
        // string. The format itself is checked in the HttpDate test.
        cloud_http_date_at(o.c.t, date);
        cJSON *j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "ak", o.c.ak);
        cJSON_AddStringToObject(j, "sk", o.c.sk);
        cJSON_AddStringToObject(j, "token", o.c.token.c_str());
        cJSON_AddStringToObject(j, "bucket", o.c.bucket);
        cJSON_AddStringToObject(j, "key", o.c.key);
        cJSON_AddStringToObject(j, "ctype", o.c.ctype);
        cJSON_AddStringToObject(j, "date", date);
        cJSON_AddBoolToObject(j, "append", o.append);
        cJSON_AddNumberToObject(j, "position", o.position);
        cJSON_AddItemToArray(in, j);
    }
    cJSON *res = run_peer("node " + fx::source_dir() + "/components/cloud_http/test/sign_ali_oss.js " + peers, in);
    cJSON_Delete(in);
    ASSERT_TRUE(res != nullptr);
    ASSERT_EQ((int)t.size(), cJSON_GetArraySize(res));
    for (size_t i = 0; i < t.size(); i++) {
        cloud_storage_cfg cfg = make("oss", t[i].c);
        // make() leaves both at zero; they must equal what the peer was given for this row.
        cfg.append = t[i].append;
        cfg.position = t[i].position;
        std::vector<std::string> order;
        auto m = ours(cfg, t[i].c.t, &order);
        EXPECT_EQ((std::vector<std::string>{"Content-Type", "Date", "Authorization", "x-oss-security-token"}), order);
        // This script returns a plain list of strings, so the item is read directly and not
        // through get().
        EXPECT_EQ(cJSON_GetArrayItem(res, (int)i)->valuestring, m["Authorization"]) << t[i].c.key;
        char date[64];
        cloud_http_date_at(t[i].c.t, date);
        EXPECT_EQ(date, m["Date"]);
        EXPECT_EQ(t[i].c.token, m["x-oss-security-token"]);
    }
    cJSON_Delete(res);
}

} // namespace

namespace {

// Splits a URL's query into a map, so that two URLs compare equal whatever the order of their
// parameters. Values stay encoded on purpose: a difference in percent-encoding is a difference in
// the result.
std::map<std::string, std::string> query_of(const std::string &url) {
    std::map<std::string, std::string> m;
    size_t q = url.find('?');
    if (q == std::string::npos) return m;
    std::string rest = url.substr(q + 1);
    size_t at = 0;
    // The last part has no & after it, so its end is the end of the text; at then becomes size + 1
    // and the loop stops.
    while (at <= rest.size()) {
        size_t amp = rest.find('&', at);
        if (amp == std::string::npos) amp = rest.size();
        std::string kv = rest.substr(at, amp - at);
        size_t eq = kv.find('=');
        // Splits at the first = only: "a=x=y" gives a with "x=y", and a name without = gets an
        // empty value.
        m[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        at = amp + 1;
    }
    return m;
}

TEST(CloudSign, S3PresignedSnapshotUrlEqualsBotocore) {
    if (fx::sh(fx::python() + " -c 'import botocore' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps.sh installs it)";
    cJSON *in = cJSON_CreateArray();
    for (const Case &c : cases()) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "t", c.t);
        cJSON_AddStringToObject(o, "ak", c.ak);
        cJSON_AddStringToObject(o, "sk", c.sk);
        cJSON_AddStringToObject(o, "token", c.token.c_str());
        cJSON_AddStringToObject(o, "region", c.region);
        cJSON_AddStringToObject(o, "bucket", c.bucket);
        cJSON_AddStringToObject(o, "endpoint", c.endpoint);
        cJSON_AddStringToObject(o, "key", c.key);
        cJSON_AddStringToObject(o, "ctype", c.ctype);
        // Switches the same script from signed headers to a presigned URL, which it returns in the
        // member "url".
        cJSON_AddTrueToObject(o, "presign");
        cJSON_AddItemToArray(in, o);
    }
    cJSON *res =
        run_peer(fx::python() + " " + fx::source_dir() + "/components/cloud_http/test/sign_botocore.py", in);
    cJSON_Delete(in);
    ASSERT_TRUE(res != nullptr);
    for (size_t i = 0; i < cases().size(); i++) {
        const Case &c = cases()[i];
        cloud_storage_cfg cfg = make("s3", c);
        std::string url(8192, 0);
        ASSERT_EQ(0, cloud_snapshot_url(&cfg, c.t, &url[0], (uint32_t)url.size()));
        // The buffer is written as a C string; without this cut the comparison would include the
        // unused zero bytes after it.
        url.resize(strlen(url.c_str()));
        const std::string theirs = get(cJSON_GetArrayItem(res, (int)i), "url");
        SCOPED_TRACE(theirs);
        EXPECT_EQ(theirs.substr(0, theirs.find('?')), url.substr(0, url.find('?')));
        // The same members with the same (encoded) values, the signature among them.
        EXPECT_EQ(query_of(theirs), query_of(url));
    }
    cJSON_Delete(res);
    cloud_storage_cfg cfg = make("s3", cases()[3]);
    // This case has the 2000-character token, so its URL cannot fit in 300 bytes. The result must
    // be -2 and not a shortened URL.
    char small[300];
    EXPECT_EQ(-2, cloud_snapshot_url(&cfg, 0, small, sizeof small));
}

} // namespace

namespace {

TEST(CloudSign, CosAuthorizationEqualsCosSdk) {
    const std::string peers = fx::binary_dir() + "/npm-peers";
    std::string why;
    if (!fx::npm_peer("cos-nodejs-sdk-v5", &why))
        GTEST_SKIP() << why;
    // The rows cover time 0, a secret with characters outside letters and digits, and an object
    // name with - _ ~ and dots.
    struct C {
        const char *ak, *sk, *object;
        uint32_t t;
    } t[] = {
        {"AKIDexample", "secretKeyExample", "/log/gw1/log.tar.gz1", 1700000000},
        {"a", "b", "/x", 0},
        {"AKID2", "k/+=", "/nilm/2000/02/29/p-1_~.bin", 951782400},
    };
    cJSON *in = cJSON_CreateArray();
    for (auto &c : t) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "ak", c.ak);
        cJSON_AddStringToObject(o, "sk", c.sk);
        cJSON_AddStringToObject(o, "object", c.object);
        cJSON_AddNumberToObject(o, "t", c.t);
        cJSON_AddItemToArray(in, o);
    }
    cJSON *res = run_peer("node " + fx::source_dir() + "/components/cloud_http/test/sign_cos.js " + peers, in);
    cJSON_Delete(in);
    ASSERT_TRUE(res != nullptr);
    for (size_t i = 0; i < sizeof t / sizeof t[0]; i++) {
        char auth[512];
        // Key, secret, object and time are all passed in, so no storage configuration has to be
        // filled for this signer.
        ASSERT_EQ(0, kora_file_storage_cos_auth(t[i].ak, t[i].sk, t[i].object, t[i].t, auth, sizeof auth));
        EXPECT_STREQ(cJSON_GetArrayItem(res, (int)i)->valuestring, auth) << t[i].object;
    }
    cJSON_Delete(res);
    // Even the shortest inputs give an authorization longer than 20 bytes, so the call must report
    // -2.
    char small[20];
    EXPECT_EQ(-2, kora_file_storage_cos_auth("a", "b", "/x", 0, small, sizeof small));
}

} // namespace
