// Struct and array values against worked vectors in both byte orders, their bounds, the schema
// checks, and a bounded random run over value and schema texts.
#include "kora_dp_cplx.h"

#include "../../cloud_link/test/cloud_link_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

const char *kStruct = R"({"type":"struct","properties":{
  "v":{"id":1,"typeSpec":{"type":"value","min":0,"max":100}},
  "s":{"id":2,"typeSpec":{"type":"string","maxlen":4}}}})";

const char *kNested = R"({"type":"struct","properties":{
  "on":{"id":3,"typeSpec":{"type":"bool"}},
  "mode":{"id":1,"typeSpec":{"type":"enum","range":["a","b","c"]}},
  "list":{"id":2,"typeSpec":{"type":"array","maxSize":3,"elementTypeSpec":{"type":"bitmap","maxlen":8}}},
  "in":{"id":4,"typeSpec":{"type":"struct","properties":{"x":{"id":1,"typeSpec":{"type":"value","min":-5,"max":5}}}}}}})";

const char *kArray = R"({"type":"array","maxSize":3,"elementTypeSpec":{"type":"value","min":0,"max":1000}})";

struct Dp {
    DP_PROP_CPLX_S prop = {};
    bool is_struct;
    Dp(const char *schema, bool st) : is_struct(st)
    {
        cJSON *p = cJSON_Parse(schema);
        rt = st ? kora_dp_struct_schema_hook(p, &prop, PROP_STRUCT) : kora_dp_array_schema_hook(p, &prop, PROP_ARRAY);
        cJSON_Delete(p);
    }
    ~Dp() { kora_dp_cplx_release(&prop); }
    int rt;
    int cmd(const char *json, std::vector<uint8_t> *out)
    {
        cJSON *v = cJSON_Parse(json);
        KORA_DP_BIN_S bin = {};
        int r = is_struct ? kora_dp_struct_cmd_hook(&prop, v, &bin, 0) : kora_dp_array_cmd_hook(&prop, v, &bin);
        cJSON_Delete(v);
        if (r == 0 && out)
            out->assign(bin.data, bin.data + bin.len);
        pal_free(bin.data);
        return r;
    }
    int rept(const std::vector<uint8_t> &in, std::string *json)
    {
        KORA_DP_BIN_S bin = {(uint32_t)in.size(), (uint8_t *)in.data()};
        int r = is_struct ? kora_dp_struct_rept_hook(&bin, &prop) : kora_dp_array_rept_hook(&bin, &prop);
        if (r == 0 && json)
            *json = prop.value;
        return r;
    }
};

using Bytes = std::vector<uint8_t>;

TEST(DpCplx, EmptyHooksRefuseEverything)
{
    Dp st(kStruct, true);
    EXPECT_EQ(st.rt, KORA_DP_CPLX_UNSUPPORTED);
    EXPECT_EQ(st.cmd(R"({"v":5,"s":"ab"})", nullptr), KORA_DP_CPLX_UNSUPPORTED);
    Dp ar(kArray, false);
    EXPECT_EQ(ar.rt, KORA_DP_CPLX_UNSUPPORTED);
}

TEST(DpCplx, BoundsAndChecks)
{
    clt::LogCapture log;
    kora_dp_complex_types_enable();
    Dp st(kStruct, true);
    Dp ar(kArray, false);
    Dp nested(kNested, true);
    struct Case {
        Dp *dp;
        const char *value;
        const char *log;
    } cases[] = {
        {&st, R"({"v":5})", "struct not complete"},
        {&st, R"({"v":5,"t":"ab"})", "struct not complete"},
        {&st, R"({"v":101,"s":"ab"})", "value 101 not suit to min 0 or max 100"},
        {&st, R"({"v":1,"s":"abcde"})", "ctrl str len err abcde,4"},
        {&st, R"([1,2])", "struct not complete"},
        {&ar, "[1,2,3,4]", "ctrl array num 4 large than max 3"},
        {&ar, R"(["x"])", "type invaild :value"},
        {&nested, R"({"on":2,"mode":"c","list":[],"in":{"x":0}})", "bool value invaild 2"},
        {&nested, R"({"on":true,"mode":"d","list":[],"in":{"x":0}})", "enum value invaild :3, d"},
        {&nested, R"({"on":true,"mode":"a","list":[-1],"in":{"x":0}})", "bitmap value invaild -1"},
        {&nested, R"({"on":true,"mode":"a","list":[1,2,3,4],"in":{"x":0}})", "array size invaild 4, 3"},
    };
    for (const Case &c : cases) {
        clt::LogCapture::clear();
        EXPECT_LT(c.dp->cmd(c.value, nullptr), 0) << c.value;
        EXPECT_TRUE(clt::LogCapture::contains(c.log)) << c.value << "\n" << clt::LogCapture::all();
    }
    clt::LogCapture::clear();
    EXPECT_EQ(st.rept(Bytes(7), nullptr), -2);
    EXPECT_TRUE(clt::LogCapture::contains("rept len err, serialize len 7, prop len 8"));
    // An enum index equal to the range count is refused.
    Bytes b(24, 0);
    b[0] = 3;
    clt::LogCapture::clear();
    EXPECT_EQ(nested.rept(b, nullptr), -2);
    EXPECT_TRUE(clt::LogCapture::contains("enum value err 3,3"));
    // More elements than maxSize, and a length that is not a whole number of elements.
    EXPECT_EQ(ar.rept(Bytes(16), nullptr), -1);
    EXPECT_EQ(ar.rept(Bytes(6), nullptr), -1);
    // A string read stops at the first zero byte and at maxlen.
    Bytes s = {1, 0, 0, 0, 'a', 'b', 'c', 'd'};
    std::string js;
    ASSERT_EQ(st.rept(s, &js), 0);
    EXPECT_EQ(js, R"({"v":1,"s":"abcd"})");
}

