// The UI link's message protocol: arrival, dispatch by sender and kind, and the publications.
#include "xipc.h"

#include "quarn_log.h"
#include "quarn_log_file.h"
#include "stTask.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Info line of a publication: the destination and the formatted message (a macro, so that the
// line names the publishing operation).
#define XIPC_LOG_SENT(head, dst, msg)                                                              \
    do {                                                                                           \
        char *sent_text_ = cJSON_Print(msg);                                                       \
        QUARN_LOG_I(head "\n%s", (int)(dst), sent_text_ ? sent_text_ : "");                        \
        cJSON_free(sent_text_);                                                                    \
    } while (0)
#define XIPC_SENT_HEAD "sentTO : %d[7->omvex   2-->ui]"
#define XIPC_SENT1_HEAD "sent1TO : %d[5->omvex   6-->go]"

namespace xipc {

namespace {

// Longest part of a payload written into the arrival trace.
constexpr int k_trace_max = 512;

// Kind of a message: the first two characters of its name.
bool kind_is(const char *name, const char *kind)
{
    return strncmp(name, kind, 2) == 0;
}

// Builds the item map of a "wr"/"rp": key = first member of each object element; the first value of
// a name wins.
// take() is asked once per element; an element it refuses is skipped.
template <typename Take> void build_item_map(const cJSON *items_dat, Xipc::item_map &map, Take take)
{
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, items_dat) {
        if (!take() || !cJSON_IsObject(el) || !el->child || !el->child->string)
            continue;
        const cJSON *first = el->child;
        if (map.count(first->string))
            continue;
        cJSON *copy = cJSON_Duplicate(first, true);
        if (copy)
            map.emplace(first->string, copy);
    }
}

void free_item_map(Xipc::item_map &map)
{
    for (auto &kv : map)
        cJSON_Delete(kv.second);
    map.clear();
}

// Frees the values of an item map when the handling ends, however it ends.
struct map_guard {
    Xipc::item_map &map;
    ~map_guard() { free_item_map(map); }
};

cJSON *message_head(const char *name, const std::string &appid, int seq)
{
    cJSON *msg = cJSON_CreateObject();
    if (!msg)
        return nullptr;
    cJSON_AddStringToObject(msg, "name", name ? name : "");
    cJSON_AddNumberToObject(msg, "seq", seq);
    cJSON_AddStringToObject(msg, "appid", appid.c_str());
    return msg;
}

} // namespace

const char *Xipc::topic_of(MessageSrc_E dst)
{
    switch (dst) {
    case MS_UI:
        return "master2ui";
    case MS_GO:
        return "master2go";
    case MS_OMVEX:
        return "master2omvex";
    default:
        return "";
    }
}

const char *Xipc::sender_of(MessageSrc_E src)
{
    switch (src) {
    case MS_UI:
        return "ui2master";
    case MS_GO:
        return "go2master";
    case MS_OMVEX:
        return "omvex2master";
    default:
        return "(no topic)";
    }
}

const char *Xipc::label_of(MessageSrc_E src)
{
    switch (src) {
    case MS_LOGGER:
        return "(logger)";
    case MS_HAVC:
        return "(havc)";
    case MS_UI:
        return "(ui)";
    case MS_ASR:
        return "(asr)";
    case MS_GO:
        return "(go)";
    case MS_OMVEX:
        return "(omvex)";
    default:
        return "(unknown)";
    }
}

bool Xipc::publish_to(MessageSrc_E dst, const cJSON *msg)
{
    return mqtt_publish(topic_of(dst), msg);
}

// ---- arrival (broker library thread) ------------------------------------------------------------

void Xipc::cb_IpcMessageArrived(MessageSrc_E src, const void *payload, int len)
{
    if (len < 0 || (!payload && len > 0))
        return;
    int shown = len < k_trace_max ? len : k_trace_max;
    int traced = fprintf(stderr, "%s, len: %d, payload: %.*s%s\n", label_of(src), len, shown,
                         payload ? static_cast<const char *>(payload) : "", shown < len ? "..." : "");
    if (traced > 0)
        quarn_log_note_output((size_t)traced); // the trace lands in the log file like the log lines
    if (len > max_payload) {
        QUARN_LOG_W("message of %d bytes on %s dropped: larger than %d", len, sender_of(src), max_payload);
        return;
    }
    char *copy = static_cast<char *>(malloc((size_t)len + 1));
    if (!copy)
        return;
    if (len > 0)
        memcpy(copy, payload, (size_t)len);
    copy[len] = '\0';
    cJSON *tree = cJSON_Parse(copy); // an embedded NUL ends the text
    free(copy);
    if (!tree) {
        QUARN_LOG_W("message on %s dropped: not JSON", sender_of(src));
        return;
    }
    cJSON *task_msg = cJSON_CreateObject();
    if (task_msg) {
        cJSON_AddNumberToObject(task_msg, "src", src);
        cJSON_AddItemToObject(task_msg, "payload", tree);
        tree = nullptr;
        // A bounded queue: under a flood the oldest waiting messages give way, so that what is sent
        // after it is answered within seconds and the queue's memory stays small.
        int dropped = stTask_post_msg_bounded(parse_task_name, task_msg, (size_t)len, _queue_max.load(),
                                              _queue_bytes.load());
        if (dropped > 0)
            _dropped.fetch_add((unsigned)dropped);
        cJSON_Delete(task_msg);
    }
    cJSON_Delete(tree);
}

