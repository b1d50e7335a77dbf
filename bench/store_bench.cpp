// The cost of one acknowledged change in the key-value store and in a record database, beside
// SQLite with the same durability per write (WAL, synchronous=FULL, one transaction per write)
// and beside a bare write+fsync of the same bytes, all in folders on the same disk. Every
// operation is timed on its own; the counters give the median and the 99th percentile of those
// times and, per operation, the page-cache bytes it dirtied, the bytes it handed to write calls,
// the syncs it asked for (all of the calling thread) and the bytes the disk wrote meanwhile.
#include "bench_util.h"

#include "kora_ws_db_kv.h"
#include "kora_base_utilities.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "rcd_db.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Keys written before the write benchmark empties its store again (untimed): the key-value store
// holds at most 512 records, the record database at most RCD_MAX_LEN bytes.
constexpr int NEW_KEYS_MAX = 400;
constexpr size_t NEW_BYTES_MAX = 256u * 1024u;
// Byte limit of the benchmark's record database: rewrites append, and a merge compacts the file
// when the limit is reached (its cost falls on the write that meets it).
constexpr uint32_t RCD_MAX_LEN = 1u << 20;

class Store {
public:
    virtual ~Store() = default;
    virtual bool put(const char *key, const std::string &v) = 0;
    virtual bool get(const char *key, size_t expect) = 0;
    virtual bool del(const char *key) = 0;
};

// The gateway's key-value entry points over the store in <root>/data/kv/.
class KvStore : public Store {
public:
    explicit KvStore(const std::string &root)
    {
        pkl_root_set(root.c_str());
        mkdir((root + "/data").c_str(), 0755);
        mkdir((root + "/data/kv").c_str(), 0755);
        ok_ = ws_db_init("/data/kv/", nullptr) == 0;
    }
    ~KvStore() override { ws_db_uninit(); }
    bool ok() const { return ok_; }
    bool put(const char *key, const std::string &v) override
    {
        return wd_common_write(key, (const uint8_t *)v.data(), (uint32_t)v.size()) == 0;
    }
    bool get(const char *key, size_t expect) override
    {
        uint8_t *d = nullptr;
        uint32_t len = 0;
        bool r = wd_common_read(key, &d, &len) == 0 && len == expect;
        benchmark::DoNotOptimize(d);
        wd_common_free(d);
        return r;
    }
    bool del(const char *key) override { return wd_common_delete(key) == 0; }

private:
    bool ok_ = false;
};

// Keyed records of one record database in <root>/data/rcdDb/; a write or delete is followed by a
// flush, which the database otherwise runs 1 s after the last change, so that every figure is of
// a change that survives a power cut.
class RcdStore : public Store {
public:
    explicit RcdStore(const std::string &root)
    {
        pkl_root_set(root.c_str());
        mkdir((root + "/data").c_str(), 0755);
        ok_ = rcd_db_init("/data") == 0 && rcd_db_create(NAME, RCD_MAX_LEN) == 0;
    }
    ~RcdStore() override
    {
        rcd_db_close(NAME);
        rcd_db_uninit();
    }
    bool ok() const { return ok_; }
    bool put(const char *key, const std::string &v) override
    {
        return rcd_entry_kv_write(NAME, key, (const uint8_t *)v.data(), (uint32_t)v.size()) == 0 &&
               rcd_db_flush(NAME) == 0;
    }
    bool get(const char *key, size_t expect) override
    {
        uint8_t *d = nullptr;
        uint32_t len = 0;
        bool r = rcd_entry_kv_read(NAME, key, &d, &len) == 0 && len == expect;
        benchmark::DoNotOptimize(d);
        pal_free(d);
        return r;
    }
    bool del(const char *key) override { return rcd_entry_kv_delete(NAME, key) == 0 && rcd_db_flush(NAME) == 0; }
    // The write alone, left to the flush timer.
    bool put_unsynced(const char *key, const std::string &v)
    {
        return rcd_entry_kv_write(NAME, key, (const uint8_t *)v.data(), (uint32_t)v.size()) == 0;
    }
    bool flush() { return rcd_db_flush(NAME) == 0; }

private:
    static constexpr const char *NAME = "bench";
    bool ok_ = false;
};

