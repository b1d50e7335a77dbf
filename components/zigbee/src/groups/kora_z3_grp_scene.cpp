// Zigbee gateway core: groups and scenes. Commands of the Groups and Scenes clusters are built here
// and sent over the host link; awaited commands block their caller until the device's answer or
// the notify handle's time-out ends the wait.
#include "kora_z3_grp_scene.h"

#include "async_notify.h"
#include "kora_z3_dp_layout.h"
#include "kora_z3_msg.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "subdev_grp_scene.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

namespace {

// One awaited answer: while flag is set, an answer of this kind from dev_id may end the wait.
struct syn_flag {
    int flag;
    char dev_id[26];
};

// The wait in progress: its semaphore, null between requests, and the result that the notify
// callback leaves for the waiting thread.
kora_z3_sce_wait s_wait = {0, nullptr};
int s_err_code = 0;         // the failing answer's wait result, read by the notify callback
std::mutex s_flag_mu;       // the wait record and the three flags
syn_flag s_syn[3] = {};     // Z3_SYN_GRP, Z3_SYN_SCE, Z3_SYN_PANEL
// Recursive because request functions nest: kora_z3_dev_grp_add holds it while gw_adapter_grp_add
// takes it again on the same thread. It stays locked through the whole wait, so a request from a
// second thread blocks until the first has ended and the two cannot mix up the one semaphore,
// handle and error code.
std::recursive_mutex s_req_mu; // one awaited request at a time
// One handle serves all the waits. kora_z3_sce_init creates it and has to run before the first
// awaited request.
NOTIFY_HANDLE s_notify = nullptr;

std::mutex s_ops_mu;
z3_grp_scene_ops s_ops = {};

// Hands out a copy, so the hooks are called without s_ops_mu held and may be replaced meanwhile.
z3_grp_scene_ops ops_get()
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    return s_ops;
}

// ---- Scene-device cache ----

struct obj_dp_node {
    uint8_t dpid;
    uint8_t type;
    DP_VALUE_U value; // a string is an owned copy
    uint32_t time_stamp;
    obj_dp_node *next;
};
struct raw_dp_node {
    recv_raw_dp_cmd *cmd; // owned copy with its data
    raw_dp_node *next;
};
// What is known of one device while a scene is being set up: its endpoints without duplicates, and
// the DP values to store. __update_sce_list and kora_z3_sce_dp_save fill it, and
// gw_adapter_sce_add uses it and drops it. obj is in the order of saving, raw has the newest
// first, and the two counters follow the lists.
struct dev_sce_ep {
    char dev_id[25];
    uint32_t ep_cnt;
    uint8_t eps[Z3_SCE_EP_MAX];
    obj_dp_node *obj;
    raw_dp_node *raw;
    uint32_t obj_cnt, raw_cnt;
    dev_sce_ep *next;
};

// Guards the list, its nodes and s_cache_num. A node pointer is valid only while this is held,
// because the timer callback may free the whole list; code that has to wait copies what it needs
// first.
std::mutex s_cache_mu;
dev_sce_ep *s_cache = nullptr;
uint32_t s_cache_num = 0;
TIMER_ID s_cache_timer = nullptr;

// The node must already be out of the list. value is a union, so dp_str may be freed only for
// PROP_STR; for the other types those bytes are a number.
void free_node(dev_sce_ep *n)
{
    for (obj_dp_node *o = n->obj; o;) {
        obj_dp_node *nx = o->next;
        if (o->type == PROP_STR)
            free(o->value.dp_str);
        free(o);
        o = nx;
    }
    for (raw_dp_node *r = n->raw; r;) {
        raw_dp_node *nx = r->next;
        free(r->cmd);
        free(r);
        r = nx;
    }
    free(n);
}

dev_sce_ep *find_node(const char *dev_id) // the caller holds s_cache_mu
{
    for (dev_sce_ep *n = s_cache; n; n = n->next)
        if (!strcmp(n->dev_id, dev_id))
            return n;
    return nullptr;
}

// A new node is zeroed, so it starts with no endpoints and empty lists, and goes to the head of
// the list. Returns null when memory runs out. The id is cut to 24 characters, so longer ids would
// not be found again by find_node.
dev_sce_ep *find_or_add(const char *dev_id) // the caller holds s_cache_mu
{
    PR_DEBUG("before __get_sce_dev_ep");
    dev_sce_ep *n = find_node(dev_id);
    PR_DEBUG("after __get_sce_dev_ep");
    if (n)
        return n;
    n = (dev_sce_ep *)calloc(1, sizeof *n);
    if (!n) {
        PR_ERR("malloc fail dev_sce_ep");
        return nullptr;
    }
    snprintf(n->dev_id, sizeof n->dev_id, "%s", dev_id);
    n->next = s_cache;
    s_cache = n;
    s_cache_num++;
    return n;
}

// Walks with a pointer to the link instead of the node, so that the head and a later node are
// taken out the same way. It has to return right after the removal, since p's next step would read
// the freed node. An unknown device is ignored.
void remove_node(const char *dev_id, bool ignore_case)
{
    std::lock_guard<std::mutex> g(s_cache_mu);
    for (dev_sce_ep **p = &s_cache; *p; p = &(*p)->next) {
        dev_sce_ep *n = *p;
        bool same = ignore_case ? (strlen(n->dev_id) == strlen(dev_id) && !strcasecmp(n->dev_id, dev_id))
                                : !strcmp(n->dev_id, dev_id);
        if (!same)
            continue;
        PR_DEBUG("Dev: %s, obj num: %d.", n->dev_id, (int)n->obj_cnt);
        *p = n->next;
        free_node(n);
        s_cache_num--;
        PR_DEBUG("del dev:%s, cur dev num:%d", dev_id, (int)s_cache_num);
        return;
    }
}

void cache_timer_cb(TIMER_ID, void *);

// Starts the one-shot timer that empties the cache after Z3_SCE_CACHE_MS, so values saved for a
// scene that is never completed do not stay. The static mutex keeps two updates from creating two
// timers. Without a timer the cache still works but is not emptied by itself.
void cache_timer_restart()
{
    // Created at the first update when the network-ready services have not created it yet.
    static std::mutex create_mu;
    std::lock_guard<std::mutex> g(create_mu);
    if (!s_cache_timer && pal_sw_timer_create(cache_timer_cb, nullptr, &s_cache_timer) != 0)
        s_cache_timer = nullptr;
    if (s_cache_timer)
        sys_start_timer(s_cache_timer, Z3_SCE_CACHE_MS, TIMER_ONCE);
}

// Called at the start of the scene group requests, so that the cache is not emptied between adding
// the group and adding the scene. The next update of the cache starts the timer again.
void cache_timer_stop()
{
    if (s_cache_timer && pal_sw_timer_is_running(s_cache_timer))
        pal_sw_timer_stop(s_cache_timer);
}

// Drops the nodes of all devices, not just of the one updated last.
void cache_timer_cb(TIMER_ID, void *) { kora_z3_sce_list_clear(); }

// ---- Helpers ----

