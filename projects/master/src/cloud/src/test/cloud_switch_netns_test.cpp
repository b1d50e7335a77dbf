// The cloud adapter beside the real UI link and GPIO component, with a real broker on 1883: a
// switch command from the cloud reaches the local switch output and the go process, and a device
// report reaches the go process through the System V queue.
#include "cloud.h"

#include "com_gpio.h"
#include "data_center.h"
#include "nubra_md.h"
#include "quarn_ipc.h"
#include "stTask.h"
#include "test_fixtures.h"
#include "xipc.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

bool wait_for(const std::function<bool()> &cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

std::string gpio(const fx::TempRoot &root, int line)
{
    std::string s;
    fx::read_file(root.at("/sys/class/gpio/gpio" + std::to_string(line) + "/value"), &s);
    return s.substr(0, s.find_first_of(std::string("\n\0", 2)));
}

void handle(const char *json)
{
    cJSON *m = cJSON_Parse(json);
    ASSERT_NE(m, nullptr);
    stTask_post_msg(CLOUD_TASK_NAME, m, 0);
    cJSON_Delete(m);
}

} // namespace

TEST(CloudSwitch, CloudCommandDrivesTheOutputAndReportsReachTheGoProcess)
{
    FX_REQUIRE_NETNS();
    fx::Broker broker;
    ASSERT_TRUE(broker.start(1883));
    fx::TempRoot root;
    fx::write_file(root.at("/appconfigs/dev.cfg"), "1\n");
    fx::write_file(root.at("/appconfigs/config_pro.json"), "{\"pid\":\"k8dpanel\",\"storage_path\":\"/customer/kora/\","
                                                                "\"kora\":{\"zigbee\":{\"dev_name\":\"/dev/ttyS1\"}}}");
    stTask_init();
    quarn_ipc_msgq_init();
    nubra::MD::reg(new app::Data_center("/customer/hausgear/quarniot.db"), "dc");
    nubra::MD::reg(new app::Data_center("/customer/hausgear/quarncfg.db"), "dc_cfg");
    nubra::MD::reg(new xipc::Xipc(), "xipc");
    nubra::MD::reg(new com::Com_gpio(), "gpio");

    std::atomic<bool> stop{false};
    std::thread tick([&] {
        while (!stop) {
            stTask_run(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    nubra::MD::reg(new app::Cloud(), "cloud");
    auto *ui = static_cast<xipc::Xipc *>(nubra::MD::get("xipc"));
    ASSERT_TRUE(wait_for([&] { return ui->get_connect_status() == 1; }, 10000));

    // The go process's view: two messages on "master2go".
    FILE *sub = popen("mosquitto_sub -h 127.0.0.1 -p 1883 -t master2go -C 2 -W 15", "r");
    ASSERT_NE(sub, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    handle("{\"name\":\"local_dev_obj_cmd\",\"items_dat\":[{\"dpid\":17,\"dpty\":0,\"dpval\":true}]}");
    EXPECT_TRUE(wait_for([&] { return gpio(root, 7) == "1"; }, 5000)) << gpio(root, 7);
    EXPECT_EQ(gpio(root, 8), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    handle("{\"name\":\"cloud_dev_report\",\"items_dat\":[{\"ver\":\"1\"}]}");

    // read(2), not a stream call: a stream call would hold the stream's lock while it waits, and the
    // product's log lines flush every stream.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fileno(sub), buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    pclose(sub);
    stop = true;
    tick.join();
    EXPECT_NE(out.find("{\"name\":\"wr\",\"seq\":111,\"appid\":\"xxx\",\"items_dat\":[{\"local_device_light_onoff\":"
                       "[false,true,false]}]}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"name\":\"wr\",\"items_dat\":[{\"ver\":\"1\"}]}"), std::string::npos) << out;
}
