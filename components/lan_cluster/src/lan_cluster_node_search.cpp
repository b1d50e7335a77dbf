// Cluster node records: JSON writers and readers, the gateway order.
#include "lan_cluster_node_search.h"

#include "pal_log.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

// Readers of LAN datagrams log a refused id only now and then: the first and every 720th.
std::atomic<uint32_t> s_bad_id_cnt{0};

void log_bad_id(const char *text)
{
    if (s_bad_id_cnt.fetch_add(1) % 720 == 0)
        PR_WARN("cluster node id refused, data len %u", (unsigned)strlen(text));
}

uint32_t num_of(const cJSON *root, const char *name)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsNumber(v) && v->valuedouble >= 0 ? (uint32_t)v->valuedouble : 0;
}

} // namespace

int lan_cluster_id_is_valid(const char *id)
{
    if (!id)
        return 0;
    size_t n = 0;
    for (; id[n]; n++) {
        char c = id[n];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        if (!ok || n >= LAN_CLUSTER_ID_LEN)
            return 0;
    }
    return n > 0;
}

void lan_cluster_node_to_json(const lan_cluster_search_rec *rec, char buf[LAN_CLUSTER_JSON_MAX])
{
    if (!rec || !buf) {
        PR_ERR("param is NULL");
        return;
    }
    snprintf(buf, LAN_CLUSTER_JSON_MAX, "{\"id\":\"%s\",\"cap\":%d,\"seq\":%d,\"ka_seq\":%d,\"lan_ablilty\":%d}",
             rec->node.id, rec->node.cap, (int)rec->node.lan_seq, (int)rec->ka_seq, (int)rec->lan_ablilty);
}

int lan_cluster_node_from_json(const char *text, lan_cluster_search_rec *out)
{
    if (!text || !out) {
        PR_ERR("param is NULL");
        return -2;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error:%s", text);
        return -8;
    }
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(root, "id");
    const cJSON *cap = cJSON_GetObjectItemCaseSensitive(root, "cap");
    if (!cJSON_IsString(id) || !cJSON_IsNumber(cap)) {
        PR_ERR("data format error:%s", text);
        cJSON_Delete(root);
        return -9;
    }
    if (!lan_cluster_id_is_valid(id->valuestring)) {
        log_bad_id(text);
        cJSON_Delete(root);
        return -9;
    }
    uint32_t ip = out->node.ip;
    memset(out, 0, sizeof(*out));
    out->node.ip = ip;
    snprintf(out->node.id, sizeof(out->node.id), "%s", id->valuestring);
    out->node.cap = (uint16_t)num_of(root, "cap");
    out->node.lan_seq = num_of(root, "seq");
    out->ka_seq = num_of(root, "ka_seq");
    out->lan_ablilty = num_of(root, "lan_ablilty");
    cJSON_Delete(root);
    return 0;
}

int lan_cluster_search_data_parse(const char *text, lan_cluster_search_rec *out)
{
    if (!text || !out) {
        PR_ERR("param is null ");
        return -2;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("udp search data [%s] parse error", text);
        return -2;
    }
    int rc = 0;
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(root, "gwId");
    const cJSON *active = cJSON_GetObjectItemCaseSensitive(root, "active");
    const cJSON *cap = cJSON_GetObjectItemCaseSensitive(root, "lan_cap");
    if (!cJSON_IsString(id)) {
        PR_TRACE("udp search data node has no gwId. omit. data[%s]", text);
        rc = -1;
    } else if (!cJSON_IsNumber(active) || active->valuedouble == 0) {
        PR_TRACE("udp search data unactive node. omit");
        rc = -1;
    } else if (!cJSON_IsNumber(cap) || cap->valuedouble < LAN_CLUSTER_MEMBER_CAP) {
        rc = -1;
    } else if (!lan_cluster_id_is_valid(id->valuestring)) {
        log_bad_id(text);
        rc = -1;
    } else {
        memset(out, 0, sizeof(*out));
        snprintf(out->node.id, sizeof(out->node.id), "%s", id->valuestring);
        out->node.lan_seq = num_of(root, "lan_seq");
        out->node.cap = (uint16_t)num_of(root, "lan_cap");
        out->ka_seq = num_of(root, "ka_seq");
        out->lan_ablilty = num_of(root, "lan_ablilty");
    }
    cJSON_Delete(root);
    return rc;
}

int lan_cluster_node_is_bigger(const lan_cluster_node *a, const lan_cluster_node *b)
{
    if (!a || !b) {
        PR_ERR("param is NULL");
        return 0;
    }
    if (a->cap != b->cap)
        return a->cap > b->cap;
    return strcmp(b->id, a->id) < 0;
}

int lan_cluster_cap_is_member(uint16_t cap)
{
    return cap >= LAN_CLUSTER_MEMBER_CAP;
}
