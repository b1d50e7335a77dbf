// Group relation sync: the cloud fetch, its retries and the reconciliation of the table.
#include "group_scene_relation.h"

#include "dev_cntl.h"
#include "group_scene_base.h"
#include "group_scene_serve.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "scene_linkage_svc.h"
#include "uni_utilities.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

#define RELATION_DELAY_MS 10000u
#define RELATION_SPREAD 5u

// Guards s_tm; the counters below are atomic and are changed without it.
std::mutex s_mu;
TIMER_ID s_tm = nullptr;
std::atomic<int> s_posts{0};
std::atomic<int> s_retry[2] = {{0}, {0}}; // Bluetooth, Zigbee

// Any type other than Bluetooth shares the Zigbee counter.
std::atomic<int> &__retry_of(int type_attr)
{
    return s_retry[type_attr == GRP_REL_TYPE_BLE ? 0 : 1];
}

void __fetch_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    group_scene_serve_relation_fetch((int)(intptr_t)arg);
}

void relation_fetch(TIMER_ID, void *)
{
    // Runs on the timer thread: the fetch itself goes to the temporary pool.
    int r = group_scene_base_post(__fetch_job, (void *)(intptr_t)GRP_REL_TYPE_BLE, 0);
    if (r != 0)
        PR_ERR("relation fetch post fail:%d", r);
}

int __dev_tp(const char *dev, uint8_t *tp)
{
    return scene_linkage_svc_subdev_get_dev_tp(dev, tp);
}

// The table as a tree: an empty array without a table, null when it does not parse.
cJSON *__snapshot(void)
{
    // The tree is a private copy that the caller deletes. Changes made to the live table while it
    // is walked do not show in it.
    char *t = group_scene_serve_list_dup();
    if (!t)
        return cJSON_CreateArray();
    cJSON *a = cJSON_Parse(t);
    pal_free(t);
    if (!cJSON_IsArray(a)) {
        cJSON_Delete(a);
        return nullptr;
    }
    return a;
}

// Takes the Bluetooth devices of the entry out of the group: the result of the last device.
int __ble_remove(cJSON *entry, const char *gid)
{
    int rc = 0;
    cJSON *list = cJSON_GetObjectItem(entry, "dev_list");
    cJSON *el;
    cJSON_ArrayForEach(el, list)
    {
        cJSON *d = cJSON_GetObjectItem(el, "dev");
        if (!cJSON_IsString(d))
            return -9;
        uint8_t tp = 0;
        rc = __dev_tp(d->valuestring, &tp);
        // The entry can also hold devices of other types, which stay in the group. A failed type
        // lookup does not end the loop, and the next device overwrites its result.
        if (rc == 0 && tp == 1) {
            rc = group_scene_del_store(gid, GRP_SCE_MODE_DEC, d->valuestring);
            if (rc != 0)
                return rc;
        }
    }
    return rc;
}

// Devices without a control record on this gateway are skipped. An element that is not a string
// ends the run, and devices added before it stay in the group.
void __ble_add(const cJSON *devs, const char *gid)
{
    cJSON *d;
    cJSON_ArrayForEach(d, devs)
    {
        if (!cJSON_IsString(d)) {
            PR_ERR("type error!");
            return;
        }
        if (get_dev_cntl(d->valuestring))
            group_add_store(gid, GRP_SCE_MODE_DEC, d->valuestring);
    }
}

cJSON *__entry_of(cJSON *arr, uint16_t grp)
{
    cJSON *e;
    cJSON_ArrayForEach(e, arr)
    {
        cJSON *g = cJSON_GetObjectItem(e, "grp");
        if (cJSON_IsNumber(g) && (uint16_t)(uint32_t)g->valuedouble == grp)
            return e;
    }
    return nullptr;
}

// The entry lists exactly the array's devices (counted, each found as a quoted string).
bool __same(cJSON *entry, const cJSON *devs)
{
    cJSON *list = cJSON_GetObjectItem(entry, "dev_list");
    if (cJSON_GetArraySize(list) != cJSON_GetArraySize(devs))
        return false;
    cJSON *el;
    cJSON_ArrayForEach(el, list)
    {
        cJSON *d = cJSON_GetObjectItem(el, "dev");
        bool found = false;
        cJSON *x;
        cJSON_ArrayForEach(x, devs)
        {
            if (cJSON_IsString(x) && cJSON_IsString(d) && !strcmp(x->valuestring, d->valuestring))
                found = true;
        }
        if (!found)
            return false;
    }
    return true;
}

