// Zigbee gateway core: the link-quality module (named and all-devices queries).
#include "kora_z3_lqi.h"

#include "kora_z3_com_pro.h"
#include "kora_z3_msg.h"
#include "kora_z3_nwk_report.h"
#include "kora_z3_radio.h"

#include "gw_http_report_meta.h"
#include "kora_gw_base_event.h"
#include "kora_iot_sdk_api.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// State shared by the named and the all-devices query, guarded by s_mu. The nodes buffer is
// allocated when package 0 arrives, the marks buffer only after the last package has passed its
// checks; free_list_locked releases both together. Both kinds of query write pending.
struct lqi_ctx {
    char pending[26];   // the device of the last named query
    char seq[20];       // sequence text of the all-devices query
    uint16_t node_cnt;  // route-table nodes received
    uint8_t pkg_num;    // packages of the list
    uint8_t *nodes;     // pkg_num x 800 bytes
    uint8_t *marks;     // one per node: failed answers, or Z3_LQI_MARK_DONE
    uint32_t retry;     // of the named-query report
};

std::mutex s_mu; // the context
lqi_ctx s_ctx = {};
// Runs END, START, CYCLE and back to END. The last route package sets START, the worker alone
// moves on to CYCLE, and a new request may set END from another thread to stop a running query. It
// is atomic so that the worker can poll it without s_mu.
std::atomic<int> s_stat{Z3_LQI_STAT_END};
TIMER_ID s_single_tm = nullptr;
Z3_LQI_THREAD_CB s_thread_cb = nullptr;
bool s_inited = false;

// The all-devices worker: woken when the last package completed the list (a semaphore of the
// port, which outlives the process's static objects at exit).
SEM_HANDLE s_wk_sem = nullptr;
THREAD_HANDLE s_wk = nullptr;

// The exchange returns the value really replaced, so the log stays right when two threads change
// the status together. It takes no lock, which lets all_query_run call it with s_mu held.
void set_stat(int to)
{
    int from = s_stat.exchange(to);
    PR_DEBUG("Change allsubdev lqi query status: [ %d ---> %d]", from, to);
}

void eui_text(const uint8_t *e, char out[17]) { kora_z3_eui_to_id(e, out); }

void pause_ms(uint32_t ms) { kora_z3_msg_pause(ms); }

void single_tm_cb(TIMER_ID, void *);

void single_tm_start(void)
{
    if (s_single_tm)
        sys_start_timer(s_single_tm, 1000, 0);
}

// Reports the pending device a second after it was asked for. The id is copied so that s_mu is
// free while the report is built. Each failure raises retry and rearms the timer: with a limit of
// N, the first report and N - 1 retries make N tries, after which the count and the pending id are
// cleared.
void single_tm_cb(TIMER_ID, void *)
{
    char id[26];
    {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(id, s_ctx.pending, sizeof id);
    }
    int r = kora_z3_lqi_single_rept(id);
    std::lock_guard<std::mutex> g(s_mu);
    if (r != 0) {
        s_ctx.retry++;
        if (s_ctx.retry <= Z3_LQI_SINGLE_RETRY - 1) {
            PR_DEBUG("Retry lqi.");
            single_tm_start();
            return;
        }
        PR_ERR("Out of retry cnt:%d.", Z3_LQI_SINGLE_RETRY - 1);
    }
    s_ctx.retry = 0;
    memset(s_ctx.pending, 0, sizeof s_ctx.pending);
}

// The caller must hold s_mu. The zero node count matters as much as the null pointers: with it,
// node_id and the mark functions refuse every index.
void free_list_locked(void)
{
    pal_free(s_ctx.nodes);
    pal_free(s_ctx.marks);
    s_ctx.nodes = nullptr;
    s_ctx.marks = nullptr;
    s_ctx.node_cnt = 0;
    s_ctx.pkg_num = 0;
}

// The node's id text (empty for a zero EUI-64).
void node_id(uint16_t i, char id[17])
{
    std::lock_guard<std::mutex> g(s_mu);
    id[0] = 0;
    // An entry takes 8 bytes, so node 3 starts at byte 24. A list that is gone, or an index past
    // the count, leaves the text empty.
    if (s_ctx.nodes && i < s_ctx.node_cnt)
        eui_text(s_ctx.nodes + 8 * i, id);
    if (strcmp(id, "0000000000000000") == 0)
        id[0] = 0;
}