uint32_t Xipc::stTask_xipcParse(void *user, cJSON *msg)
{
    Xipc *self = static_cast<Xipc *>(user);
    // The drops of a flood: one line per second at most, with the count since the last one.
    if (self && ++self->_drop_runs >= drop_log_runs) {
        self->_drop_runs = 0;
        unsigned n = self->_dropped.exchange(0);
        if (n)
            QUARN_LOG_W("inbound queue full: %u messages dropped, the oldest first (bound %d messages, %zu bytes)",
                        n, self->_queue_max.load(), self->_queue_bytes.load());
    }
    if (!msg)
        return 0;
    const cJSON *src = cJSON_GetObjectItemCaseSensitive(msg, "src");
    const cJSON *payload = cJSON_GetObjectItemCaseSensitive(msg, "payload");
    if (self && cJSON_IsNumber(src) && payload)
        self->z8_xipcParse(static_cast<MessageSrc_E>(src->valueint), payload);
    cJSON_Delete(msg);
    return 0;
}

// ---- dispatch (tick thread) ---------------------------------------------------------------------

xipc_limits Xipc::limits() const
{
    xipc_limits l;
    l.inbound_queue_max = _queue_max.load();
    l.inbound_queue_bytes = _queue_bytes.load();
    l.items_max = _items_max.load();
    return l;
}

void Xipc::set_limits(const xipc_limits &l)
{
    _queue_max = l.inbound_queue_max;
    _queue_bytes = l.inbound_queue_bytes;
    _items_max = l.items_max;
}

void Xipc::z8_xipcParse(MessageSrc_E src, const cJSON *msg)
{
    // One inbound message has at most items_max items handled, whatever its nesting, so that no
    // message holds the tick thread (and every task) for long.
    int budget = _items_max.load();
    int dropped = 0;
    parse_bounded(src, msg, &budget, &dropped);
    if (dropped)
        QUARN_LOG_W("message on %s: %d items beyond the bound of %d dropped", sender_of(src), dropped,
                    _items_max.load());
}

