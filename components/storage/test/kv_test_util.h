// Helpers of the key-value store tests: a store folder under a temporary root, raw file access,
// and the independent Python reader/writer kvfile.py.
#pragma once

#include "storage_test_util.h"
#include "test_fixtures.h"

#include "pkl_root.h"
#include "simplekv.h"
#include "simplekv_fmt.h"

#include <cjson/cJSON.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace kvt {

using stt::exists;
using stt::hex;
using stt::slurp;
using stt::u32_at;

// A temporary root with an empty store folder "/data/kv/" (logical), closed store on both ends.
class StoreDir {
public:
    StoreDir() : root_(false)
    {
        mkdir((root_.path() + "/data").c_str(), 0755);
        mkdir(dir().c_str(), 0755);
        simplekv_close();
    }
    ~StoreDir() { simplekv_close(); }
    const char *logical() const { return "/data/kv/"; }
    std::string dir() const { return root_.path() + "/data/kv"; }
    std::string file(const std::string &name) const { return dir() + "/" + name; }
    std::string data() const { return file(KV_DATA_FILE); }
    std::string bak() const { return file(KV_BAK_FILE); }
    std::string keyf() const { return file(KV_KEY_FILE); }
    int open() const { return simplekv_open(logical(), store_key(), 16); }
    static const uint8_t *store_key()
    {
        static const uint8_t k[16] = {0x51, 0x75, 0x61, 0x72, 0x6e, 0x4b, 0x76, 0x53,
                                      0x74, 0x6f, 0x72, 0x65, 0x4b, 0x65, 0x79, 0x21};
        return k;
    }

private:
    fx::TempRoot root_;
};

inline void patch(const std::string &path, size_t off, const std::string &bytes)
{
    std::string s = slurp(path);
    if (s.size() < off + bytes.size())
        s.resize(off + bytes.size());
    memcpy(&s[off], bytes.data(), bytes.size());
    fx::write_file(path, s);
}

inline int put(const std::string &key, const std::string &value)
{
    return simplekv_write(key.c_str(), (const uint8_t *)value.data(), (uint32_t)value.size());
}

// The value of a key, or "<missing>" / "<error N>".
inline std::string get(const std::string &key)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = simplekv_read(key.c_str(), &data, &len);
    if (r == -3)
        return "<missing>";
    if (r != 0)
        return "<error " + std::to_string(r) + ">";
    std::string v((const char *)data, len);
    simplekv_free(data);
    return v;
}

// The stored values of the given keys (missing keys left out; a failing read shows as its code).
inline std::map<std::string, std::string> snapshot(const std::vector<std::string> &keys)
{
    std::map<std::string, std::string> m;
    for (const std::string &k : keys) {
        std::string v = get(k);
        if (v != "<missing>")
            m[k] = v;
    }
    return m;
}

// Runs kvfile.py; the parsed JSON output (caller deletes), null when it did not run.
inline cJSON *py_decode(const std::string &dir)
{
    std::string out;
    std::string cmd = fx::python() + " " + fx::source_dir() + "/components/storage/test/kvfile.py decode " + dir;
    if (fx::sh(cmd, &out) != 0)
        return nullptr;
    return cJSON_Parse(out.c_str());
}

inline int py_write(const std::string &dir, int version, const std::string &items_json)
{
    fx::TempDir t;
    std::string items = t / "items.json";
    fx::write_file(items, items_json);
    std::string cmd = fx::python() + " " + fx::source_dir() + "/components/storage/test/kvfile.py write " + dir + " " +
                      std::to_string(version) + " < " + items;
    return fx::sh(cmd);
}

} // namespace kvt