// A missing list or an index out of range reads as done, so a worker still looping with an older
// count skips those nodes instead of reading past the buffer.
uint8_t mark_get(uint16_t i)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_ctx.marks && i < s_ctx.node_cnt ? s_ctx.marks[i] : Z3_LQI_MARK_DONE;
}

void mark_set(uint16_t i, uint8_t v)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_ctx.marks && i < s_ctx.node_cnt)
        s_ctx.marks[i] = v;
}

// A failed lookup counts as offline.
bool online(const char *id)
{
    int on = 0;
    return kora_iot_get_dev_online_stat(id, &on) == 0 && on;
}

// An lqi of 0 stands for "no value yet": both report functions return -6 for it. Clearing the
// cache therefore makes them fail until a fresh value has been stored, instead of sending an old
// one.
void clear_link_cache(subdev_dev_if *d)
{
    d->lqi = 0;
    d->rssi = 0;
}

// One answer of a node in a pass: true once the node is done.
bool cycle_answer(uint16_t i, const char *id, const char *seq)
{
    int n = i + 1;
    if (!online(id)) {
        PR_DEBUG("[CYCLE_STAT-%d]: dev %s is offline.", n, id);
        mark_set(i, Z3_LQI_MARK_DONE);
        return true;
    }
    {
        std::lock_guard<std::mutex> g(s_mu);
        snprintf(s_ctx.pending, sizeof s_ctx.pending, "%s", id);
    }
    // A report that goes out finishes the node; the 600 ms pause then spaces it from the next
    // node's report.
    if (kora_z3_lqi_mq65_rept(id, seq) == 0) {
        mark_set(i, Z3_LQI_MARK_DONE);
        pause_ms(600);
        return true;
    }
    // Until the node is done, its mark counts the failed passes, so the value read here is the
    // number of earlier failures.
    uint8_t cnt = (uint8_t)(mark_get(i) + 1);
    mark_set(i, cnt);
    PR_DEBUG("[CYCLE_STAT-%d]: dev %s, Retry [%d] MQ65 lqi.", n, id, cnt);
    // The first three failures are only counted. From the fourth on, the node is asked for by
    // itself, given a second to answer and reported again within the same pass.
    if (cnt > 3) {
        if (kora_z3_route_table_request(id, 1) != 0)
            PR_ERR("kora_z3_GetZ3RouteTable err");
        PR_DEBUG("Single req node:%s lqi", id);
        pause_ms(1000);
        if (kora_z3_lqi_mq65_rept(id, seq) == 0) {
            mark_set(i, Z3_LQI_MARK_DONE);
            return true;
        }
    }
    // The last pass gives the node one more second and one more report before the error is logged.
    if (cnt >= Z3_LQI_PASSES) {
        pause_ms(1000);
        if (kora_z3_lqi_mq65_rept(id, seq) == 0) {
            mark_set(i, Z3_LQI_MARK_DONE);
            return true;
        }
        PR_ERR("[CYCLE_STAT-%d]: dev %s, Out of retry cnt %d.", n, id, Z3_LQI_PASSES);
    }
    return false;
}

void all_query_end(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(s_ctx.pending, 0, sizeof s_ctx.pending);
    free_list_locked();
}

