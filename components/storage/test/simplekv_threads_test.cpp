// The key-value store used from several threads at once: writers and readers of their own keys
// while another thread takes backups and compacts the file. Every read sees the writer's last
// value, and after a restart the store and the independent Python reader (values in hex) hold
// exactly the state the writers left.
#include "kv_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using kvt::get;
using kvt::put;

namespace {

constexpr int kWriters = 4;
constexpr int kKeysEach = 6;
constexpr int kOps = 300;

// Writer 2 with key 5 gives "t2k5". The writer number in the name keeps the key sets disjoint, so
// each writer can predict its own reads.
std::string key_of(int w, int k) { return "t" + std::to_string(w) + "k" + std::to_string(k); }

} // namespace

TEST(KvThreads, WritersReadersAndMaintenanceAtOnce)
{
    kvt::StoreDir d;
    ASSERT_EQ(d.open(), 0);
    // Sized before any thread starts and never resized. Writer w touches only models[w], and the
    // main thread reads the maps after the joins, so they need no lock.
    std::vector<std::map<std::string, std::string>> models(kWriters);
    std::atomic<int> writers_left{kWriters};
    std::atomic<int> faults{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; w++) {
        ts.emplace_back([w, &models, &writers_left, &faults] {
            // Fixed seeds, 77 to 80, repeat each writer's random sequence on every run; only the
            // interleaving between threads varies.
            std::mt19937 rng(77u + (unsigned)w);
            auto &m = models[w];
            for (int i = 0; i < kOps; i++) {
                std::string k = key_of(w, (int)(rng() % kKeysEach));
                if (rng() % 4 == 0) {
                    int r = simplekv_delete(k.c_str());
                    // A failed delete counts as a fault only if the model holds the key, since
                    // deleting an absent key may fail.
                    if (r == 0)
                        m.erase(k);
                    else if (m.count(k))
                        faults++;
                } else {
                    std::string v(1 + rng() % 200, (char)('a' + rng() % 26));
                    // The operation index makes every value of this writer distinct, so a stale
                    // read cannot pass as the current one.
                    v += "/" + std::to_string(i);
                    if (put(k, v) != 0)
                        faults++;
                    else
                        m[k] = v;
                }
                std::string probe = key_of(w, (int)(rng() % kKeysEach));
                std::string want = m.count(probe) ? m[probe] : "<missing>";
                if (get(probe) != want)
                    faults++;
            }
            writers_left--;
        });
    }
    std::atomic<int> maint_faults{0};
    ts.emplace_back([&] {
        for (int i = 0; writers_left.load() > 0; i++) {
            // Two backups, then a rebuild: i = 0 and 1 back up, i = 2 rebuilds.
            int r = i % 3 == 2 ? simplekv_rebuild() : simplekv_backup_now();
            if (r != 0)
                maint_faults++;
        }
    });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(maint_faults.load(), 0);

    std::map<std::string, std::string> all;
    std::vector<std::string> keys;
    for (int w = 0; w < kWriters; w++) {
        all.insert(models[w].begin(), models[w].end());
        // All 24 keys are queried, deleted ones included, so a key that reappears after the
        // restart breaks the comparison.
        for (int k = 0; k < kKeysEach; k++)
            keys.push_back(key_of(w, k));
    }
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(kvt::snapshot(keys), all);
    simplekv_close();

    cJSON *doc = kvt::py_decode(d.dir());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "error"), nullptr);
    std::map<std::string, std::string> py;
    cJSON *r;
    cJSON_ArrayForEach(r, cJSON_GetObjectItem(doc, "records"))
    {
        // Records not marked valid are skipped. The strings are copied into the map, so they
        // outlive cJSON_Delete.
        if (cJSON_GetObjectItem(r, "valid")->valueint)
            py[cJSON_GetObjectItem(r, "key")->valuestring] = cJSON_GetObjectItem(r, "value")->valuestring;
    }
    cJSON_Delete(doc);
    std::map<std::string, std::string> all_hex;
    for (auto &kv : all)
        all_hex[kv.first] = kvt::hex(kv.second);
    EXPECT_EQ(py, all_hex);
}
