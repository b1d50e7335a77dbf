// Helpers of the record database tests: a storage folder under a temporary root, raw file access,
// log capture, and the independent Python reader/writer rdbfile.py.
#pragma once

#include "storage_test_util.h"
#include "test_fixtures.h"

#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "rcd_file_priv.h"

#include <cjson/cJSON.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rdbt {

using stt::exists;
using stt::hex;
using stt::slurp;
using stt::u32_at;

// A missing or unreadable path gives -1, so a test can tell it from an empty file, which gives 0.
inline long fsize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// The pointer borrows the string's buffer: it holds only while s lives unchanged, and for a
// temporary only to the end of the full expression.
inline const uint8_t *bytes(const std::string &s) { return (const uint8_t *)s.data(); }

// Lines logged while a LogCapture lives.
class LogCapture {
public:
    LogCapture()
    {
        kora_hal_log_init();
        // Emptied before the output is registered, so lines left by an earlier capture cannot
        // satisfy seen(). The buffer is static: two captures alive together would share it.
        lines().clear();
        pal_log_add_output("rdbt_capture", &LogCapture::out);
    }
    ~LogCapture() { pal_log_remove_output("rdbt_capture"); }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }
    // Matches text anywhere in a line and consumes nothing, so an old line keeps matching until
    // clear().
    bool seen(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu());
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Polls for a line (bounded; the pool runs the job soon after it is queued).
    bool wait_for(const std::string &text, int ms = 10000)
    {
        // The default 10000 ms makes 1000 rounds of 10 ms; below 10 ms there is no round, just the
        // last check.
        for (int i = 0; i < ms / 10; i++) {
            if (seen(text))
                return true;
            pal_system_sleep(10);
        }
        // Catches a line logged during the last sleep.
        return seen(text);
    }

private:
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    // The callback gets the text alone and no object, which is why the buffer and its mutex are
    // static. Logging threads and the test thread meet here, hence the lock.
    static void out(const char *text)
    {
        std::lock_guard<std::mutex> g(mu());
        lines().push_back(text);
    }
};