// The whole all-devices query, START to END.
void all_query_run(void)
{
    uint16_t cnt;
    {
        std::lock_guard<std::mutex> g(s_mu);
        // The count is taken once for the whole run. Should the list be replaced meanwhile,
        // node_id, mark_get and mark_set check each index against the current list under the lock.
        cnt = s_ctx.nodes ? s_ctx.node_cnt : 0;
        if (!s_ctx.nodes) {
            PR_ERR("nodes_eui64 is NULL.");
            set_stat(Z3_LQI_STAT_END);
            return;
        }
    }
    PR_DEBUG("ALL subdev lqi query prepare start (sta:%d) [%dnodes]", s_stat.load(), cnt);
    char seq[20];
    for (;;) {
        // The status is read afresh on each turn, so a change made by another thread decides the
        // next step. Leaving the loop goes through the END branch, which frees the list.
        int st = s_stat.load();
        if (st == Z3_LQI_STAT_START) {
            {
                std::lock_guard<std::mutex> g(s_mu);
                if (s_ctx.marks)
                    memset(s_ctx.marks, 0, s_ctx.node_cnt);
                // The sequence text is copied here, so this cycle's reports carry one text even if
                // a new request overwrites s_ctx.seq.
                memcpy(seq, s_ctx.seq, sizeof seq);
            }
            for (uint16_t i = 0; i < cnt; i++) {
                char id[17];
                node_id(i, id);
                int n = i + 1;
                subdev_dev_if *d = id[0] ? kora_iot_get_dev_if(id) : nullptr;
                if (!id[0]) {
                    PR_DEBUG("[START_STAT-%d]: subdev_eui64str:%s, eui64 is null.", n, id);
                    mark_set(i, Z3_LQI_MARK_DONE);
                } else if (!online(id)) {
                    PR_DEBUG("[START_STAT-%d]: subdev_eui64str:%s, dev is offline.", n, id);
                    mark_set(i, Z3_LQI_MARK_DONE);
                } else if (!d) {
                    PR_DEBUG("[START_STAT-%d]: subdev_eui64str:%s, failed to find dev.", n, id);
                    mark_set(i, Z3_LQI_MARK_DONE);
                } else if ((d->uddd >> 24) & 1) {
                    // Bit 24 of uddd marks a sleepy device. Its cached values are kept and its
                    // mark stays open, so the cycle can report the last known lqi.
                    PR_DEBUG("[START_STAT-%d]: subdev_eui64str:%s, sleepy dev.", n, id);
                } else {
                    clear_link_cache(d);
                    PR_DEBUG("[START_STAT-%d]: subdev_eui64str:%s", n, id);
                }
            }
            int expect = Z3_LQI_STAT_START;
            // Moves on only if the status is still START. A plain store would overwrite an END set
            // during the loop above and carry on with a query that had been stopped.
            if (!s_stat.compare_exchange_strong(expect, Z3_LQI_STAT_CYCLE))
                continue;
            PR_DEBUG("Change allsubdev lqi query status: [ %d ---> %d]", Z3_LQI_STAT_START, Z3_LQI_STAT_CYCLE);
        } else if (st == Z3_LQI_STAT_CYCLE) {
            PR_DEBUG("-------Updata all nodes lqi-------");
            int r = kora_z3_route_table_request(nullptr, 2);
            if (r != 0) {
                PR_ERR("Get all z3 nodes Lqi Err, ret: %d", r);
                set_stat(Z3_LQI_STAT_END);
                continue;
            }
            // Waiting time in seconds, growing with the list: 45 nodes give 4 + 5 = 9, and 120
            // nodes give 17, which is cut to 15.
            uint32_t wait = cnt / 10 + 5;
            if (wait > 15)
                wait = 15;
            bool left = false;
            for (uint32_t s = 0; s < wait; s++) {
                // The wait is cut into one-second pauses so that a status change is noticed
                // between them and not after the full time.
                pause_ms(1000);
                if (s_stat.load() != Z3_LQI_STAT_CYCLE) {
                    set_stat(Z3_LQI_STAT_END);
                    PR_ERR("all_sub_dev_lqi_status is invalid. Exit wait!");
                    left = true;
                    break;
                }
            }
            if (left)
                continue;
            PR_DEBUG("-------Start send nodes lqi by MQ65-------");
            // Each pass visits the nodes not yet marked done. Once all are done, the remaining
            // passes cost no more than the mark lookups.
            for (int pass = 0; pass < Z3_LQI_PASSES && s_stat.load() == Z3_LQI_STAT_CYCLE; pass++) {
                for (uint16_t i = 0; i < cnt; i++) {
                    if (s_stat.load() != Z3_LQI_STAT_CYCLE) {
                        PR_ERR("all_sub_dev_lqi_status is invalid.");
                        set_stat(Z3_LQI_STAT_END);
                        break;
                    }
                    if (mark_get(i) == Z3_LQI_MARK_DONE)
                        continue;
                    char id[17];
                    node_id(i, id);
                    cycle_answer(i, id, seq);
                }
            }
            set_stat(Z3_LQI_STAT_END);
        } else {
            // An unknown status is turned into END first, so the cleanup below runs for it too.
            if (st != Z3_LQI_STAT_END) {
                PR_ERR("ALL_LQI_STAT invalid: %d.", st);
                set_stat(Z3_LQI_STAT_END);
            }
            all_query_end();
            PR_DEBUG("ALL subdev lqi end of query.");
            return;
        }
    }
}

