// The member's report check: the set of its sub-devices whose DP reports the master wants, as the
// DP report sync hands it over. Before the first list every sub-device reports; after a complete
// list only the listed ones; after an empty list none. Ids are only ever added, until a list of
// another master replaces them. A list counts only while its master is the one followed: a member
// that follows another one (or none) reports everything until that master's list has come.
#include "lan_dp_report.h"
#include "lan_dp_report_priv.h"

#include "gw_cntl.h"
#include "lan_cluster_base.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

#include <string.h>

#include <atomic>
#include <mutex>

#define CHECK_BUCKETS 19

namespace {

struct id_entry {
    id_entry *next;
    char id[LAN_DP_REPORT_ID_LEN + 1];
};

struct lan_dp_rep_mag {
    std::atomic<uint32_t> enabled{0};
    QX_HASHMAP_S *map = nullptr;
    id_entry *list = nullptr;
    uint16_t count = 0;
    std::atomic<uint8_t> sync_st{0}; // 0 not synchronised, 1 list being received, 2 list complete
    char owner[LAN_CLUSTER_ID_LEN + 1] = {0}; // the master the list came from; "" none named
};

std::mutex s_mu; // the id set
lan_dp_rep_mag *s_mag = nullptr;

bool has_id(lan_dp_rep_mag *m, const char *id)
{
    void *v = nullptr;
    return hashmap_get(m->map, id, &v) == 0 && v;
}

int add_sub_dev_2map(lan_dp_rep_mag *m, const char *id, size_t len)
{
    id_entry *e = (id_entry *)pal_calloc(1, sizeof(id_entry));
    if (!e) {
        PR_ERR("Malloc %d error", (int)sizeof(id_entry));
        return -3;
    }
    memcpy(e->id, id, len);
    if (has_id(m, e->id)) {
        pal_free(e);
        return 0;
    }
    int rc = hashmap_put(m->map, e->id, e); // the entry holds the key text
    if (rc != 0) {
        PR_ERR("hashmap_put err:%d id:%s", rc, e->id);
        pal_free(e);
        return rc;
    }
    e->next = m->list;
    m->list = e;
    m->count++;
    PR_DEBUG("add :%s total:%d", e->id, m->count);
    return 0;
}

} // namespace

int lan_dp_report_check_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag) {
        PR_DEBUG("already init");
        return 0;
    }
    lan_dp_rep_mag *m = new (std::nothrow) lan_dp_rep_mag();
    if (!m) {
        PR_ERR("Malloc %d error", (int)sizeof(lan_dp_rep_mag));
        return -3;
    }
    m->map = hashmap_new(CHECK_BUCKETS);
    if (!m->map) {
        PR_ERR("hashmap inited fail");
        delete m;
        return -3;
    }
    m->enabled = 1;
    s_mag = m;
    return 0;
}

int lan_dp_report_subdev_need_report(const char *sub_id)
{
    if (!get_gw_cntl()->gw_if.abi)
        return 1;
    if (!sub_id)
        return 0;
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_node master = {};
    lan_cluster_base_master_get(&role, &master);
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_rep_mag *m = s_mag;
    if (!m || m->sync_st == 0)
        return 1;
    if (m->owner[0] && (role != LAN_CLUSTER_ROLE_NORMAL || strcmp(master.id, m->owner)))
        return 1; // another master's list: none for this one yet
    if (!m->enabled)
        return 0;
    return has_id(m, sub_id) ? 1 : 0;
}

int lan_dp_report_check_set_list(const char *ids)
{
    if (!ids)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_rep_mag *m = s_mag;
    if (!m)
        return -2;
    m->sync_st = 1;
    m->enabled = 1;
    const char *p = ids;
    for (;;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 0 || len > LAN_DP_REPORT_ID_LEN) {
            PR_WARN("subdev_len :%d. Max is %d. omit", (int)len, LAN_DP_REPORT_ID_LEN);
        } else {
            int rc = add_sub_dev_2map(m, p, len);
            if (rc != 0) {
                PR_ERR("__add_sub_dev_2map fail:%d", rc);
                return rc;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

void lan_dp_report_check_set_result(int result)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return;
    s_mag->sync_st = result ? 0 : 2;
    PR_DEBUG("lan_dp_rep_mag->sync_st %d. ", s_mag->sync_st.load());
}

void lan_dp_report_check_disable(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        s_mag->enabled = 0;
}

namespace {

void clear_ids_locked(lan_dp_rep_mag *m)
{
    while (m->list) {
        id_entry *e = m->list;
        m->list = e->next;
        hashmap_remove(m->map, e->id, e); // the map frees only its buckets
        pal_free(e);
    }
    m->count = 0;
}

} // namespace

void lan_dp_report_check_set_owner(const char *master_id)
{
    if (!master_id)
        return;
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_rep_mag *m = s_mag;
    if (!m || !strncmp(m->owner, master_id, sizeof(m->owner) - 1))
        return;
    if (m->owner[0] || m->count || m->sync_st)
        PR_DEBUG("the list of %s replaces that of %s", master_id, m->owner[0] ? m->owner : "-");
    clear_ids_locked(m);
    m->sync_st = 0;
    m->enabled = 1;
    snprintf(m->owner, sizeof(m->owner), "%s", master_id);
}

int lan_dp_report_check_of_other(const char *master_id)
{
    if (!master_id)
        return 0;
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_rep_mag *m = s_mag;
    return m && m->owner[0] && strncmp(m->owner, master_id, sizeof(m->owner) - 1) ? 1 : 0;
}

void lan_dp_report_check_deinit(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return;
    clear_ids_locked(s_mag);
    hashmap_free(s_mag->map);
    delete s_mag;
    s_mag = nullptr;
}
