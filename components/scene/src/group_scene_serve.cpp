// Group-scene service: the table text and its files, the staging list of scene stores, the
// command list and the serve thread that queries the devices of an executed group scene.
#include "group_scene_serve.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "group_scene_base.h"
#include "group_scene_query.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "scene_linkage_svc.h"
#include "smart_frame.h"
#include "uf_file.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A device with DP slots: the staging list and the serve thread's query list.
typedef struct grp_sce_dev_rec {
    struct grp_sce_dev_rec *next;
    char dev_id[GRP_SCE_DEV_ID_LEN + 1];
    // A slot holding 0 counts as free when __dev_list_add looks for room.
    uint8_t dpid[GRP_SCE_DP_MAX];
    // Marks set by the first pass of __query_dev and read by its second, one for each DP slot.
    uint8_t qflag[GRP_SCE_DP_MAX];
    int32_t dp_num;
} grp_sce_dev_rec;

// num counts devices, not DPs. New records go to the front.
typedef struct {
    grp_sce_dev_rec *head;
    uint32_t num;
} grp_sce_dev_list;

// The queue is kept sorted by due_ms, so the head is the next command to run.
typedef struct cmd_list_info {
    struct cmd_list_info *next;
    uint16_t grp_id;
    uint16_t sce_id;
    char dev_id[GRP_SCE_DEV_ID_LEN + 1];
    uint8_t dpid;
    // Set while the serve thread works on the command without the lock. __add_cmd_into_list must
    // not free such a command.
    uint8_t in_use;
    uint64_t due_ms;
    uint64_t add_ms; // when the scene ran: reports since then need no query
} cmd_list_info;

typedef struct {
    int inited;
    // Null when the mutex could not be created; __lock and __unlock then do nothing.
    MUTEX_HANDLE lock;
    THREAD_HANDLE thrd;
    // Set by scene_add_store, and makes the next staged DP start a new batch.
    int staging_consumed;
    grp_sce_dev_list staging;
    cmd_list_info *cmd_head;
    uint32_t grp_sce_cmd_num;
    grp_sce_dev_list query; // the serve thread's own
    // The table text has changed since it was last handed to the file writer.
    uint8_t save_pending;
    uint8_t cur_file; // 0 the main file holds the table, 1 the backup file
    char flag_path[GRP_SCE_PATH_MAX + 1];
    char main_path[GRP_SCE_PATH_MAX + 1];
    char bak_path[GRP_SCE_PATH_MAX + 1];
    // Replaced as a whole under the lock and released with cJSON_free, so new text has to come
    // from the cJSON allocator.
    char *list; // compact JSON array, or null
    // Wait before the query, indexed by the device's tp; 0 selects the default delay.
    uint32_t delay_ms[GRP_SCE_DEV_TP_MAX];
    // The value 1 pauses the serve thread; any other value lets it run.
    volatile int pause;
} grp_sce_serve_s;

grp_sce_serve_s s_gs;
// Kept outside s_gs, so the memset at start and shutdown leaves the path in place.
char *group_scene_serve_sto_path = nullptr;
// Replaces the system sleep when set, and also keeps the serve thread from blocking on s_wake.
void (*s_sleep)(uint32_t ms) = nullptr;
int s_thread_on = 1;
// Signalled when a command is queued or the table changes: the serve thread, idle with nothing to
// do, waits on it instead of looking every 3 s (null: it looks every 3 s).
PAL_WAKE_S *s_wake = nullptr;
// Doubles as a marker: __serve_thread recognises an empty command queue by this very return value,
// so no other case of group_scene_serve_run_once should return it.
#define GRP_SCE_IDLE_MS 3000

void __lock(void)
{
    if (s_gs.lock)
        pal_mutex_lock(s_gs.lock);
}

void __unlock(void)
{
    if (s_gs.lock)
        pal_mutex_unlock(s_gs.lock);
}

void __sleep(uint32_t ms)
{
    if (s_sleep)
        s_sleep(ms);
    else
        pal_system_sleep(ms);
}

uint64_t __now_ms(void)
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    // Widened before multiplying: 1,700,000,000 s is 1,700,000,000,000 ms, far beyond 32 bits.
    return (uint64_t)sec * 1000u + ms;
}

// The limit matches the id buffers of the records, so a checked id is copied into them without
// being cut.
bool __dev_id_ok(const char *dev_id)
{
    return dev_id && strlen(dev_id) <= GRP_SCE_DEV_ID_LEN;
}

// tp is set to 0 first, so it has a defined value when the id is empty and no lookup is made.
int __dev_tp(const char *dev_id, uint8_t *tp)
{
    *tp = 0;
    if (!dev_id || !*dev_id)
        return -2;
    return scene_linkage_svc_subdev_get_dev_tp(dev_id, tp);
}

// In device mode the id text of a Bluetooth device (tp 1) is hexadecimal, otherwise decimal: "12"
// gives 18 or 12. The result is cut to 16 bits, so "65537" becomes 1.
uint16_t __grp_id_conv(const char *grp_id, int mode, const char *dev_id)
{
    int base = 10;
    uint8_t tp = 0;
    if (mode == GRP_SCE_MODE_DEV && __dev_tp(dev_id, &tp) == 0 && tp == 1)
        base = 16;
    return (uint16_t)strtoul(grp_id, nullptr, base);
}

// ---- device records ----

void __dev_list_clear(grp_sce_dev_list *l)
{
    PR_DEBUG("Clear all scene tmp table.");
    grp_sce_dev_rec *r = l->head;
    while (r) {
        // Read before the record is freed, since the link goes with it.
        grp_sce_dev_rec *n = r->next;
        pal_free(r);
        r = n;
    }
    l->head = nullptr;
    l->num = 0;
}

grp_sce_dev_rec *__dev_list_find(grp_sce_dev_list *l, const char *dev_id)
{
    for (grp_sce_dev_rec *r = l->head; r; r = r->next)
        if (!strcmp(r->dev_id, dev_id))
            return r;
    return nullptr;
}

// Finds or creates the device's record and puts the DP in its first free slot. DPs are not
// compared, so the same one added twice takes two slots.
int __dev_list_add(grp_sce_dev_list *l, const char *dev_id, uint8_t dpid)
{
    grp_sce_dev_rec *r = __dev_list_find(l, dev_id);
    if (!r) {
        r = (grp_sce_dev_rec *)pal_calloc(1, sizeof(*r));
        if (!r) {
            PR_ERR("Malloc error.");
            return -3;
        }
        snprintf(r->dev_id, sizeof(r->dev_id), "%s", dev_id);
        r->dpid[0] = dpid;
        r->dp_num = 1;
        r->next = l->head;
        l->head = r;
        l->num++;
    } else {
        int i = 0;
        while (i < GRP_SCE_DP_MAX && r->dpid[i] != 0)
            i++;
        // A full record is reported as success: the extra DP is dropped and the caller goes on
        // with those that fit.
        if (i == GRP_SCE_DP_MAX || r->dp_num >= GRP_SCE_DP_MAX)
            return 0; // every slot in use
        r->dpid[i] = dpid;
        r->dp_num++;
    }
    PR_DEBUG("NOTE: query dev:%s dp_id:%d , total_num:%u, dp_num:%d.", dev_id, dpid, l->num, r->dp_num);
    return 0;
}