void Xipc::parse_bounded(MessageSrc_E src, const cJSON *msg, int *budget, int *dropped)
{
    if (!msg || !nubra::MD::get("dc"))
        return;
    // Takes one item from the budget; false (and counted as dropped) when it is spent.
    auto take = [budget, dropped]() {
        if (*budget > 0) {
            --*budget;
            return true;
        }
        ++*dropped;
        return false;
    };
    if (cJSON_IsArray(msg)) {
        // A batch: each element is a message of its own. Elements that are neither messages nor
        // batches are counted, not logged one by one.
        int skipped = 0;
        const cJSON *el = nullptr;
        cJSON_ArrayForEach(el, msg) {
            if (!take())
                continue;
            if (cJSON_IsObject(el) || cJSON_IsArray(el))
                parse_bounded(src, el, budget, dropped);
            else
                skipped++;
        }
        if (skipped)
            QUARN_LOG_W("batch on %s: %d elements that are no messages dropped", sender_of(src), skipped);
        return;
    }
    if (!cJSON_IsObject(msg)) {
        QUARN_LOG_W("message on %s dropped: not an object", sender_of(src));
        return;
    }
    if (src != MS_UI && src != MS_GO && src != MS_OMVEX)
        return;

    const cJSON *jname = cJSON_GetObjectItemCaseSensitive(msg, "name");
    const cJSON *jseq = cJSON_GetObjectItemCaseSensitive(msg, "seq");
    const cJSON *jappid = cJSON_GetObjectItemCaseSensitive(msg, "appid");
    if (!cJSON_IsString(jname)) {
        QUARN_LOG_W("message on %s dropped: no \"name\" text", sender_of(src));
        return;
    }
    const char *name = jname->valuestring;
    int seq = cJSON_IsNumber(jseq) ? jseq->valueint : -1;
    std::string appid = cJSON_IsString(jappid) ? jappid->valuestring : "";
    const cJSON *items_dat = cJSON_GetObjectItemCaseSensitive(msg, "items_dat");

    if (src == MS_OMVEX) {
        if (!cJSON_IsArray(items_dat)) {
            QUARN_LOG_W("message [%s] on %s dropped: no \"items_dat\" array", name, sender_of(src));
            return;
        }
        item_map map;
        map_guard guard{map};
        const cJSON *el = nullptr;
        cJSON_ArrayForEach(el, items_dat) {
            if (!take() || !cJSON_IsObject(el))
                continue;
            // Each item object goes to the UI as a write of its own.
            z8_mqttPub_4wrrp(MS_UI, cJSON_Duplicate(el, true), "wr", "xxx", -1);
            const cJSON *first = el->child;
            if (first && first->string && !map.count(first->string)) {
                cJSON *copy = cJSON_Duplicate(first, true);
                if (copy)
                    map.emplace(first->string, copy);
            }
        }
        if (kind_is(name, "wr"))
            z8_xipcParse_wr(src, map, appid, seq);
        else
            z8_xipcParse_rp(src, map, appid, seq);
        return;
    }

    if (kind_is(name, "rd")) {
        const cJSON *items = cJSON_GetObjectItemCaseSensitive(msg, "items");
        if (!cJSON_IsArray(items)) {
            QUARN_LOG_W("read on %s dropped: no \"items\" array", sender_of(src));
            return;
        }
        item_list list;
        int skipped = 0;
        const cJSON *el = nullptr;
        cJSON_ArrayForEach(el, items) {
            if (!take())
                continue;
            if (cJSON_IsString(el))
                list.emplace_back(el->valuestring);
            else
                skipped++;
        }
        if (skipped)
            QUARN_LOG_W("read on %s: %d items that are no texts skipped", sender_of(src), skipped);
        z8_xipcParse_rd(src, list, appid, seq);
    } else if (kind_is(name, "wr") || kind_is(name, "rp")) {
        if (!cJSON_IsArray(items_dat)) {
            QUARN_LOG_W("message [%s] on %s dropped: no \"items_dat\" array", name, sender_of(src));
            return;
        }
        item_map map;
        map_guard guard{map};
        build_item_map(items_dat, map, take);
        if (kind_is(name, "wr"))
            z8_xipcParse_wr(src, map, appid, seq);
        else
            z8_xipcParse_rp(src, map, appid, seq);
    } else {
        QUARN_LOG_W("message [%s] on %s dropped: unknown kind", name, sender_of(src));
    }
}

// ---- publications -------------------------------------------------------------------------------

void Xipc::z8_mqttPub_4wrrp(MessageSrc_E dst, cJSON *item, const char *name, const std::string &appid, int seq)
{
    cJSON *msg = message_head(name, appid, seq);
    if (msg && item) {
        cJSON *arr = cJSON_AddArrayToObject(msg, "items_dat");
        cJSON *copy = cJSON_Duplicate(item, true);
        if (arr && copy) {
            cJSON_AddItemToArray(arr, copy);
            XIPC_LOG_SENT(XIPC_SENT_HEAD, dst, msg);
            publish_to(dst, msg);
        } else {
            cJSON_Delete(copy);
        }
    }
    cJSON_Delete(msg);
    cJSON_Delete(item);
}

void Xipc::z8_mqttPub_4wrrp(MessageSrc_E dst, item_map &items, const char *name, const std::string &appid, int seq)
{
    cJSON *msg = message_head(name, appid, seq);
    cJSON *arr = msg ? cJSON_AddArrayToObject(msg, "items_dat") : nullptr;
    if (arr) {
        for (auto &kv : items) {
            cJSON *obj = cJSON_CreateObject();
            cJSON *copy = kv.second ? cJSON_Duplicate(kv.second, true) : cJSON_CreateNull();
            if (!obj || !copy) {
                cJSON_Delete(obj);
                cJSON_Delete(copy);
                continue;
            }
            cJSON_AddItemToObject(obj, kv.first.c_str(), copy);
            cJSON_AddItemToArray(arr, obj);
        }
        XIPC_LOG_SENT(XIPC_SENT_HEAD, dst, msg);
        publish_to(dst, msg);
    }
    cJSON_Delete(msg);
    free_item_map(items);
}

void Xipc::z8_mqttPub_4rd(MessageSrc_E dst, const item_list &items, const std::string &appid, int seq)
{
    cJSON *msg = message_head("rd", appid, seq);
    if (!msg)
        return;
    cJSON *arr = cJSON_AddArrayToObject(msg, "items");
    for (const std::string &n : items)
        cJSON_AddItemToArray(arr, cJSON_CreateString(n.c_str()));
    publish_to(dst, msg);
    cJSON_Delete(msg);
}

