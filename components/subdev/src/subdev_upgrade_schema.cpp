// Sub-device schema update through the schema service.
#include "subdev_upgrade_schema.h"

#include "base_event.h"
#include "gw_http_report_meta.h"
#include "kora_svc_schema_upgrade.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_core.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

#define SUBSCRIBER "sub.schema.ug"
// Upper bound on the records subdev_schema_update_subdev reads from storage in one call, so that a
// long device list does not hold the service's work queue for one long run.
#define LOAD_STEP 50

// The mutex guards the set of waiting ids, which the event handler fills and the single run
// empties. The pass and load fields are used without it by the two service callbacks, which relies
// on those never running at the same time.
struct schema_state {
    std::mutex mu;
    std::set<std::string> single; // device ids waiting for a single update
    std::atomic<int> registered{0};
    // Check pass and report load, both driven by the schema service's one work queue.
    int pass = 0;
    std::string cursor; // the last device checked in this pass
    // 0 while flags and versions are still being read from storage, 1 while the loaded groups are
    // being reported.
    int load_done = 0;
    // Id of the last device loaded; empty means the walk starts at the first record.
    std::string load_cursor;
};
schema_state s_s;

// {"version": ..., "update": ...} of a schema id; false when absent or unusable.
bool ver_read(const char *s_id, std::string *ver, bool *update)
{
    // The stored text comes from the platform heap and is released with pal_free; the parsed tree
    // holds its own copies, so the text can go right after parsing.
    char *t = nullptr;
    if (subdev_sto_schema_ver_read(s_id, &t) != 0 || !t)
        return false;
    cJSON *o = cJSON_Parse(t);
    pal_free(t);
    const cJSON *v = o ? cJSON_GetObjectItem(o, "version") : nullptr;
    // cJSON_IsString is false for null, so unparsable text and a missing or non-string version end
    // in the same error branch.
    bool ok = cJSON_IsString(v);
    if (ok) {
        *ver = v->valuestring;
        if (update)
            *update = cJSON_IsTrue(cJSON_GetObjectItem(o, "update"));
    } else {
        PR_ERR("json err");
    }
    cJSON_Delete(o);
    return ok;
}

struct bound_ctx {
    std::vector<subdev_dev_if *> recs;
};

// Keeps the pointer and not a copy, so flags set later through the list change the record itself.
int collect_bound(subdev_dev_if *rec, void *arg)
{
    if (rec->bind)
        ((bound_ctx *)arg)->recs.push_back(rec);
    return 0;
}

// The bound records (pointers stay valid for 60 s after a delete).
std::vector<subdev_dev_if *> bound_recs(void)
{
    bound_ctx c;
    subdev_core_traverse(collect_bound, &c);
    return c.recs;
}

// Takes a device id from the event and only queues it; the fetch and the rebind happen later in a
// pool job, not inside the event call. An id queued twice before the run is handled once, as the
// set drops duplicates.
int ev_single(void *data)
{
    const char *id = (const char *)data;
    if (!id || !*id)
        return 0;
    PR_NOTICE("update subdev:%s schema", id);
    {
        std::lock_guard<std::mutex> g(s_s.mu);
        s_s.single.insert(id);
    }
    GW_THREAD_POOL_TEMP_HDL_S *h = subdev_base_get_temp();
    // The job needs no argument because a run empties the whole set; a second job that finds it
    // empty just returns. If scheduling fails, the id stays in the set for the next run.
    int r = h ? gw_thread_pool_temp_add_delay(
                    h, [](GW_THREAD_POOL_TEMP_HDL_S *, void *) { subdev_upgrade_schema_single_run(); }, nullptr, 1)
              : -1;
    if (r != 0)
        PR_ERR("ret:%d", r);
    return 0;
}

} // namespace

// Writes the record that ver_read parses, for example {"version":"1.2","update":true}. The flag
// true means the cloud has not yet been told of this version; subdev_schema_update_subdev stores
// it again with false once the cloud accepts it. Returns -7 when the JSON cannot be built,
// otherwise the storage result.
int subdev_schema_ver_store(const char *s_id, const char *ver, bool update)
{
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "version", ver) || !cJSON_AddBoolToObject(o, "update", update)) {
        PR_ERR("json err");
        cJSON_Delete(o);
        return -7;
    }
    char *t = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!t)
        return -7;
    int r = subdev_sto_schema_ver_write(s_id, t);
    cJSON_free(t);
    return r;
}