// One table in WAL mode with synchronous=FULL; every statement is its own transaction.
class SqliteStore : public Store {
public:
    explicit SqliteStore(const std::string &root)
    {
        std::string path = root + "/bench.sqlite";
        ok_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK &&
              exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") &&
              exec("CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB NOT NULL)") &&
              prep("INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)", &put_) &&
              prep("SELECT v FROM kv WHERE k = ?1", &get_) && prep("DELETE FROM kv WHERE k = ?1", &del_);
    }
    ~SqliteStore() override
    {
        sqlite3_finalize(put_);
        sqlite3_finalize(get_);
        sqlite3_finalize(del_);
        sqlite3_close(db_);
    }
    bool ok() const { return ok_; }
    bool put(const char *key, const std::string &v) override
    {
        sqlite3_bind_text(put_, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_blob(put_, 2, v.data(), (int)v.size(), SQLITE_STATIC);
        return step_done(put_);
    }
    bool get(const char *key, size_t expect) override
    {
        sqlite3_bind_text(get_, 1, key, -1, SQLITE_STATIC);
        bool r = false;
        if (sqlite3_step(get_) == SQLITE_ROW) {
            // A copy for the caller, as the stores hand out.
            size_t n = (size_t)sqlite3_column_bytes(get_, 0);
            void *d = malloc(n);
            memcpy(d, sqlite3_column_blob(get_, 0), n);
            benchmark::DoNotOptimize(d);
            free(d);
            r = n == expect;
        }
        sqlite3_reset(get_);
        return r;
    }
    bool del(const char *key) override
    {
        sqlite3_bind_text(del_, 1, key, -1, SQLITE_STATIC);
        return step_done(del_);
    }

private:
    bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool prep(const char *sql, sqlite3_stmt **st) { return sqlite3_prepare_v2(db_, sql, -1, st, nullptr) == SQLITE_OK; }
    static bool step_done(sqlite3_stmt *st)
    {
        bool r = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
        return r;
    }
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *put_ = nullptr, *get_ = nullptr, *del_ = nullptr;
    bool ok_ = false;
};

// The floor of a durable change: the value's bytes written over an open file and synced; a read
// is a pread of them into a new buffer.
class FileStore : public Store {
public:
    explicit FileStore(const std::string &root) { fd_ = open((root + "/bare.bin").c_str(), O_RDWR | O_CREAT, 0644); }
    ~FileStore() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool put(const char *, const std::string &v) override
    {
        return pwrite(fd_, v.data(), v.size(), 0) == (ssize_t)v.size() && fsync(fd_) == 0;
    }
    bool get(const char *, size_t expect) override
    {
        void *d = malloc(expect);
        bool r = pread(fd_, d, expect, 0) == (ssize_t)expect;
        benchmark::DoNotOptimize(d);
        free(d);
        return r;
    }
    bool del(const char *) override { return false; }

private:
    int fd_ = -1;
};

enum class Op { write, rewrite, read, del };

// One store under measurement with its own keys, value and sums.
struct Lane {
    Lane(const char *p, Store *s, Op o, const std::string &v) : prefix(p), store(s), op(o), value(v) {}
    const char *prefix; // counter names ("" for the store the benchmark is named after)
    Store *store;
    Op op;
    std::string value;
    int fresh = 0;
    double seconds = 0;
    std::vector<double> times; // every timed operation, for the percentiles
    pbench::io_totals io;
};

// The q-quantile (0..1) of the times in microseconds, by the nearest rank.
double quantile_us(std::vector<double> t, double q)
{
    if (t.empty())
        return 0;
    size_t k = (size_t)(q * (double)(t.size() - 1) + 0.5);
    std::nth_element(t.begin(), t.begin() + (long)k, t.end());
    return t[k] * 1e6;
}

// Untimed preparation of the next operation; false when it failed.
bool prepare(Lane &l, char *key, size_t key_len)
{
    if (l.op == Op::write) {
        if (l.fresh == NEW_KEYS_MAX || (size_t)l.fresh * l.value.size() >= NEW_BYTES_MAX) {
            for (int i = 0; i < l.fresh; i++) {
                snprintf(key, key_len, "bench-new-%d", i);
                l.store->del(key);
            }
            l.fresh = 0;
        }
        snprintf(key, key_len, "bench-new-%d", l.fresh++);
        return true;
    }
    snprintf(key, key_len, "bench-key");
    if (l.op == Op::rewrite)
        l.value[0] = l.value[0] == 'a' ? 'b' : 'a';
    return l.op != Op::del || l.store->put(key, l.value);
}

// One timed operation; its time in seconds, or a negative value when it failed.
double timed_op(Lane &l, const char *key)
{
    pbench::io_sample a = pbench::io_now();
    double t0 = pbench::now_s();
    bool ok = l.op == Op::read  ? l.store->get(key, l.value.size())
              : l.op == Op::del ? l.store->del(key)
                                : l.store->put(key, l.value);
    double t1 = pbench::now_s();
    l.io.add(a, pbench::io_now());
    l.seconds += t1 - t0;
    l.times.push_back(t1 - t0);
    return ok ? t1 - t0 : -1;
}

// The operation on the store beside the same operation on SQLite and the bare file (for which a
// write, a rewrite and a delete are all one write+fsync), in turns within every iteration so
// that all three see the same disk: a shared disk's sync time drifts by a factor of ten within
// seconds. The benchmark's time is the store's; its counters hold the baselines' figures.
void run_lanes(benchmark::State &state, Store &self, Store &sqlite, Store &file, Op op)
{
    const size_t size = (size_t)state.range(0);
    std::string v(size, 'v');
    for (size_t i = 0; i < size; i++)
        v[i] = (char)('a' + i % 26);
    Op file_op = op == Op::read ? Op::read : Op::rewrite;
    Lane lanes[3] = {{"", &self, op, v}, {"sqlite_", &sqlite, op, v}, {"file_", &file, file_op, v}};
    for (Lane &l : lanes)
        if ((l.op == Op::rewrite || l.op == Op::read) && !l.store->put("bench-key", l.value))
            return pbench::fail(state, "first write failed");
    char key[32];
    uint64_t turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; k++) {
            Lane &l = lanes[(turn + (uint64_t)k) % 3];
            if (!prepare(l, key, sizeof key))
                return pbench::fail(state, "write before the delete failed");
            double t = timed_op(l, key);
            if (t < 0)
                return pbench::fail(state, "operation failed");
            if (&l == &lanes[0])
                state.SetIterationTime(t);
        }
        turn++;
    }
    using C = benchmark::Counter;
    for (const Lane &l : lanes) {
        std::string p = l.prefix;
        if (!p.empty())
            state.counters[p + "us"] = C(l.seconds * 1e6, C::kAvgIterations);
        state.counters[p + "p50_us"] = C(quantile_us(l.times, 0.50));
        state.counters[p + "p99_us"] = C(quantile_us(l.times, 0.99));
        state.counters[p + "disk_B"] = C((double)l.io.write_bytes, C::kAvgIterations);
        state.counters[p + "write_B"] = C((double)l.io.wchar, C::kAvgIterations);
        state.counters[p + "fsyncs"] = C((double)l.io.syncs, C::kAvgIterations);
        if (pbench::dev_counted())
            state.counters[p + "dev_B"] = C((double)l.io.dev_bytes, C::kAvgIterations);
    }
}