// ---- the table ----

// The table as a tree (an empty array without text), or null when the text does not parse.
cJSON *__tbl_parse(void)
{
    // The first addition can then use the same path as later ones, with no special case for an
    // empty table.
    if (!s_gs.list)
        return cJSON_CreateArray();
    cJSON *a = cJSON_Parse(s_gs.list);
    if (!a || !cJSON_IsArray(a)) {
        cJSON_Delete(a);
        PR_ERR("Json is null.");
        return nullptr;
    }
    return a;
}

// Replaces the table text by the tree (consumed); an empty array clears the table and its files.
int __tbl_commit(cJSON *arr)
{
    // The tree is consumed on every path, so callers must not delete it after a commit. They hold
    // the lock, because the text is replaced here.
    if (cJSON_GetArraySize(arr) == 0) {
        cJSON_Delete(arr);
        cJSON_free(s_gs.list);
        s_gs.list = nullptr;
        clear_group_scene_file();
        return 0;
    }
    // Printed before the old text is freed, so running out of memory leaves the previous table in
    // force.
    char *t = cJSON_PrintUnformatted(arr);
    cJSON_Delete(arr);
    if (!t) {
        PR_ERR("Create json error.");
        return -1;
    }
    cJSON_free(s_gs.list);
    s_gs.list = t;
    // The file is not written here. group_scene_serve_save_check does that later, so several
    // commits can share one write.
    s_gs.save_pending = 1;
    pal_wake_signal(s_wake);
    PR_DEBUG("All json_strt: %s, len: %d.", t, (int)strlen(t));
    return 0;
}

// The entry's group and scene ids: 0, or -9 when a member is missing.
int __entry_ids(cJSON *e, uint16_t *grp, uint16_t *sce)
{
    cJSON *g = cJSON_GetObjectItem(e, "grp");
    cJSON *s = cJSON_GetObjectItem(e, "sce");
    if (!cJSON_IsNumber(g) || !cJSON_IsNumber(s)) {
        PR_ERR("qx_cJSON_GetObjectItem error,str:%s", !cJSON_IsNumber(g) ? "grp" : "sce");
        return -9;
    }
    *grp = (uint16_t)(uint32_t)g->valuedouble;
    *sce = (uint16_t)(uint32_t)s->valuedouble;
    return 0;
}

cJSON *__entry_devs(cJSON *e)
{
    cJSON *d = cJSON_GetObjectItem(e, "dev_list");
    if (!cJSON_IsArray(d)) {
        PR_ERR("qx_cJSON_GetObjectItem error,str:%s", "dev_list");
        return nullptr;
    }
    return d;
}

// The first entry of (group, scene), or of the group alone when sce is negative. Sets *rc to -9
// for a malformed entry met on the way.
cJSON *__entry_find(cJSON *arr, uint16_t grp, int32_t sce, int *rc)
{
    *rc = 0;
    cJSON *e;
    cJSON_ArrayForEach(e, arr)
    {
        uint16_t g, s;
        // The first malformed entry ends the search. One that lies behind the match goes
        // unnoticed.
        if ((*rc = __entry_ids(e, &g, &s)) != 0)
            return nullptr;
        // A negative sce matches whatever scene the entry has, so the first entry of the group
        // wins.
        if (g == grp && (sce < 0 || s == (uint16_t)sce))
            return e;
    }
    return nullptr;
}

// The string belongs to the tree and is gone once the tree is deleted; null means a missing or
// non-string "dev".
const char *__elem_dev(cJSON *el)
{
    cJSON *d = cJSON_GetObjectItem(el, "dev");
    return cJSON_IsString(d) ? d->valuestring : nullptr;
}

bool __dpid_has(cJSON *dpids, uint8_t dp)
{
    cJSON *n;
    cJSON_ArrayForEach(n, dpids)
    {
        // Compared at full width: a stored 257 does not match DP 1, as it would when cut to 8
        // bits.
        if (cJSON_IsNumber(n) && (uint32_t)n->valuedouble == dp)
            return true;
    }
    return false;
}

// Adds the DPs to the device's element of (group, scene), creating the entry and the element.
int __entry_add(cJSON *arr, uint16_t grp, uint16_t sce, const char *dev_id, const uint8_t *dps, int n)
{
    // All changes stay in the tree. On an error the caller deletes it, so a half-made entry does
    // not reach the table.
    int rc = 0;
    cJSON *e = __entry_find(arr, grp, sce, &rc);
    if (rc)
        return rc;
    if (!e) {
        e = cJSON_CreateObject();
        // The entry joins the array once it is complete; until then a failure can delete it on its
        // own.
        if (!e || !cJSON_AddNumberToObject(e, "grp", grp) || !cJSON_AddNumberToObject(e, "sce", sce) ||
            !cJSON_AddArrayToObject(e, "dev_list")) {
            cJSON_Delete(e);
            PR_ERR("Create json error.");
            return -1;
        }
        cJSON_AddItemToArray(arr, e);
    }
    cJSON *devs = __entry_devs(e);
    if (!devs)
        return -9;
    cJSON *el = nullptr, *it;
    cJSON_ArrayForEach(it, devs)
    {
        const char *d = __elem_dev(it);
        if (!d) {
            PR_ERR("qx_cJSON_GetObjectItem error,str:%s", "dev");
            return -9;
        }
        if (!strcmp(d, dev_id)) {
            el = it;
            break;
        }
    }
    if (!el) {
        el = cJSON_CreateObject();
        // As with the entry, the element is attached after both members exist.
        if (!el || !cJSON_AddStringToObject(el, "dev", dev_id) || !cJSON_AddArrayToObject(el, "dpid")) {
            cJSON_Delete(el);
            PR_ERR("Create json error.");
            return -1;
        }
        cJSON_AddItemToArray(devs, el);
    }
    cJSON *dpids = cJSON_GetObjectItem(el, "dpid");
    if (!cJSON_IsArray(dpids)) {
        PR_ERR("qx_cJSON_GetObjectItem error,str:%s", "dpid");
        return -9;
    }
    // DPs already listed are skipped, so storing the same device again does not lengthen its list.
    for (int i = 0; i < n; i++)
        if (!__dpid_has(dpids, dps[i]))
            cJSON_AddItemToArray(dpids, cJSON_CreateNumber(dps[i]));
    return 0;
}