TEST(DpCplx, SchemasWithElementsOfNoLengthOrNoKeysAreRefused)
{
    clt::LogCapture log;
    kora_dp_complex_types_enable();
    struct Case {
        bool st;
        const char *schema;
    } cases[] = {
        {true, R"({"type":"struct","properties":{}})"},
        {true, R"({"type":"struct"})"},
        {true, R"({"type":"struct","properties":{"s":{"id":1,"typeSpec":{"type":"string","maxlen":0}}}})"},
        {true, R"({"type":"struct","properties":{"s":{"id":1,"typeSpec":{"type":"string"}}}})"},
        {true, R"({"type":"struct","properties":{"s":{"id":1,"typeSpec":{"type":"bitmap"}}}})"},
        {true, R"({"type":"struct","properties":{"s":{"id":1,"typeSpec":{"type":"float"}}}})"},
        {true, R"({"type":"struct","properties":{"s":{"id":1}}})"},
        {true, R"({"type":"struct","properties":{"s":{"id":1,"typeSpec":{"type":"struct","properties":{}}}}})"},
        {true, R"({"type":"struct","properties":{"a":{"id":1,"typeSpec":{"type":"string","maxlen":99999}}}})"},
        {false, R"({"type":"array","maxSize":3,"elementTypeSpec":{"type":"struct","properties":{}}})"},
        {false, R"({"type":"array","maxSize":3,"elementTypeSpec":{"type":"string","maxlen":0}})"},
        {false, R"({"type":"array","elementTypeSpec":{"type":"value"}})"},
        {false, R"({"type":"array","maxSize":3,"elementTypeSpec":{"type":"array"}})"},
        {false, R"({"type":"array","maxSize":100000,"elementTypeSpec":{"type":"value"}})"},
    };
    for (const Case &c : cases) {
        Dp dp(c.schema, c.st);
        EXPECT_LT(dp.rt, 0) << c.schema;
        EXPECT_EQ(dp.prop.desc, nullptr) << c.schema;
    }
}

TEST(DpCplx, DeviceTablesParseCopyAndReleaseStructAndArrayDps)
{
    kora_dp_complex_types_enable();
    std::string schema = std::string(R"([{"id":7,"mode":"rw","property":)") + kStruct +
                         R"(},{"id":8,"mode":"rw","property":)" + kArray + "}]";
    DEV_CNTL_N_S *dev = nullptr, *copy = nullptr;
    ASSERT_EQ(gw_create_dev_cntl("d1", schema.c_str(), &dev), 0);
    EXPECT_EQ(dev->dp[0].prop.prop_cplx.len, 8u);
    ASSERT_EQ(gw_dup_dev_cntl(dev, &copy), 0);
    EXPECT_EQ(copy->dp[0].prop.prop_cplx.len, 8u);
    EXPECT_NE(copy->dp[0].prop.prop_cplx.desc, dev->dp[0].prop.prop_cplx.desc);
    EXPECT_NE(copy->dp[1].prop.prop_cplx.desc, nullptr);
    EXPECT_EQ(gw_free_dev_cntl(dev), 0);
    EXPECT_EQ(gw_free_dev_cntl(copy), 0);
    // An empty struct is refused when the table is loaded.
    EXPECT_NE(gw_create_dev_cntl("d2", R"([{"id":7,"mode":"rw","property":{"type":"struct","properties":{}}}])", &dev),
              0);
}


