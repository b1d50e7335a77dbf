// Beacon cloud calls: a device's authorisation data, the v2 pre-activation (local key, node
// address, uuid), the unbind, and the report and check of a remote-controller pairing. Each runs
// as a job of the reliable report queue, on a copy of what it needs; the device jobs look their
// entry up again when they run and end quietly when it is gone.
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "ble_master_owner.h"
#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "kora_gw_beacon_priv.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_http.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

// Each entry point copies its input into a heap job and hands the queue a run function, a free
// function and a number of tries. If the queue refuses the job, the entry point frees it. The run
// functions make their cloud call without the beacon module mutex, since that call may block while
// the join step needs the list. Results reach the join step through the device entry: the v1 job
// writes them there itself, the v2 job through its callback. The controller jobs touch no entry
// and send the outcome to the device.
#define AUTH_TRIES 2
#define PREBIND_TRIES 2
#define UNBIND_TRIES 3
#define API_FIT_REPORT "kora.device.fittings.active.report"
#define API_FIT_CHECK "kora.device.fittings.active.check"
#define API_FIT_VER "2.0"
#define CODE_PAIR_FAIL (-12560)

// Owns enc, a separate block that has to outlive every try. The strings after it start empty and
// are filled by auth_fetch, so that the cloud call never writes to the shared entry.
typedef struct {
    uint8_t mac[6];
    uint8_t kind;
    char mac_str[13];
    char *enc;
    char pk[17], ver[11], uuid[26], srand[21];
} auth_job;

// Holds all its text inline, so a single pal_free releases it. ver is text such as "2.1", made
// from a version byte of 0x21.
typedef struct {
    uint8_t mac[6];
    uint8_t kind;
    char mac_str[13];
    char pk[17], ver[11], srand[21], enc[21], flags[3];
    BEACON_PREBIND_CB cb;
} prebind_job;

typedef struct {
    char id[16];
    uint8_t mac[6];
    uint8_t s1[2];
    uint8_t grp;
    int check;
} pair_job;

// try_cnt counts from 0: with max 2, try 0 gives false and try 1 gives true.
static bool last_try(uint32_t try_cnt, uint32_t max) { return try_cnt + 1 >= max; }

// The call's last try failed: the pairing that waits for its answer fails (a device that has
// joined or started another pairing since is left alone).
static void join_failed(const char *mac_str, const uint8_t mac[6], uint8_t kind, int err)
{
    // Takes the module mutex itself, and that mutex is not recursive, so callers must have
    // released it first.
    kora_gw_beacon_pairing_fail(mac_str, BEACON_REQ_DECODE_PAIR_MSG);
    kora_gw_bt_dev_log_report(mac, kind, CODE_PAIR_FAIL, err);
}

static bool dev_present(const char *mac_str)
{
    // The answer can be out of date once the mutex is released, so callers use it only to skip
    // work and never keep a pointer to the entry.
    kora_gw_beacon_lock();
    bool p = kora_gw_beacon_dev_get(mac_str) != nullptr;
    kora_gw_beacon_unlock();
    return p;
}

// ---- Authorisation (v1) ----

static int auth_fetch(auth_job *j)
{
    subdev_beacon_auth a;
    memset(&a, 0, sizeof a);
    // Lent, not given: the job keeps the text for a further try, and auth_free releases it.
    a.encrypted_data = j->enc;
    int r = kora_iot_beacon_get_dev_info(j->mac_str, &a);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    snprintf(j->pk, sizeof j->pk, "%s", a.pk);
    snprintf(j->ver, sizeof j->ver, "%s", a.ver);
    snprintf(j->uuid, sizeof j->uuid, "%s", a.uuid);
    snprintf(j->srand, sizeof j->srand, "%s", a.srand);
    return 0;
}