// Returns 0 in all cases, failures included, so callers learn of a new schema only through
// *updated. That is set to 1 on success and never cleared here: the caller must pass a valid
// pointer and zero it first.
int subdev_schema_check(const char *s_id, const char *dev_id, int *updated)
{
    PR_NOTICE("start dev update, schema:%s.", s_id);
    std::string old_ver;
    bool has_old = ver_read(s_id, &old_ver, nullptr);
    cJSON *res = nullptr;
    int r = kora_svc_schema_newest_get(s_id, has_old ? old_ver.c_str() : "", dev_id, &res);
    if (r != 0 || !res) {
        PR_ERR("get schema ver fail:%s", s_id);
        cJSON_Delete(res);
        return 0;
    }
    const cJSON *sch = cJSON_GetObjectItem(res, "schema");
    const cJSON *ver = cJSON_GetObjectItem(res, "version");
    const cJSON *nid = cJSON_GetObjectItem(res, "schemaId");
    // A text of two characters or fewer, such as "[]", counts as no update. The type checks stand
    // first because valuestring is only usable on a string item.
    if (!cJSON_IsString(sch) || strlen(sch->valuestring) <= 2 || !cJSON_IsString(ver) || !ver->valuestring[0] ||
        !cJSON_IsString(nid) || !nid->valuestring[0]) {
        PR_NOTICE("schema[%s] ver not update", s_id);
        cJSON_Delete(res);
        return 0;
    }
    // Cut to 16 characters, the same length to which the callers cut s_id, so the comparisons
    // below work on equal terms.
    std::string new_id(nid->valuestring, strnlen(nid->valuestring, 16));
    std::string new_ver = ver->valuestring;
    PR_NOTICE("*******schema[%s] ver[%s] update. new id[%s], new ver[%s]", s_id, has_old ? old_ver.c_str() : "NULL",
              new_id.c_str(), new_ver.c_str());
    // For the log only: 0 nothing changed or a step failed, 1 the device moved to another schema
    // id, 2 same id with a new version.
    int action = 0;
    do {
        if (has_old && strcasecmp(old_ver.c_str(), new_ver.c_str()) == 0 && new_id == s_id) {
            PR_NOTICE("schema ver and id same:%s", s_id);
            break;
        }
        char *stored_text = nullptr;
        std::string stored_ver;
        // Another device may have brought this schema in already. The text is rewritten unless it
        // exists and its version record matches exactly; the text read here serves only to show
        // that it exists.
        bool have = subdev_sto_schema_read(new_id.c_str(), &stored_text) == 0 && stored_text;
        pal_free(stored_text);
        if (!(have && ver_read(new_id.c_str(), &stored_ver, nullptr) && stored_ver == new_ver)) {
            // The text goes in before its version record. If this write fails, the old version
            // stays recorded and a later check asks the cloud again.
            if (subdev_sto_schema_write(new_id.c_str(), sch->valuestring) != 0)
                break;
        }
        if (subdev_schema_ver_store(new_id.c_str(), new_ver.c_str(), true) != 0) {
            PR_ERR("write schema err");
            break;
        }
        if (new_id != s_id) {
            std::string old_id = s_id; // s_id may be the record's own text, changed below
            if (subdev_update_schema_id(dev_id, new_id.c_str(), new_ver.c_str()) != 0) {
                PR_ERR("update schema id error");
                break;
            }
            bool used = false;
            // The old schema is deleted only when no bound device names it any more. With A and B
            // on one id, moving A keeps the schema for B; moving B later removes it.
            for (subdev_dev_if *rec : bound_recs())
                used = used || old_id == rec->s_id;
            if (!used) {
                PR_NOTICE("schema [%s] is not effectivel, will delete", old_id.c_str());
                subdev_sto_schema_delete(old_id.c_str());
                subdev_sto_schema_ver_delete(old_id.c_str());
            }
            *updated = 1;
            action = 1;
        } else {
            *updated = 1;
            action = 2;
            PR_NOTICE("start the same schema dev update flag,schema:%s.", s_id);
            // The new text serves every device with this id, so marking them all as checked spares
            // the pass one cloud request for each.
            for (subdev_dev_if *rec : bound_recs())
                if (new_id == rec->s_id)
                    rec->schema_chk = 1;
            PR_NOTICE("end schema dev update flag.");
        }
    } while (0);
    cJSON_Delete(res);
    PR_NOTICE("end dev update, eAction:%d.", action);
    return 0;
}