// bad is set when a non-string element comes before a match; the false returned then says nothing
// about the device. A match returns at once, without looking at later elements.
bool __listed(const cJSON *devs, const char *dev, bool *bad)
{
    cJSON *x;
    cJSON_ArrayForEach(x, devs)
    {
        if (!cJSON_IsString(x)) {
            *bad = true;
            return false;
        }
        if (!strcmp(x->valuestring, dev))
            return true;
    }
    return false;
}

// Works in one direction: devices in the table that the cloud list lacks are removed, and cloud
// devices missing from the table are not added. It walks its own parsed copy, so the deletions do
// not disturb the loop.
void __zigbee_group_sync(uint16_t g, const cJSON *devs)
{
    cJSON *arr = nullptr;
    char *t = group_scene_serve_list_dup();
    if (!t) {
        PR_DEBUG("Grp sce list is null.");
        return;
    }
    arr = cJSON_Parse(t);
    pal_free(t);
    if (!cJSON_IsArray(arr)) {
        PR_ERR("Json is null.");
        cJSON_Delete(arr);
        return;
    }
    cJSON *entry = __entry_of(arr, g);
    // A 16-bit id has at most five digits (65535), which fits with its terminator.
    char gid[8];
    snprintf(gid, sizeof gid, "%u", g);
    GW_GROUP_ACTION_CB grp_cb = gw_base_get_infra_cbs()->group_action;
    // Without an entry the list is null, and the loop below runs zero times.
    cJSON *list = entry ? cJSON_GetObjectItem(entry, "dev_list") : nullptr;
    cJSON *el;
    cJSON_ArrayForEach(el, list)
    {
        cJSON *d = cJSON_GetObjectItem(el, "dev");
        if (!cJSON_IsString(d)) {
            PR_ERR("qx_cJSON_GetObjectItem error,str:%s.", "dev");
            break;
        }
        uint8_t tp = 0;
        // A failed lookup or a tp other than 3 ends the walk; the remaining devices of the entry
        // keep their place.
        if (__dev_tp(d->valuestring, &tp) != 0 || tp != 3) {
            PR_ERR("gw_subdev_get_dev_type error");
            break;
        }
        bool bad = false;
        bool listed = __listed(devs, d->valuestring, &bad);
        // With a malformed cloud list a missing device cannot be told from an unread one, so
        // nothing more is removed.
        if (bad)
            break;
        if (!listed) {
            PR_NOTICE("sync group[%d] list, del dev:%s", g, d->valuestring);
            // The callback is optional and its result is not used; the table loses the device
            // either way.
            if (grp_cb)
                grp_cb(1, d->valuestring, gid);
            group_scene_del_store(gid, GRP_SCE_MODE_DEC, d->valuestring);
        }
    }
    cJSON_Delete(arr);
}

} // namespace

// Null and present relations act very differently. Null takes the Bluetooth devices out of every
// group in the table; otherwise just the groups named by the relation are compared, and other
// groups are left as they are.
void group_scene_serve_relation_ble_sync(const cJSON *relation)
{
    cJSON *snap = __snapshot();
    if (!snap) {
        PR_ERR("p_json_array is null.");
        return;
    }
    char gid[8];
    if (relation) {
        cJSON *m;
        cJSON_ArrayForEach(m, relation)
        {
            if (!cJSON_IsArray(m)) {
                PR_ERR("dev_array is not array.");
                continue;
            }
            // The relation is an object keyed by the decimal group id, so the member name of each
            // array is the group.
            uint16_t g = (uint16_t)strtoul(m->string, nullptr, 10);
            snprintf(gid, sizeof gid, "%u", g);
            cJSON *e = __entry_of(snap, g);
            if (!e) {
                __ble_add(m, gid);
            } else if (!__same(e, m)) {
                PR_NOTICE("gid %d is NOT same", g);
                // A differing group is emptied of its Bluetooth devices and refilled from the
                // cloud list. If the removal fails, the refill is skipped.
                if (__ble_remove(e, gid) == 0)
                    __ble_add(m, gid);
            }
        }
    } else {
        cJSON *e;
        cJSON_ArrayForEach(e, snap)
        {
            cJSON *g = cJSON_GetObjectItem(e, "grp");
            snprintf(gid, sizeof gid, "%u", cJSON_IsNumber(g) ? (unsigned)(uint16_t)(uint32_t)g->valuedouble : 0u);
            __ble_remove(e, gid);
        }
    }
    cJSON_Delete(snap);
}