// Removes every element of the device from the entry; the entry goes when emptied. 0 or -9.
int __entry_dev_remove(cJSON *arr, int idx, const char *dev_id, bool *entry_gone)
{
    *entry_gone = false;
    cJSON *e = cJSON_GetArrayItem(arr, idx);
    cJSON *devs = __entry_devs(e);
    if (!devs)
        return -9;
    // After a deletion the next element slides to index i, so i moves on just when nothing was
    // deleted. With A,A,B and device A, index 0 is deleted twice and then B is kept.
    for (int i = 0; i < cJSON_GetArraySize(devs);) {
        const char *d = __elem_dev(cJSON_GetArrayItem(devs, i));
        if (!d) {
            PR_ERR("qx_cJSON_GetObjectItem error,str:%s", "dev");
            return -9;
        }
        if (!strcmp(d, dev_id))
            cJSON_DeleteItemFromArray(devs, i);
        else
            i++;
    }
    if (cJSON_GetArraySize(devs) == 0) {
        // Later entries move down one place. entry_gone tells a caller that walks by index to look
        // at the same index again.
        cJSON_DeleteItemFromArray(arr, idx);
        *entry_gone = true;
    }
    return 0;
}

// ---- files ----

void __path_make(char *out, const char *folder, const char *name)
{
    // "/data" and "/data/" both lead to "/data/name", with one slash. An overlong path is cut to
    // GRP_SCE_PATH_MAX characters.
    size_t n = strlen(folder);
    snprintf(out, GRP_SCE_PATH_MAX + 1, "%s%s%s", folder, (n && folder[n - 1] == '/') ? "" : "/", name);
}

int __file_write(const char *path, const uint8_t *data, int len)
{
    // Mode "w+" empties the file at once, so the old content is lost even if the write fails.
    UF_FILE *fp = ufopen(path, "w+");
    if (!fp)
        return -1;
    int w = len ? ufwrite(fp, data, len) : 0;
    // A file that did not reach the disk is a failed write: the table is answered from it.
    bool synced = ufflush(fp) == 0 && ufsync(uffileno(fp)) == 0;
    // Closed in its own statement, so that the handle is released even when the sync failed.
    bool closed = ufclose(fp) == 0;
    return (len && w != len) || !synced || !closed ? -1 : 0;
}

// Writes to the file that is not current and then switches the flag. With cur_file 0 the text goes
// to the backup file, the flag byte becomes 1 and cur_file follows; the next save goes to the main
// file.
int __save_group_scene_list_to_file(const char *text)
{
    uint8_t nflag = s_gs.cur_file ? 0 : 1;
    const char *path = s_gs.cur_file ? s_gs.main_path : s_gs.bak_path;
    PR_TRACE("Save group scene list: %s.", text);
    // A failure here leaves the flag and the current file untouched, so the last saved table can
    // still be loaded.
    if (__file_write(path, (const uint8_t *)text, (int)strlen(text)) != 0) {
        PR_ERR("write group scene file:%s error.", path);
        return -1;
    }
    // The flag must follow the text, or it could name a file whose content is not complete. It is
    // one raw byte, 0 or 1, not a digit character.
    if (__file_write(s_gs.flag_path, &nflag, 1) != 0) {
        PR_ERR("write group scene file:%s error.", s_gs.flag_path);
        return -1;
    }
    // Changed after both writes, so a failed save is repeated on the same file.
    s_gs.cur_file = nflag;
    qx_publish_event(GRP_SCE_EVT_STO, nullptr);
    return 0;
}

// An empty or invalid file gives 0 and leaves the table empty, while a failed allocation or open
// gives -1.
int loade_group_scene_file_to_list(void)
{
    const char *path = s_gs.cur_file ? s_gs.bak_path : s_gs.main_path;
    PR_DEBUG("flag:%d, %s,%s,%s.", s_gs.cur_file, s_gs.flag_path, s_gs.main_path, s_gs.bak_path);
    if (ufgetsize(path) < 1) {
        PR_WARN("loade_group_scene_file_to_list null.");
        return 0;
    }
    int size = ufgetsize(path);
    char *buf = (char *)pal_malloc((size_t)size + 1);
    if (!buf) {
        PR_ERR("Malloc is error.");
        return -1;
    }
    UF_FILE *fp = ufopen(path, "rb");
    if (!fp) {
        PR_ERR("fopen group scene file :%s error.", path);
        pal_free(buf);
        return -1;
    }
    int r = ufread(fp, (unsigned char *)buf, size);
    ufclose(fp);
    // Terminated after the bytes really read; a failed read gives an empty string, which the
    // parser then rejects.
    buf[r > 0 ? r : 0] = 0;
    cJSON *j = cJSON_Parse(buf);
    if (!j || !cJSON_IsArray(j)) {
        PR_ERR("read group scene file data invalid:%s.", buf);
        cJSON_Delete(j);
        pal_free(buf);
        return 0;
    }
    // Kept in the printer's own allocation, as every later table text is.
    char *t = cJSON_PrintUnformatted(j);
    cJSON_Delete(j);
    pal_free(buf);
    if (!t) {
        PR_ERR("Malloc is error.");
        return -1;
    }
    s_gs.list = t;
    return 0;
}