// Each run with stores of its own in a new folder.
template <class S> void store_op(benchmark::State &state, Op op)
{
    std::string dir = pbench::scratch_dir();
    mkdir((dir + "/sqlite").c_str(), 0755);
    mkdir((dir + "/file").c_str(), 0755);
    {
        S s(dir);
        SqliteStore q(dir + "/sqlite");
        FileStore f(dir + "/file");
        if (s.ok() && q.ok() && f.ok())
            run_lanes(state, s, q, f, op);
        else
            pbench::fail(state, "a store did not open");
    }
    pbench::remove_tree(dir);
}

void kv_write(benchmark::State &s) { store_op<KvStore>(s, Op::write); }
void kv_rewrite(benchmark::State &s) { store_op<KvStore>(s, Op::rewrite); }
void kv_read(benchmark::State &s) { store_op<KvStore>(s, Op::read); }
void kv_delete(benchmark::State &s) { store_op<KvStore>(s, Op::del); }
void rcd_write(benchmark::State &s) { store_op<RcdStore>(s, Op::write); }
void rcd_rewrite(benchmark::State &s) { store_op<RcdStore>(s, Op::rewrite); }
void rcd_read(benchmark::State &s) { store_op<RcdStore>(s, Op::read); }
void rcd_delete(benchmark::State &s) { store_op<RcdStore>(s, Op::del); }