int id_to_eui(const char *dev_id, uint8_t eui[8])
{
    if (!dev_id || strlen(dev_id) != 16)
        return -1;
    // Each pair of digits is one byte. The first pair is the high byte and goes to eui[7], the
    // last pair to eui[0], the low-byte-first order of the message.
    for (int i = 0; i < 8; i++) {
        unsigned v = 0;
        char b[3] = {dev_id[2 * i], dev_id[2 * i + 1], 0};
        char *end = nullptr;
        v = (unsigned)strtoul(b, &end, 16);
        // strtoul accepts a sign or a leading blank, so a pair such as "+5" would pass as a number
        // without these tests.
        if (!end || *end || b[0] == '+' || b[0] == '-' || b[0] == ' ')
            return -1;
        eui[7 - i] = (uint8_t)v;
    }
    return 0;
}

// A group or scene id in decimal text: 0, -1 when it is no number of the range.
int parse_num(const char *text, uint32_t max, uint32_t *out)
{
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    // An overflow makes strtoul return its largest value, which the range test catches: with max
    // 0xFFFF, both "65536" and a number of thirty digits are refused. The sign is tested because
    // strtoul would accept "-1" or "+1".
    if (*end || v > max || text[0] == '-' || text[0] == '+')
        return -1;
    *out = (uint32_t)v;
    return 0;
}

void log_frame(const z3_zcl_msg *m)
{
    PR_DEBUG("profileId[0x%04x] msgLen[%d] srcEp[0x%02x] desEp[0x%02x]", m->profile_id, m->data_len,
             m->src_endpoint, m->dst_endpoint);
    PR_DEBUG("groupId[0x%04x(%d)] clusterId[0x%04x] cmdId[0x%02x]", m->group_id, m->group_id, m->cluster_id,
             m->cmd_id);
}

// Must be called before the command goes out: an answer that arrives while the flag is still 0 is
// refused by kora_z3_grp_sce_answer, and the wait would run into its time-out.
void syn_set(int kind, const char *dev_id)
{
    std::lock_guard<std::mutex> g(s_flag_mu);
    s_syn[kind].flag = 1;
    snprintf(s_syn[kind].dev_id, sizeof s_syn[kind].dev_id, "%s", dev_id ? dev_id : "");
}

void syn_clear(int kind)
{
    std::lock_guard<std::mutex> g(s_flag_mu);
    memset(&s_syn[kind], 0, sizeof s_syn[kind]);
}

// Each request gets a new semaphore with count 0, so a post left over from an earlier wait cannot
// end this one. The caller holds s_req_mu and pairs a success with sem_release.
int sem_create()
{
    SEM_HANDLE sem = nullptr;
    int r = kora_hal_semaphore_create_init(&sem, 0, 10);
    if (r != 0) {
        PR_ERR("create seme fails %d", r);
        return r;
    }
    std::lock_guard<std::mutex> g(s_flag_mu);
    s_wait.sem = sem;
    s_wait.result = 0;
    return 0;
}

// The pointer is taken out of the record under the mutex before the release, so a notify callback
// that starts later finds null and posts nothing.
void sem_release()
{
    SEM_HANDLE sem;
    {
        std::lock_guard<std::mutex> g(s_flag_mu);
        sem = s_wait.sem;
        s_wait.sem = nullptr;
    }
    if (sem)
        pal_semaphore_release(sem);
}

// Waits for the armed notify handle to end the wait: the wait result, or the semaphore's code.
int sem_wait(int kind, int *result)
{
    SEM_HANDLE sem;
    {
        std::lock_guard<std::mutex> g(s_flag_mu);
        sem = s_wait.sem;
    }
    // There is no time limit here. The end of the wait rests on the time-out given to arm, so this
    // must not be reached unless arm succeeded.
    int r = kora_hal_semaphore_wait(sem, PAL_SEM_WAIT_FOREVER);
    if (r != 0) {
        PR_ERR("kora_hal_semaphore_wait err:%d", r);
        // No answer is expected any more. On the normal way out the notify callback has already
        // cleared the flags.
        syn_clear(kind);
        return r;
    }
    std::lock_guard<std::mutex> g(s_flag_mu);
    *result = s_wait.result;
    return 0;
}

// Starts the time-out of one answer, with kora_z3_sce_notify_cb as its end. Requests that expect
// several answers in turn call it again before each command.
int arm(uint32_t ms)
{
    int r = register_notify_handle(s_notify, kora_z3_sce_notify_cb, nullptr, ms);
    if (r != 0)
        PR_ERR("register_notify_handle err:%d", r);
    return r;
}

// ---- Light sub-groups ----

// The light's kind: "LGT_TYA", "LGT_TYB", "LGT_LL" (profile kind 1) or null.
const char *light_kind(uint32_t uddd)
{
    if (Z3_UDDD_PROFILE_KIND(uddd) == 1)
        return "LGT_LL";
    if (Z3_UDDD_PROFILE_KIND(uddd) != 0 || Z3_UDDD_DEV_TYPE(uddd) != 0x0B)
        return nullptr;
    uint8_t sub = (uint8_t)(uddd & 0xFF);
    if (sub == 5)
        return "LGT_TYA";
    if (sub == 6 || sub == 7)
        return "LGT_TYB";
    return nullptr;
}

// Records the light's kind as a flag of the group it joined. If the group already has the other of
// the two kinds LGT_TYA and LGT_TYB, the flag names both: an LGT_TYA light joining a group flagged
// LGT_TYB is stored as "LGT_TYB-LGT_TYA". That is 15 characters, which with the end mark just fill
// the 16 bytes.
void light_grp_flag_cb(const char *gid, const char *dev_id)
{
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    uint32_t g = 0;
    const char *own = dev ? light_kind(dev->uddd) : nullptr;
    if (!own || parse_num(gid, 0xFFFF, &g) != 0)
        return;
    char flag[16];
    snprintf(flag, sizeof flag, "%s", own);
    if (strcmp(own, "LGT_LL") != 0) {
        const char *other = !strcmp(own, "LGT_TYA") ? "LGT_TYB" : "LGT_TYA";
        uint32_t n = 0;
        char **flags = kora_iot_get_group_flag_list((uint16_t)g, &n);
        // strstr also finds the other kind inside a combined flag.
        bool has_other = false;
        for (uint32_t i = 0; flags && i < n; i++)
            has_other = has_other || (flags[i] && strstr(flags[i], other));
        if (flags)
            kora_iot_free_group_flag_list(flags, n);
        if (has_other)
            snprintf(flag, sizeof flag, "%s-%s", other, own);
    }
    kora_iot_group_flag_add((uint16_t)g, flag);
}