void worker(void *)
{
    for (;;) {
        if (kora_hal_semaphore_wait(s_wk_sem, 0xFFFFFFFFu) != 0)
            continue;
        pause_ms(1000);
        all_query_run();
    }
}

void worker_kick(void) { kora_hal_semaphore_post(s_wk_sem); }

// The gateway core's route-table pages: the list's 16-bit node total is rebuilt from the byte the
// host sends (pages of 100, so the total lies in the last page's hundred).
void route_page_put(uint8_t page, uint8_t pages, uint8_t cnt, uint8_t total8, const uint8_t (*eui)[8])
{
    uint8_t buf[Z3_LQI_PKG_BYTES];
    memset(buf, 0, sizeof buf);
    // At most one package of entries is copied and the rest of buf stays zero, because
    // kora_z3_lqi_route_nodes_set copies a full package whatever the node count.
    memcpy(buf, eui, (size_t)(cnt > Z3_LQI_PKG_NODES ? Z3_LQI_PKG_NODES : cnt) * 8);
    // Rebuilds the total from its low byte. With 3 pages, lo is 201; a total of 300 arrives as 44,
    // (uint8_t)(44 - 201) is 99, and 201 + 99 gives 300 again.
    uint32_t lo = pages ? (pages - 1u) * Z3_LQI_PKG_NODES + 1 : 0;
    uint32_t total = lo + (uint8_t)(total8 - lo);
    kora_z3_lqi_route_nodes_set(page, pages, cnt, (uint16_t)total, buf);
}

} // namespace

int kora_z3_lqi_all_stat(void) { return s_stat.load(); }

uint32_t kora_z3_lqi_single_retries(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_ctx.retry;
}

// A null callback is refused, so a registered one can be replaced but not removed.
int kora_z3_lqi_thread_cb_register(Z3_LQI_THREAD_CB cb)
{
    if (!cb) {
        PR_ERR("invalid param: cbs");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_thread_cb = cb;
    return 0;
}

int kora_z3_lqi_init(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_inited)
            return 0;
    }
    int r = pal_sw_timer_create(single_tm_cb, nullptr, &s_single_tm);
    if (r != 0) {
        PR_ERR("create tm msg fail. %d", r);
        return r;
    }
    // The semaphore must exist before the worker starts, since waiting on it is the first thing
    // the worker does.
    r = kora_hal_semaphore_create_init(&s_wk_sem, 0, 1);
    if (r != 0) {
        PR_ERR("create tm msg fail. %d", r);
        return r;
    }
    THREAD_CFG_T tc = {8192, 3, "z3_lqi_all"};
    r = pal_thread_create_and_start(&s_wk, nullptr, nullptr, worker, nullptr, &tc);
    if (r != 0) {
        PR_ERR("create tm msg fail. %d", r);
        return r;
    }
    log_seq_set_limit(Z3_LQI_SEQ_LIMIT);
    // The timer, semaphore and worker are ready by now, because the event and the route-page hook
    // both lead to code that uses them. A failed subscription is only logged: init goes on and
    // returns 0.
    r = gw_event_subscribe(GW_EVT_LQI_QRY, "z3lqi", __z3_lqi_qry_evt_cb, SUBSCRIBE_TYPE_NORMAL);
    if (r != 0)
        PR_ERR("gw_event_subscribe err: %d", r);
    z3_nwk_report_ops ops = {route_page_put};
    kora_z3_nwk_report_set_ops(&ops);
    gw_http_report_meta("z3Lqi", "{\"z3Lqi\":true,\"z3LqiAll\":true}");
    std::lock_guard<std::mutex> g(s_mu);
    s_inited = true;
    return 0;
}

int __z3_lqi_qry_evt_cb(void *data)
{
    const gw_lqi_qry_msg *m = (const gw_lqi_qry_msg *)data;
    if (!m || !m->req) {
        PR_ERR("err data");
        return -2;
    }
    // Other query types are passed over with 0, not treated as errors.
    if (m->type != 0)
        return 0;
    return kora_z3_lqi_mq64_handle(m->req);
}

