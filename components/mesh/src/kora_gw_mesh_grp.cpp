// The mesh group action over group subscription management: heartbeat checks paused during the
// action, a one-entry cache of the last add, and the clean-up of a full subscription list.
#include "kora_gw_mesh_grp.h"

#include "group_manage.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_http.h"
#include "kora_gw_subdev.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

// Stands in the result until a callback writes a real code, so a request without an answer does
// not read as success.
constexpr int RESULT_NONE = -20;
constexpr int SYNC_DEL_MAX = 2;
constexpr int LIST_MAX = 32;

std::mutex s_mu;
// The last add and its outcome, guarded by s_mu. A failed add is stored too, but a pair counts as
// added only with result 0.
struct {
    uint16_t dev;
    uint16_t grp;
    int32_t result;
} s_cache;

struct mesh_grp_result {
    int32_t result;
    int32_t done;
    uint16_t elem_addr;
    uint32_t model_id;
};

// The count stays 0 when no list arrives, which the sync treats as nothing to do.
struct sub_list {
    int32_t done;
    uint16_t count;
    uint16_t groups[LIST_MAX];
};

// The requesters read the record as soon as group_sub_add_del returns, and it ends with them, so
// this has to run before that return.
void kora_gw_mesh_grp_result_cb(int code, uint16_t elem, uint32_t model, void *user)
{
    mesh_grp_result *r = (mesh_grp_result *)user;
    r->result = code;
    r->done = 1;
    r->elem_addr = elem;
    r->model_id = model;
}

void kora_gw_mesh_sub_list_cb(const uint16_t *groups, uint16_t count, void *user)
{
    sub_list *l = (sub_list *)user;
    // The count is cut before the copy because it sizes the copy: 40 reported groups become the
    // first 32.
    l->count = count > LIST_MAX ? LIST_MAX : count;
    memcpy(l->groups, groups, sizeof(uint16_t) * l->count);
    l->done = 1;
}

// 1 pauses and 0 resumes; the heartbeat strategy decides which module's checks are meant.
void hb_pause(int stop)
{
    if (kora_gw_bt_hb_strategy_get() == 1)
        kora_iot_set_hb_status(stop);
    else
        kora_gw_subdev_set_hb_status(stop);
}

// The cloud's groups of the device: 0, -1 no such device, or the call's code.
int kora_gw_mesh_cloud_grp_list_get(const char *id, uint16_t list[1 + LIST_MAX])
{
    if (!kora_iot_is_subdev_exist(id)) {
        PR_ERR("not find dev:%s", id);
        return -1;
    }
    // Slot 0 holds the count and the group addresses follow from slot 1, hence the array of 1 +
    // 32.
    list[0] = 0;
    int rt = gw_local_group_relation_get(id, list);
    if (rt != 0)
        return rt;
    if (list[0] > LIST_MAX) {
        PR_WARN("group count out of range:%d", list[0]);
        list[0] = LIST_MAX;
    }
    PR_NOTICE("get group list.");
    return 0;
}

int kora_gw_mesh_grp_sync_del(uint16_t dev, uint16_t grp)
{
    mesh_grp_result r = {RESULT_NONE, 0, 0, 0};
    group_sub_add_del(1, dev, grp, kora_gw_mesh_grp_result_cb, &r);
    return r.result;
}

// The groups of the device's list that the cloud does not know removed, at most 2 tries: true
// when one went.
bool kora_gw_mesh_grp_sub_sync(uint16_t dev, const sub_list &l)
{
    // The device id is the node address as four hex digits: 0x1a becomes "001a".
    char id[8];
    snprintf(id, sizeof id, "%04x", dev);
    uint16_t cloud[1 + LIST_MAX] = {0};
    // Without the cloud's list nothing is deleted; a failed lookup must not make each group look
    // unknown.
    if (kora_gw_mesh_cloud_grp_list_get(id, cloud) != 0)
        return false;
    int tries = 0;
    bool removed = false;
    // A failed delete uses up a try as well, so a device that does not answer costs two requests
    // at the most.
    for (uint16_t i = 0; i < l.count && tries < SYNC_DEL_MAX; i++) {
        uint16_t g = l.groups[i];
        bool known = false;
        for (uint16_t k = 0; k < cloud[0]; k++)
            known |= cloud[1 + k] == g;
        if (known)
            continue;
        PR_NOTICE("Del group:0x%04x which not exist in cloud.", g);
        tries++;
        if (kora_gw_mesh_grp_sync_del(dev, g) == 0)
            removed = true;
        else
            PR_ERR("dev 0x%4x group 0x%4x sync del err!", dev, g);
    }
    return removed;
}