// 1 with the extra group index when the light needs one more group on endpoint 1, else 0.
int light_sub_grp_check(const subdev_dev_if *dev, const char *gid, int32_t *extra)
{
    const char *own = light_kind(dev->uddd);
    if (!own)
        return 0;
    // This kind gets index 9 whatever the group holds, without looking at the flags.
    if (!strcmp(own, "LGT_LL")) {
        *extra = 9;
        return 1;
    }
    // The flag callback is registered once, when the first LGT_TYA or LGT_TYB light is checked.
    static std::once_flag reg;
    std::call_once(reg, [] { kora_iot_reg_subdev_grp_add_cb(light_grp_flag_cb); });
    uint32_t g = 0, n = 0;
    if (parse_num(gid, 0xFFFF, &g) != 0)
        return 0;
    char **flags = kora_iot_get_group_flag_list((uint16_t)g, &n);
    int ans = 1;
    // A group without flags, or with LGT_LL as its single flag, needs no extra index for this
    // light.
    if (!flags || n == 0 || (n == 1 && flags[0] && !strcmp(flags[0], "LGT_LL")))
        ans = 0;
    // Compares whole flags, so a combined one does not count as the light's own. With the single
    // flag LGT_TYB, an LGT_TYA light gets index 1 and another LGT_TYB light gets none.
    for (uint32_t i = 0; ans && i < n; i++)
        if (flags[i] && !strcmp(flags[i], own))
            ans = 0;
    if (flags)
        kora_iot_free_group_flag_list(flags, n);
    if (ans)
        *extra = 1;
    return ans;
}

// A stored DP's value as the bytes of one private-cluster entry.
int obj_entry(const z3_grp_scene_ops &ops, const obj_dp_node *o, uint8_t *out, uint32_t cap)
{
    // Numbers and bitmaps become four bytes, high byte first: 300 gives 00 00 01 2C. Booleans and
    // enums take one byte, strings their characters without the end mark. The caller must have
    // checked that ops.dp_entry_build is set; another type gives -1.
    uint8_t v[4];
    const uint8_t *val = v;
    uint32_t len = 4;
    uint32_t x = 0;
    switch (o->type) {
    case PROP_BOOL:
        v[0] = o->value.dp_bool ? 1 : 0;
        len = 1;
        break;
    case PROP_VALUE: x = (uint32_t)o->value.dp_value; break;
    case PROP_ENUM:
        v[0] = (uint8_t)o->value.dp_enum;
        len = 1;
        break;
    case PROP_BITMAP: x = o->value.dp_bitmap; break;
    case PROP_STR:
        val = (const uint8_t *)(o->value.dp_str ? o->value.dp_str : "");
        len = (uint32_t)strlen((const char *)val);
        break;
    default: return -1;
    }
    if (o->type == PROP_VALUE || o->type == PROP_BITMAP) {
        v[0] = (uint8_t)(x >> 24);
        v[1] = (uint8_t)(x >> 16);
        v[2] = (uint8_t)(x >> 8);
        v[3] = (uint8_t)x;
    }
    return ops.dp_entry_build(o->dpid, o->type, val, len, out, cap);
}

} // namespace

// ---- Waits ----

void kora_z3_sce_notify_cb(int type, void *)
{
    SEM_HANDLE sem;
    {
        std::lock_guard<std::mutex> g(s_flag_mu);
        // Without an open request there is nobody to read a result. An unknown type returns from
        // here with flags and semaphore untouched, so the wait goes on.
        if (s_wait.sem) {
            switch (type) {
            case NOTIFY_FINISH: s_wait.result = 0; break;
            case NOTIFY_ERROR: s_wait.result = s_err_code; break;
            case NOTIFY_TIMEOUT: s_wait.result = Z3_WAIT_TIMEOUT; break;
            default: PR_ERR("unknow notify type[%d]", type); return;
            }
        }
        // Clearing all the flags makes a late or repeated answer fail the check in
        // kora_z3_grp_sce_answer.
        memset(s_syn, 0, sizeof s_syn);
        sem = s_wait.sem;
    }
    // Posted after the mutex is released, because the woken thread takes the same mutex first to
    // read the result.
    if (sem)
        kora_hal_semaphore_post(sem);
}

// Takes the answer of a device for an awaited request. Returns -1 when no request of this kind
// waits or another device is awaited; ids are compared without regard to case. A result other than
// 0 ends the wait as an error.
int kora_z3_grp_sce_answer(int kind, const char *dev_id, int result)
{
    if (kind < Z3_SYN_GRP || kind > Z3_SYN_PANEL || !dev_id)
        return -1;
    {
        std::lock_guard<std::mutex> g(s_flag_mu);
        if (!s_syn[kind].flag || strcasecmp(s_syn[kind].dev_id, dev_id) != 0)
            return -1;
        // Stored before notify_handle_error below, since the callback copies it into the wait
        // result.
        s_err_code = result;
    }
    // s_flag_mu is released by now: the callback takes it itself, and it is not recursive.
    return result == 0 ? notify_handle_finish(s_notify) : notify_handle_error(s_notify);
}

// Turns a ZCL status into a wait result. A status that says the wanted state already holds counts
// as success: 0x8A (already there) on adding a group, 0x8B (not found) on removing a group or
// scene. 0x87 is told apart for commands that add or store a scene, so on a group command it gives
// Z3_WAIT_FAILED.
int kora_z3_grp_sce_status_result(uint16_t cluster, uint8_t cmd, uint8_t status)
{
    if (status == 0)
        return Z3_WAIT_OK;
    if (cluster == Z3_CLUSTER_GROUPS && ((cmd == 0x00 && status == 0x8A) || (cmd == 0x03 && status == 0x8B)))
        return Z3_WAIT_OK;
    if (cluster == Z3_CLUSTER_SCENES && cmd == 0x02 && status == 0x8B)
        return Z3_WAIT_OK;
    if (status == 0x89)
        return Z3_WAIT_NO_SPACE;
    if (status == 0x87 && cluster == Z3_CLUSTER_SCENES && (cmd == 0x00 || cmd == 0x04 || cmd == 0x40))
        return Z3_WAIT_INVALID;
    return Z3_WAIT_FAILED;
}

int kora_z3_grp_sce_waiting(int kind)
{
    if (kind < Z3_SYN_GRP || kind > Z3_SYN_PANEL)
        return 0;
    std::lock_guard<std::mutex> g(s_flag_mu);
    return s_syn[kind].flag;
}

// Runs fn so that no awaited request of another thread falls in between. The mutex is recursive,
// so fn may itself make awaited requests.
int kora_z3_grp_sce_serialised(int (*fn)(void *arg), void *arg)
{
    std::lock_guard<std::recursive_mutex> g(s_req_mu);
    return fn ? fn(arg) : -1;
}

kora_z3_sce_wait *kora_z3_get_sce_wait(void) { return &s_wait; }

// On success it returns with s_req_mu locked, and the same thread must call
// kora_z3_grp_sce_req_end once, whatever happens in between. On failure the mutex is already
// unlocked, and the end call must be left out.
int kora_z3_grp_sce_req_begin(void)
{
    s_req_mu.lock();
    int r = sem_create();
    if (r != 0)
        s_req_mu.unlock();
    return r;
}

