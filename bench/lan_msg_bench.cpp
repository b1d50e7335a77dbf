// Reliable LAN messaging's memory: 16 peers with 256 queued 1 KiB texts each, sent through the
// simple MQ as a module of the cluster sends them (the peers do not answer: nothing leaves the
// queues while they are measured). Beside it: the same texts' own heap blocks alone. Both figures
// are the heap in use (mallinfo2) at the peak, less what was in use before.
#include "bench_util.h"
#include "lan_msg_reliable_trans.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

constexpr int PEERS = 16;
constexpr int PER_PEER = 256;
constexpr size_t TEXT = 1024;

size_t heap_used()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

char *make_text(int n)
{
    char *t = (char *)pal_malloc(TEXT);
    memset(t, 'a' + n % 26, TEXT - 1);
    t[TEXT - 1] = 0;
    return t;
}

void lan_msg_queue_memory(benchmark::State &state)
{
    uni_time_init();
    gw_thread_pool_init();
    lan_msg_reli_cfg cfg = {PEERS, 5, 10, 5, 256};
    void *h = nullptr;
    lan_mq_send_service s;
    memset(&s, 0, sizeof(s));
    strcpy(s.name, "LAN_BENCH");
    s.direction = LAN_MQ_MASTER_TO_NODE;
    if (lan_msg_reli_trans_init(&cfg) != 0 || lan_simple_mq_init() != 0 || lan_simple_mq_add_send_service(&s, &h) != 0)
        return pbench::fail(state, "start");
    char ids[PEERS][16];
    for (int p = 0; p < PEERS; p++) {
        snprintf(ids[p], sizeof(ids[p]), "gw%02d", p);
        lan_msg_add_peer_node(ids[p]);
    }
    double kb = 0;
    for (auto _ : state) {
        size_t before = heap_used();
        for (int i = 0; i < PER_PEER; i++)
            for (int p = 0; p < PEERS; p++)
                if (lan_simple_mq_send(h, ids[p], make_text(i), nullptr) != 0)
                    return pbench::fail(state, "send");
        size_t after = heap_used();
        kb = after > before ? (double)(after - before) / 1024 : 0;
        state.PauseTiming();
        for (int p = 0; p < PEERS; p++) {
            lan_msg_del_peer_node(ids[p]);
            lan_msg_add_peer_node(ids[p]);
        }
        state.ResumeTiming();
    }
    state.counters["mem_kB"] = kb;
    lan_simple_mq_deinit();
}

void lan_msg_texts_memory(benchmark::State &state)
{
    double kb = 0;
    std::vector<char *> texts;
    texts.reserve(PEERS * PER_PEER);
    for (auto _ : state) {
        size_t before = heap_used();
        for (int i = 0; i < PEERS * PER_PEER; i++)
            texts.push_back(make_text(i));
        size_t after = heap_used();
        kb = after > before ? (double)(after - before) / 1024 : 0;
        for (char *t : texts)
            pal_free(t);
        texts.clear();
    }
    state.counters["mem_kB"] = kb;
}

} // namespace

BENCHMARK(lan_msg_queue_memory)->Iterations(3);
BENCHMARK(lan_msg_texts_memory)->Iterations(3);

int main(int argc, char **argv)
{
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    return pbench::run_main(argc, argv);
}
