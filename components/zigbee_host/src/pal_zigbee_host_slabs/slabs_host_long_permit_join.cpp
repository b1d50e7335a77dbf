#include "slabs_host_long_permit_join.h"

#include "framework/device-table-discovery.h"
#include "framework/network-creator-security.h"
#include "gw_ez_map.h"
#include "kora_gw_host.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "uni_time.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

GW_EZ_MAP_ID s_map = nullptr;
MUTEX_HANDLE s_map_mutex = nullptr;

// The running flag and the thread handle, under their own mutex. The flag is set by the starter
// before the thread exists and cleared by the thread only while the map is seen empty under both
// mutexes, so an announce either finds the flag set with a thread that will see its entry, or
// finds it clear and starts one.
MUTEX_HANDLE s_task_mutex = nullptr;
uint8_t s_running = 0;
THREAD_HANDLE s_thread = nullptr;

// The check thread's wait: woken by a change of the map or a move of the clock.
pthread_mutex_t s_wake_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_wake_cv = PTHREAD_COND_INITIALIZER;
uint32_t s_wake_seq = 0;

pthread_rwlock_t s_busy_lock = PTHREAD_RWLOCK_INITIALIZER;
uint8_t s_busy = 0;
uint32_t s_busy_writes = 0;

const uint8_t k_all_ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

void entry_free(void *e) { pal_free(e); }

void key_of(const uint8_t eui64[8], char key[17]) { kora_gw_host_eui_text(eui64, key); }

void wake(void)
{
    pthread_mutex_lock(&s_wake_mu);
    s_wake_seq++;
    pthread_cond_broadcast(&s_wake_cv);
    pthread_mutex_unlock(&s_wake_mu);
}

// Waits up to seconds (real time) or until woken after seq was read.
void wait_s(uint32_t seconds, uint32_t seq)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += seconds;
    pthread_mutex_lock(&s_wake_mu);
    while (s_wake_seq == seq) {
        if (pthread_cond_timedwait(&s_wake_cv, &s_wake_mu, &ts) != 0)
            break;
    }
    pthread_mutex_unlock(&s_wake_mu);
}

uint32_t wake_seq(void)
{
    pthread_mutex_lock(&s_wake_mu);
    uint32_t v = s_wake_seq;
    pthread_mutex_unlock(&s_wake_mu);
    return v;
}

typedef struct {
    lpj_entry best;
    bool found;
} oldest_walk;

int oldest_cb(void *user, const char *, void *value)
{
    oldest_walk *w = (oldest_walk *)user;
    const lpj_entry *e = (const lpj_entry *)value;
    if (!w->found || e->receive_time <= w->best.receive_time) {
        w->best = *e;
        w->found = true;
    }
    return 0;
}

typedef struct {
    uint16_t node_id;
    bool found;
} node_walk;

int node_cb(void *user, const char *, void *value)
{
    node_walk *w = (node_walk *)user;
    if (((const lpj_entry *)value)->node_id == w->node_id)
        w->found = true;
    return 0;
}

int print_cb(void *, const char *key, void *value)
{
    const lpj_entry *e = (const lpj_entry *)value;
    PR_DEBUG("LPJ_MAP: key[%s] nodeId[0x%04X] receive_time[%ld]", key, e->node_id, (long)e->receive_time);
    return 0;
}

// Takes the entry of key out of the map into out (0), or the map's failure.
int take(const char *key, lpj_entry *out)
{
    void *v = nullptr;
    pal_mutex_lock(s_map_mutex);
    int rc = gw_ez_map_take(s_map, key, &v);
    pal_mutex_unlock(s_map_mutex);
    if (rc != 0 || !v) {
        PR_DEBUG("Get from lpj_map fail, %s %d.", key, rc);
        return rc ? rc : -1;
    }
    *out = *(lpj_entry *)v;
    pal_free(v);
    return 0;
}

// The hand-over to the host loop's special-task queue (any thread).
void hand_over(const lpj_entry *e)
{
    if (spc_task_msg_push(e->eui64, e->node_id, e->announce) != 0)
        PR_ERR("long permit join hand-over of 0x%04X failed", e->node_id);
}

// Ends the thread when the map is empty: under the task mutex, so that a concurrent announce
// either sees the flag cleared (and starts a new thread) or had its entry seen here.
bool stop_if_empty(void)
{
    pal_mutex_lock(s_task_mutex);
    uint32_t n = 0;
    pal_mutex_lock(s_map_mutex);
    int rc = gw_ez_map_get_num(s_map, &n);
    pal_mutex_unlock(s_map_mutex);
    bool stop = rc != 0 || n == 0;
    if (stop) {
        s_running = 0;
        THREAD_HANDLE self = s_thread;
        s_thread = nullptr;
        PR_DEBUG("long permit join check_task stop.");
        pal_mutex_unlock(s_task_mutex);
        if (self)
            pal_thread_delete(self);
        return true;
    }
    pal_mutex_unlock(s_task_mutex);
    return false;
}