// One awaited command between kora_z3_grp_sce_req_begin and kora_z3_grp_sce_req_end. The order
// counts: time-out armed, flag set, command sent, then the wait. A return of 0 means the wait
// ended and *result says how, possibly with a failure; any other return means *result was not set.
int kora_z3_grp_sce_await(int kind, const char *dev_id, uint32_t ms, int (*send)(void *arg), void *arg,
                          int *result)
{
    if (kind < Z3_SYN_GRP || kind > Z3_SYN_PANEL || !send || !result)
        return -1;
    int r = arm(ms);
    if (r != 0)
        return r;
    syn_set(kind, dev_id);
    if ((r = send(arg)) != 0) {
        syn_clear(kind);
        return r;
    }
    return sem_wait(kind, result);
}

void kora_z3_grp_sce_req_end(void)
{
    sem_release();
    s_req_mu.unlock();
}

// Null removes all the hooks. The functions below check a hook before they use it.
void kora_z3_grp_scene_set_ops(const z3_grp_scene_ops *ops)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    s_ops = ops ? *ops : z3_grp_scene_ops{};
}

// May be called again: an existing handle is kept, and the layout init is run each time.
int kora_z3_sce_init(void)
{
    if (!s_notify) {
        int r = create_notify_handle(&s_notify);
        if (r != 0) {
            PR_ERR("create_notify_handle err:%d", r);
            return r;
        }
    }
    return kora_z3_dp_layout_init();
}

int kora_z3_sce_cache_timer_init(void)
{
    if (s_cache_timer)
        return 0;
    // After a failure the handle is set back to null, so that cache_timer_restart tries to create
    // the timer again.
    return pal_sw_timer_create(cache_timer_cb, nullptr, &s_cache_timer) == 0 ? 0 : (s_cache_timer = nullptr, -1);
}

// ---- Command builders ----

int kora_z3_grp_set(const char *dev_id, uint8_t cmd, const uint16_t *gids, uint32_t cnt, const char *name,
                    uint8_t ep)
{
    uint8_t buf[Z3_GRP_SCE_PAYLOAD_MAX];
    uint32_t n = 0;
    size_t nl = name ? strlen(name) : 0;
    // Commands that carry a single group id: add, view, remove, and add if identifying. 0x02
    // carries a counted list of ids, and 0x04, remove all, has an empty payload.
    bool one = cmd == 0x00 || cmd == 0x01 || cmd == 0x03 || cmd == 0x05;
    if (cmd > 0x05) {
        PR_ERR("Don't support the type 0x%x.\n.!", cmd);
        return -4;
    }
    if ((one || cmd == 0x02) && (!gids || cnt == 0)) {
        PR_ERR("group id is null");
        return -1;
    }
    if (cmd == 0x05 && !name) {
        PR_ERR("Add group if indentify name null.\n!");
        return -1;
    }
    // All size checks come before the first write to buf. An add takes two bytes for the id, one
    // for the name length and the name: a name of 5 characters makes 8 bytes.
    if ((cmd == 0x00 || cmd == 0x05) && 2 + 1 + nl > sizeof buf) {
        PR_ERR("group name of %d bytes does not fit", (int)nl);
        return -1;
    }
    // The count travels in one byte. Testing it against 255 first also keeps 2 * cnt from
    // overflowing.
    if (cmd == 0x02 && (cnt > 255 || 1 + 2 * cnt > sizeof buf)) {
        PR_ERR("group count %d does not fit", (int)cnt);
        return -1;
    }
    if (one) {
        buf[n++] = (uint8_t)gids[0];
        buf[n++] = (uint8_t)(gids[0] >> 8);
    }
    if (cmd == 0x00 || cmd == 0x05) {
        if (name) {
            buf[n++] = (uint8_t)nl;
            memcpy(buf + n, name, nl);
            n += (uint32_t)nl;
        } else {
            // Without a name, a name of length 1 holding a zero byte is sent.
            buf[n++] = 0x01;
            buf[n++] = 0x00;
        }
    } else if (cmd == 0x02) {
        buf[n++] = (uint8_t)cnt;
        for (uint32_t i = 0; i < cnt; i++) {
            buf[n++] = (uint8_t)gids[i];
            buf[n++] = (uint8_t)(gids[i] >> 8);
        }
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    PR_DEBUG("************ group set ***************");
    // No device id means a broadcast to all devices; a malformed id is refused and nothing is
    // sent.
    if (dev_id) {
        if (id_to_eui(dev_id, m.eui64) != 0) {
            PR_ERR("bad device id %s", dev_id);
            return -1;
        }
        PR_DEBUG("nodeEuistr = %s.", dev_id);
    } else {
        m.broadcast = 1;
        PR_DEBUG("nodeEuistr arp.");
    }
    m.cluster_id = Z3_CLUSTER_GROUPS;
    m.cmd_type = 2;
    m.cmd_id = cmd;
    m.src_endpoint = 1;
    m.dst_endpoint = ep;
    // Besides being in the payload, the group id is put into the message for add and remove.
    if (cmd == 0x00 || cmd == 0x03)
        m.group_id = gids[0];
    m.data_len = (uint16_t)n;
    m.data = buf;
    log_frame(&m);
    return kora_z3_zcl_send(&m) == 0 ? 0 : -1;
}

int kora_z3_sce_set(const char *dev_id, uint8_t cmd, uint16_t gid, uint8_t sid, uint16_t trans_time,
                    const char *name, const uint8_t *ext, uint8_t ext_len, uint8_t ep)
{
    uint8_t buf[Z3_GRP_SCE_PAYLOAD_MAX];
    uint32_t n = 0;
    // Accepted are the commands 0x00 to 0x06 and the enhanced add and view, 0x40 and 0x41.
    if ((cmd > 0x06 && cmd < 0x40) || cmd > 0x41) {
        PR_ERR("Don't support the type 0x%x.\n.!", cmd);
        return -4;
    }
    buf[n++] = (uint8_t)gid;
    buf[n++] = (uint8_t)(gid >> 8);
    if (cmd == 0x00 || cmd == 0x40) {
        size_t nl = name ? strlen(name) : 0;
        if (ext_len && !ext)
            return -1;
        // The 5 stands for group id, scene id and transition time, the 1 for the name length byte.
        // With no name and 4 extension bytes the payload is 10 bytes long.
        if (5 + 1 + nl + ext_len > sizeof buf) {
            PR_ERR("scene name of %d and extension of %d bytes do not fit", (int)nl, ext_len);
            return -1;
        }
        buf[n++] = sid;
        buf[n++] = (uint8_t)trans_time;
        buf[n++] = (uint8_t)(trans_time >> 8);
        buf[n++] = (uint8_t)nl;
        // Add Scene needs the length byte even without a name; the empty string keeps the source
        // pointer valid when nothing is copied.
        memcpy(buf + n, name ? name : "", nl);
        n += (uint32_t)nl;
        if (ext_len)
            memcpy(buf + n, ext, ext_len);
        n += ext_len;
    } else if (cmd != 0x03 && cmd != 0x06) {
        // Remove All Scenes (0x03) and Get Scene Membership (0x06) concern a whole group and carry
        // no scene id. The transition time, name and extension count for the two add commands
        // alone.
        buf[n++] = sid;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    PR_DEBUG("************ scense set ***************");
    if (id_to_eui(dev_id, m.eui64) != 0) {
        PR_ERR("bad device id %s", dev_id ? dev_id : "");
        return -1;
    }
    PR_DEBUG("nodeEuistr = %s", dev_id);
    m.cluster_id = Z3_CLUSTER_SCENES;
    m.cmd_type = 2;
    m.cmd_id = cmd;
    m.src_endpoint = 1;
    m.dst_endpoint = ep;
    // A recall is sent with address mode 2, unlike the other scene commands, which keep mode 0.
    if (cmd == 0x05)
        m.addr_mode = 2;
    m.data_len = (uint16_t)n;
    m.data = buf;
    log_frame(&m);
    return kora_z3_zcl_send(&m) == 0 ? 0 : -1;
}

// ---- Adapters ----

int __gw_adapter_grp_add(const char *dev_id, const char *gid, uint8_t ep)
{
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    uint32_t g = 0;
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
        return -1;
    }
    if (parse_num(gid, 0xFFFF, &g) != 0)
        return -1;
    // Devices with private DPs are put into a group through endpoint 1, whatever endpoint was
    // asked for. This is why the device has to be known before a group is added, while a removal
    // below needs no lookup.
    if (kora_z3_uddd_is_private_dp(dev->uddd))
        ep = 1;
    uint16_t id = (uint16_t)g;
    return kora_z3_grp_set(dev_id, 0x00, &id, 1, nullptr, ep);
}

int __gw_adapter_grp_del(const char *dev_id, const char *gid, uint8_t ep)
{
    uint32_t g = 0;
    if (parse_num(gid, 0xFFFF, &g) != 0)
        return -1;
    uint16_t id = (uint16_t)g;
    return kora_z3_grp_set(dev_id, 0x03, &id, 1, nullptr, ep);
}

// Picks one of three ways to put a scene on a device. With private DPs, the saved DP entries go
// out as the extension of Add Scene. A std reliable device on endpoint 1 gets the same entries
// behind a cluster header. The others get Store Scene (0x04), by which the device keeps its
// present state as the scene.
int __gw_adapter_sce_add(const char *dev_id, const char *gid, const char *sid, uint8_t ep)
{
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    uint32_t g = 0, s = 0;
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
        return -1;
    }
    if (parse_num(gid, 0xFFFF, &g) != 0 || parse_num(sid, 0xFF, &s) != 0)
        return -1;
    if (kora_z3_uddd_is_private_dp(dev->uddd))
        return kora_z3_sce_dp_scene_add(dev_id, (uint16_t)g, (uint8_t)s, 0);
    if (ep == 1 && kora_z3_uddd_is_std_reliable(dev->uddd))
        return kora_z3_sce_dp_scene_add(dev_id, (uint16_t)g, (uint8_t)s, 1);
    kora_z3_sce_set(dev_id, 0x04, (uint16_t)g, (uint8_t)s, 0, nullptr, nullptr, 0, ep);
    return 0;
}

