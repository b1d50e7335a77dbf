// Helpers of the log upload tests over the LAN: a recorder in place of the LAN service's sender to
// client sockets, LAN commands from a given client, and a pump that moves the driven clock while a
// paced transfer runs.
#pragma once

#include "devos_test_util.h"

#include "kora_devos_log_upd.h"
#include "kora_svc_lan_ext.h"

#include <functional>
#include <thread>

namespace log_upd_test {

using namespace devos_test;

struct Frame {
    int socket;
    uint32_t cmd;
    std::string data;
};

class Lan {
public:
    static Lan &get()
    {
        static Lan l;
        return l;
    }
    void install()
    {
        kora_svc_lan_set_socket_sender(&Lan::send);
        qx_publish_event(EVENT_LAN_ENABLE, nullptr);
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        frames_.clear();
        gone_.clear();
    }
    std::vector<Frame> frames()
    {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    std::vector<Frame> of(int socket, uint32_t cmd)
    {
        std::vector<Frame> r;
        for (auto &f : frames())
            if (f.socket == socket && f.cmd == cmd)
                r.push_back(f);
        return r;
    }
    // The client on this socket has gone away: sends to it fail.
    void gone(int socket)
    {
        std::lock_guard<std::mutex> g(mu_);
        gone_.push_back(socket);
    }
    // Runs after each recorded frame, outside the recorder's lock.
    std::function<void(const Frame &)> on_send;

private:
    static int send(int socket, uint32_t cmd, const uint8_t *data, uint32_t len)
    {
        Lan &l = get();
        Frame f{socket, cmd, std::string((const char *)data, len)};
        {
            std::lock_guard<std::mutex> g(l.mu_);
            if (std::find(l.gone_.begin(), l.gone_.end(), socket) != l.gone_.end())
                return LAN_ERR_NO_CLIENT;
            l.frames_.push_back(f);
        }
        // The real service logs its sends too: the stream must not send these lines again.
        PR_DEBUG("lan frame %u to %d", (unsigned)cmd, socket);
        if (l.on_send)
            l.on_send(f);
        return 0;
    }
    std::mutex mu_;
    std::vector<Frame> frames_;
    std::vector<int> gone_;
};

// A LAN extension command from the client on socket.
inline int lan_cmd(int socket, const char *name, const char *data)
{
    LAN_EXT_CMD_CTX ctx = {socket, 1, 7, 0};
    char *err = nullptr;
    return kora_svc_lan_ext_proto_handle(&ctx, name, data, &err);
}

inline std::string answer(int step, int status, const std::string &name = "")
{
    char buf[160];
    kora_log_upd_build_answer(step, status, name.c_str(), buf, sizeof buf);
    return buf;
}

inline LOG_LEVEL level()
{
    LOG_LEVEL lv = -1;
    pal_log_get_level(&lv);
    return lv;
}

// Moves the driven clock 100 ms every millisecond while it lives.
class Pump {
public:
    Pump()
        : th_([this] {
              while (on_) {
                  advance(100);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~Pump()
    {
        on_ = false;
        th_.join();
    }

private:
    std::atomic<bool> on_{true};
    std::thread th_;
};

// A store with the meta report already made, the gateway's id, the LAN recorder and the service.
class LogUpdFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(root_.at("/data").c_str(), 0755), 0);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
        static const char v[] = "metas";
        ASSERT_EQ(0, wd_common_write(LOG_UPD_META_KEY, (const uint8_t *)v, sizeof v));
        snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "%s", "gwlog0001");
        uni_time_set(1767225600, UNI_TIME_SRC_SYNC); // 2026-01-01 00:00:00 UTC
        pal_log_set_level(LOG_LEVEL_INFO);
        ASSERT_EQ(0, kora_log_upd_init());
        Lan::get().install();
        Lan::get().clear();
        Log::get().clear();
    }
    void TearDown() override
    {
        Lan::get().on_send = nullptr;
        drain();
        kora_log_upd_deinit();
        drain();
        ws_db_uninit();
        pal_log_set_level(LOG_LEVEL_DEBUG);
    }
    fx::TempRoot root_{false};
};

} // namespace log_upd_test