void __lpj_check_task_handler(void *)
{
    PR_DEBUG("long permit join check_task start.");
    for (;;) {
        uint32_t seq = wake_seq();
        if (stop_if_empty())
            return;
        lpj_entry old;
        if (slabs_host_LPJ_get_oldest_node(&old) != 0) {
            PR_DEBUG("why??????");
            continue;
        }
        uint32_t now = now_s();
        long age = (long)now - (long)old.receive_time;
        PR_DEBUG("oldest_time:%ld now_time:%ld now-old=%ld", (long)old.receive_time, (long)now, age);
        if (age < LPJ_WAIT_S) {
            PR_DEBUG("long permit join check task need sleep %d s.", (int)(LPJ_WAIT_S - age));
            wait_s((uint32_t)(LPJ_WAIT_S - age), seq);
            continue;
        }
        char key[17];
        key_of(old.eui64, key);
        PR_DEBUG("------------------------------------>LPJ node time out %s<-------------------------------------",
                 key);
        lpj_entry e;
        if (take(key, &e) == 0)
            hand_over(&e);
    }
}

} // namespace

int slabs_host_LPJ_init(void)
{
    if (s_map)
        return 0;
    GW_EZ_MAP_PARAM_S p = {entry_free, 0};
    int rc = gw_ez_map_create(&p, &s_map);
    if (rc != 0) {
        PR_ERR("Create lpj_map fail, %d.", rc);
        s_map = nullptr;
    } else if ((rc = pal_mutex_create_init(&s_map_mutex)) != 0) {
        PR_ERR("Create lpj_map_mutex fail, %d.", rc);
        gw_ez_map_destroy(s_map);
        s_map = nullptr;
    }
    if (rc != 0) {
        PR_ERR("slabs_host_LPJ_init fail.");
        return rc;
    }
    rc = pal_mutex_create_init(&s_task_mutex);
    if (rc != 0) {
        PR_ERR("slabs_host_LPJ_check_task_init create mutex fail, %d", rc);
        return rc;
    }
    PR_DEBUG("long permit join init finish.");
    return 0;
}

int slabs_host_LPJ_check_task_init(void)
{
    if (!s_task_mutex)
        return -1;
    pal_mutex_lock(s_task_mutex);
    if (s_running) {
        pal_mutex_unlock(s_task_mutex);
        PR_DEBUG("lpj task is runing.");
        wake();
        return 0;
    }
    s_running = 1;
    THREAD_CFG_T cfg = {6144, 2, "long_permit_join"};
    int rc = pal_thread_create_and_start(&s_thread, nullptr, nullptr, __lpj_check_task_handler, nullptr, &cfg);
    if (rc != 0) {
        s_running = 0;
        s_thread = nullptr;
        PR_ERR("start __lpj_check_task_handler thread fails %d", rc);
    }
    pal_mutex_unlock(s_task_mutex);
    return rc;
}

int slabs_host_LPJ_announce_add(uint16_t node_id, const uint8_t eui64[8], uint8_t announce)
{
    if (!s_map || !eui64)
        return -1;
    char key[17];
    key_of(eui64, key);
    lpj_entry n;
    memset(&n, 0, sizeof(n));
    memcpy(n.eui64, eui64, 8);
    n.node_id = node_id;
    n.announce = announce;
    n.receive_time = now_s();
    int rc = 0;
    pal_mutex_lock(s_map_mutex);
    void *v = nullptr;
    if (gw_ez_map_get(s_map, key, &v) == 0 && v) {
        *(lpj_entry *)v = n;
        pal_mutex_unlock(s_map_mutex);
        PR_DEBUG("long permit join announce add to map success already exist change node.%s", key);
    } else {
        lpj_entry *e = (lpj_entry *)pal_malloc(sizeof(lpj_entry));
        if (!e) {
            pal_mutex_unlock(s_map_mutex);
            PR_ERR("Add to lpj_map fail, malloc fail.");
            return -3;
        }
        *e = n;
        rc = gw_ez_map_put(s_map, key, e);
        pal_mutex_unlock(s_map_mutex);
        if (rc != 0) {
            PR_ERR("Add to lpj_map fail, %d.", rc);
            pal_free(e);
            PR_DEBUG("long permit join announce add to map fail.%s", key);
        } else {
            PR_DEBUG("long permit join announce add to map success.%s", key);
        }
    }
    slabs_host_LPJ_check_task_init();
    return rc;
}