int __group_scene_save_init(const char *folder)
{
    if (!folder)
        return -2;
    PR_DEBUG("=====__group_scene_save_init=====");
    __path_make(s_gs.flag_path, folder, GRP_SCE_FLAG_FILE);
    __path_make(s_gs.main_path, folder, GRP_SCE_SAVE_FILE);
    __path_make(s_gs.bak_path, folder, GRP_SCE_SAVE_BAK_FILE);
    PR_DEBUG("group scene flag file: %s.", s_gs.flag_path);
    PR_DEBUG("group scene file: %s.", s_gs.main_path);
    PR_DEBUG("group scene back file: %s.", s_gs.bak_path);
    // An existing flag file decides which table file to load. Without one, the table is looked up
    // under the old key and moved into the files.
    if (ufexist(s_gs.flag_path)) {
        uint8_t v = 0;
        UF_FILE *fp = ufopen(s_gs.flag_path, "rb");
        if (!fp) {
            PR_ERR("open error group scene file %s.", s_gs.flag_path);
        } else {
            // A short read counts as 0, and any value other than 1 selects the main file.
            if (ufread(fp, &v, 1) != 1)
                v = 0;
            ufclose(fp);
        }
        PR_DEBUG("group scene flag file val: 0x%x.", v);
        s_gs.cur_file = v == 1 ? 1 : 0;
        return loade_group_scene_file_to_list();
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = wd_common_read(GRP_SCE_OLD_KV_KEY, &data, &len);
    if (r != 0) {
        PR_DEBUG("read %s err. %d", GRP_SCE_OLD_KV_KEY, r);
        PR_DEBUG("No old group scene flag file.");
        return 0;
    }
    if (!data || !len) {
        PR_DEBUG("No old group scene flag file.");
        wd_common_free(data);
        return 0;
    }
    // Taken from the cJSON allocator because the text becomes s_gs.list, which is freed with
    // cJSON_free. The stored value comes with a length, so one more byte holds the terminator.
    char *t = (char *)cJSON_malloc(len + 1);
    if (!t) {
        wd_common_free(data);
        PR_ERR("Malloc error.");
        return 0;
    }
    memcpy(t, data, len);
    t[len] = 0;
    wd_common_free(data);
    // The imported text serves as the table even if the save below fails.
    s_gs.list = t;
    if (__save_group_scene_list_to_file(t) == 0) {
        // The old key goes after text and flag are on file, so a failed save does not lose the
        // stored table.
        r = wd_common_delete(GRP_SCE_OLD_KV_KEY);
        if (r != 0)
            PR_ERR("clear %s err. %d", GRP_SCE_OLD_KV_KEY, r);
    } else {
        PR_ERR("__save_group_scene_list_to_file error.");
    }
    return 0;
}

// ---- commands ----

int __add_cmd_into_list(uint16_t grp, uint16_t sce, const char *dev_id, uint8_t dpid)
{
    // Queues a command in due order. A waiting command with the same group, scene and DP is
    // replaced, which restarts its delay; one already in progress stays, and the new command is
    // queued as well. The caller holds the lock.
    PR_DEBUG("Find cmd:grp_id:%u, sce_id:%u.", grp, sce);
    bool follows = false;
    cmd_list_info **pp = &s_gs.cmd_head;
    while (*pp) {
        cmd_list_info *c = *pp;
        PR_DEBUG("cmd:grp_id:%u, sce_id:%u, use_flag:%d.", c->grp_id, c->sce_id, c->in_use);
        if (c->grp_id == grp && c->sce_id == sce && c->dpid == dpid) {
            if (c->in_use) {
                // The serve thread is using this command, so it cannot be freed; the search goes
                // on for a waiting duplicate.
                follows = true;
            } else {
                PR_DEBUG("Old cmd_list_info:%p.", (void *)c);
                *pp = c->next;
                s_gs.grp_sce_cmd_num--;
                PR_DEBUG("Del cmd:grp_id:%u, sce_id:%u, dev:%s, dp_id:%d, grp_sce_cmd_num:%u.", c->grp_id,
                         c->sce_id, c->dev_id, c->dpid, s_gs.grp_sce_cmd_num);
                pal_free(c);
                break;
            }
        }
        pp = &c->next;
    }
    cmd_list_info *n = (cmd_list_info *)pal_calloc(1, sizeof(*n));
    if (!n) {
        PR_ERR("Malloc error.");
        return -1;
    }
    PR_DEBUG("New cmd_list_info:%p.", (void *)n);
    n->grp_id = grp;
    n->sce_id = sce;
    snprintf(n->dev_id, sizeof(n->dev_id), "%s", dev_id);
    n->dpid = dpid;
    uint32_t delay = GRP_SCE_DFT_DELAY_MS;
    uint8_t tp = 0;
    if (__dev_tp(dev_id, &tp) == 0 && tp < GRP_SCE_DEV_TP_MAX && s_gs.delay_ms[tp])
        delay = s_gs.delay_ms[tp];
    n->add_ms = __now_ms();
    // With a delay of 500 ms, a command added at 10,000 is due at 10,500, or at 10,503 when the
    // same command is being served.
    n->due_ms = n->add_ms + delay + (follows ? 3 : 0);
    pp = &s_gs.cmd_head;
    PR_DEBUG("%s", *pp ? "add new list" : "creat new list");
    // Stops at the first command that is not due earlier, so a new command goes in front of one
    // with the same due time.
    while (*pp && (*pp)->due_ms < n->due_ms)
        pp = &(*pp)->next;
    n->next = *pp;
    *pp = n;
    s_gs.grp_sce_cmd_num++;
    PR_DEBUG("add cmd:grp_id:%u, sce_id:%u, dev:%s, dp_id:%d, cmd num:%u.", grp, sce, dev_id, dpid,
             s_gs.grp_sce_cmd_num);
    pal_wake_signal(s_wake);
    return 0;
}

// Fills the query list with every (device, DP) of the entries (group, scene). Under the lock.
int _load_query_list(uint16_t grp, uint16_t sce)
{
    // The list is the serve thread's own, so the thread can walk it after the lock is released.
    // Devices loaded before an error stay in it.
    __dev_list_clear(&s_gs.query);
    cJSON *arr = __tbl_parse();
    if (!arr)
        return -1;
    int rc = 0;
    cJSON *e;
    cJSON_ArrayForEach(e, arr)
    {
        uint16_t g, s;
        if ((rc = __entry_ids(e, &g, &s)) != 0)
            break;
        if (g != grp || s != sce)
            continue;
        cJSON *devs = __entry_devs(e);
        if (!devs) {
            rc = -9;
            break;
        }
        cJSON *el;
        cJSON_ArrayForEach(el, devs)
        {
            const char *d = __elem_dev(el);
            cJSON *dpids = cJSON_GetObjectItem(el, "dpid");
            if (!d || !cJSON_IsArray(dpids)) {
                PR_ERR("qx_cJSON_GetObjectItem error,str:%s", !d ? "dev" : "dpid");
                rc = -9;
                break;
            }
            if (strlen(d) > GRP_SCE_DEV_ID_LEN)
                continue; // no device of this gateway has such an id
            cJSON *n;
            cJSON_ArrayForEach(n, dpids)
            {
                if (cJSON_IsNumber(n))
                    __dev_list_add(&s_gs.query, d, (uint8_t)(uint32_t)n->valuedouble);
            }
        }
        // The break in the device loop leaves just that loop; this check ends the outer one.
        if (rc)
            break;
    }
    cJSON_Delete(arr);
    if (rc)
        PR_ERR("_load_query_list error");
    return rc;
}

// 1 when stamp (32-bit ms) lies before t (64-bit ms), by the wrap-safe difference; a DP that
// never reported (stamp 0) counts as before.
bool __stamp_before(uint32_t stamp, uint64_t t)
{
    // The 32-bit clock may wrap between the two: with t = 4,294,967,300 the low part is 4, and a
    // stamp of 4,294,967,290 gives -10, so it lies before.
    return stamp == 0 || (int32_t)(stamp - (uint32_t)t) < 0;
}

// Marks the DPs that still need a query, sends one request for them and then sleeps to space out
// the devices. It runs without the lock, since it sleeps for a second or more.
void __query_dev(const cmd_list_info *cmd, bool single, grp_sce_dev_rec *r)
{
    int cnt = 0;
    for (int i = 0; i < r->dp_num && i < GRP_SCE_DP_MAX; i++) {
        r->qflag[i] = 0;
        // A command with scene 0 asks for the DP it carries, not for the ones stored in the table.
        uint8_t dp = single ? cmd->dpid : r->dpid[i];
        DP_CNTL_S *dc = sf_get_dp_cntl(r->dev_id, dp);
        // Skipped are DPs without a control record, those whose mode is not 0, and those that have
        // reported since the command was added.
        if (dc && dc->dp_desc.mode == 0 && __stamp_before(dc->rept_time, cmd->add_ms)) {
            r->qflag[i] = 1;
            cnt++;
        }
    }
    PR_DEBUG("query dp num is %d.", cnt);
    if (!cnt) {
        PR_DEBUG("Dev %s don't query.", r->dev_id);
        // Nothing was sent, so the spacing sleep below is skipped too.
        return;
    }
    // Sized from the count of the first pass; the second pass adds one byte for each mark and so
    // stays within it.
    recv_dp_query *q = (recv_dp_query *)pal_calloc(1, sizeof(recv_dp_query) + (size_t)cnt);
    if (!q) {
        PR_ERR("Malloc err");
        return;
    }
    q->cmd_tp = 0;
    // Points into the record without a copy, so r must outlive the request.
    q->cid = r->dev_id;
    for (int i = 0; i < r->dp_num && i < GRP_SCE_DP_MAX; i++) {
        PR_DEBUG("Dp_flag[%d]:%d, dpid:%d.", i, r->qflag[i], r->dpid[i]);
        if (r->qflag[i])
            q->dpid[q->cnt++] = single ? cmd->dpid : r->dpid[i];
    }
    PR_DEBUG("Query dev:%s, dp_id:%d.", r->dev_id, q->dpid[0]);
    // Waits until the last gateway command is at least 200 ms away, looking ten times at most. If
    // it was 150 ms ago, one sleep of 100 ms is enough. The signed difference also stops the wait
    // when the clock has jumped far either way.
    for (int i = 0; i < 10; i++) {
        int32_t d = (int32_t)((uint32_t)__now_ms() - get_gw_last_cmd_ms());
        if (d > 199 || d < -199)
            break;
        __sleep(100);
    }
    if (get_gw_cntl()->cbs.dev_dp_query_cb) {
        // Registered before sending, so that the re-query stamp is not later than the reports this
        // query brings.
        group_scene_query_add(q);
        group_scene_base_dp_query(q);
        set_gw_last_cmd_ms((uint32_t)__now_ms());
    }
    uint8_t tp = 0;
    // Bluetooth devices get 2 s to answer before the next query, others 1 s. The sleep also
    // happens when no query callback is set.
    __sleep(__dev_tp(r->dev_id, &tp) == 0 && tp == 1 ? 2000 : 1000);
    pal_free(q);
}

// Nothing for the serve thread to do: no command queued, nothing to save, not paused.
bool __idle(void)
{
    // The three conditions are read under one lock, so they describe the same moment.
    __lock();
    bool idle = !s_gs.cmd_head && !s_gs.save_pending && s_gs.pause != 1;
    __unlock();
    return idle;
}

bool __cmd_queued(void)
{
    __lock();
    bool queued = s_gs.cmd_head != nullptr;
    __unlock();
    return queued;
}

// Each pass serves at most one command, and group_scene_serve_run_once says how long to wait
// before the next. A result of 0 goes straight on to the next pass.
void __serve_thread(void *)
{
    for (;;) {
        uint32_t ms = group_scene_serve_run_once();
        // __idle looks again because a command or a table change may have arrived after the pass
        // returned.
        if (ms == GRP_SCE_IDLE_MS && s_wake && !s_sleep && __idle()) {
            // A queued command is looked at at once; a change to save waits the pass it would
            // have waited, so that a burst of changes is written once.
            pal_wake_wait(s_wake, PAL_WAKE_FOREVER, nullptr, 0);
            // Woken by a table change and not by a command, so the save is delayed on purpose.
            if (!__cmd_queued())
                __sleep(GRP_SCE_IDLE_MS);
            continue;
        }
        if (ms)
            __sleep(ms);
    }
}

} // namespace