// Checks at most one device per call: returns 0 after a check and 1 when none is left. Three
// devices with different schemas take four calls, the fourth ending the pass.
int subdev_schema_get_subdev(int *updated)
{
    if (updated)
        *updated = 0;
    int dummy = 0;
    int *up = updated ? updated : &dummy;
    PR_NOTICE("start schema get subdev.");
    std::vector<subdev_dev_if *> recs = bound_recs();
    if (!s_s.pass) {
        for (subdev_dev_if *r : recs)
            r->schema_chk = 0;
        s_s.pass = 1;
    }
    for (subdev_dev_if *r : recs) {
        if (!r->bind || r->schema_chk)
            continue;
        PR_NOTICE("dev id:%s check schema update.", r->id);
        // Set before the check, so a device whose check fails cannot hold up the pass; its turn
        // comes again in the next one.
        r->schema_chk = 1;
        char s_id[17], id[26];
        // Copies, because the check may change the record's schema id while still using the text
        // passed in.
        snprintf(s_id, sizeof s_id, "%.16s", r->s_id);
        snprintf(id, sizeof id, "%.25s", r->id);
        subdev_schema_check(s_id, id, up);
        PR_NOTICE("end schema get subdev, eAction:%d, is_got_new:%d.", 0, *up);
        return 0;
    }
    s_s.pass = 0;
    PR_NOTICE("end schema get subdev, eAction:%d, is_got_new:%d.", 1, *up);
    return 1;
}

// Works in two stages: load flags and versions from storage, then report one group of devices per
// call. Returns 1 only when nothing is left to report; 0 covers an unfinished load, a reported
// group and a failed report.
int subdev_schema_update_subdev(void)
{
    PR_NOTICE("start schema update subdev.");
    std::vector<subdev_dev_if *> recs = bound_recs();
    if (!s_s.load_done) {
        // The bound list is walked in steps of 50 from the device after the last one loaded.
        size_t start = 0;
        // If the cursor's device is no longer in the list, start stays 0 and the walk begins
        // again.
        if (!s_s.load_cursor.empty()) {
            for (size_t i = 0; i < recs.size(); i++)
                if (s_s.load_cursor == recs[i]->id) {
                    start = i + 1;
                    break;
                }
        }
        size_t n = 0;
        for (size_t i = start; i < recs.size(); i++) {
            subdev_dev_if *r = recs[i];
            std::string ver;
            bool upd = false;
            if (!ver_read(r->s_id, &ver, &upd)) {
                PR_NOTICE("schema[%s] not updated since activated", r->s_id);
            } else {
                r->schema_sync = upd ? 1 : 0;
                snprintf(r->schema_ver, sizeof r->schema_ver, "%.16s", ver.c_str());
                PR_DEBUG("dev:%s, schema_ver:%s, schema_sync:%d.", r->id, r->schema_ver, r->schema_sync);
            }
            // With 120 devices the calls load 50, 50 and 20, and the third goes straight on to
            // reporting. With exactly 50 the second condition fails at the last record, so no
            // extra call is needed.
            if (++n >= LOAD_STEP && i + 1 < recs.size()) {
                s_s.load_cursor = r->id;
                return 0;
            }
        }
        s_s.load_done = 1;
        s_s.load_cursor.clear();
    }
    PR_NOTICE("schema update dev get.");
    std::string g_sid, g_ver;
    std::vector<subdev_dev_if *> group;
    // The first flagged device fixes schema id and version, and the devices that match both join
    // it. For A(s1), B(s2), C(s1) at one version, this call reports A and C, the next one B.
    for (subdev_dev_if *r : recs) {
        if (r->schema_sync != 1)
            continue;
        if (group.empty()) {
            g_sid = r->s_id;
            g_ver = r->schema_ver;
        }
        if (g_sid == r->s_id && g_ver == r->schema_ver)
            group.push_back(r);
    }
    if (group.empty()) {
        // The next call reads storage again and so picks up versions that checks have stored
        // since.
        s_s.load_done = 0;
        PR_NOTICE("end schema update subdev:%d.", 1);
        return 1;
    }
    cJSON *ids = cJSON_CreateArray();
    for (subdev_dev_if *r : group)
        cJSON_AddItemToArray(ids, cJSON_CreateString(r->id));
    char *t = cJSON_PrintUnformatted(ids);
    PR_NOTICE("schema status sync to cloud:dev_list:%s.", t ? t : "");
    cJSON_free(t);
    int r = kora_svc_schema_version_update(g_sid.c_str(), g_ver.c_str(), ids, "true", "ok");
    cJSON_Delete(ids);
    // The flags stay set and the load stays done, so the next call tries the same group again.
    if (r != 0) {
        PR_ERR("failed to update schema ver");
        return 0;
    }
    PR_NOTICE("schema update sync to db.");
    // The flag is cleared in memory, so the group is not chosen again, and in storage, so the next
    // load does not raise it again.
    for (subdev_dev_if *rec : group) {
        rec->schema_sync = 0;
        std::string ver;
        if (!ver_read(rec->s_id, &ver, nullptr)) {
            PR_NOTICE("schema[%s] not updated since activated", rec->s_id);
            continue;
        }
        subdev_schema_ver_store(rec->s_id, ver.c_str(), false);
    }
    PR_NOTICE("end schema update subdev:%d.", 0);
    return 0;
}