// Serves up to three requests from one message. A thread_lqi item is handed to the registered
// callback first and does not end the handling. After that z3_lqi_all takes precedence, and the
// named list in z3_lqi is read only when that item is absent.
int kora_z3_lqi_mq64_handle(cJSON *req)
{
    Z3_LQI_THREAD_CB tcb;
    {
        // The callback is copied out so that it runs without s_mu held and may itself call
        // functions here that take the lock.
        std::lock_guard<std::mutex> g(s_mu);
        tcb = s_thread_cb;
    }
    if (cJSON_GetObjectItem(req, "thread_lqi") && tcb)
        tcb(req);
    cJSON *all = cJSON_GetObjectItem(req, "z3_lqi_all");
    if (all) {
        // The item must be a non-zero number: 1 is accepted, while 0 and the JSON value true both
        // return -2.
        if (!cJSON_IsNumber(all) || all->valuedouble == 0) {
            PR_ERR("MQ 64 query param invalid, exit.");
            return -2;
        }
        cJSON *seq = cJSON_GetObjectItem(req, "seq");
        if (!cJSON_IsString(seq) || !seq->valuestring) {
            PR_ERR("Seq is null.");
            return -8;
        }
        PR_DEBUG("ALL subdev lqi query seq: %s.", seq->valuestring);
        {
            std::lock_guard<std::mutex> g(s_mu);
            // Stored before the route table is asked for, because the worker picks it up once the
            // complete list has arrived. Text beyond 19 characters is cut.
            snprintf(s_ctx.seq, sizeof s_ctx.seq, "%s", seq->valuestring);
        }
        if (s_stat.load() != Z3_LQI_STAT_END) {
            set_stat(Z3_LQI_STAT_END);
            pause_ms(200);
        }
        int r = kora_z3_route_table_eui64_request();
        if (r != 0)
            PR_ERR("GetZ3RouteTableNodesEui64Info Failed (ret:%d)", r);
        return r;
    }
    // A named query also ends a running all-devices query; the two share the pending id.
    set_stat(Z3_LQI_STAT_END);
    cJSON *arr = cJSON_GetObjectItem(req, "z3_lqi");
    if (!arr) {
        PR_ERR("no z3_lqi params.\n");
        return -8;
    }
    int n = cJSON_GetArraySize(arr);
    for (int i = 0; i < n; i++) {
        cJSON *e = cJSON_GetArrayItem(arr, i);
        if (!e) {
            PR_ERR("qx_cJSON_GetArrayItem  failed, item: %d", i);
            return -9;
        }
        cJSON *id = cJSON_GetObjectItem(e, "id");
        if (!cJSON_IsString(id)) {
            PR_ERR("qx_cJSON_GetObjectItem id failed");
            return -9;
        }
        if (!online(id->valuestring)) {
            PR_DEBUG("dev:%s,is offline,do not query.", id->valuestring);
            continue;
        }
        subdev_dev_if *d = kora_iot_get_dev_if(id->valuestring);
        if (!d) {
            PR_ERR("Failed to find dev:%s", id->valuestring);
            continue;
        }
        // A device that is not sleepy loses its cached value, so the timer's report fails and
        // retries until a new one arrives. A sleepy device keeps its last value and can be
        // reported from it.
        if (!((d->uddd >> 24) & 1)) {
            PR_DEBUG("not sleepy dev, clear lqi cache.");
            clear_link_cache(d);
        }
        if (kora_z3_route_table_request(id->valuestring, 1) != 0) {
            PR_ERR("seq log is null");
            return -1;
        }
        {
            std::lock_guard<std::mutex> g(s_mu);
            snprintf(s_ctx.pending, sizeof s_ctx.pending, "%s", id->valuestring);
            s_ctx.retry = 0;
        }
        single_tm_start();
    }
    return 0;
}