int __gw_adapter_sce_del(const char *dev_id, const char *gid, const char *sid, uint8_t ep)
{
    uint32_t g = 0, s = 0;
    if (parse_num(gid, 0xFFFF, &g) != 0 || parse_num(sid, 0xFF, &s) != 0)
        return -1;
    return kora_z3_sce_set(dev_id, 0x02, (uint16_t)g, (uint8_t)s, 0, nullptr, nullptr, 0, ep);
}

// Recalls a scene by broadcast, using the all-F device id and endpoint 255. It takes no part in
// the waits, so its result says just whether the command was sent.
int kora_z3_sce_recall(const char *gid, const char *sid)
{
    uint32_t g = 0, s = 0;
    if (parse_num(gid, 0xFFFF, &g) != 0 || parse_num(sid, 0xFF, &s) != 0)
        return -1;
    return kora_z3_sce_set("FFFFFFFFFFFFFFFF", 0x05, (uint16_t)g, (uint8_t)s, 0, nullptr, nullptr, 0, 255);
}

// Takes the device out of all its groups. The stored group ids go first, and if that fails the
// command is not sent. flag is 1 for device type 0x12 or a device with a default group, and stays
// 0 for a device that is not found. The answer is not awaited.
int __gw_adapter_all_grp_del(const char *dev_id)
{
    if (!dev_id)
        return -1;
    int flag = 0;
    if (subdev_dev_if *dev = kora_iot_get_dev_if(dev_id)) {
        PR_DEBUG("__gw_adapter_all_grp_del:dev:%s, uddd:0x%x, uddd2:0x%x", dev_id, dev->uddd, dev->uddd2);
        flag = Z3_UDDD_DEV_TYPE(dev->uddd) == 0x12 || kora_z3_uddd2_default_group(dev->uddd2);
    }
    PR_DEBUG("CALL __gw_grpid_delete_by_devid .......");
    z3_grp_scene_ops ops = ops_get();
    if (ops.grp_file_dev_del) {
        int r = ops.grp_file_dev_del(dev_id, flag);
        if (r != 0) {
            PR_ERR("grpid_delete_by_devid err:%d", r);
            return r;
        }
    }
    return kora_z3_grp_set(dev_id, 0x04, nullptr, 0, nullptr, 255);
}

// ---- Awaited group commands ----

namespace {

// One group command with its answer. The group id is base plus index: base "1000" with index 9
// gives group 1009, and a sum above 65535 is refused. Returns 0, an error from before the wait, or
// the wait result. Once the semaphore exists, all ways out pass sem_release.
int awaited_grp(const char *dev_id, const char *base_gid, int32_t index, uint8_t ep, bool add)
{
    std::lock_guard<std::recursive_mutex> req(s_req_mu);
    uint32_t base = 0;
    if (!dev_id || parse_num(base_gid, 0xFFFF, &base) != 0 || index < 0 || base + (uint32_t)index > 0xFFFF)
        return -1;
    int r = sem_create();
    if (r != 0)
        return r;
    r = arm(Z3_GRP_WAIT_MS);
    if (r == 0) {
        syn_set(Z3_SYN_GRP, dev_id);
        char gid[8];
        snprintf(gid, sizeof gid, "%u", (unsigned)(base + (uint32_t)index));
        PR_DEBUG("DEV_ID:%s grp_ID:%s grp_baseid:%d grp_index:%d endpoint:%d", dev_id, gid, (int)base, (int)index,
                 ep);
        r = add ? __gw_adapter_grp_add(dev_id, gid, ep) : __gw_adapter_grp_del(dev_id, gid, ep);
        if (r != 0) {
            PR_ERR(add ? "__gw_adapter_grp_add err:%d" : "__gw_adapter_grp_del err:%d", r);
            syn_clear(Z3_SYN_GRP);
        } else {
            int w = 0;
            r = sem_wait(Z3_SYN_GRP, &w);
            // The device's result counts only if the semaphore wait itself went well.
            if (r == 0)
                r = w;
            PR_DEBUG(add ? "gw_adapter_grp_add gid %d ret %d" : "gw_adapter_grp_del gid %d ret %d",
                     (int)(base + (uint32_t)index), r);
            if (add && r != 0)
                PR_ERR("gw_adapter_grp_add err:%d", r);
        }
    }
    sem_release();
    return r;
}

// The endpoint and index loops of a cloud group; the last result.
int cloud_grp_loops(const char *dev_id, const char *gid, bool add, int *last)
{
    uint8_t eps[Z3_GRP_EP_MAX] = {0};
    uint32_t cnt = 0;
    int r = kora_z3_get_endpoints_by_devid(dev_id, &cnt, eps);
    if (r != 0) {
        PR_ERR("can't find endpoints by devid");
        return r;
    }
    for (uint32_t i = 0; i < cnt; i++) {
        int32_t idx[Z3_GRP_INDEX_MAX] = {0};
        uint32_t n = 0;
        r = get_grpindexs_by_enpoint(dev_id, eps[i], idx, &n);
        if (r != 0) {
            // A device whose one endpoint is 1 may have no index list and then uses index 0. For
            // other devices a failed lookup ends the whole loop, after the commands already sent.
            if (!(cnt == 1 && eps[0] == 1)) {
                PR_ERR("get_grpindexs_by_enpoint err:%d", r);
                return r;
            }
            idx[0] = 0;
            n = 1;
        }
        PR_DEBUG("grp_ep_cnt:%d   grp_indexs_cnt:%d ", (int)cnt, (int)n);
        // Each command is awaited before the next is sent. A failure does not stop the loop, and
        // *last ends up with the result of the final command; with no endpoints it keeps the
        // caller's value.
        for (uint32_t j = 0; j < n; j++)
            *last = add ? gw_adapter_grp_add(dev_id, gid, idx[j], eps[i]) : gw_adapter_grp_del(dev_id, gid, idx[j], eps[i]);
        if (!add)
            PR_DEBUG("EPS_CNT:%d i:%d EP:%d", (int)cnt, (int)i, eps[i]);
    }
    return 0;
}

} // namespace