// Runs check, cloud report, rebind and callback for one device, outside the pass. Returns -2 for
// an unknown device, -1 without a version record, or the error of the report or rebind, which also
// skips the steps after it.
int subdev_upgrade_schema_one(const char *dev_id)
{
    PR_NOTICE("dev %s start schema update", dev_id);
    subdev_dev_if *rec = kora_iot_get_dev_if(dev_id);
    if (!rec) {
        PR_ERR("%s is null!", "dev_if");
        return -2;
    }
    char s_id[17];
    snprintf(s_id, sizeof s_id, "%.16s", rec->s_id);
    int updated = 0;
    subdev_schema_check(s_id, dev_id, &updated);
    std::string ver;
    // Uses the record's current id, since the check may just have moved the device. The report is
    // sent even when nothing new was found.
    if (!ver_read(rec->s_id, &ver, nullptr)) {
        PR_ERR("%s is null!", "schema_ver_root");
        return -1;
    }
    cJSON *ids = cJSON_CreateArray();
    cJSON_AddItemToArray(ids, cJSON_CreateString(dev_id));
    int r = kora_svc_schema_version_update(rec->s_id, ver.c_str(), ids, "true", "ok");
    cJSON_Delete(ids);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    if (updated) {
        PR_NOTICE("update dev%s dev_cntl start", dev_id);
        r = gw_subdev_schema_rebind(dev_id);
        PR_NOTICE("update dev%s dev_cntl end", dev_id);
        if (r != 0) {
            PR_ERR("ret:%d", r);
            return r;
        }
    }
    SUBDEV_SCHEMA_UPD_CB cb = subdev_get_schema_upd_cb();
    if (cb)
        cb(dev_id);
    subdev_dev_if *now = kora_iot_get_dev_if(dev_id);
    PR_NOTICE("dev %s schema update success schema_id:%s schema_ver:%s", dev_id, now ? now->s_id : s_id, ver.c_str());
    return 0;
}

// The lock covers only taking an id out, so events can queue more during a slow upgrade and this
// loop handles them too. Removing the id first means an event for the same device during its
// upgrade is queued afresh instead of lost.
void subdev_upgrade_schema_single_run(void)
{
    for (;;) {
        std::string id;
        {
            std::lock_guard<std::mutex> g(s_s.mu);
            if (s_s.single.empty()) {
                PR_DEBUG("ug list is empty");
                return;
            }
            id = *s_s.single.begin();
            s_s.single.erase(s_s.single.begin());
        }
        subdev_upgrade_schema_one(id.c_str());
    }
}

// The atomic exchange lets one caller through to register; later calls only send the meta report,
// whose failure is logged and does not fail the init.
int subdev_upgrade_schema_init(void)
{
    // The schema service's slots and the event subscription last for the process.
    if (!s_s.registered.exchange(1)) {
        int r = qx_schema_upgrade_register(subdev_schema_update_subdev, subdev_schema_get_subdev);
        if (r != 0) {
            PR_ERR("call %s return %d", "qx_schema_upgrade_register", r);
            // Gives the claim back so that a later init can try again.
            s_s.registered = 0;
            return r;
        }
        r = qx_subscribe_event(EVENT_SCHEMA_UG_CID, SUBSCRIBER, ev_single, SUBSCRIBE_TYPE_NORMAL);
        if (r != 0) {
            PR_ERR("call %s return %d", "qx_subscribe_event", r);
            return r;
        }
    }
    int r = gw_http_report_meta("pvu", "{\"pvu\":1}");
    if (r != 0)
        PR_ERR("call %s return %d", "gw_http_report_meta", r);
    return 0;
}

// Drops waiting ids and rewinds both walks. The registered flag stays set, so a later init does
// not register a second time.
void subdev_upgrade_schema_deinit(void)
{
    std::lock_guard<std::mutex> g(s_s.mu);
    s_s.single.clear();
    s_s.pass = 0;
    s_s.cursor.clear();
    s_s.load_done = 0;
    s_s.load_cursor.clear();
}

int subdev_upgrade_schema_active(void) { return 0; }
