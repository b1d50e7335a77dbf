// Per-device group and scene records in the key-value store.
#include "group_scene_sto.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

namespace {

// Size of the key buffer with its terminator, so prefix, dash and device id share 31 characters:
// "grp-" leaves 27 for the id and "scene-" leaves 25.
#define GRP_STO_KEY_LEN 32

int __key(char *key, const char *prefix, const char *dev_id)
{
    // snprintf returns the length it wanted, so a key that would be cut gives -2. Storing under a
    // cut key would let two long ids with the same beginning share one record.
    int n = snprintf(key, GRP_STO_KEY_LEN, "%s-%s", prefix, dev_id);
    return (n < 0 || n >= GRP_STO_KEY_LEN) ? -2 : 0;
}

// Appends the text JSON-escaped between quotes.
size_t __put_str(char *out, const char *s)
{
    // Nothing here checks the size of out: the caller must leave six bytes per character plus
    // quotes and terminator. The returned length leaves out the terminator, so the caller's next
    // byte overwrites it.
    size_t n = 0;
    out[n++] = '"';
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\') {
            out[n++] = '\\';
            out[n++] = (char)c;
        } else if (c < 0x20) {
            n += (size_t)sprintf(out + n, "\\u%04x", c);
        } else {
            out[n++] = (char)c;
        }
    }
    out[n++] = '"';
    out[n] = 0;
    return n;
}

int __write(const char *prefix, const char *dev_id, const char *text, const char *what)
{
    char key[GRP_STO_KEY_LEN];
    if (__key(key, prefix, dev_id) != 0) {
        PR_ERR("para null");
        return -2;
    }
    PR_DEBUG("%s write:%s", what, text);
    // The text is stored without its terminator, which is why __read has to work with an explicit
    // length.
    int r = wd_common_write(key, (const uint8_t *)text, (uint32_t)strlen(text));
    if (r != 0)
        PR_ERR("wd_common_write err:%d", r);
    return r;
}

// The item as a JSON array: 0, the store's error, -2 or -8.
int __read(const char *prefix, const char *dev_id, cJSON **arr, const char *what)
{
    char key[GRP_STO_KEY_LEN];
    if (__key(key, prefix, dev_id) != 0) {
        PR_ERR("para null");
        return -2;
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = wd_common_read(key, &data, &len);
    if (r != 0)
        return r;
    cJSON *j = cJSON_ParseWithLength((const char *)data, len);
    PR_DEBUG("%s read:%.*s", what, (int)len, (const char *)data);
    // Covers both failures at once: cJSON_IsArray is false for a null result and for valid JSON of
    // another type, and cJSON_Delete accepts null.
    if (!cJSON_IsArray(j)) {
        PR_ERR("json null:%.*s", (int)len, (const char *)data);
        cJSON_Delete(j);
        wd_common_free(data);
        return -8;
    }
    // cJSON copies strings into its tree, so the store's buffer can go before the caller walks the
    // array. The caller owns *arr and deletes it.
    wd_common_free(data);
    *arr = j;
    return 0;
}

// fail_fmt must take a string and an int, ok_fmt one string. Any store error becomes -17 here,
// while __write and __read pass the store's own code on.
int __delete(const char *prefix, const char *dev_id, const char *fail_fmt, const char *ok_fmt)
{
    char key[GRP_STO_KEY_LEN];
    if (!dev_id || __key(key, prefix, dev_id) != 0) {
        PR_ERR("para null");
        return -2;
    }
    int r = wd_common_delete(key);
    if (r != 0) {
        PR_ERR(fail_fmt, dev_id, r);
        return -17;
    }
    PR_DEBUG(ok_fmt, dev_id);
    return 0;
}

} // namespace

int group_scene_sto_grp_write(const char *dev_id, const grp_sto_rec *rec)
{
    if (!dev_id || !rec || rec->num > GRP_SCE_STO_MAX) {
        PR_ERR("para null");
        return -2;
    }
    // Sized to the longest text: every id escaped (6 bytes a character) and quoted, separators.
    size_t cap = 3 + (size_t)rec->num * (GRP_SCE_STO_GID_LEN * 6 + 3);
    char *buf = (char *)pal_malloc(cap);
    if (!buf)
        return -3;
    size_t n = 0;
    buf[n++] = '[';
    for (int i = 0; i < rec->num; i++) {
        if (i)
            buf[n++] = ',';
        // The bounded copy cuts an id to the field size and always ends it, which keeps the
        // escaped text within cap.
        char id[GRP_SCE_STO_GID_LEN];
        snprintf(id, sizeof id, "%s", rec->gid[i]);
        n += __put_str(buf + n, id);
    }
    buf[n++] = ']';
    buf[n] = 0;
    int r = __write("grp", dev_id, buf, "group");
    pal_free(buf);
    return r;
}

