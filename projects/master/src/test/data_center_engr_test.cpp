// Engineering access to "dc_cfg" through the component registry. Registry entries are never
// removed, so this binary registers one instance that lives for the rest of the process.
#include "data_center_test_util.h"

using app::Data_center;
using dct::js;

namespace {

TEST(DataCenterEngr, ThroughTheComponentRegistry)
{
    dct::Board b("1");

    // Not registered yet: logged, nothing returned, the value released.
    EXPECT_EQ(engr_dbRam_readItem("workmode"), nullptr);
    engr_dbRam_writeItem("workmode", cJSON_CreateTrue());

    // Lives as long as the process, like the product's instance.
    static Data_center *cfg = new Data_center(dct::kCfg);
    nubra::MD::reg(cfg, "dc_cfg");

    EXPECT_EQ(js(engr_dbRam_readItem("engr_ip")), "\"192.168.33.44\"");
    EXPECT_EQ(js(engr_dbRam_readItem("ENGR_PORT")), "3341");
    EXPECT_EQ(engr_dbRam_readItem("no_such_item"), nullptr);

    std::vector<dct::Change> seen;
    cfg->reg_dataActiveCb("cfg", dct::recorder(&seen));
    engr_dbRam_writeItem("ota_download_flag", cJSON_CreateTrue());
    engr_dbRam_writeItem("engr_port", cJSON_CreateString("80")); // wrong type: refused
    engr_dbRam_writeItem("no_such_item", cJSON_CreateTrue());
    engr_dbRam_writeItem("workmode", nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].source, DAS_LOCAL);
    EXPECT_EQ(js(engr_dbRam_readItem("engr_port")), "3341");

    dct::Sql sql(b.db(dct::kCfg));
    EXPECT_EQ(sql.one("SELECT ota_download_flag, engr_port FROM cfg"), "1|3341");
}

} // namespace