// Collects the route-table packages. Index 0 starts a new list, later ones add to it, and the last
// one checks the counts, creates the marks and wakes the worker. The eui64 pointer must give a
// full Z3_LQI_PKG_BYTES even when fewer nodes are used. A package that is not the last returns 0
// once stored.
int kora_z3_lqi_route_nodes_set(uint8_t index, uint8_t num, uint8_t nodes, uint16_t total, const uint8_t *eui64)
{
    if (!eui64) {
        PR_ERR("nodes_eui64 is null.");
        return -2;
    }
    if (index >= num) {
        PR_ERR("Packages num err, index:%d, num:%d", index, num);
        return -2;
    }
    if (nodes > Z3_LQI_PKG_NODES)
        return -2;
    bool last;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (index == 0) {
            // Package 0 drops whatever list was there, so a half-received one cannot mix with the
            // new one.
            free_list_locked();
            s_ctx.nodes = (uint8_t *)pal_malloc((size_t)num * Z3_LQI_PKG_BYTES);
            if (!s_ctx.nodes) {
                PR_ERR("s_lqi_ctx.nodes_eui64 Malloc failed.");
                return -3;
            }
            memset(s_ctx.nodes, 0, (size_t)num * Z3_LQI_PKG_BYTES);
            s_ctx.pkg_num = num;
            s_ctx.node_cnt = nodes;
        } else {
            // The buffer was sized from the package count in package 0. A different count now
            // would break the bound that index < num gives the copy below.
            if (!s_ctx.nodes || num != s_ctx.pkg_num) {
                PR_ERR("s_lqi_ctx.nodes_eui64 Malloc failed !!");
                return -3;
            }
            if ((uint32_t)s_ctx.node_cnt + nodes > total) {
                PR_ERR("NodesNum ERR: rev:%d, routetbl:%d", s_ctx.node_cnt + nodes, total);
                return -1;
            }
            s_ctx.node_cnt = (uint16_t)(s_ctx.node_cnt + nodes);
        }
        memcpy(s_ctx.nodes + (size_t)index * Z3_LQI_PKG_BYTES, eui64, Z3_LQI_PKG_BYTES);
        PR_DEBUG("receive a package, [%d/%d]nodes", nodes, total);
        last = index + 1 == num;
        if (!last)
            return 0;
        // Catches a lost package: with 100, 100 and 50 nodes and the middle one missing, 150 is
        // compared with 250 and the list is dropped.
        if (s_ctx.node_cnt != total) {
            PR_ERR("NodesNum ERR: rev:%d, routetbl:%d", s_ctx.node_cnt, total);
            free_list_locked();
            s_stat = Z3_LQI_STAT_END;
            return -1;
        }
        // The packages are filled in index order: the nodes are the first node_cnt entries only
        // when every package but the last is full.
        if (num > 1 && (uint32_t)(num - 1) * Z3_LQI_PKG_NODES + nodes != total) {
            // The sum can match while the entries have gaps. Two packages of 60 with a total of
            // 120 pass the check above, but 100 + 60 is 160, so the list is refused here.
            PR_ERR("NodesNum ERR: rev:%d, routetbl:%d", s_ctx.node_cnt, total);
            free_list_locked();
            s_stat = Z3_LQI_STAT_END;
            return -1;
        }
        // An empty list still asks for one byte, since an allocation of size zero may return null
        // and would look like a failure.
        s_ctx.marks = (uint8_t *)pal_malloc(s_ctx.node_cnt ? s_ctx.node_cnt : 1);
        if (!s_ctx.marks) {
            free_list_locked();
            return -3;
        }
        memset(s_ctx.marks, 0, s_ctx.node_cnt ? s_ctx.node_cnt : 1);
    }
    // The status must be START before the worker is woken: a worker that finds END frees the list
    // at once.
    set_stat(Z3_LQI_STAT_START);
    worker_kick();
    return 0;
}

int kora_z3_lqi_log_time(uint32_t value, uint8_t id) { return log_seq_record(Z3_LQI_SEQ_LOG, id, LS_TYPE_INT, value); }

// Uses two consecutive ids, the device text at id and its lqi at id + 1. The second record is
// skipped when the first one fails.
int kora_z3_lqi_log_node(const char *dev_id, uint8_t lqi, uint8_t id)
{
    if (!dev_id)
        PR_ERR("euid64 str is NULL");
    int r = log_seq_record(Z3_LQI_SEQ_LOG, id, LS_TYPE_STR, (intptr_t)(dev_id ? dev_id : ""));
    if (r == 0)
        r = log_seq_record(Z3_LQI_SEQ_LOG, (uint8_t)(id + 1), LS_TYPE_INT, lqi);
    return r;
}

int kora_z3_lqi_log_end(const char *text, uint8_t id)
{
    return log_seq_record_report_str(Z3_LQI_SEQ_LOG, id, LS_TYPE_STR, text ? text : "");
}