static int auth_run(void *data, uint32_t try_cnt)
{
    auth_job *j = (auth_job *)data;
    int r = auth_fetch(j);
    // Locked only after the fetch. The entry is looked up afresh because the join step or an
    // unbind may have freed it during the call.
    kora_gw_beacon_lock();
    beacon_dev_node *d = kora_gw_beacon_dev_get(j->mac_str);
    if (!d) {
        kora_gw_beacon_unlock();
        PR_WARN("dev be del, stop get_auth_key, try=%d", (int)try_cnt);
        return 0;
    }
    if (r == 0) {
        // All four fields change under one hold of the mutex. The join step takes a non-empty
        // beacon_srand as the sign that the answer is there, so it must not see that field before
        // the others.
        memcpy(d->auth_key.product_id, j->pk, sizeof j->pk);
        memcpy(d->auth_key.version, j->ver, sizeof j->ver);
        memcpy(d->auth_key.uuid, j->uuid, sizeof j->uuid);
        memcpy(d->auth_key.beacon_srand, j->srand, sizeof j->srand);
    }
    kora_gw_beacon_unlock();
    if (r != 0) {
        PR_WARN("%s get_auth_key fail, rt=%d, try=%d", j->mac_str, r, (int)try_cnt);
        if (last_try(try_cnt, AUTH_TRIES))
            join_failed(j->mac_str, j->mac, j->kind, r);
    }
    return r;
}

// Serves both the queue and the refused-job path, and releases enc before the job that points to
// it.
static void auth_free(void *data)
{
    auth_job *j = (auth_job *)data;
    PR_DEBUG("encrypted_data:0x%x", (unsigned)(uintptr_t)j->enc);
    pal_free(j->enc);
    pal_free(j);
}

// Called with the beacon module mutex held (the entry is read here).
int get_auth_key_async(beacon_dev_node *dev)
{
    if (!dev) {
        PR_ERR("%s null", "p_dev");
        return -2;
    }
    auth_job *j = (auth_job *)pal_calloc(1, sizeof *j);
    char *enc = (char *)pal_calloc(1, BEACON_ENC_DATA_LEN);
    if (!j || !enc) {
        pal_free(j);
        pal_free(enc);
        PR_ERR("%s null", "beacon_dev");
        return -3;
    }
    memcpy(j->mac, dev->auth_key.mac, 6);
    j->kind = (uint8_t)dev->kind;
    memcpy(j->mac_str, dev->auth_key.mac_str, sizeof j->mac_str);
    // The upload text escapes its quotes for a body printed as is; the request builder escapes
    // them itself, so the list goes in its plain form.
    if (dev->auth_key.encrypted_data) {
        // Backslashes are skipped without advancing n, so the six characters \"0A\" become the
        // four "0A". Stopping at BEACON_ENC_DATA_LEN - 1 keeps the last zero from pal_calloc as
        // the terminator.
        size_t n = 0;
        for (const char *p = dev->auth_key.encrypted_data; *p && n < BEACON_ENC_DATA_LEN - 1; p++)
            if (*p != '\\')
                enc[n++] = *p;
    }
    j->enc = enc;
    int r = gw_reli_http_report_data(auth_run, auth_free, j, AUTH_TRIES);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        auth_free(j);
    }
    return r;
}

// ---- Pre-activation (v2) ----

bool kora_gw_beacon_pid_ok(const char *pid)
{
    // Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7E). An
    // empty text passes, so a caller that needs a length checks it separately.
    for (const char *p = pid; *p; p++)
        if (*p < 0x20 || *p > 0x7E || *p == '"' || *p == '\\')
            return false;
    return true;
}

// protocolOpt is a string that itself holds JSON, hence two prints: the second escapes the quotes
// of the first. The caller releases the result with cJSON_free; null means that a print failed.
static char *prebind_body(const prebind_job *j)
{
    cJSON *opt = cJSON_CreateObject();
    cJSON_AddStringToObject(opt, "sv", j->ver);
    cJSON_AddStringToObject(opt, "flag", j->flags);
    cJSON_AddStringToObject(opt, "srand", j->srand);
    cJSON_AddStringToObject(opt, "srandEncrypted", j->enc);
    cJSON_AddStringToObject(opt, "beaconVer", "2");
    char *opt_text = cJSON_PrintUnformatted(opt);
    cJSON_Delete(opt);
    if (!opt_text)
        return nullptr;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "mac", j->mac_str);
    cJSON_AddStringToObject(o, "pid", j->pk);
    cJSON_AddNumberToObject(o, "type", 1);
    cJSON_AddStringToObject(o, "protocolOpt", opt_text);
    cJSON_free(opt_text);
    char *body = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    return body;
}