// ---- table operations ----

int group_add_store(const char *grp_id, int mode, const char *dev_id)
{
    if (!grp_id || !__dev_id_ok(dev_id)) {
        PR_ERR("Param is null.");
        return -2;
    }
    // Converted before the lock is taken, because in device mode this looks up the device's type.
    uint16_t g = __grp_id_conv(grp_id, mode, dev_id);
    uint8_t dp = 0;
    __lock();
    cJSON *arr = __tbl_parse();
    int rc = arr ? __entry_add(arr, g, 0, dev_id, &dp, 1) : -1;
    if (arr)
        rc = rc ? (cJSON_Delete(arr), rc) : __tbl_commit(arr);
    __unlock();
    return rc;
}

// Takes the device out of the first entry of the group, whatever its scene, and leaves further
// entries alone. An unknown group returns 0 without a commit.
int group_scene_del_store(const char *grp_id, int mode, const char *dev_id)
{
    if (!grp_id || !__dev_id_ok(dev_id)) {
        PR_ERR("Param is null.");
        return -2;
    }
    uint16_t g = __grp_id_conv(grp_id, mode, dev_id);
    __lock();
    cJSON *arr = __tbl_parse();
    int rc = arr ? 0 : -1;
    if (arr) {
        int idx = -1, i = 0;
        cJSON *e;
        cJSON_ArrayForEach(e, arr)
        {
            uint16_t eg, es;
            if ((rc = __entry_ids(e, &eg, &es)) != 0)
                break;
            // The position is kept rather than the entry, since removing an emptied entry needs
            // its index.
            if (eg == g) {
                idx = i;
                break;
            }
            i++;
        }
        bool gone = false;
        if (!rc && idx >= 0)
            rc = __entry_dev_remove(arr, idx, dev_id, &gone);
        if (rc || idx < 0)
            cJSON_Delete(arr); // nothing changed
        else
            rc = __tbl_commit(arr);
    }
    __unlock();
    return rc;
}

// Stores a device under a scene with the DPs staged for it. group_scene_serve_query_dp_add has to
// come first: without a staged record the result is -1.
int scene_add_store(const char *grp_id, const char *sce_id, const char *dev_id)
{
    if (!grp_id || !sce_id || !__dev_id_ok(dev_id)) {
        PR_ERR("Param is null.");
        return -2;
    }
    uint16_t g = (uint16_t)strtoul(grp_id, nullptr, 10);
    uint16_t s = (uint16_t)strtoul(sce_id, nullptr, 10);
    __lock();
    int rc;
    grp_sce_dev_rec *r = __dev_list_find(&s_gs.staging, dev_id);
    if (!r) {
        PR_ERR("Scene dev list is null.");
        rc = -1;
    } else {
        uint8_t dps[GRP_SCE_DP_MAX];
        int n = 0;
        // Looks at all slots and leaves out those holding 0, so dps gets no more than
        // GRP_SCE_DP_MAX values.
        for (int i = 0; i < GRP_SCE_DP_MAX; i++)
            if (r->dpid[i])
                dps[n++] = r->dpid[i];
        cJSON *arr = __tbl_parse();
        rc = arr ? __entry_add(arr, g, s, dev_id, dps, n) : -1;
        if (arr)
            rc = rc ? (cJSON_Delete(arr), rc) : __tbl_commit(arr);
    }
    // The batch is marked and not cleared, so further devices staged with it can still be stored.
    // This happens on failure too.
    s_gs.staging_consumed = 1;
    __unlock();
    return rc;
}

