/*
 * Drives the scheduler and exchanges MQTT messages from background threads while a test waits on
 * the results. libmosquitto's thread appends each message to a list guarded by one mutex and
 * signals a condition variable, on which the waiting methods sleep. Separate helpers read the same
 * "sys" item from the data centre's memory and from the SQLite file, so that a test can tell a
 * value held from a value stored.
 */
#include "xipc_test_support.h"

#include "data_center.h"
#include "stTask.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <sqlite3.h>
#include <unistd.h>

namespace xt {

TickThread::TickThread()
{
    th_ = std::thread([this] {
        while (!stop_) {
            stTask_run(10);
            usleep(10000);
        }
    });
}

TickThread::~TickThread()
{
    // The flag must be set before the join, which then waits for the current round to end;
    // destroying a joinable std::thread would terminate the process.
    stop_ = true;
    th_.join();
}

Peer::Peer(int port, const std::vector<std::string> &topics, const std::string &id) : topics_(topics)
{
    mosquitto_lib_init();
    // The process id and the object's address keep default ids distinct, as a broker drops the
    // older client when a second one connects with the same id.
    std::string cid = id.empty() ? "peer_" + std::to_string(getpid()) + "_" + std::to_string((long)this) : id;
    mosq_ = mosquitto_new(cid.c_str(), true, this);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
}

Peer::~Peer()
{
    // loop_stop() without force waits for the network thread, which ends only after a disconnect.
    // The client is destroyed once no callback can run on this object.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Peer::on_connect(struct mosquitto *m, void *obj, int rc)
{
    Peer *p = static_cast<Peer *>(obj);
    if (rc != 0)
        return;
    // Done on every connect, because the clean session requested in the constructor makes the
    // broker forget the subscriptions when the link drops.
    for (const std::string &t : p->topics_)
        mosquitto_subscribe(m, nullptr, t.c_str(), 2);
    std::lock_guard<std::mutex> g(p->mtx_);
    p->subscribed_++;
    p->cv_.notify_all();
}

void Peer::on_message(struct mosquitto *, void *obj, const struct mosquitto_message *m)
{
    Peer *p = static_cast<Peer *>(obj);
    std::lock_guard<std::mutex> g(p->mtx_);
    p->got_.push_back({m->topic, std::string(static_cast<const char *>(m->payload), (size_t)m->payloadlen)});
    // taken_ runs parallel to got_, so both change under the same lock.
    p->taken_.push_back(false);
    p->cv_.notify_all();
}

bool Peer::connected(int timeout_ms)
{
    std::unique_lock<std::mutex> l(mtx_);
    bool ok = cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] { return subscribed_ > 0; });
    // Unlocked before the sleep so that on_message() can store messages meanwhile.
    l.unlock();
    // Let the subscriptions settle on the broker.
    usleep(200 * 1000);
    return ok;
}

bool Peer::publish(const std::string &topic, const std::string &payload)
{
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), (int)payload.size(), payload.data(), 1, false) ==
           MOSQ_ERR_SUCCESS;
}

// Messages that arrived before the call count too. Each match is marked as taken, so two calls
// with the same pred return two different messages. pred runs with mtx_ held and must not call
// on() or clear(), which lock it again.
bool Peer::wait_for(const std::string &topic, const std::function<bool(const Received &)> &pred, int timeout_ms,
                    Received *out)
{
    std::unique_lock<std::mutex> l(mtx_);
    auto found = [&]() -> bool {
        for (size_t i = 0; i < got_.size(); i++) {
            if (!taken_[i] && got_[i].topic == topic && pred(got_[i])) {
                taken_[i] = true;
                if (out)
                    *out = got_[i];
                return true;
            }
        }
        return false;
    };
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), found);
}

std::vector<Received> Peer::on(const std::string &topic)
{
    std::lock_guard<std::mutex> g(mtx_);
    std::vector<Received> r;
    for (auto &m : got_)
        if (m.topic == topic)
            r.push_back(m);
    return r;
}

void Peer::clear()
{
    std::lock_guard<std::mutex> g(mtx_);
    got_.clear();
    taken_.clear();
}

std::string text_of(const Received &r)
{
    std::string s = r.payload;
    if (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

std::string sys_value(app::Data_center *dc, const char *item)
{
    cJSON *v = dc->dbRam_readItem("sys", item);
    char *t = v ? cJSON_PrintUnformatted(v) : nullptr;
    std::string s = t ? t : "<none>";
    cJSON_free(t);
    cJSON_Delete(v);
    return s;
}

std::string sys_stored(const fx::TempRoot &root, const char *item)
{
    return sql_one(root.at("/customer/hausgear/quarniot.db"), std::string("SELECT ") + item + " FROM sys");
}

std::string sql_one(const std::string &db_path, const std::string &query)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it has to be closed as well.
        sqlite3_close(db);
        return "<error: open>";
    }
    std::string out = "<none>";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        out = std::string("<error: ") + sqlite3_errmsg(db) + ">";
    } else if (sqlite3_step(st) == SQLITE_ROW) {
        // The text belongs to the statement and is gone after finalize, hence the copy into out.
        const unsigned char *t = sqlite3_column_text(st, 0);
        out = t ? reinterpret_cast<const char *>(t) : "<null>";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Only the sleeps are counted, not the time spent in pred. With a timeout of 25 it is tried at 0,
// 10, 20 and 30 ms, and with 0 still once.
bool eventually(const std::function<bool()> &pred, int timeout_ms)
{
    for (int waited = 0;; waited += 10) {
        if (pred())
            return true;
        if (waited >= timeout_ms)
            return false;
        usleep(10000);
    }
}

} // namespace xt
