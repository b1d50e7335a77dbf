// Helpers of the sub-device tests: a storage folder under a temporary root with the real key-value
// store and record databases, records, a driven monotonic clock and captured log lines.
#pragma once

#include "test_fixtures.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "subdev_core.h"
#include "subdev_limit.h"
#include "subdev_sto_rcd.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace sdt {

// A monotonic clock the test moves; starts at 1000 s.
inline std::atomic<uint64_t> &clock_ms()
{
    static std::atomic<uint64_t> ms{1000000};
    return ms;
}
inline uint64_t read_clock() { return clock_ms().load(); }
inline void drive_clock()
{
    static bool done = false; // set once: the timer thread reads the hook
    if (!done)
        uni_time_set_ms_clock(read_clock);
    done = true;
}
inline void advance_s(uint32_t s) { clock_ms() += (uint64_t)s * 1000; }

template <size_t N> void put(char (&buf)[N], const std::string &s)
{
    memset(buf, 0, N);
    memcpy(buf, s.data(), s.size() < N - 1 ? s.size() : N - 1);
}

inline subdev_dev_if rec(const std::string &id, const std::string &s_id = "sch1", uint8_t tp = 10)
{
    subdev_dev_if r;
    memset(&r, 0, sizeof r);
    put(r.id, id);
    put(r.s_id, s_id);
    put(r.pk, "pk_" + id.substr(0, 10));
    put(r.sw_ver, "1.0.0");
    r.tp = tp;
    return r;
}

inline std::string stored(const char *table, const std::string &key)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (rcd_entry_kv_read(table, key.c_str(), &d, &n) != 0)
        return "<none>";
    std::string s((const char *)d, n);
    pal_free(d);
    if (!s.empty() && s.back() == 0)
        s.pop_back();
    return s;
}

inline std::string kv(const std::string &key)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key.c_str(), &d, &n) != 0)
        return "<none>";
    std::string s((const char *)d, n);
    wd_common_free(d);
    return s;
}

// Log lines while it lives.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        pal_log_add_output("sdt_capture", &LogCapture::out);
    }
    ~LogCapture() { pal_log_remove_output("sdt_capture"); }
    bool has(const std::string &part)
    {
        std::lock_guard<std::mutex> g(mu());
        for (const std::string &l : lines())
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> g(mu());
        std::string s;
        for (const std::string &l : lines())
            s += l + "\n";
        return s;
    }

private:
    static void out(const char *text)
    {
        std::lock_guard<std::mutex> g(mu());
        lines().push_back(text);
    }
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

// The real stores under a fresh root.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_NOTICE);
        drive_clock();
        ASSERT_EQ(0, mkdir(root_.at("/data").c_str(), 0755));
        open_stores();
    }
    void TearDown() override
    {
        close_stores();
        subdev_limit_set_max_cnt(SUBDEV_LIMIT_DEFAULT);
    }
    void open_stores()
    {
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
    }
    void close_stores()
    {
        subdev_sto_rcd_deinit();
        rcd_db_uninit();
        ws_db_uninit();
    }
    void restart_stores()
    {
        close_stores();
        open_stores();
    }
    fx::TempRoot root_{false};
};

} // namespace sdt