int group_scene_serve_query_dp_add(const char *dev_id, uint8_t dpid)
{
    if (!__dev_id_ok(dev_id)) {
        PR_ERR("Param is null.");
        return -2;
    }
    __lock();
    // The first DP after a store opens a new batch: stage A and B, store both, then stage C, and
    // the list holds C alone.
    if (s_gs.staging_consumed) {
        __dev_list_clear(&s_gs.staging);
        s_gs.staging_consumed = 0;
    }
    int rc = __dev_list_add(&s_gs.staging, dev_id, dpid);
    __unlock();
    return rc;
}

// Removes the device from every entry. Any error drops the whole tree, so the table is changed for
// all entries or for none.
int group_scene_serve_dev_del(const char *dev_id)
{
    if (!__dev_id_ok(dev_id)) {
        PR_ERR("Param is null.");
        return -2;
    }
    PR_NOTICE("Will del dev:%s group scene.", dev_id);
    __lock();
    if (!s_gs.list) {
        __unlock();
        return 0;
    }
    cJSON *arr = __tbl_parse();
    int rc = arr ? 0 : -1;
    if (arr) {
        for (int i = 0; i < cJSON_GetArraySize(arr) && rc == 0;) {
            bool gone = false;
            rc = __entry_dev_remove(arr, i, dev_id, &gone);
            // When the entry itself went, the next one has taken its index.
            if (!gone)
                i++;
        }
        rc = rc ? (cJSON_Delete(arr), rc) : __tbl_commit(arr);
    }
    __unlock();
    return rc;
}

// Deletes the entries of the group in all its scenes. A malformed entry on the way cancels the
// whole deletion.
int group_scene_serve_grp_del(uint16_t grp_id)
{
    PR_NOTICE("Will del grp:%d group scene.", grp_id);
    __lock();
    if (!s_gs.list) {
        __unlock();
        PR_DEBUG("No grp sce list.");
        return 0;
    }
    cJSON *arr = __tbl_parse();
    int rc = arr ? 0 : -1;
    if (arr) {
        for (int i = 0; i < cJSON_GetArraySize(arr);) {
            uint16_t g, s;
            if ((rc = __entry_ids(cJSON_GetArrayItem(arr, i), &g, &s)) != 0)
                break;
            // No step forward after a deletion, as the following entry now has this index.
            if (g == grp_id)
                cJSON_DeleteItemFromArray(arr, i);
            else
                i++;
        }
        rc = rc ? (cJSON_Delete(arr), rc) : __tbl_commit(arr);
    }
    __unlock();
    return rc;
}

// Flags hang on the group's first entry, the same one group_scene_serve_grp_flag_get reads. Group
// 0 is refused, and an unknown group returns 0 without storing anything.
int group_scene_serve_grp_flag_add(uint16_t grp_id, const char *flag)
{
    if (!grp_id || !flag) {
        PR_ERR("Param is null.");
        return -2;
    }
    __lock();
    if (!s_gs.list) {
        __unlock();
        PR_DEBUG("Not find group");
        return 0;
    }
    cJSON *arr = __tbl_parse();
    int rc = arr ? 0 : -1;
    if (arr) {
        cJSON *e = __entry_find(arr, grp_id, -1, &rc);
        if (!rc && !e)
            PR_DEBUG("Not find this[%d] group", grp_id);
        bool changed = false;
        if (!rc && e) {
            cJSON *fl = cJSON_GetObjectItem(e, "flag");
            bool same = false;
            cJSON *it;
            cJSON_ArrayForEach(it, fl)
            {
                if (cJSON_IsString(it) && !strcmp(it->valuestring, flag))
                    same = true;
            }
            if (same) {
                PR_DEBUG("same group flag add:%s", flag);
            } else {
                // A "flag" member that is missing or not an array is replaced by a new array.
                if (!cJSON_IsArray(fl)) {
                    cJSON_DeleteItemFromObject(e, "flag");
                    fl = cJSON_AddArrayToObject(e, "flag");
                    if (!fl) {
                        PR_ERR("cJSON_CreateArray.");
                        rc = -9;
                    }
                }
                if (fl) {
                    cJSON_AddItemToArray(fl, cJSON_CreateString(flag));
                    changed = true;
                }
            }
        }
        // Commits just when a flag was added, so repeating a known flag causes no file write.
        rc = changed ? __tbl_commit(arr) : (cJSON_Delete(arr), rc);
    }
    __unlock();
    return rc;
}

// Returns copies that the caller releases with group_scene_serve_grp_flag_free and the returned
// count. Null with a count of 0 stands for no flags as well as for errors.
char **group_scene_serve_grp_flag_get(uint16_t grp_id, uint32_t *count)
{
    if (!count)
        return nullptr;
    *count = 0;
    if (!grp_id)
        return nullptr;
    __lock();
    // Just the parse needs the lock; the tree is private, so the search and the copies run after
    // it is released.
    cJSON *arr = s_gs.list ? __tbl_parse() : nullptr;
    __unlock();
    if (!arr)
        return nullptr;
    int rc = 0;
    char **out = nullptr;
    cJSON *e = __entry_find(arr, grp_id, -1, &rc);
    cJSON *fl = e ? cJSON_GetObjectItem(e, "flag") : nullptr;
    int n = cJSON_IsArray(fl) ? cJSON_GetArraySize(fl) : 0;
    if (!e)
        PR_DEBUG("Not find this[%d] group", grp_id);
    else if (n == 0)
        PR_DEBUG("not find flag");
    if (n > 0 && (out = (char **)pal_calloc((size_t)n, sizeof(char *))) != nullptr) {
        for (int i = 0; i < n; i++) {
            cJSON *it = cJSON_GetArrayItem(fl, i);
            // A non-string element becomes an empty string, so the count still equals the array
            // size.
            out[i] = mm_strdup(cJSON_IsString(it) ? it->valuestring : "");
            if (!out[i]) {
                // Passes i, the number of copies made so far, so that exactly those are freed.
                group_scene_serve_grp_flag_free(out, (uint32_t)i);
                out = nullptr;
                break;
            }
        }
        if (out)
            *count = (uint32_t)n;
    }
    cJSON_Delete(arr);
    return out;
}

void group_scene_serve_grp_flag_free(char **flags, uint32_t count)
{
    if (!flags)
        return;
    for (uint32_t i = 0; i < count; i++)
        pal_free(flags[i]);
    pal_free(flags);
}

