// Test peers of the UI link: a tick thread driving the scheduler and an MQTT peer written on
// libmosquitto that plays the UI process (and the other local processes).
#pragma once

#include "test_fixtures.h"

#include <mosquitto.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app {
class Data_center;
}

namespace xt {

// Runs stTask_run(10) every 10 ms until destroyed.
class TickThread {
public:
    TickThread();
    ~TickThread();

private:
    std::atomic<bool> stop_{false};
    std::thread th_;
};

struct Received {
    std::string topic;
    std::string payload; // raw bytes, the trailing NUL included
};

// A client of the broker on 127.0.0.1:port that subscribes to the given topics and keeps every
// message it receives.
class Peer {
public:
    Peer(int port, const std::vector<std::string> &topics, const std::string &id = "");
    ~Peer();
    bool connected(int timeout_ms = 5000);
    // Publishes the bytes as they are (QoS 1); true when the broker took them.
    bool publish(const std::string &topic, const std::string &payload);
    // Waits for the first message not yet taken on topic for which pred holds; true when found.
    bool wait_for(const std::string &topic, const std::function<bool(const Received &)> &pred, int timeout_ms,
                  Received *out = nullptr);
    // Messages received on topic so far.
    std::vector<Received> on(const std::string &topic);
    void clear();

private:
    static void on_connect(struct mosquitto *, void *obj, int rc);
    static void on_message(struct mosquitto *, void *obj, const struct mosquitto_message *m);

    struct mosquitto *mosq_ = nullptr;
    std::vector<std::string> topics_;
    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<Received> got_;
    std::vector<bool> taken_;
    int subscribed_ = 0;
};

// Payload text without its trailing NUL.
std::string text_of(const Received &r);

// First column of the first row of a query on a SQLite file ("<none>" without a row, "<error...>").
std::string sql_one(const std::string &db_path, const std::string &query);

// An item of the "sys" table as the data centre holds it in memory, as compact JSON ("<none>"
// without one).
std::string sys_value(app::Data_center *dc, const char *item);

// The same item as stored in the root's database file.
std::string sys_stored(const fx::TempRoot &root, const char *item);

// Waits until pred holds, polling every 10 ms; true when it did within timeout_ms.
bool eventually(const std::function<bool()> &pred, int timeout_ms);

} // namespace xt