int gw_adapter_grp_add(const char *dev_id, const char *base_gid, int32_t index, uint8_t ep)
{
    return awaited_grp(dev_id, base_gid, index, ep, true);
}

int gw_adapter_grp_del(const char *dev_id, const char *base_gid, int32_t index, uint8_t ep)
{
    return awaited_grp(dev_id, base_gid, index, ep, false);
}

// Adds a device to a cloud group: one awaited command for each endpoint and index, then one more
// on endpoint 1 for lights that need an extra index. The request mutex is held over all of them,
// so the commands of another request cannot come in between. An unknown device returns
// Z3_WAIT_TIMEOUT.
int kora_z3_dev_grp_add(const char *dev_id, const char *gid)
{
    std::lock_guard<std::recursive_mutex> req(s_req_mu);
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev)
        return Z3_WAIT_TIMEOUT;
    uint32_t uddd = dev->uddd;
    // This switch is left out of the group, and the call still counts as success.
    if (Z3_UDDD_DEV_TYPE(uddd) == 0x12 && (uddd & 0xFF) == 2) {
        PR_DEBUG("Is 8 scence dimmable switch, not to add gid. uddd:0x%08x , gid:%s", uddd, gid ? gid : "");
        return 0;
    }
    int last = 0;
    int r = cloud_grp_loops(dev_id, gid, true, &last);
    if (r != 0)
        return r;
    int32_t extra = 0;
    // The result of the extra command replaces that of the loops.
    if (light_sub_grp_check(dev, gid, &extra) == 1)
        last = gw_adapter_grp_add(dev_id, gid, extra, 1);
    return last;
}

// Removes the device from the group, extra index included, then deletes the stored group id. The
// device's answers are not part of the return value: the stored id is deleted even after a
// time-out, and the hook's result is returned. Without the hook the result is 0.
int kora_z3_dev_grp_del(const char *dev_id, const char *gid)
{
    std::lock_guard<std::recursive_mutex> req(s_req_mu);
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
        return -1;
    }
    int last = 0;
    int r = cloud_grp_loops(dev_id, gid, false, &last);
    if (r != 0)
        return r;
    int32_t extra = 0;
    if (light_sub_grp_check(dev, gid, &extra) == 1)
        gw_adapter_grp_del(dev_id, gid, extra, 1);
    z3_grp_scene_ops ops = ops_get();
    if (!ops.grp_file_del)
        return 0;
    r = ops.grp_file_del(dev_id, gid);
    if (r != 0)
        PR_ERR("delete grp id failed. opt:%d", r);
    return r;
}

// First half of setting a scene: adds the device to the scene's group on each cached endpoint.
// __update_sce_list must have run before, else the result is -6. On success the cache node stays
// for gw_adapter_sce_add; on an error after the semaphore step begins it is removed, so the setup
// has to start again.
int kora_z3_dev_sce_grp_add(const char *dev_id, const char *gid)
{
    std::lock_guard<std::recursive_mutex> req(s_req_mu);
    if (!dev_id)
        return -1;
    cache_timer_stop();
    int r = sem_create();
    if (r != 0) {
        remove_node(dev_id, false);
        return r;
    }
    // A copy of the endpoints: the cache timer may free the node while the commands go out.
    uint8_t eps[Z3_SCE_EP_MAX];
    uint32_t cnt = 0;
    {
        std::lock_guard<std::mutex> g(s_cache_mu);
        dev_sce_ep *n = find_node(dev_id);
        if (n) {
            cnt = n->ep_cnt;
            memcpy(eps, n->eps, sizeof eps);
        } else
            r = -6;
    }
    if (r == -6)
        PR_ERR("__get_sce_dev_ep err:%d", r);
    for (uint32_t i = 0; r == 0 && i < cnt; i++) {
        // Armed anew for each endpoint, since an answer uses up the notification.
        if ((r = arm(Z3_SCE_WAIT_MS)) != 0)
            break;
        syn_set(Z3_SYN_GRP, dev_id);
        if ((r = __gw_adapter_grp_add(dev_id, gid, eps[i])) != 0) {
            PR_ERR("__gw_adapter_grp_add err:%d", r);
            syn_clear(Z3_SYN_GRP);
            break;
        }
        int w = 0;
        if ((r = sem_wait(Z3_SYN_GRP, &w)) != 0)
            break;
        // A device result other than 0 ends the loop, so the remaining endpoints are not tried.
        r = w;
        PR_DEBUG("gw_adapter_grp_add gid %s ep %d ret %d", gid ? gid : "", eps[i], r);
        if (r != 0)
            PR_ERR("gw_adapter_grp_add err:%d", r);
    }
    if (r != 0)
        remove_node(dev_id, false);
    sem_release();
    return r;
}

