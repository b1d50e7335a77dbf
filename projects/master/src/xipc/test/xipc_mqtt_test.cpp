// The UI link's MQTT client against a real mosquitto broker on a free port.
#include "stTask.h"
#include "test_fixtures.h"
#include "xipc_mqtt.h"
#include "xipc_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

class MqttClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stTask_init();
        ASSERT_TRUE(broker.start());
        client = std::make_unique<xipc::Xipc_mqtt>("127.0.0.1", broker.port());
        client->set_connect_status_callback([this](int s) {
            std::lock_guard<std::mutex> g(mtx);
            statuses.push_back(s);
        });
        client->set_message_callback([this](const std::string &topic, const void *p, int len) {
            std::lock_guard<std::mutex> g(mtx);
            inbound.push_back({topic, std::string(static_cast<const char *>(p), (size_t)len)});
        });
    }
    void TearDown() override
    {
        client.reset();
        stTask_deinit();
    }
    void monitor() { xipc::Xipc_mqtt::stTask_MonitorMqttState(client.get(), nullptr); }
    bool connect()
    {
        monitor();
        return xt::eventually([this] { return client->get_connect_status() == 1; }, 5000);
    }
    std::vector<int> seen_statuses()
    {
        std::lock_guard<std::mutex> g(mtx);
        return statuses;
    }
    std::vector<xt::Received> seen_inbound()
    {
        std::lock_guard<std::mutex> g(mtx);
        return inbound;
    }
    bool inbound_has(const std::string &topic, const std::string &payload)
    {
        for (auto &r : seen_inbound())
            if (r.topic == topic && r.payload == payload)
                return true;
        return false;
    }

    fx::Broker broker;
    std::unique_ptr<xipc::Xipc_mqtt> client;
    std::mutex mtx;
    std::vector<int> statuses;
    std::vector<xt::Received> inbound;
};

TEST_F(MqttClientTest, NothingIsConnectedBeforeTheFirstMonitorRun)
{
    xt::Peer peer(broker.port(), {"master2ui"});
    ASSERT_TRUE(peer.connected());
    usleep(300 * 1000);
    EXPECT_EQ(client->get_connect_status(), 0);
    cJSON *msg = cJSON_Parse("{\"a\":1}");
    EXPECT_FALSE(client->mqtt_publish("master2ui", msg));
    EXPECT_FALSE(peer.wait_for("master2ui", [](const xt::Received &) { return true; }, 300));
    cJSON_Delete(msg);
    EXPECT_TRUE(seen_statuses().empty());
    // The monitor task is registered with its period.
    uint32_t period = 0, countdown = 0;
    ASSERT_EQ(stTask_get_state(xipc::Xipc_mqtt::monitor_task_name, &period, &countdown), 0);
    EXPECT_EQ(period, 2000u);
}

TEST_F(MqttClientTest, StatusChangesAreReportedOnceWhenSampled)
{
    ASSERT_TRUE(connect());
    EXPECT_TRUE(seen_statuses().empty()) << "the first sample read 0, as the last one";
    monitor();
    monitor();
    EXPECT_EQ(seen_statuses(), std::vector<int>{1});
    broker.stop();
    ASSERT_TRUE(xt::eventually([this] { return client->get_connect_status() == 0; }, 5000));
    monitor();
    EXPECT_EQ(seen_statuses(), (std::vector<int>{1, 0}));
}

TEST_F(MqttClientTest, SubscribesTheThreeInboundTopicsOnConnect)
{
    ASSERT_TRUE(connect());
    xt::Peer peer(broker.port(), {});
    ASSERT_TRUE(peer.connected());
    for (const char *t : {"go2master", "omvex2master", "ui2master", "master2ui", "other"})
        ASSERT_TRUE(peer.publish(t, std::string("x-") + t));
    ASSERT_TRUE(xt::eventually([this] { return seen_inbound().size() >= 3; }, 5000));
    usleep(200 * 1000);
    EXPECT_TRUE(inbound_has("go2master", "x-go2master"));
    EXPECT_TRUE(inbound_has("omvex2master", "x-omvex2master"));
    EXPECT_TRUE(inbound_has("ui2master", "x-ui2master"));
    EXPECT_EQ(seen_inbound().size(), 3u);
}

TEST_F(MqttClientTest, PublishedPayloadIsTheUnformattedTextAndItsNul)
{
    ASSERT_TRUE(connect());
    xt::Peer peer(broker.port(), {"master2ui"});
    ASSERT_TRUE(peer.connected());
    cJSON *msg = cJSON_Parse("{ \"name\" : \"wr\", \"seq\" : -1 }");
    ASSERT_TRUE(client->mqtt_publish("master2ui", msg));
    cJSON_Delete(msg);
    xt::Received r;
    ASSERT_TRUE(peer.wait_for("master2ui", [](const xt::Received &) { return true; }, 5000, &r));
    EXPECT_EQ(r.payload, std::string("{\"name\":\"wr\",\"seq\":-1}\0", 23));
    // Peers without a topic get nothing: the library refuses the empty topic.
    cJSON *one = cJSON_CreateNumber(1);
    EXPECT_FALSE(client->mqtt_publish("", one));
    cJSON_Delete(one);
}

TEST_F(MqttClientTest, LibraryReconnectAfterABrokerCrashSubscribesAgain)
{
    ASSERT_TRUE(connect());
    broker.kill_hard();
    ASSERT_TRUE(xt::eventually([this] { return client->get_connect_status() == 0; }, 5000));
    ASSERT_TRUE(broker.start());
    // No monitor run: the library reconnects by itself, and the connect subscribes again.
    ASSERT_TRUE(xt::eventually([this] { return client->get_connect_status() == 1; }, 10000));
    xt::Peer peer(broker.port(), {});
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(xt::eventually(
        [&] {
            peer.publish("ui2master", "again");
            usleep(100 * 1000);
            return inbound_has("ui2master", "again");
        },
        5000));
}

TEST_F(MqttClientTest, MonitorKeepsTryingWhileTheBrokerIsAway)
{
    broker.kill_hard();
    for (int i = 0; i < 3; i++)
        monitor();
    EXPECT_EQ(client->get_connect_status(), 0);
    EXPECT_TRUE(seen_statuses().empty());
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(connect());
    monitor();
    EXPECT_EQ(seen_statuses(), std::vector<int>{1});
}

} // namespace
