// The cost of one acknowledged change in the key-value store and in a record database, beside
// SQLite with the same durability per write (WAL, synchronous=FULL, one transaction per write)
// and beside a bare write+fsync of the same bytes. Every operation is timed on its own; the
// counters give, per operation, the bytes sent towards the disk, the bytes handed to write calls
// and the syncs the calling thread asked for.
#include "bench_util.h"

#include "kora_ws_db_kv.h"
#include "kora_base_utilities.h"
#include "pal_log.h"
#include "pal_system.h"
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

#include <memory>
#include <string>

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

void run_ops(benchmark::State &state, Store &s, Op op)
{
    const size_t size = (size_t)state.range(0);
    {
        std::string v(size, 'v');
        for (size_t i = 0; i < size; i++)
            v[i] = (char)('a' + i % 26);
        if ((op == Op::rewrite || op == Op::read) && !s.put("bench-key", v)) {
            pbench::fail(state, "first write failed");
            return;
        }
        pbench::io_totals io;
        int fresh = 0;
        char key[32];
        for (auto _ : state) {
            // Untimed preparation.
            if (op == Op::write) {
                if (fresh == NEW_KEYS_MAX || (size_t)fresh * size >= NEW_BYTES_MAX) {
                    for (int i = 0; i < fresh; i++) {
                        snprintf(key, sizeof key, "bench-new-%d", i);
                        s.del(key);
                    }
                    fresh = 0;
                }
                snprintf(key, sizeof key, "bench-new-%d", fresh++);
            } else {
                snprintf(key, sizeof key, "bench-key");
                if (op == Op::del && !s.put(key, v)) {
                    pbench::fail(state, "write before the delete failed");
                    break;
                }
                if (op == Op::rewrite)
                    v[0] = v[0] == 'a' ? 'b' : 'a';
            }
            pbench::io_sample a = pbench::io_now();
            double t0 = pbench::now_s();
            bool ok = op == Op::read ? s.get(key, size) : op == Op::del ? s.del(key) : s.put(key, v);
            double t1 = pbench::now_s();
            pbench::io_sample b = pbench::io_now();
            state.SetIterationTime(t1 - t0);
            io.add(a, b);
            if (!ok) {
                pbench::fail(state, "operation failed");
                break;
            }
        }
        using C = benchmark::Counter;
        state.counters["disk_B"] = C((double)io.write_bytes, C::kAvgIterations);
        state.counters["write_B"] = C((double)io.wchar, C::kAvgIterations);
        state.counters["fsyncs"] = C((double)io.syncs, C::kAvgIterations);
    }
}

// Each run in a store of its own in a new folder.
template <class S> void store_op(benchmark::State &state, Op op)
{
    std::string dir = pbench::scratch_dir();
    {
        S s(dir);
        if (s.ok())
            run_ops(state, s, op);
        else
            pbench::fail(state, "store did not open");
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
void sqlite_write(benchmark::State &s) { store_op<SqliteStore>(s, Op::write); }
void sqlite_rewrite(benchmark::State &s) { store_op<SqliteStore>(s, Op::rewrite); }
void sqlite_read(benchmark::State &s) { store_op<SqliteStore>(s, Op::read); }
void sqlite_delete(benchmark::State &s) { store_op<SqliteStore>(s, Op::del); }
void file_write_fsync(benchmark::State &s) { store_op<FileStore>(s, Op::rewrite); }
void file_read(benchmark::State &s) { store_op<FileStore>(s, Op::read); }

#define STORE_BENCH(fn) BENCHMARK(fn)->Arg(16)->Arg(256)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond)
STORE_BENCH(kv_write);
STORE_BENCH(kv_rewrite);
STORE_BENCH(kv_read);
STORE_BENCH(kv_delete);
STORE_BENCH(rcd_write);
STORE_BENCH(rcd_rewrite);
STORE_BENCH(rcd_read);
STORE_BENCH(rcd_delete);
STORE_BENCH(sqlite_write);
STORE_BENCH(sqlite_rewrite);
STORE_BENCH(sqlite_read);
STORE_BENCH(sqlite_delete);
STORE_BENCH(file_write_fsync);
STORE_BENCH(file_read);

} // namespace

int main(int argc, char **argv)
{
    // Logging as the product runs it, at warning level (the event bus that the stores announce
    // themselves on would otherwise start it at debug level).
    kora_base_utilities_init();
    pal_log_set_level(LOG_LEVEL_WARN);
    return pbench::run_main(argc, argv);
}