// Logs the path from the device to the gateway as one sequence: the time at id 0, the device at 1
// and 2, then two ids for each hop. With two hops these are 3 to 6, and the closing "z3_gw" entry
// takes id 7.
int kora_z3_lqi_single_rept(const char *dev_id)
{
    PR_DEBUG("==================Z3_LQI:starting upload single data===============");
    subdev_dev_if *d = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!d) {
        PR_ERR("!!ERROR!!:Failed to find dev:%s", dev_id ? dev_id : "");
        return -952;
    }
    if (d->lqi == 0) {
        PR_DEBUG("can not get lqi, dev:%s", dev_id);
        return -6;
    }
    kora_z3_lqi_log_time(uni_time_get_posix(), 0);
    kora_z3_lqi_log_node(d->id, d->lqi, 1);
    uint8_t next = 3;
    // At most the entries the sequence holds; a device met twice ends the walk.
    char seen[10][26];
    uint32_t nseen = 0;
    snprintf(seen[nseen++], 26, "%s", d->id);
    subdev_dev_if *cur = d;
    // A hop uses next and next + 1, and the test keeps next + 2 below the limit so that the
    // closing entry still has an id.
    while (cur->fnode_dev_id[0] && next + 2 < Z3_LQI_SEQ_LIMIT) {
        bool again = false;
        for (uint32_t i = 0; i < nseen; i++)
            again = again || strcmp(seen[i], cur->fnode_dev_id) == 0;
        if (again)
            break;
        subdev_dev_if *hop = kora_iot_get_dev_if(cur->fnode_dev_id);
        // An unknown hop ends the walk but not the report: the part found so far is still closed
        // and 0 is returned.
        if (!hop) {
            PR_ERR("!!ERROR!!:Failed to find dev:%s", cur->fnode_dev_id);
            break;
        }
        kora_z3_lqi_log_node(hop->id, hop->lqi, next);
        next = (uint8_t)(next + 2);
        if (nseen < 10)
            snprintf(seen[nseen++], 26, "%s", hop->id);
        cur = hop;
    }
    PR_DEBUG("zigbee_LQI_rpt_end");
    kora_z3_lqi_log_end("z3_gw", next);
    return 0;
}

// Sends one device's lqi as JSON: a one-element z3_lqi array with nodeid and lqi, followed by seq
// and reqType. A non-zero result means nothing was sent, which cycle_answer counts as a failed
// try.
int kora_z3_lqi_mq65_rept(const char *dev_id, const char *seq)
{
    PR_DEBUG("=====Z3_LQI:starting upload MQ single data=====");
    subdev_dev_if *d = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!d) {
        PR_ERR("Failed to find dev:%s", dev_id ? dev_id : "");
        return -952;
    }
    if (d->lqi == 0) {
        PR_INFO("can not get lqi, dev:%s", dev_id);
        return -6;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        PR_ERR("qx_cJSON_CreateObject root error");
        return -7;
    }
    cJSON *arr = cJSON_AddArrayToObject(root, "z3_lqi");
    cJSON *c = arr ? cJSON_CreateObject() : nullptr;
    // One test covers both failures, because c is also null when the array could not be added.
    // Nothing is detached from root yet, so deleting root frees it all.
    if (!c) {
        PR_ERR(arr ? "qx_cJSON_CreateObject c_dev error" : "qx_cJSON_CreateArray z3_lqi_arr error");
        cJSON_Delete(root);
        return -7;
    }
    // From here root owns the array and the element, and the single cJSON_Delete below releases
    // them.
    cJSON_AddItemToArray(arr, c);
    cJSON_AddStringToObject(c, "nodeid", dev_id);
    cJSON_AddNumberToObject(c, "lqi", d->lqi);
    cJSON_AddStringToObject(root, "seq", seq ? seq : "");
    cJSON_AddStringToObject(root, "reqType", "qryLQI");
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        PR_ERR("qx_cJSON_PrintUnformatted failed.");
        return -2;
    }
    PR_DEBUG("lqi mq65 rept:%s", text);
    mqc_app_ext_proto_data_rept(text, 0);
    // The printed text is an allocation of its own, which is why it outlives root and needs its
    // own free.
    cJSON_free(text);
    return 0;
}
