// Helpers of the translation engine's tests: the OS mutexes as the engine's table, fixture files
// and small JSON edits, and a capture of the gateway log.
#pragma once

#include "kora_matter_mutex.h"
#include "pal_log.h"
#include "pal_system.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace dpt {

inline const matter_mutex_intf &os_mutexes()
{
    static const matter_mutex_intf t = {pal_mutex_create_init, pal_mutex_lock, pal_mutex_unlock, pal_mutex_release};
    return t;
}

inline std::string fixture_path(const std::string &name)
{
    return fx::source_dir() + "/components/dp_trans/test/files/" + name;
}

inline std::string fixture(const std::string &name) { return fx::slurp(fixture_path(name)); }

// A parsed fixture (the caller deletes it).
inline cJSON *fixture_json(const std::string &name)
{
    cJSON *j = cJSON_Parse(fixture(name).c_str());
    EXPECT_NE(nullptr, j) << name;
    return j;
}

inline std::string print(const cJSON *j)
{
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s != nullptr ? s : "";
    cJSON_free(s);
    return out;
}

// The gateway log's lines, kept while a test runs.
struct LogCapture {
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static void out(const char *t)
    {
        std::lock_guard<std::mutex> g(mu());
        lines().push_back(t);
    }
    static void start()
    {
        pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 2048, out);
        pal_log_add_output("dpt_capture", out);
        pal_log_set_level(LOG_LEVEL_DEBUG);
        clear();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }
    // Lines logged with text since the last clear (each line reaches the capture once per log
    // output).
    static int count(const std::string &text)
    {
        static const int copies = [] {
            PR_NOTICE("dpt: one line per log output");
            int n = raw_count("dpt: one line per log output");
            return n > 0 ? n : 1;
        }();
        return raw_count(text) / copies;
    }
    static int raw_count(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu());
        int n = 0;
        for (const auto &l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    static bool has(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu());
        for (const auto &l : lines()) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

} // namespace dpt
