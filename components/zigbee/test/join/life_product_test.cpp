// Product identification: uddd from join records (the device-type table's order, the sub-type
// rules, the battery, OTA and profile bits, the Bosch rule) and the catalogue look-ups, on the
// compiled-in device-type table with small synthetic catalogue rows.
#include "kora_z3_product.h"

#include "pal_log.h"

#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct Ep {
    uint8_t num;
    uint16_t profile, devid;
    std::vector<uint16_t> clusters;
};

z3_dev_join_info record(std::initializer_list<Ep> eps, const char *manu = "Acme", const char *model = "M1")
{
    z3_dev_join_info r;
    memset(&r, 0, sizeof r);
    snprintf(r.EuiStr, sizeof r.EuiStr, "00124b0000000001");
    snprintf(r.manuName, sizeof r.manuName, "%s", manu);
    snprintf(r.modeId, sizeof r.modeId, "%s", model);
    int i = 0;
    for (const Ep &e : eps) {
        r.endpoint[i] = e.num;
        r.profileId[i] = e.profile;
        r.devid[i] = e.devid;
        for (size_t j = 0; j < e.clusters.size(); j++)
            r.cluster[i][j] = e.clusters[j];
        i++;
    }
    r.ucEndNum = (uint8_t)i;
    return r;
}

const z3_pid_row kRex[] = {{0x00000400, "RX0001", "pidrex01"}, {0x00000401, "RX0002", "pidrex02"}};
const z3_pid_row kBosch[] = {{0x01200011, "RFMS-ZBA-CHI", "pidbsch1"}, {0x41200013, "RFMS-ZBA-CHI", "pidbsch2"}};
const z3_model_row kModel[] = {{"QV01-0101-0001-0001", "QV0101", 0x0001030C}, {"QV01-0101-0001-0002", "QV0101", 0x0001030C}};

class Product : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        kora_z3_product_tables_set(nullptr);
        t_ = *kora_z3_product_tables(); // the compiled-in device-type table
        t_.rexense = kRex;
        t_.rexense_num = 2;
        t_.bosch = kBosch;
        t_.bosch_num = 2;
        t_.model = kModel;
        t_.model_num = 2;
        t_.qv_dim_light[0] = "QVDIM1";
        t_.qv_thermo_a = "QVTHERA";
        kora_z3_product_tables_set(&t_);
    }
    void TearDown() override { kora_z3_product_tables_set(nullptr); }
    z3_product_tables t_;
};

uint32_t build(const z3_dev_join_info &r, int want_rc = 0)
{
    uint32_t u = 0xDEAD;
    EXPECT_EQ(want_rc, kora_uddd_build(&r, &u));
    return u;
}

TEST_F(Product, DescriptorsOfJoinRecords)
{
    struct Case {
        const char *name;
        z3_dev_join_info rec;
        uint32_t uddd;
    };
    z3_dev_join_info battery = record({{1, 0x0104, 0x0100, {0, 6}}});
    battery.power_source = 3;
    z3_dev_join_info ias = record({{1, 0x0104, 0x0402, {0, 0x0500}}});
    ias.ucIsTypeVaild = 1;
    ias.ucType = 0x15;
    z3_dev_join_info socket_hy = record({{1, 0x0104, 0x0051, {6, 0x0B04}}, {2, 0x0104, 0x0051, {6}}}, "Acme", "HY0013");
    z3_dev_join_info socket_typed = record({{1, 0x0104, 0x0009, {0x0B04, 6}}}, "Acme", "QX0009");
    socket_typed.ucIsTypeVaild = 1;
    socket_typed.ucType = 4;
    z3_dev_join_info many = record({{1, 0x0104, 0x0000, {6}}}, "Acme", "SW01");
    for (int i = 1; i < 20; i++) {
        many.endpoint[i] = (uint8_t)(i + 1);
        many.profileId[i] = 0x0104;
    }
    many.ucEndNum = 25;
    Case cases[] = {
        {"25 endpoints count as 20", many, 0x00000D13},
        // A light-link on/off light takes kit type 2 from row 2, not type 3 from row 24.
        {"light-link 0x0100", record({{11, 0xC05E, 0x0100, {6}}}), 0x00010200},
        {"HA light, three endpoints", record({{1, 0x0104, 0x0100, {6}}, {2, 0x0104, 0x0100, {6}}, {3, 0x0104, 0x0100, {6}}}),
         0x00000202},
        // The OTA cluster on another endpoint than the deciding one.
        {"OTA cluster on endpoint 2", record({{1, 0x0104, 0x0100, {6}}, {2, 0x0104, 0x0000, {0x0019}}}), 0x02000201},
        {"battery", battery, 0x01000200},
        {"IAS zone takes ucType", ias, 0x00000015},
        {"socket with metering, HY0013", socket_hy, 0x00000339},
        {"typed socket, QX0009 clears the on/off bit", socket_typed, 0x00000418},
        {"switch of a 7-character model ending in A", record({{1, 0x0104, 0x0000, {6}}, {2, 0x0104, 0x0000, {6}}}, "Acme", "SW0001A"),
         0x00000D11},
        {"switch of a 6-character model", record({{1, 0x0104, 0x0000, {6}}}, "Acme", "SW0001"), 0x00000D21},
        {"dimmable light of the QV line", record({{1, 0x0104, 0x0101, {8}}}, "Acme", "QVDIM1"), 0x00000B90},
        {"thermostat VK0603: profile kind 2", record({{1, 0x0104, 0x0301, {0x0201}}}, "Acme", "VK0603"), 0x00020600},
        {"thermostat cluster bits, KORATEC-", record({{1, 0x0104, 0x0301, {0x0201, 0x0402, 0x0202}}}, "KORATEC-ABCDEFGH", "T1"),
         0x0000068D},
        {"QV thermostat A", record({{1, 0x0104, 0x0301, {0x0201}}}, "Acme", "QVTHERA-1"), 0x00000621},
        {"scene selector of REXENSE", record({{1, 0x0104, 0x0004, {5}}}, "REXENSE", "QX0018"), 0x00000835},
        // The first endpoint of an unknown profile is skipped.
        {"green power profile first", record({{242, 0xA1E0, 0x0100, {0x21}}, {1, 0x0104, 0x0100, {6}}}), 0x00000201},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.uddd, build(c.rec)) << c.name;
}