// The result points into the parsed tree and is valid only until that tree is deleted. A missing
// or non-string member gives null.
static const char *text_of(const cJSON *o, const char *name)
{
    const cJSON *v = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

static int prebind_run(void *data, uint32_t try_cnt)
{
    prebind_job *j = (prebind_job *)data;
    if (!dev_present(j->mac_str)) {
        PR_WARN("dev be del, stop pre bind, try=%d", (int)try_cnt);
        return 0;
    }
    char *body = prebind_body(j);
    if (!body) {
        PR_ERR("Malloc err.");
        return -3;
    }
    cJSON *res = nullptr;
    int r = gw_blu_preactive(body, &res);
    cJSON_free(body);
    if (r != 0) {
        PR_ERR("ret:%d", r);
    } else {
        // These three belong to res, so the callback has to finish with them before cJSON_Delete
        // below. It takes the module mutex itself, which is why none is held here.
        const char *lk = text_of(res, "localKey"), *node = text_of(res, "beaconNodeId"), *uuid = text_of(res, "uuid");
        // An answer lacking one of the three texts counts as a failure (-9), so on the last try it
        // also fails the waiting pairing.
        if (lk && node && uuid && j->cb)
            j->cb(j->mac_str, lk, node, uuid);
        else
            r = -9;
    }
    cJSON_Delete(res);
    if (r != 0 && last_try(try_cnt, PREBIND_TRIES)) {
        PR_WARN("%s pre bind fail, rt=%d, try=%d", j->mac_str, r, (int)try_cnt);
        join_failed(j->mac_str, j->mac, j->kind, r);
    }
    return r;
}

static void prebind_free(void *data) { pal_free(data); }

// Called with the beacon module mutex held.
int gw_beacon_dev_pre_bind_async(beacon_dev_node *dev, BEACON_PREBIND_CB cb)
{
    if (!dev) {
        PR_ERR("%s null", "p_dev");
        return -2;
    }
    if (!dev->auth_key.encrypted_data) {
        PR_ERR("%s null", "p_dev->auth_key.encrypted_data");
        return -2;
    }
    if (!kora_gw_beacon_pid_ok(dev->auth_key.product_id)) {
        PR_ERR("pid invalid: %s", dev->auth_key.mac_str);
        return -2;
    }
    prebind_job *j = (prebind_job *)pal_calloc(1, sizeof *j);
    if (!j) {
        PR_ERR("Malloc err.");
        return -3;
    }
    memcpy(j->mac, dev->auth_key.mac, 6);
    j->kind = (uint8_t)dev->kind;
    memcpy(j->mac_str, dev->auth_key.mac_str, sizeof j->mac_str);
    memcpy(j->pk, dev->auth_key.product_id, sizeof j->pk);
    memcpy(j->ver, dev->auth_key.version, sizeof j->ver);
    memcpy(j->srand, dev->auth_key.beacon_srand, sizeof j->srand);
    // At most 20 characters plus the terminator fill enc[21]; a v2 request supplies 8 hex digits.
    snprintf(j->enc, sizeof j->enc, "%.20s", dev->auth_key.encrypted_data);
    // One byte gives two digits, so 0x0A becomes "0A" and flags needs three bytes.
    kora_gw_bt_hex_to_str_upper(j->flags, &dev->flags, 1);
    j->cb = cb;
    int r = gw_reli_http_report_data(prebind_run, prebind_free, j, PREBIND_TRIES);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        pal_free(j);
    }
    return r;
}

// ---- Unbind ----

static int unbind_run(void *data, uint32_t)
{
    // The cloud goes first: if it refuses, the local entry stays as it was. An id without an entry
    // is still unbound at the cloud.
    const char *id = (const char *)data;
    int r = kora_iot_gw_unbind_dev(id);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    if (dev_present(id)) {
        PR_WARN("%s unbind, delete beacon_mgr data", id);
        kora_gw_beacon_dev_remove(id);
    }
    return 0;
}