// What an acknowledgment pays for waiting on rcd_db_flush: one rewrite of a record of the given
// size (untimed, as the change before an answer), then the flush alone (timed); size 0 times a
// flush with nothing new since the last one.
void rcd_flush(benchmark::State &state)
{
    const size_t size = (size_t)state.range(0);
    std::string dir = pbench::scratch_dir();
    {
        RcdStore s(dir);
        std::string v(size ? size : 16, 'v');
        std::vector<double> times;
        pbench::io_totals io;
        if (!s.ok() || !s.put("bench-key", v)) {
            pbench::fail(state, "the store did not open");
        } else {
            for (auto _ : state) {
                v[0] = v[0] == 'a' ? 'b' : 'a';
                if (size && !s.put_unsynced("bench-key", v))
                    return pbench::fail(state, "write failed");
                pbench::io_sample a = pbench::io_now();
                double t0 = pbench::now_s();
                bool ok = s.flush();
                double t1 = pbench::now_s();
                io.add(a, pbench::io_now());
                if (!ok)
                    return pbench::fail(state, "flush failed");
                state.SetIterationTime(t1 - t0);
                times.push_back(t1 - t0);
            }
            using C = benchmark::Counter;
            state.counters["p50_us"] = C(quantile_us(times, 0.50));
            state.counters["p99_us"] = C(quantile_us(times, 0.99));
            state.counters["disk_B"] = C((double)io.write_bytes, C::kAvgIterations);
            state.counters["fsyncs"] = C((double)io.syncs, C::kAvgIterations);
        }
    }
    pbench::remove_tree(dir);
}
BENCHMARK(rcd_flush)->Arg(0)->Arg(256)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);

#define STORE_BENCH(fn) BENCHMARK(fn)->Arg(16)->Arg(256)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond)
STORE_BENCH(kv_write);
STORE_BENCH(kv_rewrite);
STORE_BENCH(kv_delete);
STORE_BENCH(rcd_write);
STORE_BENCH(rcd_rewrite);
STORE_BENCH(rcd_delete);
// A read takes a few microseconds but its iteration about a hundred times that (the baselines' reads
// and the I/O counters read around every operation): a second of reads is some 500,000 of them
// and 90 s of real time a repetition. A fiftieth of a second is thousands of reads (2,000 to
// 23,000), plenty for a 99th percentile; bench/report.py names these rows with it.
STORE_BENCH(kv_read)->MinTime(0.02);
STORE_BENCH(rcd_read)->MinTime(0.02);

} // namespace

int main(int argc, char **argv)
{
    // Logging as the product runs it, at warning level (the event bus that the stores announce
    // themselves on would otherwise start it at debug level).
    kora_base_utilities_init();
    pal_log_set_level(LOG_LEVEL_WARN);
    // The system work queue, as the product starts it: the key-value store's checkpoints run there.
    pal_workq_init();
    return pbench::run_main(argc, argv);
}