void Xipc::z8_mqttPub_4wrack(MessageSrc_E dst, const std::string &appid, int seq)
{
    cJSON *msg = message_head("wr.ack", appid, seq);
    if (!msg)
        return;
    publish_to(dst, msg);
    cJSON_Delete(msg);
}

void Xipc::z8_mqttPub_array_4wrrp(MessageSrc_E dst, const char *item, const cJSON *array, const char *name,
                                  const std::string &appid, int seq)
{
    cJSON *copy = cJSON_Duplicate(array, true);
    if (!cJSON_IsArray(copy) || !item) {
        cJSON_Delete(copy);
        return;
    }
    cJSON *msg = message_head(name, appid, seq);
    if (!msg) {
        cJSON_Delete(copy);
        return;
    }
    cJSON *arr = cJSON_AddArrayToObject(msg, "items_dat");
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddItemToObject(obj, item, copy);
    cJSON_AddItemToArray(arr, obj);
    XIPC_LOG_SENT(XIPC_SENT1_HEAD, dst, msg);
    publish_to(dst, msg);
    cJSON_Delete(msg);
}

bool Xipc::asr_send_sets(bool volHint)
{
    app::Data_center *dc = static_cast<app::Data_center *>(nubra::MD::get("dc"));
    if (!dc)
        return false;
    bool ok = false;
    cJSON *vol = dc->dbRam_readItem(dc->const_db_table_sys, "setVol");
    cJSON *en = dc->dbRam_readItem(dc->const_db_table_sys, "setAsrEn");
    cJSON *prov = dc->dbRam_readItem(dc->const_db_table_sys, "setProv");
    cJSON *area = dc->dbRam_readItem(dc->const_db_table_sys, "setArea");
    const cJSON *auth_text = dc->spex_root
                                 ? cJSON_GetObjectItemCaseSensitive(dc->spex_root, "asr_auth_xunfei")
                                 : nullptr;
    cJSON *auth = cJSON_IsString(auth_text) ? cJSON_Parse(auth_text->valuestring) : nullptr;
    if (cJSON_IsNumber(vol) && cJSON_IsBool(en) && cJSON_IsArray(auth) && cJSON_GetArraySize(auth) == 2 &&
        cJSON_IsString(cJSON_GetArrayItem(auth, 0)) && cJSON_IsString(cJSON_GetArrayItem(auth, 1))) {
        cJSON *msg = cJSON_CreateObject();
        cJSON_AddStringToObject(msg, "name", "sets");
        cJSON_AddNumberToObject(msg, "c_ncm", asr_c_ncm);
        cJSON_AddNumberToObject(msg, "volume", vol->valueint);
        cJSON_AddBoolToObject(msg, "enable", cJSON_IsTrue(en));
        cJSON_AddBoolToObject(msg, "test_env", asr_test_env);
        if (cJSON_IsString(prov) && prov->valuestring[0])
            cJSON_AddStringToObject(msg, "prov", prov->valuestring);
        if (cJSON_IsString(area) && area->valuestring[0])
            cJSON_AddStringToObject(msg, "city", area->valuestring);
        cJSON *info = cJSON_AddObjectToObject(msg, "info");
        cJSON_AddStringToObject(info, "productid", cJSON_GetArrayItem(auth, 0)->valuestring);
        cJSON_AddStringToObject(info, "authid", cJSON_GetArrayItem(auth, 1)->valuestring);
        if (volHint)
            cJSON_AddTrueToObject(msg, "volHint");
        char *text = cJSON_Print(msg);
        QUARN_LOG_I("SEND: \n%s", text ? text : "");
        cJSON_free(text);
        ok = mqtt_publish("master2asr", msg);
        cJSON_Delete(msg);
    }
    cJSON_Delete(vol);
    cJSON_Delete(en);
    cJSON_Delete(prov);
    cJSON_Delete(area);
    cJSON_Delete(auth);
    return ok;
}

bool Xipc::asr_send_play(const std::string &text, bool clear)
{
    if (!nubra::MD::get("dc"))
        return false;
    cJSON *msg = cJSON_CreateObject();
    if (!msg)
        return false;
    cJSON_AddStringToObject(msg, "name", "play");
    cJSON_AddStringToObject(msg, "text", text.c_str());
    cJSON_AddBoolToObject(msg, "clear", clear);
    char *pretty = cJSON_Print(msg);
    QUARN_LOG_I("SEND: \n%s", pretty ? pretty : "");
    cJSON_free(pretty);
    bool ok = mqtt_publish("master2asr", msg);
    cJSON_Delete(msg);
    return ok;
}

} // namespace xipc
