// Built-in transition functions, the light colour and scene texts, and the common raw protocol.
#include "kora_matter_com_protocol.h"
#include "kora_mt_light.h"
#include "kora_mt_trans_func.h"
#include "pal_system.h"

#include <gtest/gtest.h>

#include <random>

#include <string.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

// Copies the terminator too and allocates with pal_malloc, because the text becomes a DP value
// that is later released with pal_free.
char *dup_text(const char *s)
{
    size_t n = strlen(s);
    char *t = (char *)pal_malloc(n + 1);
    memcpy(t, s, n + 1);
    return t;
}

// One DP side and one frame side, released at the end of the test.
struct side {
    mt_obj_value ov = {};
    mt_trans_dp dp = {};
    mt_data data = {};
    bytes in; // frame payload given to frame-to-DP calls

    // The DP points at this object's own ov, so a copied side would still refer to the value of
    // the side it was copied from. Build each side in place.
    explicit side(uint8_t type) { ov.type = type; dp.mt_obj_dp = &ov; }
    // Which members are released depends on the state at the end of the test: the text is freed
    // only while ov.type is PROP_STR, so a test that changes the type also changes what is
    // released here.
    ~side()
    {
        if (ov.type == PROP_STR)
            pal_free(ov.value.dp_str);
        pal_free(dp.raw);
        // A payload equal to in.data() is borrowed from the vector, which releases it itself. Any
        // other payload was allocated by a transition function and belongs to this side.
        if (data.payload != in.data())
            pal_free(data.payload);
    }
    void num(int32_t v) { ov.value.dp_value = v; }
    void text(const char *s)
    {
        // The old text goes first, so s must not point into the text this side already holds. A
        // null s leaves the DP without any text, which is a different case from an empty text.
        pal_free(ov.value.dp_str);
        ov.value.dp_str = s ? dup_text(s) : nullptr;
    }
    void frame(const bytes &b)
    {
        // This has to come before the assignment to in: the assignment may move the vector's
        // buffer, and a borrowed payload could then no longer be told from an allocated one.
        if (data.payload != in.data())
            pal_free(data.payload);
        in = b;
        data.payload = in.data();
        data.payload_len = (int32_t)in.size();
    }
    // Returns a copy, so the result outlives the next call on this side. A null payload and a
    // payload of length zero both come back as an empty vector.
    bytes out() const { return data.payload ? bytes(data.payload, data.payload + data.payload_len) : bytes(); }
    // Drops the previous payload first, so that whatever out() shows afterwards was made by this
    // call. The DP value is left as the test set it.
    int down(uint32_t id, const char *fmt)
    {
        if (data.payload != in.data())
            pal_free(data.payload);
        data.payload = nullptr;
        data.payload_len = 0;
        return mt_trans_func_get_by_id(id)(&dp, &data, MATTER_TRANS_DP_TO_FRAME, fmt);
    }
    // Keeps the DP value from earlier calls, which lets a test build one text out of several
    // frames, as the colour tests do.
    int up(uint32_t id, const bytes &b, const char *fmt)
    {
        frame(b);
        return mt_trans_func_get_by_id(id)(&dp, &data, MATTER_TRANS_FRAME_TO_DP, fmt);
    }
};

// L is the parameter's length in bytes, F marks the parameter that carries the DP value, and T
// picks its type. The cases below show type 5 as unsigned in two bytes and type 2 as signed in
// four, both low byte first.
const char *U16 = "[{\"L\":2,\"F\":1,\"T\":5}]";
const char *S32 = "[{\"L\":4,\"F\":1,\"T\":2}]";

TEST(TransFunc, TableLookups)
{
    for (const mt_trans_func_entry &e : mt_trans_func_table) {
        EXPECT_EQ(mt_trans_func_get_by_id(e.id), e.func);
        EXPECT_EQ(mt_trans_func_get_by_name(e.name), e.func);
        EXPECT_STREQ(mt_trans_func_name_get(e.id), e.name);
    }
    // Ids start at 1, so an entry's index is one less than its id. This pins the last id, and the
    // lookups of 0 and 23 below fall just outside the range on either side.
    EXPECT_EQ(mt_trans_func_table[21].id, 22u);
    EXPECT_STREQ(mt_trans_func_name_get(22), "qx_illum_lux_to_attr");
    EXPECT_EQ(mt_trans_func_get_by_id(0), nullptr);
    EXPECT_EQ(mt_trans_func_get_by_id(23), nullptr);
    EXPECT_EQ(mt_trans_func_name_get(23), nullptr);
    EXPECT_EQ(mt_trans_func_get_by_name(nullptr), nullptr);
    EXPECT_EQ(mt_trans_func_get_by_name("kora_raw_cop"), nullptr);
}

// One row serves both directions, so dp and frame swap the roles of input and expectation
// according to down. When rc is -1 only the return code is compared.
struct num_case {
    uint32_t id;
    const char *fmt;
    int32_t dp;     // DP to frame: the value; frame to DP: the expected value
    bytes frame;    // DP to frame: the expected payload; frame to DP: the payload
    bool down;
    int rc;
};