// The byte-order switch is permanent: this test runs after the little-endian ones.
TEST(DpCplx, WorkedVectorsBothByteOrders)
{
    clt::LogCapture log;
    kora_dp_complex_types_enable();
    Dp st(kStruct, true);
    ASSERT_EQ(st.rt, 0);
    EXPECT_EQ(st.prop.len, 8u);
    Bytes b;
    ASSERT_EQ(st.cmd(R"({"v":5,"s":"ab"})", &b), 0);
    EXPECT_EQ(b, (Bytes{0x05, 0, 0, 0, 0x61, 0x62, 0, 0}));
    std::string js;
    ASSERT_EQ(st.rept(b, &js), 0);
    EXPECT_EQ(js, R"({"v":5,"s":"ab"})");

    Dp nested(kNested, true);
    ASSERT_EQ(nested.rt, 0);
    EXPECT_EQ(nested.prop.len, 4u + 12u + 4u + 4u);
    ASSERT_EQ(nested.cmd(R"({"on":true,"mode":"c","list":[1,258],"in":{"x":-2}})", &b), 0);
    EXPECT_EQ(b, (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}));
    ASSERT_EQ(nested.rept(b, &js), 0);
    EXPECT_EQ(js, R"({"mode":"c","list":[1,258,0],"on":1,"in":{"x":-2}})");

    Dp ar(kArray, false);
    ASSERT_EQ(ar.rt, 0);
    ASSERT_EQ(ar.cmd("[1,513]", &b), 0);
    EXPECT_EQ(b, (Bytes{1, 0, 0, 0, 1, 2, 0, 0}));
    ASSERT_EQ(ar.rept(b, &js), 0);
    EXPECT_EQ(js, "[1,513]");

    kora_dp_struct_set_big_endian();
    EXPECT_EQ(kora_dp_struct_is_big_endian(), 1);
    ASSERT_EQ(st.cmd(R"({"v":5,"s":"ab"})", &b), 0);
    EXPECT_EQ(b, (Bytes{0, 0, 0, 0x05, 0x61, 0x62, 0, 0}));
    ASSERT_EQ(st.rept(b, &js), 0);
    EXPECT_EQ(js, R"({"v":5,"s":"ab"})");
    ASSERT_EQ(ar.cmd("[1,513]", &b), 0);
    EXPECT_EQ(b, (Bytes{0, 0, 0, 1, 0, 0, 2, 1}));
    ASSERT_EQ(ar.rept(b, &js), 0);
    EXPECT_EQ(js, "[1,513]");
}

// Random schemas and values: nothing crashes, leaks or reads outside a buffer.
TEST(DpCplx, BoundedRandomSchemasAndValues)
{
    kora_dp_complex_types_enable();
    std::mt19937 rng(1234);
    const char *types[] = {"bool", "value", "enum", "bitmap", "string", "array", "struct", "x"};
    std::function<std::string(int)> spec = [&](int depth) -> std::string {
        const char *t = types[rng() % (depth > 2 ? 5 : 8)];
        std::string s = std::string(R"({"type":")") + t + "\"";
        if (!strcmp(t, "value"))
            s += ",\"min\":" + std::to_string((int)(rng() % 10) - 5) + ",\"max\":" + std::to_string(rng() % 10);
        if (!strcmp(t, "enum"))
            s += rng() % 4 ? R"(,"range":["a","b"])" : "";
        if (!strcmp(t, "string") || !strcmp(t, "bitmap"))
            s += rng() % 5 ? ",\"maxlen\":" + std::to_string((int)(rng() % 8) - 1) : "";
        if (!strcmp(t, "array"))
            s += ",\"maxSize\":" + std::to_string(rng() % 4) + ",\"elementTypeSpec\":" + spec(depth + 1);
        if (!strcmp(t, "struct")) {
            s += ",\"properties\":{";
            int n = (int)(rng() % 4);
            for (int i = 0; i < n; i++)
                s += (i ? "," : "") + std::string("\"f") + std::to_string(i) + "\":{\"id\":" +
                     std::to_string(rng() % 5) + ",\"typeSpec\":" + spec(depth + 1) + "}";
            s += "}";
        }
        return s + "}";
    };
    const char *values[] = {"1", "-3", "true", "\"a\"", "\"abcdefgh\"", "[1,2]", "[\"a\",\"b\",\"c\",\"d\"]",
                            "{\"f0\":1}", "{\"f0\":\"b\",\"f1\":[0],\"f2\":{\"f0\":true}}", "null", "{}", "[]"};
    for (int i = 0; i < 3000; i++) {
        bool st = rng() % 2;
        std::string schema = st ? R"({"type":"struct","properties":{"f0":{"id":1,"typeSpec":)" + spec(0) +
                                      R"(},"f1":{"id":2,"typeSpec":)" + spec(1) + "}}}"
                                : R"({"type":"array","maxSize":)" + std::to_string(rng() % 4) +
                                      R"(,"elementTypeSpec":)" + spec(1) + "}";
        if (rng() % 10 == 0)
            schema.resize(rng() % schema.size());
        Dp dp(schema.c_str(), st);
        if (dp.rt != 0)
            continue;
        Bytes b;
        dp.cmd(values[rng() % (sizeof values / sizeof *values)], &b);
        Bytes r(rng() % 40);
        for (auto &x : r)
            x = (uint8_t)rng();
        dp.rept(r, nullptr);
        if (!b.empty())
            dp.rept(b, nullptr);
    }
}

} // namespace