// True means a place came free in the device's list, so that repeating the add makes sense.
bool kora_gw_mesh_grp_sub_list_sync(uint16_t dev, uint16_t elem, uint32_t model)
{
    sub_list *l = (sub_list *)pal_malloc(sizeof(sub_list));
    if (!l) {
        PR_ERR("malloc fail");
        return false;
    }
    memset(l, 0, sizeof(*l));
    group_sub_list_get(dev, elem, model, kora_gw_mesh_sub_list_cb, l);
    bool removed = false;
    if (l->count == 0)
        PR_NOTICE("Dev subscription list is null, do not sync.");
    else
        removed = kora_gw_mesh_grp_sub_sync(dev, *l);
    pal_free(l);
    return removed;
}

// Result 1 starts the clean-up. For example, the first send gives 1, the sync deletes a stale
// group, the second send gives 0, and that 0 is cached. The mutex is not held while requests are
// under way.
int kora_gw_mesh_grp_add(uint16_t dev, uint16_t grp)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_cache.dev == dev && s_cache.grp == grp && s_cache.result == 0) {
            PR_NOTICE("dev_addr:%x,group_addr:%x already added.", dev, grp);
            return 0;
        }
    }
    mesh_grp_result *r = (mesh_grp_result *)pal_malloc(sizeof(mesh_grp_result));
    if (!r) {
        PR_ERR("malloc fail");
        return -3;
    }
    bool cleaned = false;
    for (;;) {
        memset(r, 0, sizeof(*r));
        r->result = RESULT_NONE;
        group_sub_add_del(0, dev, grp, kora_gw_mesh_grp_result_cb, r);
        PR_NOTICE("#1 send finish. op_ret:%d", r->result);
        // The flag limits the add to one repeat: a second 1 is returned as it is.
        if (r->result != 1 || cleaned)
            break;
        PR_NOTICE("try to sync sub list.");
        cleaned = true;
        // The element and model come from the callback of the failed add and tell whose
        // subscription list to read.
        if (!kora_gw_mesh_grp_sub_list_sync(dev, r->elem_addr, r->model_id))
            break;
    }
    int32_t result = r->result;
    PR_NOTICE("#2 send finish. op_ret:%d", result);
    pal_free(r);
    std::lock_guard<std::mutex> g(s_mu);
    s_cache.dev = dev;
    s_cache.grp = grp;
    s_cache.result = result;
    return result;
}

} // namespace

// Action 0 adds and returns the add's result. Other actions remove without waiting, so their 0
// says nothing about the device's answer. Both ids are hex text, "c001" giving 0xC001.
int kora_gw_mesh_grp_action(int action, const char *dev_id, const char *grp_id)
{
    if (!dev_id || !grp_id) {
        PR_ERR("invalid param");
        return -2;
    }
    unsigned short dev = 0, grp = 0;
    {
        std::lock_guard<std::mutex> g(s_mu);
        PR_NOTICE("grp action:%d dev_id:%s, grp_id:%s, cache grp=%x", action, dev_id, grp_id, s_cache.grp);
    }
    if (sscanf(dev_id, "%hx", &dev) != 1 || sscanf(grp_id, "%hx", &grp) != 1) {
        PR_ERR("invalid param");
        return -2;
    }
    // No return may come between this pause and the resume below, or the heartbeat checks would
    // stay off.
    hb_pause(1);
    int rt = 0;
    if (action != 0) {
        group_sub_op_async(1, dev, grp);
        std::lock_guard<std::mutex> g(s_mu);
        // The pair is forgotten, or a later add of it would be answered from the cache and not be
        // sent.
        if (s_cache.dev == dev && s_cache.grp == grp)
            s_cache.dev = s_cache.grp = 0;
    } else {
        rt = kora_gw_mesh_grp_add(dev, grp);
    }
    hb_pause(0);
    return rt;
}

void kora_gw_mesh_grp_cache_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(&s_cache, 0, sizeof(s_cache));
}