int group_scene_sto_grp_read(const char *dev_id, grp_sto_rec *rec)
{
    if (!dev_id || !rec) {
        PR_ERR("para null");
        return -2;
    }
    cJSON *arr = nullptr;
    int r = __read("grp", dev_id, &arr, "group");
    if (r != 0)
        return r;
    int n = 0;
    cJSON *it;
    cJSON_ArrayForEach(it, arr)
    {
        // Entries beyond the record's capacity are dropped, so gid is not overrun.
        if (n == GRP_SCE_STO_MAX)
            break;
        // An entry that is not a string becomes an empty id and still takes its place in the
        // count.
        snprintf(rec->gid[n], GRP_SCE_STO_GID_LEN, "%s", cJSON_IsString(it) ? it->valuestring : "");
        n++;
    }
    rec->num = (uint8_t)n;
    cJSON_Delete(arr);
    return 0;
}

int group_scene_sto_grp_delete(const char *dev_id)
{
    return __delete("grp", dev_id, "wd_common_delete fail:%s %d", "dev:%s group delete success");
}

int group_scene_sto_scene_write(const char *dev_id, const sce_sto_rec *rec)
{
    if (!dev_id || !rec || rec->num > GRP_SCE_STO_MAX) {
        PR_ERR("para null");
        return -2;
    }
    // The 8 is two braces, four quotes, a colon and a comma per pair; the 3 is both brackets and
    // the terminator.
    size_t cap = 3 + (size_t)rec->num * ((GRP_SCE_STO_GID_LEN + GRP_SCE_STO_SID_LEN) * 6 + 8);
    char *buf = (char *)pal_malloc(cap);
    if (!buf)
        return -3;
    size_t n = 0;
    buf[n++] = '[';
    for (int i = 0; i < rec->num; i++) {
        char gid[GRP_SCE_STO_GID_LEN], sid[GRP_SCE_STO_SID_LEN];
        snprintf(gid, sizeof gid, "%s", rec->pair[i].gid);
        snprintf(sid, sizeof sid, "%s", rec->pair[i].sid);
        if (i)
            buf[n++] = ',';
        // Each pair becomes an object of its own with the gid as key, as in
        // [{"g1":"s1"},{"g1":"s2"}], so order and repeated gids survive.
        buf[n++] = '{';
        n += __put_str(buf + n, gid);
        buf[n++] = ':';
        n += __put_str(buf + n, sid);
        buf[n++] = '}';
    }
    buf[n++] = ']';
    buf[n] = 0;
    int r = __write("scene", dev_id, buf, "scene");
    pal_free(buf);
    return r;
}

int group_scene_sto_scene_read(const char *dev_id, sce_sto_rec *rec)
{
    if (!dev_id || !rec) {
        PR_ERR("para null");
        return -2;
    }
    cJSON *arr = nullptr;
    int r = __read("scene", dev_id, &arr, "scene");
    if (r != 0)
        return r;
    int n = 0;
    cJSON *it;
    cJSON_ArrayForEach(it, arr)
    {
        if (n == GRP_SCE_STO_MAX)
            break;
        cJSON *m = cJSON_IsObject(it) ? it->child : nullptr;
        // An entry that is no object, or an empty one, ends the read with -1. Pairs copied before
        // it stay in rec, but num is not updated, so rec must not be used after an error.
        if (!m || !m->string) {
            PR_ERR("child null");
            cJSON_Delete(arr);
            return -1;
        }
        snprintf(rec->pair[n].gid, GRP_SCE_STO_GID_LEN, "%s", m->string);
        snprintf(rec->pair[n].sid, GRP_SCE_STO_SID_LEN, "%s", cJSON_IsString(m) ? m->valuestring : "");
        n++;
    }
    rec->num = (uint8_t)n;
    cJSON_Delete(arr);
    return 0;
}

int group_scene_sto_scene_delete(const char *dev_id)
{
    return __delete("scene", dev_id, "kvs_del fail:%s %d", "dev:%s scene del success");
}

int group_scene_sto_grp_clear(void)
{
    int r = wd_common_fuzzy_delete("grp");
    PR_DEBUG("fuzzy del finish:%d", r);
    return r;
}

int group_scene_sto_scene_clear(void)
{
    int r = wd_common_fuzzy_delete("scene");
    PR_DEBUG("scene fuzzy del finish:%d", r);
    return r;
}