int kora_z3_dev_sce_grp_del(const char *dev_id, const char *gid)
{
    std::lock_guard<std::recursive_mutex> req(s_req_mu);
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev_id)
        return -1;
    cache_timer_stop();
    int r = sem_create();
    if (r != 0)
        return r;
    if ((r = arm(Z3_SCE_WAIT_MS)) == 0) {
        syn_set(Z3_SYN_GRP, dev_id);
        bool sent = false;
        // With bit 7 of uddd set, the removal goes to each endpoint by itself; otherwise one
        // command to endpoint 255 covers them all.
        if (dev && (dev->uddd & (1u << 7))) {
            uint8_t eps[Z3_GRP_EP_MAX] = {0};
            uint32_t cnt = 0;
            r = kora_z3_get_endpoints_by_devid(dev_id, &cnt, eps);
            if (r != 0 || (cnt == 1 && eps[0] == 1) || cnt > Z3_GRP_EP_MAX) {
                PR_ERR("can't find endpoints by devid");
                syn_clear(Z3_SYN_GRP);
            } else {
                // All the commands share one armed wait, so the first answer that is accepted ends
                // it.
                for (uint32_t i = 0; r == 0 && i < cnt; i++)
                    r = __gw_adapter_grp_del(dev_id, gid, eps[i]);
                sent = true;
            }
        } else {
            r = __gw_adapter_grp_del(dev_id, gid, 255);
            sent = true;
        }
        if (sent && r != 0) {
            PR_ERR("__gw_adapter_grp_del err:%d", r);
            syn_clear(Z3_SYN_GRP);
        } else if (sent) {
            int w = 0;
            if ((r = sem_wait(Z3_SYN_GRP, &w)) == 0)
                r = w;
            PR_DEBUG("gw_adapter_grp_del gid %s ret %d", gid ? gid : "", r);
        }
    }
    sem_release();
    return r;
}

// Second half of setting a scene: sends the scene to each cached endpoint and waits for each
// answer, stopping at the first failure. Without a cache node the result is -6.
int gw_adapter_sce_add(const char *dev_id, const char *gid, const char *sid)
{
    std::lock_guard<std::recursive_mutex> req(s_req_mu);
    if (!dev_id)
        return -1;
    int r = sem_create();
    if (r != 0)
        return r;
    // Copied out because sending takes s_cache_mu again in kora_z3_sce_dp_scene_add, and because
    // the lock must not be held through a wait.
    uint8_t eps[Z3_SCE_EP_MAX];
    uint32_t cnt = 0;
    {
        std::lock_guard<std::mutex> g(s_cache_mu);
        dev_sce_ep *n = find_node(dev_id);
        if (n) {
            cnt = n->ep_cnt;
            memcpy(eps, n->eps, sizeof eps);
        } else
            r = -6;
    }
    if (r == -6)
        PR_ERR("__get_sce_dev_ep err:%d", r);
    for (uint32_t i = 0; r == 0 && i < cnt; i++) {
        if ((r = arm(Z3_SCE_WAIT_MS)) != 0)
            break;
        syn_set(Z3_SYN_SCE, dev_id);
        if ((r = __gw_adapter_sce_add(dev_id, gid, sid, eps[i])) != 0) {
            PR_ERR("__gw_adapter_sce_add err:%d", r);
            syn_clear(Z3_SYN_SCE);
            break;
        }
        int w = 0;
        if ((r = sem_wait(Z3_SYN_SCE, &w)) != 0)
            break;
        r = w;
        PR_DEBUG("gw_adapter_sce_add gid %s sid %s ep %d ret %d", gid ? gid : "", sid ? sid : "", eps[i], r);
        if (r != 0)
            PR_ERR("__gw_adapter_sce_add err:%d", r);
    }
    // The saved values belong to this one scene, so the node goes whether the loop succeeded or
    // not. Trying again means filling the cache again.
    remove_node(dev_id, false);
    sem_release();
    return r;
}

// Removes a scene with a single command to endpoint 255 and one wait; the cache is not involved.
int gw_adapter_sce_del(const char *dev_id, const char *gid, const char *sid)
{
    std::lock_guard<std::recursive_mutex> req(s_req_mu);
    if (!dev_id)
        return -1;
    int r = sem_create();
    if (r != 0)
        return r;
    if ((r = arm(Z3_SCE_WAIT_MS)) == 0) {
        syn_set(Z3_SYN_SCE, dev_id);
        if ((r = __gw_adapter_sce_del(dev_id, gid, sid, 255)) != 0) {
            PR_ERR("__gw_adapter_sce_del err:%d", r);
            syn_clear(Z3_SYN_SCE);
        } else {
            int w = 0;
            if ((r = sem_wait(Z3_SYN_SCE, &w)) == 0)
                r = w;
            PR_DEBUG("gw_adapter_sce_del gid %s sid %s ret %d", gid ? gid : "", sid ? sid : "", r);
            if (r != 0) {
                PR_ERR("__gw_adapter_sce_del err:%d", r);
                syn_clear(Z3_SYN_SCE);
            }
        }
    }
    sem_release();
    return r;
}

// ---- Scene-device cache ----

int __update_sce_list(const char *dev_id, uint32_t cnt, const uint8_t *eps)
{
    PR_DEBUG("__update_sce_list start");
    if (!dev_id) {
        PR_ERR("device id is null");
        return -2;
    }
    {
        std::lock_guard<std::mutex> g(s_cache_mu);
        dev_sce_ep *n = find_or_add(dev_id);
        if (!n)
            return -3;
        // Endpoints are merged into those already known: 1, 2 followed by 2, 3 leaves 1, 2, 3.
        // Once Z3_SCE_EP_MAX is reached further ones are dropped. With eps null the device still
        // gets its node.
        for (uint32_t i = 0; eps && i < cnt && n->ep_cnt < Z3_SCE_EP_MAX; i++)
            if (!memchr(n->eps, eps[i], n->ep_cnt))
                n->eps[n->ep_cnt++] = eps[i];
    }
    // Called after s_cache_mu is released, because the timer callback takes that mutex.
    cache_timer_restart();
    PR_DEBUG("__update_sce_list success");
    return 0;
}

