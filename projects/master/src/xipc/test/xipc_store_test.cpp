// What one UI message costs the tick thread: a batch of 3,000 writes stored in a real SQLite file
// runs no shell process per write. A `sync` first on the PATH counts every sync run through a shell.
#include "data_center.h"
#include "nubra_md.h"
#include "stTask.h"
#include "test_fixtures.h"
#include "xipc.h"
#include "xipc_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace {

using xipc::Xipc;

class CloudStandIn : public nubra::MD {};

struct World {
    fx::TempRoot *root;
    fx::TempDir *bin;
    app::Data_center *dc;
    Xipc *x;
};

World &world()
{
    static World *w = [] {
        static fx::TempRoot root;
        static fx::TempDir bin;
        fx::write_file(bin / "sync", "#!/bin/sh\necho sync >> '" + bin.path() + "/runs'\n");
        chmod((bin / "sync").c_str(), 0755);
        setenv("PATH", (bin.path() + ":" + getenv("PATH")).c_str(), 1);
        fx::write_file(root.at("/appconfigs/dev.cfg"), "1\n");
        // The batch below is 3,000 messages of one item each: 6,000 items in all.
        fx::write_file(root.at("/appconfigs/xipc.json"), "{\"items_max\": 6000}");
        stTask_init();
        World *n = new World;
        n->root = &root;
        n->bin = &bin;
        n->dc = new app::Data_center("/customer/hausgear/quarniot.db");
        nubra::MD::reg(n->dc, "dc");
        nubra::MD::reg(new app::Data_center("/customer/hausgear/quarncfg.db"), "dc_cfg");
        n->x = new Xipc("127.0.0.1", fx::free_tcp_port()); // nothing listens: publications are lost
        nubra::MD::reg(n->x, "xipc");
        nubra::MD::reg(new CloudStandIn, "cloud");
        return n;
    }();
    return *w;
}

TEST(XipcStore, BatchOfWritesRunsNoShellPerWrite)
{
    World &w = world();
    std::string batch = "[";
    const int writes = 3000;
    for (int i = 0; i < writes; i++)
        batch += std::string(i ? "," : "") + R"({"name":"wr","seq":)" + std::to_string(i) +
                 R"(,"appid":"ui1","items_dat":[{"set_lum":)" + std::to_string(100 + i) + "}]}";
    batch += "]";
    cJSON *t = cJSON_Parse(batch.c_str());
    ASSERT_NE(t, nullptr);
    w.x->z8_xipcParse(Xipc::MS_UI, t);
    cJSON_Delete(t);

    EXPECT_EQ(xt::sys_stored(*w.root, "set_lum"), std::to_string(100 + writes - 1));
    std::string runs;
    fx::read_file(*w.bin / "runs", &runs);
    EXPECT_EQ(runs.size() / 5, 0u) << "sync through a shell per stored write";
}

} // namespace