// Callers can walk the devices by raising index until the result is not 0. dev_id must have room
// for GRP_SCE_DEV_ID_LEN + 1 bytes. A missing entry gives -6, an index past the end -1 and a
// malformed entry -9.
int group_scene_serve_dev_get_by_index(uint16_t grp_id, uint16_t sce_id, uint32_t index, char *dev_id)
{
    if (!dev_id) {
        PR_ERR("Param is null.");
        return -2;
    }
    __lock();
    if (!s_gs.list) {
        __unlock();
        PR_DEBUG("Grp sce list is null.");
        return -2;
    }
    cJSON *arr = __tbl_parse();
    __unlock();
    if (!arr)
        return -1;
    int rc = 0;
    cJSON *e = __entry_find(arr, grp_id, sce_id, &rc);
    if (!rc && !e) {
        PR_DEBUG("not found group scene");
        rc = -6;
    }
    if (!rc) {
        cJSON *devs = __entry_devs(e);
        int num = devs ? cJSON_GetArraySize(devs) : 0;
        if (!devs) {
            rc = -9;
        } else if ((int64_t)index >= num) {
            PR_DEBUG("Get dev index error, num:%d, index:%d.", num, (int)index);
            dev_id[0] = 0;
            rc = -1;
        } else {
            const char *d = __elem_dev(cJSON_GetArrayItem(devs, (int)index));
            if (!d) {
                PR_ERR("qx_cJSON_GetArrayItem error.");
                rc = -9;
            } else {
                snprintf(dev_id, GRP_SCE_DEV_ID_LEN + 1, "%s", d);
            }
        }
    }
    cJSON_Delete(arr);
    return rc;
}

// n counts from 0 over the entries that hold the device. When there are fewer, the result is still
// 0 and the outputs keep their values, so a caller should preset them.
int group_scene_serve_grp_sce_get_by_dev(uint16_t *grp_id, uint16_t *sce_id, uint32_t n, const char *dev_id)
{
    if (!grp_id || !sce_id || !dev_id) {
        PR_ERR("Param is null.");
        return -2;
    }
    __lock();
    if (!s_gs.list) {
        __unlock();
        return -2;
    }
    cJSON *arr = __tbl_parse();
    __unlock();
    if (!arr)
        return -1;
    int rc = 0;
    uint32_t seen = 0;
    cJSON *e;
    cJSON_ArrayForEach(e, arr)
    {
        uint16_t g, s;
        cJSON *devs;
        if ((rc = __entry_ids(e, &g, &s)) != 0 || !(devs = __entry_devs(e))) {
            rc = rc ? rc : -9;
            break;
        }
        bool has = false;
        cJSON *el;
        cJSON_ArrayForEach(el, devs)
        {
            const char *d = __elem_dev(el);
            // Sets a mark instead of counting, so an entry that lists the device twice counts
            // once.
            if (d && !strcmp(d, dev_id))
                has = true;
        }
        // With the device in entries 1, 3 and 4, counted from 0, n = 1 skips entry 1 and picks
        // entry 3.
        if (has && seen++ == n) {
            *grp_id = g;
            *sce_id = s;
            break;
        }
    }
    cJSON_Delete(arr);
    return rc;
}

// Gives 1 for a known group, 0 when it is missing or the search fails, and -2 when there is no
// table. Callers that test for nonzero have to allow for the -2.
int group_scene_serve_grp_is_exist(uint16_t grp_id)
{
    __lock();
    if (!s_gs.list) {
        __unlock();
        PR_DEBUG("Grp sce list is null.");
        return -2;
    }
    cJSON *arr = __tbl_parse();
    __unlock();
    if (!arr)
        return 0;
    int rc = 0;
    cJSON *e = __entry_find(arr, grp_id, -1, &rc);
    cJSON_Delete(arr);
    return e ? 1 : 0;
}

// The copy lets callers work on the table without the lock; they release it with pal_free.
char *group_scene_serve_list_dup(void)
{
    __lock();
    char *t = s_gs.list ? mm_strdup(s_gs.list) : nullptr;
    __unlock();
    return t;
}

// ---- files and start ----

int clear_group_scene_file(void)
{
    // Opening with "w+" is enough to empty a file. One that cannot be opened is logged, and the
    // other is still cleared.
    PR_DEBUG("clear_group_scene_file start.");
    const char *paths[2] = {s_gs.main_path, s_gs.bak_path};
    for (const char *p : paths) {
        UF_FILE *fp = ufopen(p, "w+");
        if (!fp) {
            PR_ERR("fopen group scene file :%s error.", p);
            continue;
        }
        ufclose(fp);
    }
    // Points the flag at the main file, now empty, so a restart finds no table.
    uint8_t zero = 0;
    if (__file_write(s_gs.flag_path, &zero, 1) != 0)
        PR_ERR("write group scene file:%s error.", s_gs.flag_path);
    PR_DEBUG("clear_group_scene_file end.");
    qx_publish_event(GRP_SCE_EVT_STO, nullptr);
    return 0;
}

// Copies the text under the lock and writes it after the release, so the disk sync does not hold
// up users of the table.
void group_scene_serve_save_check(void)
{
    __lock();
    if (!s_gs.save_pending) {
        __unlock();
        return;
    }
    // Nothing to write: __tbl_commit cleared the files when the table became empty.
    if (!s_gs.list) {
        s_gs.save_pending = 0;
        __unlock();
        PR_DEBUG("grp_sce_list is null, reset save flag");
        return;
    }
    char *copy = mm_strdup(s_gs.list);
    // save_pending is still set at this point, so the next check tries again.
    if (!copy) {
        __unlock();
        PR_ERR("Malloc error.");
        return;
    }
    // Cleared before the write, so a change made during it sets the mark again and is saved by a
    // later check.
    s_gs.save_pending = 0;
    __unlock();
    if (__save_group_scene_list_to_file(copy) != 0) {
        // The change is not on file yet: the next check writes it again.
        __lock();
        s_gs.save_pending = 1;
        __unlock();
    }
    pal_free(copy);
}

int group_scene_serve_save_pending(void)
{
    __lock();
    int v = s_gs.save_pending;
    __unlock();
    return v;
}

// The path can be set once; later calls get -1 and keep the first.
int group_scene_serve_sto_path_set(const char *folder)
{
    if (!folder)
        return -2;
    if (group_scene_serve_sto_path) {
        PR_WARN("group_scene_serve_sto_path set repeat, skip. current path: %s", group_scene_serve_sto_path);
        return -1;
    }
    char *p = mm_strdup(folder);
    if (!p) {
        PR_ERR("Malloc failed");
        return -3;
    }
    group_scene_serve_sto_path = p;
    PR_DEBUG("current path set: %s", p);
    return 0;
}

const char *group_scene_path_get(void)
{
    return group_scene_serve_sto_path;
}