TEST_F(Product, RecordsNoRuleDecidesFail)
{
    struct Case {
        const char *name;
        z3_dev_join_info rec;
    };
    z3_dev_join_info ias = record({{1, 0x0104, 0x0402, {0x0500}}});
    ias.ucIsTypeVaild = 0;
    z3_dev_join_info wc = record({{1, 0x0104, 0x0202, {0x0102}}, {2, 0x0104, 0x0202, {0x0102}}});
    wc.ucIsTypeVaild = 1;
    std::initializer_list<Ep> eleven = {{1, 0x0104, 0x0100, {6}}, {2, 0x0104, 0x0100, {6}}, {3, 0x0104, 0x0100, {6}},
                                        {4, 0x0104, 0x0100, {6}}, {5, 0x0104, 0x0100, {6}}, {6, 0x0104, 0x0100, {6}},
                                        {7, 0x0104, 0x0100, {6}}, {8, 0x0104, 0x0100, {6}}, {9, 0x0104, 0x0100, {6}},
                                        {10, 0x0104, 0x0100, {6}}, {11, 0x0104, 0x0100, {6}}};
    Case cases[] = {
        {"no known device id", record({{1, 0x0104, 0x0555, {6}}})},
        {"IAS zone without a valid type", ias},
        {"window covering with two endpoints", wc},
        {"on/off light of 11 endpoints", record(eleven)},
        {"unknown scene selector of REXENSE", record({{1, 0x0104, 0x0004, {5}}}, "SEC", "XX0001")},
        {"no endpoint", record({})},
    };
    for (const Case &c : cases)
        build(c.rec, -1);
}

TEST_F(Product, BoschRule)
{
    struct {
        const char *model;
        uint8_t type;
        uint32_t uddd;
    } cases[] = {
        {"RFMS-ZBA-CHI", 1, 0x00200011}, {"RFMS-ZBA-CHI", 3, 0x40200013}, {"RFMS-ZBA-CHI", 2, 0x00000002},
        {"RFPR-ZBA-CHI", 0, 0x40200010}, {"OTHER", 2, 0x00000002},
    };
    for (const auto &c : cases) {
        z3_dev_join_info r = record({{1, 0x0104, 0x0402, {0x0500}}}, "Bosch", c.model);
        r.ucIsTypeVaild = 1;
        r.ucType = c.type;
        EXPECT_EQ(c.uddd, build(r)) << c.model << " " << (int)c.type;
    }
    // Another maker's name keeps the built descriptor.
    z3_dev_join_info r = record({{1, 0x0104, 0x0402, {0x0500}}}, "Boschx", "RFPR-ZBA-CHI");
    r.ucIsTypeVaild = 1;
    r.ucType = 2;
    EXPECT_EQ(0x00000002u, build(r));
}

TEST_F(Product, CatalogueLookups)
{
    char out[17];
    EXPECT_EQ(0, kora_z3_pid_by_uddd_model(0x00000401, "RX0002", "REXENSE", out));
    EXPECT_STREQ("pidrex02", out);
    EXPECT_EQ(-1, kora_z3_pid_by_uddd_model(0x00000401, "RX0001", "REXENSE", out));
    EXPECT_EQ(-1, kora_z3_pid_by_uddd_model(0x00000401, "RX0002", "REXENS", out)); // the maker compares exactly
    EXPECT_EQ(0, kora_z3_pid_by_uddd(0x41200013, "Bosch", out));
    EXPECT_STREQ("pidbsch2", out);
    EXPECT_EQ(-1, kora_z3_pid_by_uddd(0x41200014, "Bosch", out));
    uint32_t u = 0x00000499;
    EXPECT_EQ(0, kora_z3_pid_by_model(&u, "RX0001", "REXENSE", out));
    EXPECT_STREQ("pidrex01", out);
    EXPECT_EQ(0x00000400u, u); // the row's descriptor replaces the caller's
    u = 0x00000499;
    EXPECT_EQ(-1, kora_z3_pid_by_model(&u, "RX0009", "REXENSE", out));
    EXPECT_EQ(0x00000499u, u);
    char s[33];
    EXPECT_EQ(1, kora_z3_model_short_id("QV01-0101-0001-0002", s, sizeof s));
    EXPECT_STREQ("QV0101", s);
    EXPECT_EQ(1, kora_z3_model_short_id("QV0101", s, sizeof s));
    EXPECT_EQ(0, kora_z3_model_short_id("QV0102", s, sizeof s));
    // The QV test compares the low 20 bits only.
    EXPECT_EQ(1, kora_z3_uddd_is_qv_model(0xFFF1030C));
    EXPECT_EQ(0, kora_z3_uddd_is_qv_model(0x0002030C));
    EXPECT_EQ(1, kora_z3_is_rexense("SEC"));
    EXPECT_EQ(0, kora_z3_is_rexense("Sec"));
}

} // namespace