TEST(TransFunc, NumericParameters)
{
    // Worked values: function 2 scales by 254/1000, so 1000 gives 254 (0xFE) and 500 gives 127
    // (0x7F), and function 3 goes back. Function 4 halves 100 to 50 and function 5 doubles it to
    // 200. Function 22 computes 10000 * log10(1000) + 1 = 30001, which is 0x7531 and is stored as
    // 0x31, 0x75; function 21 inverts that.
    const num_case cases[] = {
        {2, U16, 1000, {0xFE, 0x00}, true, 0},
        {2, U16, 500, {0x7F, 0x00}, true, 0},
        {3, U16, 1000, {0xFE}, false, 0}, // one payload byte under a 2-byte parameter
        {3, U16, 1000, {0xFE, 0x00}, false, 0},
        {1, S32, 98304, {0x00, 0x80, 0x01, 0x00}, false, 0},
        {1, S32, -1, {0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
        {1, S32, -1, {0xFF}, false, 0},  // one byte, signed
        {1, "[{\"L\":4,\"F\":1,\"T\":6}]", 255, {0xFF}, false, 0},
        {1, "[{\"L\":2,\"F\":1,\"T\":1}]", -2, {0xFE, 0xFF}, false, 0},
        {1, "[{\"L\":1,\"F\":1,\"T\":0}]", -128, {0x80}, false, 0},
        {1, "[{\"L\":1,\"F\":1,\"T\":4}]", 128, {0x80}, false, 0},
        {4, "[{\"L\":1,\"F\":1,\"T\":4}]", 50, {0x64}, false, 0},
        {5, "[{\"L\":1,\"F\":1,\"T\":4}]", 200, {0x64}, false, 0},
        {4, "[{\"L\":1,\"F\":1,\"T\":4}]", -3, {}, true, 0}, // -7 / 2, cut to one byte below
        {22, U16, 1000, {0x31, 0x75}, true, 0},           // 30001
        {21, U16, 1000, {0x31, 0x75}, false, 0},
        {22, U16, 1, {0x01, 0x00}, true, 0},
        // The flagged value lies after two place holders; they stay zero.
        {1, "[{\"L\":1,\"T\":4},{\"L\":2,\"T\":5},{\"L\":4,\"F\":1,\"T\":6}]", 0x01020304,
         {0, 0, 0, 0x04, 0x03, 0x02, 0x01}, true, 0},
        {1, "[{\"L\":1,\"T\":4},{\"L\":2,\"F\":1,\"T\":5}]", 0x1234, {0x00, 0x34, 0x12}, false, 0},
        // Length 3 fails once the flagged parameter is reached.
        {1, "[{\"L\":1},{\"L\":3,\"F\":1}]", 5, {}, true, -1},
        {1, "[{\"L\":1},{\"L\":3,\"F\":1}]", 5, {1, 2, 3, 4}, false, -1},
        // A parameter past the payload's end is refused, not read.
        {1, "[{\"L\":1},{\"L\":1,\"F\":1,\"T\":4}]", 0, {0x01}, false, -1},
        {1, S32, 0, {0x01, 0x02, 0x03}, false, -1},
        // Types outside the length's.
        {1, "[{\"L\":1,\"F\":1,\"T\":5}]", 0, {0x01}, false, -1},
        {1, "[{\"L\":2,\"F\":1,\"T\":6}]", 0, {0x01, 0x00}, false, -1},
        // Bad formats.
        {1, "[{\"F\":1}]", 0, {}, true, -1},
        {1, "not json", 0, {}, true, -1},
        {1, "[{\"L\":-1,\"F\":1}]", 0, {}, true, -1},
        {1, "[{\"L\":1,\"F\":1}]", 0, {}, false, -1}, // frame to DP without payload
        // Value modes out of range.
        {22, U16, 0, {}, true, -1},
        {22, U16, -5, {}, true, -1},
        {21, S32, 0, {0xFF, 0xFF, 0xFF, 0x7F}, false, -1},
        {3, S32, 0, {0xFF, 0xFF, 0xFF, 0x7F}, false, -1},
    };
    for (const num_case &c : cases) {
        side s(PROP_VALUE);
        SCOPED_TRACE(std::to_string(c.id) + " " + c.fmt + " " + std::to_string(c.dp));
        if (c.down) {
            // In the row for function 4 with dp -3, the -3 is the expected result and not the
            // input. The input is -7, whose half is cut toward zero to -3.
            s.num(c.id == 4 && c.dp == -3 ? -7 : c.dp);
            ASSERT_EQ(s.down(c.id, c.fmt), c.rc);
            // A successful row with an empty frame is not compared here; the halving row is such a
            // one and gets its own check of the low byte, 0xFD, below.
            if (c.rc == 0 && !c.frame.empty()) {
                EXPECT_EQ(s.out(), c.frame);
            }
            if (c.id == 4 && c.dp == -3) {
                EXPECT_EQ(s.out(), bytes{0xFD});
            }
        } else {
            // Starts from a value that no row expects, so a call that reports success without
            // writing the DP fails the comparison.
            s.num(0x5A5A);
            ASSERT_EQ(s.up(c.id, c.frame, c.fmt), c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(s.ov.value.dp_value, c.dp);
            }
        }
    }
    // Here frame() was not called, so the payload is still null with length 0, and the frame-to-DP
    // direction has to refuse it.
    side empty(PROP_VALUE);
    EXPECT_EQ(mt_trans_func_get_by_id(1)(&empty.dp, &empty.data, MATTER_TRANS_FRAME_TO_DP, U16), -1);
}

// A loaded file's rules run with their formats parsed beforehand: the same result, bytes and
// standard-output lines as the format text parsed at the call, texts longer than a line's buffer
// included.
TEST(TransFunc, FormatsParsedBeforehandRunAsTheirTexts)
{
    // The text comes to 203 characters: two brackets, 19 for the flagged parameter and 14 for each
    // of the 13 others with its comma. The assertion below stops the test if an edit makes it too
    // short to be the long case.
    std::string long_fmt = "[";
    for (int i = 0; i < 14; i++) {
        long_fmt += i ? ",{\"L\":1,\"T\":4}" : "{\"L\":1,\"F\":1,\"T\":4}";
    }
    long_fmt += "]";
    ASSERT_GT(long_fmt.size(), 192u);
    struct {
        uint32_t id;
        std::string fmt;
        bool down;
        int32_t dp;
        bytes frame;
    } cases[] = {
        {2, U16, true, 1000, {}},     {3, U16, false, 0, {0xFE}},          {1, S32, false, 0, {0x00, 0x80, 0x01, 0x00}},
        {22, U16, true, 1000, {}},    {21, U16, false, 0, {0x31, 0x75}},   {1, long_fmt, true, 7, {}},
        {1, "not json", true, 1, {}}, {1, "[{\"L\":3,\"F\":1}]", true, 1, {}}, {20, "[]", true, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.fmt);
        mt_param_fmt pf;
        // When the text does not parse, pf must not be used. Both passes below then hand over a
        // null format, and the case only shows that the failure repeats with the same output.
        bool parsed = mt_param_fmt_parse_quiet(c.fmt.c_str(), &pf) == 0;
        int rc[2];
        std::string lines[2];
        bytes out[2];
        // Pass 0 leaves the parsing to the call and pass 1 hands over the parsed format. Each pass
        // gets a fresh side, so nothing the first one wrote can make the second look right.
        for (int k = 0; k < 2; k++) {
            side s(PROP_VALUE);
            s.num(c.dp);
            if (!c.down) {
                s.frame(c.frame);
            }
            testing::internal::CaptureStdout();
            rc[k] = mt_trans_func_run(mt_trans_func_get_by_id(c.id), &s.dp, &s.data,
                                      c.down ? MATTER_TRANS_DP_TO_FRAME : MATTER_TRANS_FRAME_TO_DP, c.fmt.c_str(),
                                      k == 1 && parsed ? &pf : nullptr);
            // Text still held in the stdio buffer has to be written out while the capture is on,
            // so that it counts for this pass.
            fflush(stdout);
            lines[k] = testing::internal::GetCapturedStdout();
            // For frame to DP the low 16 bits of the value stand for the output: 98304 is 0x18000
            // and is compared as 0x00, 0x80.
            out[k] = c.down ? s.out() : bytes{(uint8_t)s.ov.value.dp_value, (uint8_t)(s.ov.value.dp_value >> 8)};
        }
        EXPECT_EQ(rc[0], rc[1]);
        EXPECT_EQ(out[0], out[1]);
        EXPECT_EQ(lines[0], lines[1]);
        // Function 20 is the raw copy, which takes no numeric parameter. It is held to equal
        // results in both passes, but not to the format line.
        if (c.id != 20) {
            EXPECT_EQ(0u, lines[0].find("c_josn_str :" + c.fmt + ".\n")) << lines[0];
        }
        // dp_val is the DP's value before conversion: the first case prints 1000, although 254 is
        // what goes into the frame.
        if (c.down && rc[0] == 0) {
            EXPECT_NE(std::string::npos, lines[0].find("] dp_val=" + std::to_string(c.dp) + ", acc_val:")) << lines[0];
        }
        // The frame-to-DP cases use U16 or S32 and nothing else, so a choice between two lengths
        // and types is enough; a case with a third format needs this extended. total_len is the
        // payload's size and may be below len: the 0xFE case prints len 2 and total_len 1.
        if (!c.down) {
            EXPECT_NE(std::string::npos,
                      lines[0].find(" len:" + std::to_string(c.fmt == S32 ? 4 : 2) + " type:" +
                                    std::to_string(c.fmt == S32 ? 2 : 5) +
                                    " total_len:" + std::to_string(c.frame.size()) + "\n"))
                << lines[0];
        }
    }
}

// A numeric parameter from frame to DP prints its format line and its parameter line, once each,
// whether the format is parsed at the call or beforehand.
TEST(TransFunc, NumericParameterPrintsItsTwoLinesOnce)
{
    const std::string want = std::string("c_josn_str :") + U16 +
                             ".\n_mt_to_dp_param_handle_351 len:2 type:5 total_len:2\n";
    mt_param_fmt pf;
    ASSERT_EQ(0, mt_param_fmt_parse_quiet(U16, &pf));
    // The first pass has the call parse the text, the second gives it the parsed format. The
    // function's own two lines have to be the same either way.
    for (const mt_param_fmt *parsed : {(const mt_param_fmt *)nullptr, (const mt_param_fmt *)&pf}) {
        side s(PROP_VALUE);
        s.frame({0x34, 0x12});
        testing::internal::CaptureStdout();
        int rc = mt_trans_func_run(mt_trans_func_get_by_id(1), &s.dp, &s.data, MATTER_TRANS_FRAME_TO_DP, U16, parsed);
        fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0x1234, s.ov.value.dp_value);
        // With the parser's output in front, only the tail of the capture can be compared. With a
        // format parsed beforehand the whole capture must match, so one extra line fails the test.
        if (parsed == nullptr) {
            // The parser's own lines come first.
            ASSERT_GE(printed.size(), want.size());
            printed = printed.substr(printed.size() - want.size());
        }
        EXPECT_EQ(want, printed);
    }
}

TEST(TransFunc, AccuracyModes)
{
    int32_t r;
    EXPECT_EQ(mt_acc_convert(-1000, MT_ACC_1000_TO_254, &r), 0);
    EXPECT_EQ(r, -253); // -254 + 0.5, cut toward zero
    // 2147483647 * 1000 / 254 is far above 32 bits, so the conversion fails instead of wrapping.
    EXPECT_EQ(mt_acc_convert(2147483647, MT_ACC_254_TO_1000, &r), -1);
    // The upper limit is that of an unsigned 32-bit value, so doubling the largest int32_t still
    // succeeds. The result comes back in a signed variable as -2, hence the cast in the next
    // check.
    EXPECT_EQ(mt_acc_convert(2147483647, MT_ACC_MUL_2, &r), 0);
    EXPECT_EQ((uint32_t)r, 4294967294u);
    // On the negative side the doubled value, -4294967296, fits neither a signed nor an unsigned
    // 32-bit result.
    EXPECT_EQ(mt_acc_convert(-2147483647 - 1, MT_ACC_MUL_2, &r), -1);
    // The exponent is about -214748, so the power comes to zero. That counts as a valid result and
    // not as a range error.
    EXPECT_EQ(mt_acc_convert(-2147483647 - 1, MT_ACC_ILLUM_TO_LUX, &r), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(mt_acc_convert(100001, MT_ACC_ILLUM_TO_LUX, &r), -1); // 10^10 lux
    EXPECT_EQ(mt_acc_convert(65535, MT_ACC_ILLUM_TO_LUX, &r), 0);
    EXPECT_EQ(r, 3576021); // 10 ^ 6.5534, the exponent in single precision
    EXPECT_EQ(mt_acc_convert(3576021, MT_ACC_LUX_TO_ILLUM, &r), 0);
    EXPECT_EQ(r, 65535);
    // A mode number without a conversion is an error; the value is not passed through unchanged.
    EXPECT_EQ(mt_acc_convert(7, 7, &r), -1);
}

TEST(TransFunc, StringParameter)
{
    // Length 0 selects the string form. In the frame the text follows a leading '0' character,
    // which is added on the way down and skipped on the way up.
    const char *fmt = "[{\"L\":0,\"F\":1}]";
    side s(PROP_STR);
    s.text("abc");
    ASSERT_EQ(s.down(1, fmt), 0);
    EXPECT_EQ(s.out(), (bytes{'0', 'a', 'b', 'c'}));
    // A terminator lies one byte behind the payload and is not counted in payload_len, which is 4
    // here. Reading index 4 therefore stays inside the allocation.
    EXPECT_EQ(s.data.payload[4], 0);

    side u(PROP_STR);
    u.text("old");
    // The text ends at the first zero byte, so the trailing 'z' is dropped. The new text replaces
    // "old" in the same DP.
    ASSERT_EQ(u.up(1, {'0', 'x', 'y', 0, 'z'}, fmt), 0);
    EXPECT_STREQ(u.ov.value.dp_str, "xy");
    // No zero byte inside the payload: the text ends at the payload's end.
    ASSERT_EQ(u.up(1, {'0', 'q', 'r'}, fmt), 0);
    EXPECT_STREQ(u.ov.value.dp_str, "qr");
    // A frame with nothing after the leading character yields an empty text, not a missing one.
    ASSERT_EQ(u.up(1, {'0'}, fmt), 0);
    EXPECT_STREQ(u.ov.value.dp_str, "");

    side v(PROP_VALUE);
    v.num(1);
    EXPECT_EQ(v.down(1, fmt), -1); // a zero-length format needs a string DP
    side w(PROP_STR);
    w.text("abc");
    EXPECT_EQ(w.down(1, U16), -1); // and a string DP a zero-length format
    side x(PROP_STR);
    EXPECT_EQ(x.down(1, fmt), -1); // no text
}

TEST(TransFunc, ArgumentChecks)
{
    side s(PROP_VALUE);
    s.num(1);
    mt_trans_func f = mt_trans_func_get_by_id(1);
    EXPECT_EQ(f(nullptr, &s.data, 0, U16), -1);
    EXPECT_EQ(f(&s.dp, nullptr, 0, U16), -1);
    EXPECT_EQ(f(&s.dp, &s.data, 0, nullptr), -1);
    // One thing is wrong at a time: the DP kind is set back before the object pointer is cleared,
    // and the pointer before the value type changes, so no refusal can hide behind an earlier one.
    s.dp.type = MT_TRANS_DP_RAW;
    EXPECT_EQ(f(&s.dp, &s.data, 0, U16), -1);
    s.dp.type = MT_TRANS_DP_OBJ;
    s.dp.mt_obj_dp = nullptr;
    EXPECT_EQ(f(&s.dp, &s.data, 0, U16), -1);
    s.dp.mt_obj_dp = &s.ov;
    // A struct value has no numeric form and is refused, while a bool goes through the same path
    // as a number.
    s.ov.type = PROP_STRUCT;
    EXPECT_EQ(s.down(1, U16), -1);
    s.ov.type = PROP_BOOL;
    EXPECT_EQ(s.down(1, U16), 0);
}

TEST(TransFunc, RawCopy)
{
    // The raw copy works on dp.raw alone, which is why the object pointer can be null here. The
    // zero in the middle of the payload shows that the copy goes by length and does not stop as a
    // text would.
    side s(PROP_VALUE);
    s.dp.type = MT_TRANS_DP_RAW;
    s.dp.mt_obj_dp = nullptr;
    ASSERT_EQ(s.up(20, {1, 2, 0, 3}, ""), 0);
    ASSERT_NE(s.dp.raw, nullptr);
    EXPECT_EQ(s.dp.raw->len, 4);
    EXPECT_EQ(bytes(s.dp.raw->data, s.dp.raw->data + 4), (bytes{1, 2, 0, 3}));
    // Sends back the blob that the call above allocated; the side releases it at the end.
    ASSERT_EQ(s.down(20, ""), 0);
    EXPECT_EQ(s.out(), (bytes{1, 2, 0, 3}));
    EXPECT_EQ(s.data.payload[4], 0);

    side o(PROP_VALUE); // an object DP is no raw DP
    EXPECT_EQ(o.down(20, ""), -1);
}

// ---- light colour texts ----

TEST(LightColour, HueSaturationValueRoundTrip)
{
    side s(PROP_STR);
    // The text holds three fields of four hex digits: hue 180, saturation 1000 and value 1000.
    // Function 7 scales hue by 254/360 to 127 (0x7F) and the other two by 254/1000 to 254 (0xFE),
    // with two zero bytes before the value.
    s.text("00b403e803e8");
    ASSERT_EQ(s.down(7, ""), 0);
    EXPECT_EQ(s.out(), (bytes{0x7F, 0xFE, 0x00, 0x00, 0xFE}));
    bytes p = s.out();
    ASSERT_EQ(s.up(7, p, ""), 0);
    EXPECT_STREQ(s.ov.value.dp_str, "00b403e803e8");

    s.text("00b403e803e8");
    // Function 6 does not scale: each field goes out as 16 bits, low byte first, so 0x03e8 becomes
    // 0xE8, 0x03.
    ASSERT_EQ(s.down(6, ""), 0);
    EXPECT_EQ(s.out(), (bytes{0xB4, 0x00, 0xE8, 0x03, 0xE8, 0x03}));
    ASSERT_EQ(s.up(6, {0x68, 0x01, 0xF4, 0x01, 0x00, 0x00}, ""), 0);
    EXPECT_STREQ(s.ov.value.dp_str, "016801f40000");

    s.text("00b403e803e8");
    ASSERT_EQ(s.down(8, ""), 0);
    EXPECT_EQ(s.out(), (bytes{0x7F, 0xFE, 0x00, 0x00}));
    // Function 8 carries hue and saturation only. Two bytes are enough on the way back, and the
    // value field is rewritten as 0000 although the old text had 03e8 there.
    ASSERT_EQ(s.up(8, {0x7F, 0xFE}, ""), 0);
    EXPECT_STREQ(s.ov.value.dp_str, "00b403e80000");

    s.text("0000000001f4");
    ASSERT_EQ(s.down(12, ""), 0);
    EXPECT_EQ(s.out(), (bytes{0x7F, 0x00, 0x00}));
}

TEST(LightColour, PartsIntoOneText)
{
    side s(PROP_STR);
    // The DP starts without a text, and each call fills one field while keeping the others: 254
    // gives hue 360 (0168), 254 gives saturation 1000 (03e8) and 127 gives value 500 (01f4).
    ASSERT_EQ(s.up(9, {0xFE}, ""), 0);
    ASSERT_EQ(s.up(10, {0xFE}, ""), 0);
    ASSERT_EQ(s.up(11, {0x7F}, ""), 0);
    EXPECT_STREQ(s.ov.value.dp_str, "016803e801f4");
    // 255 scales past the text's range and is written as computed.
    ASSERT_EQ(s.up(9, {0xFF}, ""), 0);
    EXPECT_STREQ(s.ov.value.dp_str, "016903e801f4");

    // An existing text shorter than its form is widened with "0" digits first.
    s.text("0168");
    ASSERT_EQ(s.up(12, {0x7F, 0, 0}, ""), 0);
    EXPECT_STREQ(s.ov.value.dp_str, "0168000001f4");
}

TEST(LightColour, XyAndNewHs)
{
    side s(PROP_STR);
    s.text("0100abcd");
    // Function 15 replaces the first four digits and function 16 the last four. After function 15
    // the kept second half comes back in upper case, so code comparing such texts has to allow for
    // both cases.
    ASSERT_EQ(s.up(15, {0x34, 0x12}, ""), 0);
    EXPECT_STREQ(s.ov.value.dp_str, "1234ABCD");
    ASSERT_EQ(s.up(16, {0x78, 0x56}, ""), 0);
    EXPECT_STREQ(s.ov.value.dp_str, "12345678");

    side e(PROP_STR);
    // With no text to keep, the other half is filled with fef0. An empty text is handled the same
    // way, as the next side shows.
    ASSERT_EQ(e.up(15, {0x34, 0x12}, ""), 0);
    EXPECT_STREQ(e.ov.value.dp_str, "1234fef0");
    side e2(PROP_STR);
    e2.text("");
    ASSERT_EQ(e2.up(16, {0x34, 0x12}, ""), 0);
    EXPECT_STREQ(e2.ov.value.dp_str, "fef01234");
    side w(PROP_STR);
    w.text("01");
    // A short first half is widened on the right before the second is written: "01" becomes
    // "0100".
    ASSERT_EQ(w.up(16, {0x34, 0x12}, ""), 0);
    EXPECT_STREQ(w.ov.value.dp_str, "01001234");

    side h(PROP_STR);
    ASSERT_EQ(h.up(18, {0x0A}, ""), 0);
    EXPECT_STREQ(h.ov.value.dp_str, "0afe");
    // Writing the second part leaves the first as it stands, so "0a" stays in lower case. Writing
    // the first part, as function 18 does next, turns the kept "0b" into "0B".
    ASSERT_EQ(h.up(19, {0x0B}, ""), 0);
    EXPECT_STREQ(h.ov.value.dp_str, "0a0b");
    ASSERT_EQ(h.up(18, {0x0C}, ""), 0);
    EXPECT_STREQ(h.ov.value.dp_str, "0c0B");

    side d(PROP_STR);
    d.text("12345678");
    ASSERT_EQ(d.down(14, ""), 0);
    EXPECT_EQ(d.out(), (bytes{0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0}));
    ASSERT_EQ(d.up(14, {0xCD, 0xAB, 0x01, 0x00}, ""), 0);
    EXPECT_STREQ(d.ov.value.dp_str, "abcd0001");
    // Reading treats a short first half differently from writing: "12" is read as the number
    // 0x0012 and goes out as 0x12, 0x00, without being widened to "1200".
    d.text("12");
    ASSERT_EQ(d.down(15, ""), 0);
    EXPECT_EQ(d.out(), (bytes{0x12, 0x00}));
    ASSERT_EQ(d.down(16, ""), 0);
    EXPECT_EQ(d.out(), (bytes{0xF0, 0xFE})); // a missing part reads as fef0

    side n(PROP_STR);
    n.text("0a0b");
    // Function 17 sends the two bytes followed by four zero bytes, but takes just the two on the
    // way back, as the last call of this test shows.
    ASSERT_EQ(n.down(17, ""), 0);
    EXPECT_EQ(n.out(), (bytes{0x0A, 0x0B, 0, 0, 0, 0}));
    ASSERT_EQ(n.down(18, ""), 0);
    EXPECT_EQ(n.out(), bytes{0x0A});
    n.text("0a");
    ASSERT_EQ(n.down(19, ""), 0);
    EXPECT_EQ(n.out(), bytes{0xFE});
    ASSERT_EQ(n.up(17, {0x01, 0x02}, ""), 0);
    EXPECT_STREQ(n.ov.value.dp_str, "0102");
}

TEST(LightColour, RefusedInputs)
{
    // Covers functions 6 to 19, the scene function 13 included. The ten bytes are long enough for
    // the smallest scene payload too, so the length cannot be what refuses the value DP.
    for (uint32_t id = 6; id <= 19; id++) {
        side v(PROP_VALUE);
        v.num(1);
        EXPECT_EQ(v.down(id, ""), -1) << id;
        EXPECT_EQ(v.up(id, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""), -1) << id;
        side t(PROP_STR); // no text to read
        EXPECT_EQ(t.down(id, ""), -1) << id;
    }
    side s(PROP_STR);
    // Function 7 needs five bytes and function 14 needs four; each gets one fewer.
    EXPECT_EQ(s.up(7, {1, 2, 3, 4}, ""), -1); // too short for its bytes
    EXPECT_EQ(s.up(14, {1, 2, 3}, ""), -1);
}

// ---- light scene texts ----

std::string scene_text(int steps, int mode = 1, int hue = 180)
{
    std::string s = "05";
    char step[32];
    for (int k = 0; k < steps; k++) {
        // The 26 digits and the terminator fit the buffer as long as each number stays within its
        // field. The widths are minimums, so a larger number would lengthen the step and shift
        // what follows.
        snprintf(step, sizeof step, "%02x%02x%02x%04x%04x%04x%04x%04x", 10 + k, 100, mode, hue, 1000, 500 + k, 0, 1);
        s += step;
    }
    return s;
}

TEST(LightScene, PackAndUnpack)
{
    uint8_t out[LIGHT_SCENE_PAYLOAD_MAX];
    uint32_t n = 0;
    // A packed scene takes two bytes plus eight per step, which gives 10 for one step and 66 for
    // eight.
    ASSERT_EQ(zip_DimmableLight_SceneStr(scene_text(1).c_str(), out, &n), 0);
    EXPECT_EQ(n, 10u);
    ASSERT_EQ(zip_DimmableLight_SceneStr(scene_text(8).c_str(), out, &n), 0);
    EXPECT_EQ(n, 66u);
    // 27, 29 and 30 are no whole number of steps, 236 is nine steps and so one too many, and 0 and
    // 2 hold no step at all.
    for (size_t len : {27, 29, 30, 236, 0, 2}) {
        std::string t = (scene_text(9) + "0000").substr(0, len);
        EXPECT_EQ(zip_DimmableLight_SceneStr(t.c_str(), out, &n), -1) << len;
    }
    EXPECT_EQ(zip_DimmableLight_SceneStr(nullptr, out, &n), -1);

    // Mode 3: bit 7 of the step's byte 0 and the step's bit of byte 1; hue 360: bit 7 of the
    // step's byte 1 and 0x68.
    ASSERT_EQ(zip_DimmableLight_SceneStr(scene_text(2, 3, 360).c_str(), out, &n), 0);
    ASSERT_EQ(n, 18u);
    EXPECT_EQ(out[0], 0x05);
    EXPECT_EQ(out[1], 0x03);
    // Both steps have mode 3, so bits 0 and 1 are set, one for each step.
    EXPECT_EQ(out[2], 0x80 | 10);
    EXPECT_EQ(out[3], 0x80 | 100);
    // Hue needs nine bits: 360 is 256 + 104, with 104 (0x68) here and the 256 in bit 7 of the byte
    // before, above the 100 stored there.
    EXPECT_EQ(out[4], 0x68);
    EXPECT_EQ(out[5], (3 << 6) | (1 << 4)); // saturation 1000 and value 500 high bits
    // 1000 is 3 * 256 + 232 and 500 is 1 * 256 + 244, so the low bytes after the shared one are
    // 0xE8 and 0xF4.
    EXPECT_EQ(out[6], 0xE8);
    EXPECT_EQ(out[7], 0xF4);
    EXPECT_EQ(out[9], 0x01);

    char text[LIGHT_SCENE_TEXT_MAX + 1];
    for (int steps = 1; steps <= 8; steps++) {
        for (int mode = 0; mode <= 3; mode++) {
            // The hue follows the mode as 0, 120, 240 and 360, which reaches both ends of its
            // range and the one value here that needs the ninth bit.
            std::string t = scene_text(steps, mode, mode * 120);
            ASSERT_EQ(zip_DimmableLight_SceneStr(t.c_str(), out, &n), 0);
            ASSERT_EQ(unzip_DimmableLight_SceneStr(out, n, text), 0);
            EXPECT_EQ(t, text);
        }
    }
    // Upper-case digits pack the same; unpacking gives lower case.
    std::string up = scene_text(1, 2, 0x15a);
    for (char &c : up)
        c = (char)toupper(c);
    ASSERT_EQ(zip_DimmableLight_SceneStr(up.c_str(), out, &n), 0);
    ASSERT_EQ(unzip_DimmableLight_SceneStr(out, n, text), 0);
    EXPECT_EQ(scene_text(1, 2, 0x15a), text);
}

TEST(LightScene, UnpackRefusesOutOfRange)
{
    uint8_t out[LIGHT_SCENE_PAYLOAD_MAX];
    uint32_t n = 0;
    char text[LIGHT_SCENE_TEXT_MAX + 1];
    ASSERT_EQ(zip_DimmableLight_SceneStr(scene_text(2).c_str(), out, &n), 0);
    uint8_t bad[LIGHT_SCENE_PAYLOAD_MAX];
    // Each trial starts again from the good payload, so exactly the change made after the copy is
    // what gets refused.
    memcpy(bad, out, n);
    // Step k starts at byte 2 + 8 * k, so step 1 starts at 10 and its hue's top bit lies in the
    // byte after that.
    bad[10 + 1] |= 0x80; // step 1: hue 180 + 256 = 436
    EXPECT_EQ(unzip_DimmableLight_SceneStr(bad, n, text), -1);
    memcpy(bad, out, n);
    bad[10 + 1] = 0x80; // hue 256 + 0x68 would be 360 only with byte 2 = 0x68
    bad[10 + 2] = 0x69; // 361
    EXPECT_EQ(unzip_DimmableLight_SceneStr(bad, n, text), -1);
    memcpy(bad, out, n);
    // One above 100, the value that the second timing field of the good scenes carries.
    bad[2] = 101; // first timing value
    EXPECT_EQ(unzip_DimmableLight_SceneStr(bad, n, text), -1);
    memcpy(bad, out, n);
    bad[5] = 0xC0 | (bad[5] & 0x3F); // saturation 0x3E8 -> 0x3E8 stays; raise value instead
    // The shared byte ends as 0xF0. The upper pair of bits keeps saturation at 0x3E8, and the next
    // pair together with 0xE9 makes the value 0x3E9, one above 1000.
    bad[5] |= 0x30;
    bad[7] = 0xE9; // value 1001
    EXPECT_EQ(unzip_DimmableLight_SceneStr(bad, n, text), -1);
    // None of these is 2 + 8 * steps for one to eight steps; 74 would be nine.
    for (uint32_t len : {0u, 9u, 11u, 17u, 74u})
        EXPECT_EQ(unzip_DimmableLight_SceneStr(out, len, text), -1) << len;
    EXPECT_EQ(unzip_DimmableLight_SceneStr(out, n, nullptr), -1);
}

TEST(LightScene, Function13)
{
    side s(PROP_STR);
    std::string t = scene_text(3, 2);
    s.text(t.c_str());
    ASSERT_EQ(s.down(13, ""), 0);
    // Three steps make 2 + 3 * 8 = 26 bytes.
    EXPECT_EQ(s.data.payload_len, 26);
    bytes p = s.out();
    s.text("ab"); // a short text is replaced, not overrun
    ASSERT_EQ(s.up(13, p, ""), 0);
    EXPECT_EQ(t, s.ov.value.dp_str);
    EXPECT_EQ(s.up(13, {1, 2, 3}, ""), -1);
    s.text("0512");
    EXPECT_EQ(s.down(13, ""), -1);
    side v(PROP_VALUE);
    EXPECT_EQ(v.down(13, ""), -1);
}

// ---- common raw protocol ----

obj_dp_data obj(uint8_t id, uint8_t type, int32_t v, const char *str = nullptr)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = type;
    if (type == PROP_STR)
        d.value.dp_str = (char *)str;
    else
        d.value.dp_value = v;
    return d;
}

// Header and data share one block, so a single pal_free releases both. The copy is skipped for
// empty input because an empty vector's data pointer may be null.
recv_raw_dp_cmd *raw_dp(uint8_t id, const bytes &b)
{
    recv_raw_dp_cmd *r = (recv_raw_dp_cmd *)pal_calloc(1, sizeof *r + b.size());
    r->dpid = id;
    r->len = (uint32_t)b.size();
    if (!b.empty())
        memcpy(r->data, b.data(), b.size());
    return r;
}

// Starts at position 0 and returns what lies before the final position, so a refused record shows
// up as an empty vector. rc is optional for callers that only compare bytes.
bytes encode(const obj_dp_data &d, int *rc = nullptr)
{
    uint8_t buf[MATTER_COM_MSG_SIZE];
    uint32_t pos = 0;
    int r = kora_matter_com_dp_encode(&d, nullptr, 0, buf, sizeof buf, &pos);
    if (rc)
        *rc = r;
    return bytes(buf, buf + pos);
}

TEST(ComProtocol, EncodeRecords)
{
    EXPECT_EQ(encode(obj(1, PROP_BOOL, 1)), (bytes{1, 0x01, 0x01, 0x01}));
    // A record is id, type, a one-byte length and the data. Numbers go high byte first, unlike in
    // the transition functions: 300 is 0x0000012C and ends in 0x01, 0x2C.
    EXPECT_EQ(encode(obj(2, PROP_VALUE, 300)), (bytes{2, 0x02, 0x04, 0x00, 0x00, 0x01, 0x2C}));
    EXPECT_EQ(encode(obj(3, PROP_VALUE, -2)), (bytes{3, 0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(encode(obj(4, PROP_STR, 0, "hi")), (bytes{4, 0x03, 0x02, 'h', 'i'}));
    EXPECT_EQ(encode(obj(5, PROP_ENUM, 3)), (bytes{5, 0x04, 0x01, 0x03}));
    EXPECT_EQ(encode(obj(6, PROP_BITMAP, 0x01020304)), (bytes{6, 0x05, 0x04, 1, 2, 3, 4}));
    int rc = 0;
    EXPECT_EQ(encode(obj(7, PROP_STRUCT, 0), &rc), bytes{});
    EXPECT_EQ(rc, -4);
    // The length field is one byte, so 255 characters is the most a text can have; with the three
    // header bytes that makes 258.
    std::string big(256, 'x');
    EXPECT_EQ(encode(obj(8, PROP_STR, 0, big.c_str()), &rc), bytes{});
    EXPECT_EQ(rc, -4);
    big.resize(255);
    EXPECT_EQ(encode(obj(8, PROP_STR, 0, big.c_str()), &rc).size(), 258u);
    EXPECT_EQ(rc, 0);

    uint8_t buf[8];
    uint32_t pos = 2;
    obj_dp_data v = obj(2, PROP_VALUE, 1);
    // The record needs 7 bytes: from position 2 it would end at 9 and is refused with the position
    // unchanged, while from position 1 it ends at 8 and fills the buffer exactly.
    EXPECT_EQ(kora_matter_com_dp_encode(&v, nullptr, 0, buf, 8, &pos), -4); // 7 bytes past 8
    EXPECT_EQ(pos, 2u);
    pos = 1;
    EXPECT_EQ(kora_matter_com_dp_encode(&v, nullptr, 0, buf, 8, &pos), 0);
    EXPECT_EQ(pos, 8u);

    recv_raw_dp_cmd *r = raw_dp(9, {0xAA, 0xBB});
    pos = 0;
    ASSERT_EQ(kora_matter_com_dp_encode(nullptr, r, 1, buf, 8, &pos), 0);
    EXPECT_EQ(bytes(buf, buf + pos), (bytes{9, 0x00, 0x02, 0xAA, 0xBB}));
    pal_free(r);
    r = raw_dp(9, bytes(256, 1));
    pos = 0;
    uint8_t large[300];
    // The buffer would hold the 259 bytes, so it is the one-byte length that refuses this raw
    // record.
    EXPECT_EQ(kora_matter_com_dp_encode(nullptr, r, 1, large, sizeof large, &pos), -4);
    pal_free(r);
}

struct decoded {
    // The elements are pointers, so the count in braces sets the size and does not become an
    // element. Both lists start out filled with null.
    std::vector<obj_dp_data *> objs{MATTER_FRAME_DPS_MAX};
    std::vector<mt_raw_dp_record *> raws{MATTER_FRAME_DPS_MAX};
    uint32_t no = 0, nr = 0;
    // The decoder hands over ownership: every object, raw record, text and data block is a
    // separate allocation. Only the first no and nr entries are valid.
    ~decoded()
    {
        for (uint32_t i = 0; i < no; i++) {
            if (objs[i]->type == PROP_STR)
                pal_free(objs[i]->value.dp_str);
            pal_free(objs[i]);
        }
        for (uint32_t i = 0; i < nr; i++) {
            pal_free(raws[i]->data);
            pal_free(raws[i]);
        }
    }
    int run(const bytes &payload, uint32_t obj_cap = MATTER_FRAME_DPS_MAX)
    {
        matter_frame f = {};
        // The frame points into a local copy that is gone once this returns. The tests read texts
        // and raw data afterwards, so the decoder has to copy them out of the message.
        bytes b = payload;
        f.msg = b.data();
        f.msg_len = (uint16_t)b.size();
        return kora_matter_com_frame_to_dp(&f, objs.data(), &no, obj_cap, raws.data(), &nr, MATTER_FRAME_DPS_MAX);
    }
};

TEST(ComProtocol, FrameToDps)
{
    decoded d;
    ASSERT_EQ(d.run({1, 1, 1, 1, 2, 2, 4, 0, 0, 1, 0x2C, 3, 3, 2, 'o', 'k', 4, 4, 1, 7, 5, 5, 2, 0x12, 0x34, 6, 5, 1,
                     0x80, 0xEE, 0xEE}), // two trailing bytes are no record
              0);
    ASSERT_EQ(d.no, 6u);
    EXPECT_EQ(d.nr, 0u);
    EXPECT_EQ(d.objs[0]->type, PROP_BOOL);
    EXPECT_EQ(d.objs[0]->value.dp_bool, 1);
    EXPECT_EQ(d.objs[1]->value.dp_value, 300);
    EXPECT_STREQ(d.objs[2]->value.dp_str, "ok");
    EXPECT_EQ(d.objs[3]->value.dp_enum, 7u);
    EXPECT_EQ(d.objs[4]->value.dp_bitmap, 0x1234u);
    EXPECT_EQ(d.objs[4]->dpid, 5);
    EXPECT_EQ(d.objs[4]->time_stamp, 0u);
    // A bitmap may take one, two or four bytes and is widened without a sign, so 0x80 stays 0x80.
    EXPECT_EQ(d.objs[5]->value.dp_bitmap, 0x80u);

    struct bad_case {
        bytes payload;
        int rc;
    } bad[] = {
        {{1, 1, 1, 1, 2, 2, 4, 0, 0, 1}, -2}, // the last record claims more than remains
        {{1, 5, 3, 0, 0, 1}, -1},             // bitmap of 3 bytes
        {{1, 1, 1, 2}, -1},                   // bool 2
        {{1, 2, 3, 0, 0, 1}, -1},             // value of 3 bytes
        {{1, 7, 1, 0}, -1},                   // unknown type
        {{3, 3, 2, 'o', 'k', 1, 9, 1, 0}, -1}, // a string decoded before the failure is released
    };
    for (const bad_case &c : bad) {
        decoded e;
        EXPECT_EQ(e.run(c.payload), c.rc);
        // Failure is all or nothing: no record is returned, even where good ones came before the
        // bad one.
        EXPECT_EQ(e.no + e.nr, 0u);
    }
}

TEST(ComProtocol, RawRecordEndsThePayload)
{
    decoded d;
    // A raw record takes over the payload: the text record before it is dropped and the bool
    // record after it is not decoded.
    ASSERT_EQ(d.run({3, 3, 2, 'o', 'k', 9, 0, 3, 0xA, 0xB, 0xC, 1, 1, 1, 1}), 0);
    EXPECT_EQ(d.no, 0u);
    ASSERT_EQ(d.nr, 1u);
    EXPECT_EQ(d.raws[0]->dpid, 9);
    EXPECT_EQ(d.raws[0]->len, 3u);
    EXPECT_EQ(bytes(d.raws[0]->data, d.raws[0]->data + 3), (bytes{0xA, 0xB, 0xC}));
}

TEST(ComProtocol, ObjectRecordLimits)
{
    bytes ten, eleven;
    // The records hold texts, so each one that is dropped later has both an object and a text to
    // release.
    for (int i = 0; i < 10; i++)
        ten.insert(ten.end(), {(uint8_t)i, 3, 1, 'a'});
    eleven = ten;
    eleven.insert(eleven.end(), {10, 1, 1, 0});
    decoded d;
    EXPECT_EQ(d.run(ten), 0);
    EXPECT_EQ(d.no, 10u);
    decoded e;
    EXPECT_EQ(e.run(eleven), -2);
    EXPECT_EQ(e.no, 0u);
    decoded f; // a full output list ends the copying and releases the rest
    EXPECT_EQ(f.run(ten, 4), 0);
    EXPECT_EQ(f.no, 4u);
}

TEST(ComProtocol, DpToFrameAndFilter)
{
    matter_frame *frames[3] = {};
    uint32_t n = 0;
    obj_dp_data v = obj(2, PROP_VALUE, 300);
    // n counts the frames already in the array and each successful call appends one. The refused
    // struct below leaves it at 2.
    ASSERT_EQ(kora_matter_com_dp_to_frame(&v, nullptr, 0, &n, frames, 3), 0);
    recv_raw_dp_cmd *r = raw_dp(9, {1, 2, 3});
    ASSERT_EQ(kora_matter_com_dp_to_frame(nullptr, r, 1, &n, frames, 3), 0);
    obj_dp_data s = obj(7, PROP_STRUCT, 0);
    EXPECT_EQ(kora_matter_com_dp_to_frame(&s, nullptr, 0, &n, frames, 3), -4);
    ASSERT_EQ(n, 2u);
    const matter_frame *f = frames[0];
    EXPECT_EQ(f->subTp, MATTER_STYPE_COMMAND);
    EXPECT_EQ(f->cid, 0x125DFC01u);
    EXPECT_EQ(f->ep, 1);
    EXPECT_EQ(f->cmd, 0u);
    EXPECT_EQ(f->action, 1u);
    EXPECT_STREQ(f->fmt, "[{\"T\":16,\"L\":-1,\"F\":1}]");
    EXPECT_EQ(bytes(f->msg, f->msg + f->msg_len), (bytes{2, 2, 4, 0, 0, 1, 0x2C}));
    EXPECT_EQ(bytes(frames[1]->msg, frames[1]->msg + frames[1]->msg_len), (bytes{9, 0, 3, 1, 2, 3}));

    // Round trip through the frame.
    decoded d;
    ASSERT_EQ(kora_matter_com_frame_to_dp(frames[0], d.objs.data(), &d.no, 10, d.raws.data(), &d.nr, 10), 0);
    ASSERT_EQ(d.no, 1u);
    EXPECT_EQ(d.objs[0]->value.dp_value, 300);

    // A third frame of another cluster, then a full array.
    frames[2] = (matter_frame *)pal_calloc(1, sizeof(matter_frame));
    frames[2]->subTp = MATTER_STYPE_ATTRIBUTE;
    frames[2]->cid = 6;
    // The third frame was put in by hand, so the count has to be raised by hand as well before the
    // array counts as full.
    n = 3;
    EXPECT_EQ(kora_matter_com_dp_to_frame(&v, nullptr, 0, &n, frames, 3), -2);

    matter_frame_list *list = (matter_frame_list *)pal_calloc(1, sizeof(matter_frame_list) + 3 * sizeof(matter_frame *));
    list->matter_frame_cap = 3;
    list->matter_frame_num = 3;
    // From here the list holds the frames. The filter releases those it removes, so after the
    // ZigBee filter f and the first two entries of the local array must not be used.
    for (int i = 0; i < 3; i++)
        list->frames[i] = frames[i];
    EXPECT_EQ(kora_matter_com_frames_filter(list, 1), 0);
    EXPECT_EQ(list->matter_frame_num, 3u);
    EXPECT_EQ(kora_matter_com_frames_filter(list, MATTER_COM_FILTER_ZIGBEE), 0);
    // The two frames of the raw protocol are gone and the survivor has moved up to index 0.
    ASSERT_EQ(list->matter_frame_num, 1u);
    EXPECT_EQ(list->frames[0]->cid, 6u);
    pal_free(list->frames[0]);
    // The last frame was just released, so the count must drop to zero before the next call, which
    // then shows that an empty list is accepted.
    list->matter_frame_num = 0;
    EXPECT_EQ(kora_matter_com_frames_filter(list, MATTER_COM_FILTER_ZIGBEE), 0);
    EXPECT_EQ(kora_matter_com_frames_filter(nullptr, MATTER_COM_FILTER_ZIGBEE), -2);
    pal_free(list);
    pal_free(r);
}

// Every built-in function with random formats, DP values, texts and payloads in both directions:
// each ends with 0 or -1 and releases what it made, under the sanitizers.
TEST(TransFunc, BoundedFuzz)
{
    static const char *fmts[] = {"[{\"L\":1,\"F\":1,\"T\":4}]", "[{\"L\":2,\"F\":1,\"T\":5}]",
                                 "[{\"L\":4,\"F\":1,\"T\":2}]", "[{\"L\":0,\"F\":1}]", "[{\"L\":1},{\"L\":4,\"F\":1,\"T\":6}]",
                                 "[{\"L\":3,\"F\":1}]", "[{\"L\":255,\"F\":1,\"T\":1}]", "[]", "[", ""};
    static const char *texts[] = {"", "0", "00b403e803e8", "0100abcd", "0a", "zz", "0168", "ffffffffffffffff",
                                  "05"
                                  "0a64010168038401f400000001"};
    // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 rng(119);
    for (int i = 0; i < 20000; i++) {
        uint32_t id = 1 + rng() % MT_TRANS_FUNC_NUM;
        side s((uint8_t)(rng() % 6));
        if (s.ov.type == PROP_STR) {
            // About one text DP in four stays without a text. The divisors for texts and formats
            // must match the lengths of the two arrays above.
            if (rng() % 4)
                s.text(texts[rng() % 9]);
        } else {
            s.num((rng() % 2) ? (int32_t)rng() : (int32_t)(rng() % 2000) - 1000);
        }
        // The blob has room for four data bytes and its length is 0 to 4, so the declared length
        // stays within the allocation.
        if (id == 20) {
            s.dp.type = MT_TRANS_DP_RAW;
            s.dp.raw = (mt_raw_blob *)pal_calloc(1, sizeof(mt_raw_blob) + 4);
            s.dp.raw->len = (int32_t)(rng() % 5);
        }
        const char *fmt = fmts[rng() % 10];
        int rc = s.down(id, fmt);
        ASSERT_TRUE(rc == 0 || rc == -1) << id << " " << fmt;
        // Sizes run from 0 to 69 bytes, past the 66 of the largest scene. The same side is used
        // again, so the call meets a DP that already holds a value or text.
        bytes payload(rng() % 70);
        for (uint8_t &x : payload)
            x = (uint8_t)rng();
        rc = s.up(id, payload, fmt);
        ASSERT_TRUE(rc == 0 || rc == -1) << id << " " << fmt;
    }
}

} // namespace
