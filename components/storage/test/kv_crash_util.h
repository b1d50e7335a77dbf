// The crash harness of the key-value store tests: a writer process runs a long random series of
// operations on one store and reports every result it saw; it ends by a SIGKILL (from the test,
// or from the file layer's crash point, with or without the power-cut model). A checker process
// then opens the store and must find exactly the state after the last acknowledged operation, or
// after the one operation the crash interrupted.
#pragma once

#include "kv_test_util.h"

#include "simplekv_io.h"

#include "pal_workq_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace kvc {

typedef std::map<std::string, std::string> State;

constexpr int kKeys = 24;

enum OpType { OP_WRITE, OP_DELETE, OP_REBUILD, OP_BACKUP, OP_FORMAT, OP_CHECKPOINT };

// Which operations a series holds.
enum Mix {
    MIX_ALL,          // writes, deletes, compactions, backups, formats
    MIX_CHANGES,      // writes and deletes only: nothing but the journal's own checkpoints
    MIX_CHECKPOINTS,  // MIX_ALL with explicit checkpoints besides
};

struct Op {
    OpType type;
    std::string key;
    std::string value;
};

inline std::string key_name(int i)
{
    char k[16];
    snprintf(k, sizeof(k), "k%02d", i);
    return k;
}

// Operation i of the series with this seed; the same on both sides of the fork.
inline Op op_of(uint32_t seed, uint32_t i, Mix mix = MIX_ALL)
{
    std::mt19937 rng(seed * 2654435761u ^ (i * 40503u + 17u));
    Op op;
    unsigned t = rng() % 200;
    op.type = t < 140 ? OP_WRITE : t < 180 ? OP_DELETE : t < 188 ? OP_REBUILD : t < 199 ? OP_BACKUP : OP_FORMAT;
    if (mix == MIX_CHANGES && op.type != OP_WRITE)
        op.type = OP_DELETE;
    if (mix == MIX_CHECKPOINTS && rng() % 8 == 0)
        op.type = OP_CHECKPOINT;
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

inline void apply_op(State &s, const Op &op)
{
    if (op.type == OP_WRITE)
        s[op.key] = op.value;
    else if (op.type == OP_DELETE)
        s.erase(op.key);
    else if (op.type == OP_FORMAT)
        s.clear();
}

inline int run_op(const Op &op)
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
    case OP_CHECKPOINT:
        return simplekv_checkpoint_now();
    }
    return -1;
}

inline std::vector<std::string> all_keys()
{
    std::vector<std::string> v;
    for (int i = 0; i < kKeys; i++)
        v.push_back(key_name(i));
    return v;
}

inline bool write_all(int fd, const void *p, size_t n)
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

inline std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, (size_t)n);
    return s;
}

// How a writer runs and ends.
struct Plan {
    Mix mix = MIX_ALL;
    uint32_t ckpt_changes = 0; // checkpoint settings of the writer (0: defaults)
    uint32_t ckpt_bytes = 0;
    bool model = false;        // the power-cut model: syncs are the model's, not the disk's
    int crash_at = -1;         // the writer ends at this write or sync from its open on (-1: the test kills it)
    bool power = false;        // ... after a power cut: what was not synced is gone
    int ckpt_victim = 0;       // k > 0: the crash point counts from the start of the k-th checkpoint op
    bool workq = false;        // the system work queue runs, as in the product: checkpoints off the lock
};

// The writer: reports (index, result) of every finished operation, runs until it is killed.
[[noreturn]] inline void writer(const kvt::StoreDir &d, uint32_t seed, const Plan &p, int ack_fd)
{
    simplekv_set_checkpoint(p.ckpt_changes, 0, p.ckpt_bytes);
    if (p.workq && pal_workq_init() != 0)
        _exit(5);
    if (p.model)
        kvio_powercut_model(1);
    if (p.crash_at >= 0 && p.ckpt_victim == 0)
        kvio_crash_at(p.crash_at, p.power);
    if (d.open() != 0)
        _exit(3);
    int checkpoints = 0;
    for (uint32_t i = 0;; i++) {
        Op op = op_of(seed, i, p.mix);
        if (op.type == OP_CHECKPOINT && ++checkpoints == p.ckpt_victim)
            kvio_crash_at(p.crash_at, p.power);
        int32_t rec[2] = {(int32_t)i, run_op(op)};
        if (!write_all(ack_fd, rec, sizeof(rec)))
            _exit(4);
    }
}

// The checker (a child too, so that the test process starts no threads before the next fork):
// opens the store, sends its state back and exits 0 when it matches one of the allowed states.
[[noreturn]] inline void checker(const kvt::StoreDir &d, const State &a, const State &b, int out_fd)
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

inline State parse_state(const std::string &blob)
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

struct Totals {
    int crashes = 0;
    int operations = 0;
    int interrupted = 0; // crashes whose interrupted operation took effect
};

// One crash of a writer on the store in d, which holds `state` before; afterwards `state` is what
// the store holds. plan_of chooses the writer's plan; with crash_at < 0 the test kills the writer
// after a random wait of up to max_wait_us.
template <class PlanOf>
void crash_once(const kvt::StoreDir &d, State &state, uint32_t seed, std::mt19937 &rng, PlanOf plan_of,
                long max_wait_us, Totals &t)
{
    Plan p = plan_of(rng);
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    pid_t w = fork();
    ASSERT_GE(w, 0);
    if (w == 0) {
        close(ack[0]);
        writer(d, seed, p, ack[1]);
    }
    close(ack[1]);
    if (p.crash_at < 0) {
        // Kill at a random moment: during the open (and its recovery) or in the middle of the series.
        struct timespec ts = {0, (long)((rng() % (unsigned long)max_wait_us) * 1000UL)};
        nanosleep(&ts, nullptr);
        kill(w, SIGKILL);
    }
    int status = 0;
    waitpid(w, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;
    std::string acks = read_all(ack[0]);
    close(ack[0]);
    t.crashes++;

    State a = state;
    size_t n = acks.size() / 8;
    for (size_t k = 0; k < n; k++) {
        int32_t rec[2];
        memcpy(rec, acks.data() + 8 * k, 8);
        ASSERT_EQ(rec[0], (int32_t)k);
        Op op = op_of(seed, (uint32_t)k, p.mix);
        if (rec[1] == 0)
            apply_op(a, op);
        else
            ASSERT_TRUE(op.type == OP_WRITE && rec[1] == SIMPLEKV_ERR_FULL)
                << "op " << k << " type " << op.type << " failed " << rec[1];
    }
    t.operations += (int)n;
    State b = a;
    apply_op(b, op_of(seed, (uint32_t)n, p.mix)); // the one the crash interrupted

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
    ASSERT_TRUE(WIFEXITED(status)) << "checker crashed (seed " << seed << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "store after the crash of seed " << seed << " (" << n
                                      << " acknowledged operations, crash point " << p.crash_at << ", power "
                                      << p.power << ") is neither the acknowledged state nor the next";
    State got = parse_state(blob);
    if (got != a)
        t.interrupted++;
    state = got;
}

} // namespace kvc
