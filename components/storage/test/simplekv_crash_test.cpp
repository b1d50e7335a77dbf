// Crash safety: a writer process runs a long random series of writes, rewrites, deletes, backups,
// compactions and formats on one store and is killed with SIGKILL at a random moment, hundreds of
// times over the same files. After every kill the store must open and hold exactly the state after
// the last operation the writer saw succeed, or after the one operation the kill interrupted.
#include "kv_test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace {

typedef std::map<std::string, std::string> State;

constexpr int kKeys = 24;

enum OpType { OP_WRITE, OP_DELETE, OP_REBUILD, OP_BACKUP, OP_FORMAT };

struct Op {
    OpType type;
    std::string key;
    std::string value;
};

std::string key_name(int i)
{
    char k[8];
    snprintf(k, sizeof(k), "k%02d", i);
    return k;
}

// Operation i of the series with this seed; the same on both sides of the fork.
Op op_of(uint32_t seed, uint32_t i)
{
    std::mt19937 rng(seed * 2654435761u ^ (i * 40503u + 17u));
    Op op;
    unsigned t = rng() % 200;
    op.type = t < 140 ? OP_WRITE : t < 180 ? OP_DELETE : t < 188 ? OP_REBUILD : t < 199 ? OP_BACKUP : OP_FORMAT;
    op.key = key_name((int)(rng() % kKeys));
    if (op.type == OP_WRITE) {
        size_t len = 1 + rng() % (rng() % 8 == 0 ? 2000 : 120);
        op.value.resize(len);
        for (char &c : op.value)
            c = (char)('a' + rng() % 26);
        op.value += "#" + std::to_string(seed) + "/" + std::to_string(i);
    }
    return op;
}

void apply_op(State &s, const Op &op)
{
    if (op.type == OP_WRITE)
        s[op.key] = op.value;
    else if (op.type == OP_DELETE)
        s.erase(op.key);
    else if (op.type == OP_FORMAT)
        s.clear();
}

int run_op(const Op &op)
{
    switch (op.type) {
    case OP_WRITE:
        return kvt::put(op.key, op.value);
    case OP_DELETE:
        return simplekv_delete(op.key.c_str());
    case OP_REBUILD:
        return simplekv_rebuild();
    case OP_BACKUP:
        return simplekv_backup_now();
    case OP_FORMAT:
        return simplekv_format();
    }
    return -1;
}

std::vector<std::string> all_keys()
{
    std::vector<std::string> v;
    for (int i = 0; i < kKeys; i++)
        v.push_back(key_name(i));
    return v;
}

bool write_all(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w <= 0)
            return false;
        c += w;
        n -= (size_t)w;
    }
    return true;
}

std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, (size_t)n);
    return s;
}

// The writer: reports (index, result) of every finished operation, runs until killed.
[[noreturn]] void writer(const kvt::StoreDir &d, uint32_t seed, int ack_fd)
{
    if (d.open() != 0)
        _exit(3);
    for (uint32_t i = 0;; i++) {
        int32_t rec[2] = {(int32_t)i, run_op(op_of(seed, i))};
        if (!write_all(ack_fd, rec, sizeof(rec)))
            _exit(4);
    }
}

// The checker (a child too, so that the test process starts no threads before the next fork):
// opens the store, sends its state back and exits 0 when it matches one of the allowed states.
[[noreturn]] void checker(const kvt::StoreDir &d, const State &a, const State &b, int out_fd)
{
    if (d.open() != 0)
        _exit(10);
    State got = kvt::snapshot(all_keys());
    std::string blob;
    for (auto &kv : got) {
        blob += kv.first + '\n' + std::to_string(kv.second.size()) + '\n' + kv.second;
    }
    write_all(out_fd, blob.data(), blob.size());
    if (got == a || got == b)
        _exit(0);
    for (auto &kv : got) {
        auto ia = a.find(kv.first);
        if (ia == a.end() || ia->second != kv.second)
            fprintf(stderr, "key %s: %.40s (allowed %.40s)\n", kv.first.c_str(), kv.second.c_str(),
                    ia == a.end() ? "<missing>" : ia->second.c_str());
    }
    for (auto &kv : a)
        if (!got.count(kv.first))
            fprintf(stderr, "key %s missing\n", kv.first.c_str());
    _exit(11);
}

State parse_state(const std::string &blob)
{
    State s;
    size_t p = 0;
    while (p < blob.size()) {
        size_t e1 = blob.find('\n', p);
        size_t e2 = blob.find('\n', e1 + 1);
        std::string k = blob.substr(p, e1 - p);
        size_t n = std::stoul(blob.substr(e1 + 1, e2 - e1 - 1));
        s[k] = blob.substr(e2 + 1, n);
        p = e2 + 1 + n;
    }
    return s;
}

} // namespace

TEST(KvCrash, KilledWriterNeverLosesAnAcknowledgedWrite)
{
    kvt::StoreDir d;
    State state; // what the store holds before the next writer starts
    std::mt19937 rng(20240611u);
    const int kKills = 300;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    int kills = 0, interrupted = 0, total_ops = 0;
    for (int iter = 0; iter < kKills && std::chrono::steady_clock::now() < deadline; iter++) {
        uint32_t seed = 1000u + (uint32_t)iter;
        int ack[2];
        ASSERT_EQ(pipe(ack), 0);
        pid_t w = fork();
        ASSERT_GE(w, 0);
        if (w == 0) {
            close(ack[0]);
            writer(d, seed, ack[1]);
        }
        close(ack[1]);
        // Kill at a random moment: during the open (and its recovery) or in the middle of the series.
        struct timespec ts = {0, (long)(rng() % 60000) * 1000L};
        nanosleep(&ts, nullptr);
        kill(w, SIGKILL);
        int status = 0;
        waitpid(w, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;
        std::string acks = read_all(ack[0]);
        close(ack[0]);
        kills++;

        State a = state;
        size_t n = acks.size() / 8;
        for (size_t k = 0; k < n; k++) {
            int32_t rec[2];
            memcpy(rec, acks.data() + 8 * k, 8);
            ASSERT_EQ(rec[0], (int32_t)k);
            Op op = op_of(seed, (uint32_t)k);
            if (rec[1] == 0)
                apply_op(a, op);
            else
                ASSERT_TRUE(op.type == OP_WRITE && rec[1] == SIMPLEKV_ERR_FULL)
                    << "op " << k << " type " << op.type << " failed " << rec[1];
        }
        total_ops += (int)n;
        State b = a;
        apply_op(b, op_of(seed, (uint32_t)n)); // the one the kill interrupted

        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            close(out[0]);
            checker(d, a, b, out[1]);
        }
        close(out[1]);
        std::string blob = read_all(out[0]);
        close(out[0]);
        waitpid(c, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "checker crashed after kill " << iter;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "store after kill " << iter << " (seed " << seed << ", " << n
                                          << " acknowledged operations) is neither the acknowledged state nor the next";
        State got = parse_state(blob);
        if (got != a)
            interrupted++;
        state = got;
    }
    EXPECT_GE(kills, 200) << "time bound reached early";
    RecordProperty("kills", kills);
    RecordProperty("operations", total_ops);
    printf("kills %d, acknowledged operations %d, interrupted operations that took effect %d\n", kills, total_ops,
           interrupted);
}