int slabs_host_LPJ_tc_link_key_status(const uint8_t eui64[8], uint8_t status)
{
    char key[17];
    key_of(eui64, key);
    PR_DEBUG("lpj TC link key status %s 0x%02x.", key, status);
    if (memcmp(eui64, k_all_ff, 8) == 0) {
        PR_DEBUG("Transmit tc link key eui64_str valid.");
        return -1;
    }
    if (!s_map)
        return -1;
    void *v = nullptr;
    pal_mutex_lock(s_map_mutex);
    int rc = gw_ez_map_get(s_map, key, &v);
    pal_mutex_unlock(s_map_mutex);
    if (rc != 0 || !v) {
        PR_DEBUG("Get from lpj_map fail, %s %d.", key, rc);
        return rc ? rc : -1;
    }
    lpj_entry e;
    if (status == 0x34) {
        PR_DEBUG("__transmit_link_key_success, %s", key);
        if (take(key, &e) == 0)
            longPermitNewDeviceJoinHandler(e.node_id, e.eui64, e.announce);
    } else if (status == 0x33) {
        PR_DEBUG("__transmit_link_key_fail, %s", key);
        take(key, &e);
    } else if (status == 0x32) {
        PR_DEBUG("__transmit_link_key_timeout, %s", key);
        // The trust centre keeps a device whose verification timed out, but it is never handed
        // over: told to leave, it may join again rather than stay on the network unknown.
        if (take(key, &e) == 0 && ncs_keep_on_timeout()) {
            uint16_t node = e.node_id;
            uint8_t st = ncs_send_leave(e.eui64, &node);
            PR_NOTICE("long permit join key verification timed out, leave sent to %s 0x%04X: 0x%X", key, node, st);
        }
    } else {
        return 0;
    }
    wake(); // the check thread ends when the map became empty
    return 0;
}

bool slabs_host_LPJ_node_announced(uint16_t node_id)
{
    if (!s_map)
        return false;
    node_walk w = {node_id, false};
    pal_mutex_lock(s_map_mutex);
    gw_ez_map_foreach(s_map, node_cb, &w);
    pal_mutex_unlock(s_map_mutex);
    return w.found;
}

int slabs_host_LPJ_remove_text(const char *eui_text)
{
    if (!s_map || !eui_text)
        return -1;
    pal_mutex_lock(s_map_mutex);
    int rc = gw_ez_map_remove(s_map, eui_text);
    pal_mutex_unlock(s_map_mutex);
    if (rc != 0)
        PR_DEBUG("Delete from lpj_map fail, %s %d.", eui_text, rc);
    wake();
    return rc;
}

int slabs_host_LPJ_remove(const uint8_t eui64[8])
{
    char key[17];
    key_of(eui64, key);
    return slabs_host_LPJ_remove_text(key);
}

int slabs_host_LPJ_count(void)
{
    uint32_t n = 0;
    int rc = -1;
    if (s_map) {
        pal_mutex_lock(s_map_mutex);
        rc = gw_ez_map_get_num(s_map, &n);
        pal_mutex_unlock(s_map_mutex);
    }
    if (rc != 0) {
        PR_DEBUG("Get LPJ_MAP number fail. %d", rc);
        return -1;
    }
    PR_DEBUG("Get LPJ_MAP number %d.", (int)n);
    return (int)n;
}

int slabs_host_LPJ_get_oldest_node(lpj_entry *out)
{
    if (!s_map || !out)
        return -1;
    oldest_walk w;
    memset(&w, 0, sizeof(w));
    pal_mutex_lock(s_map_mutex);
    gw_ez_map_foreach(s_map, oldest_cb, &w);
    pal_mutex_unlock(s_map_mutex);
    if (!w.found)
        return -1;
    *out = w.best;
    PR_DEBUG("slabs_host_LPJ_get_oldest_node, 0x%04X %ld", w.best.node_id, (long)w.best.receive_time);
    return 0;
}

void slabs_host_LPJ_print_all(void)
{
    PR_DEBUG("Start print all LPJ_MAP.");
    if (s_map) {
        pal_mutex_lock(s_map_mutex);
        gw_ez_map_foreach(s_map, print_cb, nullptr);
        pal_mutex_unlock(s_map_mutex);
    }
    PR_DEBUG("Print all LPJ_MAP finsh.");
}

bool slabs_host_LPJ_task_running(void)
{
    if (!s_task_mutex)
        return false;
    pal_mutex_lock(s_task_mutex);
    bool r = s_running != 0;
    pal_mutex_unlock(s_task_mutex);
    return r;
}

void slabs_host_LPJ_clock_moved(void) { wake(); }

void slabs_host_set_ncp_busy(uint8_t busy)
{
    pthread_rwlock_rdlock(&s_busy_lock);
    bool same = s_busy == busy;
    pthread_rwlock_unlock(&s_busy_lock);
    if (same)
        return;
    pthread_rwlock_wrlock(&s_busy_lock);
    s_busy = busy;
    s_busy_writes++;
    pthread_rwlock_unlock(&s_busy_lock);
}

uint8_t slabs_host_get_ncp_busy(void)
{
    pthread_rwlock_rdlock(&s_busy_lock);
    uint8_t v = s_busy;
    pthread_rwlock_unlock(&s_busy_lock);
    return v;
}

uint32_t slabs_host_ncp_busy_writes(void)
{
    pthread_rwlock_rdlock(&s_busy_lock);
    uint32_t v = s_busy_writes;
    pthread_rwlock_unlock(&s_busy_lock);
    return v;
}