int gw_beacon_dev_unbind_async(const char *id)
{
    if (!id) {
        PR_ERR("%s null", "dev_id");
        return -2;
    }
    PR_NOTICE("gw_beacon_dev_unbind_async id:%.12s", id);
    // The id is copied because callers may pass text that dies right after the call, as the purge
    // of unfinished joins does. Anything past 25 characters is cut, and the extra zeroed byte
    // terminates the copy.
    size_t n = strnlen(id, 25);
    char *copy = (char *)pal_calloc(1, n + 1);
    if (!copy) {
        PR_ERR("%s null", "id");
        return -3;
    }
    memcpy(copy, id, n);
    int r = gw_reli_http_report_data(unbind_run, pal_free, copy, UNBIND_TRIES);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        pal_free(copy);
    }
    return r;
}

// ---- Remote-controller pairing ----

static int pair_run(void *data, uint32_t)
{
    pair_job *j = (pair_job *)data;
    char body[128];
    const uint8_t *m = j->mac;
    // The two formats differ only in the space before "type". With a 15-character id and a
    // three-digit group the longer one takes 96 characters, so it fits body.
    snprintf(body, sizeof body,
             j->check ? "{\"nodeId\":\"%s\", \"type\":4,\"relation\":{\"mac\":\"%02x%02x%02x%02x%02x%02x\",\"s1\":"
                        "\"%02x%02x\",\"group\":%d}}"
                      : "{\"nodeId\":\"%s\",\"type\":4,\"relation\":{\"mac\":\"%02x%02x%02x%02x%02x%02x\",\"s1\":"
                        "\"%02x%02x\",\"group\":%d}}",
             j->id, m[0], m[1], m[2], m[3], m[4], m[5], j->s1[0], j->s1[1], j->grp);
    int r = gw_cloud_gw_post(j->check ? API_FIT_CHECK : API_FIT_REPORT, API_FIT_VER, body, nullptr);
    if (j->check)
        PR_DEBUG("comm post beacon check ret = %d", r);
    // Results from -2318 to -2048, both ends included, leave the device without an answer. Any
    // other failure is answered, with 0 in the second byte.
    if (r >= -2318 && r <= -2048)
        return r;
    // Nine bytes: 7 for a check or 6 for a report, 1 only on success, the six MAC bytes, then the
    // group. s1 is not sent back.
    uint8_t resp[9] = {(uint8_t)(j->check ? 7 : 6), (uint8_t)(r == 0 ? 1 : 0), m[0], m[1], m[2], m[3], m[4], m[5],
                       j->grp};
    if (kora_gw_bt_log_level_get() > 3)
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, j->check ? "beacon check resp:" : "beacon active resp:", 64, resp, sizeof resp);
    kora_gw_beacon_send_cmd3(j->id, resp, sizeof resp);
    return r;
}

// The payload holds the MAC in bytes 0 to 5, the group in 6 and s1 in 7 and 8, so at least 9 bytes
// are needed; further ones are ignored. The job gets a single try.
static void pair_queue(const char *id, const uint8_t *payload, uint32_t len, int check)
{
    if (!id || !payload || len <= 8)
        return;
    static const uint8_t zero[6] = {0};
    if (memcmp(payload, zero, 6) == 0) {
        PR_DEBUG("beacon dev id %s proxy mac invalid!!", id);
        return;
    }
    PR_DEBUG(check ? "beacon controller pair check dev =%s" : "beacon controller pair report dev =%s", id);
    pair_job *j = (pair_job *)pal_calloc(1, sizeof *j);
    if (!j)
        return;
    snprintf(j->id, sizeof j->id, "%.15s", id);
    memcpy(j->mac, payload, 6);
    j->grp = payload[6];
    j->s1[0] = payload[7];
    j->s1[1] = payload[8];
    j->check = check;
    if (gw_reli_http_report_data(pair_run, pal_free, j, 1) != 0)
        pal_free(j);
}

// The payload is copied before this returns, so the caller may reuse its buffer. Nothing tells the
// caller that a request was dropped.
void gw_beacon_controller_pair_report(const char *id, const uint8_t *payload, uint32_t len)
{
    pair_queue(id, payload, len, 0);
}

void gw_beacon_controller_pair_check(const char *id, const uint8_t *payload, uint32_t len)
{
    pair_queue(id, payload, len, 1);
}