// A null relation does nothing here, unlike in the Bluetooth sync.
void group_scene_serve_relation_zigbee_sync(const cJSON *relation)
{
    cJSON *m;
    cJSON_ArrayForEach(m, relation)
    {
        if (!cJSON_IsArray(m)) {
            PR_ERR("dev_array is not array.");
            continue;
        }
        // An empty device list is passed over, so it does not empty the group.
        if (cJSON_GetArraySize(m) == 0)
            continue;
        uint16_t g = (uint16_t)strtoul(m->string, nullptr, 10);
        // Also true for -2, the answer without a table; the sync then finds no text and returns.
        if (group_scene_serve_grp_is_exist(g) != 0)
            __zigbee_group_sync(g, m);
    }
}

// Fetches and applies the relation of one type. A failed fetch posts itself again, with a separate
// count for each of the two counter slots, and the caller still gets the error of this attempt.
int group_scene_serve_relation_fetch(int type_attr)
{
    // The fixed text takes 18 characters and an int at most 11, so 30 bytes with the terminator
    // fit.
    char body[32];
    snprintf(body, sizeof body, "{\"typeAttribute\":%d}", type_attr);
    cJSON *result = nullptr;
    int r = iot_httpc_common_post(GRP_REL_API, GRP_REL_API_VER, nullptr, get_gw_cntl()->gw_if.id, body, nullptr, &result);
    // A call that succeeds but brings no result is treated as failed and returned as -1.
    if (r != 0 || !result) {
        PR_ERR("httpc_common_post TI_GET_LOCAL_GROUP_RELATION failed! op_ret:%d", r);
        cJSON_Delete(result);
        std::atomic<int> &cnt = __retry_of(type_attr);
        // With a limit of N, failures 1 to N each post another fetch. Failure N+1 clears the count
        // and stops, so the next trigger has all its retries again.
        if (++cnt > GRP_REL_RETRY_MAX) {
            cnt = 0;
        } else if (group_scene_base_post(__fetch_job, (void *)(intptr_t)type_attr, 1) != 0) {
            cnt = 0; // no pool: the next trigger starts again
        }
        return r ? r : -1;
    }
    __retry_of(type_attr) = 0;
    if (type_attr == GRP_REL_TYPE_BLE) {
        // A result without "3" passes null, which removes all Bluetooth members. For Zigbee a
        // missing "2" skips the sync.
        group_scene_serve_relation_ble_sync(cJSON_GetObjectItem(result, "3"));
    } else {
        cJSON *rel = cJSON_GetObjectItem(result, "2");
        if (rel) {
            char *t = cJSON_PrintUnformatted(rel);
            PR_NOTICE("dev group relation: %s", t ? t : "");
            cJSON_free(t);
            group_scene_serve_relation_zigbee_sync(rel);
        }
    }
    cJSON_Delete(result);
    return 0;
}

// The timer is created on first use and kept. Repeated calls while it runs collapse into one
// Bluetooth fetch.
void group_scene_serve_relation_get_schedule(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_tm && pal_sw_timer_create(relation_fetch, nullptr, &s_tm) != 0) {
        PR_ERR("relation timer create fail");
        s_tm = nullptr;
        return;
    }
    // A running timer is not restarted, so a stream of calls cannot keep pushing the fetch back.
    if (pal_sw_timer_is_running(s_tm))
        return;
    // The random part spreads the requests: a draw of 3 gives 10000 + 3000 = 13000 ms.
    uint32_t ms = RELATION_DELAY_MS + 1000u * uni_random_range(RELATION_SPREAD);
    int r = sys_start_timer(s_tm, ms, 0);
    if (r != 0)
        PR_ERR("relation timer start fail:%d", r);
}

// Returns 0 even when the post fails, which shows just in the log. The count goes up before the
// post, so it counts attempts.
int group_scene_serve_relation_get_post(void)
{
    s_posts++;
    uint32_t s = 10u + uni_random_range(RELATION_SPREAD);
    int r = group_scene_base_post(__fetch_job, (void *)(intptr_t)GRP_REL_TYPE_ZIGBEE, s);
    if (r != 0)
        PR_ERR("relation fetch post fail:%d", r);
    return 0;
}

int group_scene_serve_relation_get_post_count(void)
{
    return s_posts.load();
}

int group_scene_serve_relation_get_pending(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    // Before the first schedule there is no timer, and the answer is 0.
    return s_tm && pal_sw_timer_is_running(s_tm) ? 1 : 0;
}

// The timer is deleted and its handle cleared under the mutex, so a concurrent schedule sees
// either the old timer or none, and then creates a new one.
void group_scene_serve_relation_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_tm)
        pal_sw_timer_delete(s_tm);
    s_tm = nullptr;
    s_posts = 0;
    s_retry[0] = 0;
    s_retry[1] = 0;
}