// A temporary root with the storage folder "/data" and an initialised manager.
class RcdFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_WARN);
        // Made through the host path below the temporary root, whereas rcd_db_init takes the path
        // as seen inside that root.
        mkdir((root_.path() + "/data").c_str(), 0755);
        ASSERT_EQ(0, rcd_db_init("/data"));
    }
    void TearDown() override
    {
        rcd_io_fail_writes(-1, 0);
        // Names the test closed itself, or whose create failed, are skipped when udb_find gives
        // null. The handle only answers that question, so its reference goes back before the
        // close.
        for (const std::string &n : opened_)
            if (udb *h = udb_find(n.c_str())) {
                udb_unref(h);
                rcd_db_close(n.c_str());
            }
        rcd_db_uninit();
    }
    int open(const std::string &name, uint32_t max = 4096, int bak = 1, int enc = 0)
    {
        // Recorded before the create, so TearDown looks at the name whatever the create returns.
        opened_.insert(name);
        // Filled by position: the order of the fields in RCD_DB_OPT_S matters here.
        RCD_DB_OPT_S o = {bak, enc};
        return rcd_db_create_ext(name.c_str(), max, &o);
    }
    std::string dir() const { return root_.path() + "/data/rcdDb/"; }
    std::string file(const std::string &n) const { return dir() + n + ".rdb"; }
    std::string bak(const std::string &n) const { return dir() + n + ".rdb_bak"; }
    // Shares folder and suffix with the databases, so file("qxRcdEncKey") would name this same
    // path.
    std::string keyfile() const { return dir() + "qxRcdEncKey.rdb"; }

    int put(const std::string &db, const std::string &key, const std::string &v)
    {
        return rcd_entry_kv_write(db.c_str(), key.c_str(), bytes(v), (uint32_t)v.size());
    }
    int append(const std::string &db, const std::string &v)
    {
        return rcd_entry_write(db.c_str(), bytes(v), (uint32_t)v.size());
    }
    // The value of a key, or "<error N>".
    std::string get(const std::string &db, const std::string &key)
    {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        int r = rcd_entry_kv_read(db.c_str(), key.c_str(), &d, &n);
        if (r != 0)
            return "<error " + std::to_string(r) + ">";
        // Copied by length, so zero bytes inside a value survive; the read's buffer is then ours
        // to free.
        std::string v((const char *)d, n);
        pal_free(d);
        return v;
    }
    // The record under the cursor, or "<error N>".
    std::string cur(const std::string &db, bool next = false, std::string *key = nullptr)
    {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        char *k = nullptr;
        int r = next ? rcd_entry_read_next_with_key(db.c_str(), &k, &d, &n)
                     : rcd_entry_read_with_key(db.c_str(), &k, &d, &n);
        if (r != 0)
            return "<error " + std::to_string(r) + ">";
        std::string v((const char *)d, n);
        // Copied before k is freed. After a failed read *key keeps its former content.
        if (key)
            *key = k;
        pal_free(d);
        pal_free(k);
        return v;
    }
    // Every record in order from the start, as "key=value" ("value" without key).
    std::vector<std::string> walk(const std::string &db)
    {
        std::vector<std::string> out;
        // A failed seek gives an empty list, just like a database without records.
        if (rcd_entry_lseek(db.c_str(), 0, 0) != 0)
            return out;
        std::string k;
        // The first read takes the record at the cursor, later ones advance. Any read error ends
        // the walk, and so would a stored value beginning with "<error". Key "a" with value "1"
        // gives "a=1".
        for (std::string v = cur(db, false, &k); v.rfind("<error", 0) != 0; v = cur(db, true, &k))
            out.push_back(k.empty() ? v : k + "=" + v);
        return out;
    }
    uint32_t num(const std::string &db)
    {
        // The return code is dropped; if the call leaves n alone, the result is 4294967295 and not
        // a believable 0.
        uint32_t n = 0xFFFFFFFF;
        rcd_entry_num_get(db.c_str(), &n);
        return n;
    }
    // Runs fn on the open handle of db.
    template <class F> void with(const std::string &db, F fn)
    {
        udb *h = udb_find(db.c_str());
        // On a missing handle this returns from with() alone: fn never runs, but the calling test
        // goes on.
        ASSERT_NE(nullptr, h);
        fn(h);
        // The reference ends here, so fn must not keep h. An ASSERT inside fn leaves just fn, and
        // this line still runs.
        udb_unref(h);
    }

    // rdbfile.py decode; the parsed JSON (caller deletes) or null.
    cJSON *py_decode(const std::string &path, bool with_key = false)
    {
        std::string out;
        std::string cmd = fx::python() + " " + fx::source_dir() + "/components/storage/test/rdbfile.py decode " + path;
        if (with_key)
            cmd += " " + keyfile();
        // Null means either that the script failed or that its output was not JSON.
        if (fx::sh(cmd, &out) != 0)
            return nullptr;
        return cJSON_Parse(out.c_str());
    }
    int py_write(const std::string &path, const std::string &spec, bool with_key = false)
    {
        fx::TempDir t;
        // The spec goes through a file to standard input, which spares quoting JSON for the shell;
        // t must outlive the command.
        fx::write_file(t / "spec.json", spec);
        std::string cmd = fx::python() + " " + fx::source_dir() + "/components/storage/test/rdbfile.py write " + path;
        if (with_key)
            cmd += " " + keyfile();
        return fx::sh(cmd + " < " + t / "spec.json");
    }
    int py_key(const std::string &hexkey)
    {
        return fx::sh(fx::python() + " " + fx::source_dir() + "/components/storage/test/rdbfile.py key " +
                      keyfile() + " " + hexkey);
    }

    // Destroyed after TearDown, so the folder still exists while the databases close.
    fx::TempRoot root_{false};
    std::set<std::string> opened_;
};

inline int jint(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    // The marker -12345 stands for a missing or non-numeric item. Values beyond int, such as
    // 3000000000, need jnum.
    return cJSON_IsNumber(v) ? (int)v->valuedouble : -12345;
}

inline double jnum(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

inline std::string jstr(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    // Keeps a missing item apart from an empty string.
    return cJSON_IsString(v) ? v->valuestring : std::string("<none>");
}

// Only a JSON true counts: a missing item, or the number 1, gives false.
inline bool jbool(const cJSON *o, const char *k) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, k)); }

} // namespace rdbt