// Loads the table and then starts the serve thread. It may be called again: after a success it
// returns 0 at once, and after a failed thread start it begins anew.
int group_scene_core_init(const char *folder)
{
    if (s_gs.inited) {
        PR_DEBUG("group scene serve have init.");
        return 0;
    }
    if (!folder)
        return -2;
    PR_DEBUG("start group scene serve");
    // Also resets the delays and the pause value, so they have to be set after this call.
    memset(&s_gs, 0, sizeof(s_gs));
    // Not fatal: without a mutex the service runs unlocked.
    if (pal_mutex_create_init(&s_gs.lock) != 0) {
        PR_ERR("mutex inited fail");
        s_gs.lock = nullptr;
    }
    // Done before the thread exists, so loading needs no lock. The result is not checked, and a
    // failed load starts with an empty table.
    __group_scene_save_init(folder);
    if (s_gs.list)
        PR_DEBUG("grp sce list:%s.", s_gs.list);
    if (s_thread_on) {
        // Created once and kept over a shutdown, since group_scene_serve_deinit does not touch it.
        if (!s_wake)
            s_wake = pal_wake_make();
        THREAD_CFG_T cfg = {4096, 3, (char *)"grp_sce"};
        int r = pal_thread_create_and_start(&s_gs.thrd, nullptr, nullptr, __serve_thread, nullptr, &cfg);
        if (r != 0) {
            PR_ERR("start thread fails %d", r);
            if (s_gs.lock)
                pal_mutex_release(s_gs.lock);
            s_gs.lock = nullptr;
            return r;
        }
    }
    PR_DEBUG("end group scene serve");
    s_gs.inited = 1;
    return 0;
}

// ---- the command list and the serve thread ----

int group_scene_serve_cmd_add(const char *grp_id, uint16_t sce_id, const char *dev_id, uint8_t dpid)
{
    // An id that is too long is refused here, before __add_cmd_into_list copies it into its fixed
    // buffer.
    if (!grp_id || !__dev_id_ok(dev_id)) {
        PR_ERR("Parma is null.");
        return -2;
    }
    // Device mode, so the group id of a Bluetooth device is read as hexadecimal.
    uint16_t g = __grp_id_conv(grp_id, GRP_SCE_MODE_DEV, dev_id);
    PR_DEBUG("start group scene cmd exce.");
    __lock();
    int rc = __add_cmd_into_list(g, sce_id, dev_id, dpid);
    __unlock();
    PR_DEBUG("end group scene cmd exce.");
    if (rc) {
        PR_ERR("__add_cmd_into_list return is null");
        return -1;
    }
    return 0;
}

// Affects commands added afterwards; those already queued keep their due time. A delay of 0 brings
// back the default.
int group_scene_serve_dev_delay_set(uint8_t tp, uint32_t delay_ms)
{
    if (tp >= GRP_SCE_DEV_TP_MAX) {
        PR_ERR("Unsupport type %d", tp);
        return -4;
    }
    s_gs.delay_ms[tp] = delay_ms;
    return 0;
}

void group_scene_serve_pause_set(int value)
{
    s_gs.pause = value;
}

int group_scene_serve_pause_get(void)
{
    return s_gs.pause;
}

uint32_t group_scene_serve_cmd_num(void)
{
    __lock();
    uint32_t n = s_gs.grp_sce_cmd_num;
    __unlock();
    return n;
}

// The queue is sorted, so the head has the earliest due time; 0 means that it is empty.
uint64_t group_scene_serve_cmd_first_due(void)
{
    __lock();
    uint64_t d = s_gs.cmd_head ? s_gs.cmd_head->due_ms : 0;
    __unlock();
    return d;
}

// One pass of the serve thread: saves a changed table, then serves the first command if it is due.
// The result is the wait in ms before the next pass: 5000 paused, 3000 without commands, 1000 when
// the first is not due, 0 after serving one.
uint32_t group_scene_serve_run_once(void)
{
    uint64_t now = __now_ms();
    // Comes before the pause test, so table changes reach the file during a pause too.
    group_scene_serve_save_check();
    if (s_gs.pause == 1)
        return 5000;
    __lock();
    cmd_list_info *cmd = s_gs.cmd_head;
    if (!cmd) {
        __unlock();
        return GRP_SCE_IDLE_MS;
    }
    if (now < cmd->due_ms) {
        __unlock();
        return 1000;
    }
    // From here the command is read without the lock. The mark keeps __add_cmd_into_list from
    // freeing it.
    cmd->in_use = 1;
    bool single = cmd->sce_id == 0;
    // When the table has no devices for this group and scene, the entry of group 0 and scene 0 is
    // used instead. A load error does not lead there.
    if (_load_query_list(cmd->grp_id, cmd->sce_id) == 0 && s_gs.query.num == 0)
        _load_query_list(0, 0);
    if (s_gs.query.num == 0 && s_gs.list)
        PR_DEBUG("Don't find in grp sce list:%s.", s_gs.list);
    __unlock();
    for (grp_sce_dev_rec *r = s_gs.query.head; r; r = r->next) {
        // A pause set in the middle of a command holds it before the next device; the command
        // stays queued and in use.
        while (s_gs.pause == 1)
            __sleep(1000);
        __query_dev(cmd, single, r);
        // A command with many devices can take long, as each query sleeps, so table changes are
        // saved in between.
        group_scene_serve_save_check();
    }
    __lock();
    // Searched from the head again, because a command with an earlier or equal due time may have
    // been put in front meanwhile.
    for (cmd_list_info **pp = &s_gs.cmd_head; *pp; pp = &(*pp)->next) {
        if (*pp == cmd) {
            *pp = cmd->next;
            s_gs.grp_sce_cmd_num--;
            break;
        }
    }
    // Logged before the free, since the message reads the command's fields.
    PR_DEBUG("Del cmd:grp_id:%u, sce_id:%u, dev:%s, dp_id:%d, grp_sce_cmd_num:%u.", cmd->grp_id, cmd->sce_id,
             cmd->dev_id, cmd->dpid, s_gs.grp_sce_cmd_num);
    pal_free(cmd);
    __unlock();
    return 0;
}

// Null brings back the system sleep.
void group_scene_serve_sleep_fn_set(void (*fn)(uint32_t ms))
{
    s_sleep = fn;
}

// Read by group_scene_core_init, so it takes effect at the next start and does not stop a running
// thread. With 0, passes have to be made by calling group_scene_serve_run_once.
void group_scene_serve_thread_enable(int on)
{
    s_thread_on = on;
}

// Frees the lists, the queue and the table text but leaves the files alone, so the next start
// loads the table as last saved.
void group_scene_serve_deinit(void)
{
    __lock();
    __dev_list_clear(&s_gs.staging);
    __dev_list_clear(&s_gs.query);
    while (s_gs.cmd_head) {
        cmd_list_info *n = s_gs.cmd_head->next;
        pal_free(s_gs.cmd_head);
        s_gs.cmd_head = n;
    }
    cJSON_free(s_gs.list);
    s_gs.list = nullptr;
    __unlock();
    // Released after the unlock, and before the memset wipes the handle.
    if (s_gs.lock)
        pal_mutex_release(s_gs.lock);
    // Clears inited as well, so group_scene_core_init does its full work again.
    memset(&s_gs, 0, sizeof(s_gs));
}