// Keeps DP values for the scene about to be added: kind 1 is a record of object DPs, any other
// kind one raw DP. A DP saved twice is kept with its latest value. A bad object DP is skipped and
// the rest are still saved, so the result can be 0 with an entry left out.
int kora_z3_sce_dp_save(const char *dev_id, int kind, const void *cmd)
{
    if (!dev_id || !cmd)
        return -2;
    int r = 0;
    {
        std::lock_guard<std::mutex> g(s_cache_mu);
        dev_sce_ep *n = find_or_add(dev_id);
        if (!n) {
            PR_ERR("malloc error.");
            return -3;
        }
        if (kind == 1) {
            const recv_obj_dp_cmd *o = (const recv_obj_dp_cmd *)cmd;
            for (uint32_t i = 0; i < o->dps_cnt; i++) {
                const obj_dp_data *d = &o->dps[i];
                // These are the types that obj_entry can encode.
                if (d->type != PROP_BOOL && d->type != PROP_VALUE && d->type != PROP_STR && d->type != PROP_ENUM &&
                    d->type != PROP_BITMAP) {
                    PR_ERR("data type error：%d.", d->type);
                    continue;
                }
                // The old entry goes and the new one is put at the end: saving 1 and 2 and then 1
                // again leaves the order 2, 1.
                for (obj_dp_node **p = &n->obj; *p; p = &(*p)->next)
                    if ((*p)->dpid == d->dpid) {
                        obj_dp_node *old = *p;
                        *p = old->next;
                        if (old->type == PROP_STR)
                            free(old->value.dp_str);
                        free(old);
                        n->obj_cnt--;
                        break;
                    }
                obj_dp_node *e = (obj_dp_node *)calloc(1, sizeof *e);
                // A string must be copied, because the entry outlives the caller's record; a null
                // string is kept as an empty one. If either allocation fails, freeing e is enough,
                // as no string belongs to it yet.
                if (!e || (d->type == PROP_STR && !(e->value.dp_str = strdup(d->value.dp_str ? d->value.dp_str : "")))) {
                    free(e);
                    PR_ERR("malloc error.");
                    continue;
                }
                e->dpid = d->dpid;
                e->type = d->type;
                // For a string, value already holds the copy, and the assignment would replace it
                // with the caller's pointer.
                if (d->type != PROP_STR)
                    e->value = d->value;
                e->time_stamp = d->time_stamp;
                obj_dp_node **t = &n->obj;
                while (*t)
                    t = &(*t)->next;
                *t = e;
                n->obj_cnt++;
            }
        } else {
            const recv_raw_dp_cmd *c = (const recv_raw_dp_cmd *)cmd;
            for (raw_dp_node **p = &n->raw; *p; p = &(*p)->next)
                if ((*p)->cmd->dpid == c->dpid) {
                    raw_dp_node *old = *p;
                    *p = old->next;
                    free(old->cmd);
                    free(old);
                    n->raw_cnt--;
                    break;
                }
            raw_dp_node *e = (raw_dp_node *)calloc(1, sizeof *e);
            // Header and data sit in one block, so a single free releases both.
            recv_raw_dp_cmd *copy = (recv_raw_dp_cmd *)malloc(sizeof *c + c->len);
            if (!e || !copy) {
                free(e);
                free(copy);
                PR_ERR("malloc error.");
                r = -3;
            } else {
                memcpy(copy, c, sizeof *c + c->len);
                copy->cid = nullptr; // the pointers of the caller's record are not kept
                copy->mb_id = nullptr;
                e->cmd = copy;
                e->next = n->raw;
                n->raw = e;
                n->raw_cnt++;
            }
        }
    }
    cache_timer_restart();
    PR_DEBUG("__update_sce_list success");
    return r;
}

// Compares the id without regard to case, unlike the lookups during scene setup.
void kora_z3_sce_dev_del(const char *dev_id)
{
    if (dev_id)
        remove_node(dev_id, true);
}

void kora_z3_sce_list_clear(void)
{
    std::lock_guard<std::mutex> g(s_cache_mu);
    while (s_cache) {
        dev_sce_ep *n = s_cache;
        s_cache = n->next;
        free_node(n);
    }
    s_cache_num = 0;
    PR_DEBUG("clear scene device list success");
}

uint32_t kora_z3_sce_cache_num(void)
{
    std::lock_guard<std::mutex> g(s_cache_mu);
    return s_cache_num;
}

// Copies the whole endpoint array under the mutex; the first *cnt entries are the valid ones.
// Returns -1 for a device without a node.
int kora_z3_sce_cache_eps(const char *dev_id, uint8_t eps[Z3_SCE_EP_MAX], uint32_t *cnt)
{
    std::lock_guard<std::mutex> g(s_cache_mu);
    dev_sce_ep *n = dev_id ? find_node(dev_id) : nullptr;
    if (!n || !eps || !cnt)
        return -1;
    memcpy(eps, n->eps, Z3_SCE_EP_MAX);
    *cnt = n->ep_cnt;
    return 0;
}

// Sends Add Scene with the device's saved DP values as its extension. The node must exist, and it
// is not removed here, as gw_adapter_sce_add may come back for another endpoint. With wrap set,
// the entries go behind a 3-byte cluster header.
int kora_z3_sce_dp_scene_add(const char *dev_id, uint16_t gid, uint8_t sid, int wrap)
{
    z3_grp_scene_ops ops = ops_get();
    if (!dev_id)
        return -1;
    uint8_t *buf = (uint8_t *)malloc(Z3_SCE_FRAME_MAX);
    if (!buf) {
        PR_ERR("malloc error.\n");
        return -3;
    }
    // The entries are built 3 bytes into the buffer so that the header can be filled in
    // afterwards, when their total length is known.
    const uint32_t hdr = wrap ? 3 : 0;
    uint32_t n = 0;
    int r = 0;
    {
        // The entries are built under the cache mutex: the timer may clear the node otherwise.
        std::lock_guard<std::mutex> g(s_cache_mu);
        dev_sce_ep *node = find_node(dev_id);
        if (!node) {
            PR_ERR("__get_sce_dev_ep error.\n");
            r = -1;
        } else if (!ops.dp_entry_build && (node->obj || node->raw)) {
            r = -1; // no DP frame builder: nothing can be stored
        }
        // Object DPs come first, then the raw ones. An entry for which the builder returns 0 or
        // less is left out, and the rest still go.
        for (obj_dp_node *o = node && r == 0 ? node->obj : nullptr; o; o = o->next) {
            int w = obj_entry(ops, o, buf + hdr + n, Z3_SCE_FRAME_MAX - hdr - n);
            if (w > 0)
                n += (uint32_t)w;
        }
        for (raw_dp_node *e = node && r == 0 ? node->raw : nullptr; e; e = e->next) {
            int w = ops.dp_entry_build(e->cmd->dpid, 0, e->cmd->data, e->cmd->len, buf + hdr + n,
                                       Z3_SCE_FRAME_MAX - hdr - n);
            if (w > 0)
                n += (uint32_t)w;
        }
    }
    if (r == 0) {
        // Add Scene: group, scene, transition, an empty name, then the extension.
        const uint32_t fixed = 6;
        // With nothing to send, or more than fits, the device is asked to store its present state
        // instead, and the result stays 0.
        if (wrap && (n == 0 || n + 3 >= Z3_SCE_FRAME_MAX || fixed + n + 3 > Z3_GRP_SCE_PAYLOAD_MAX)) {
            kora_z3_sce_set(dev_id, 0x04, gid, sid, 0, nullptr, nullptr, 0, 1);
        } else if (wrap) {
            // Header of an extension field set: cluster id 0xEF00 with the low byte first, then
            // the length. With 10 bytes of entries the length byte is 10 and the extension is 13
            // bytes long.
            buf[0] = 0x00;
            buf[1] = 0xEF;
            buf[2] = (uint8_t)n;
            r = kora_z3_sce_set(dev_id, 0x00, gid, sid, 0, nullptr, buf, (uint8_t)(n + 3), 1);
        } else if (fixed + n > Z3_GRP_SCE_PAYLOAD_MAX) {
            // Without the wrapper there is no falling back to Store Scene: entries that do not fit
            // are an error, while an empty list still sends Add Scene without an extension.
            PR_ERR("scene data of %d bytes does not fit", (int)n);
            r = -1;
        } else {
            r = kora_z3_sce_set(dev_id, 0x00, gid, sid, 0, nullptr, buf, (uint8_t)n, 1);
        }
    }
    free(buf);
    return r;
}
