// DP report sync, member side: once normal, this gateway asks its master for the list of its
// sub-devices whose DP reports the master wants ({} on "LAN_SYNC_DP_RPT_REQ", after 60-89 s, then
// at growing intervals, then hourly) and stores the chunks that come back on "LAN_SYNC_DP_RPT"
// in its report check. A member that follows another master than the one whose list it holds asks
// that master as soon as the master can check its calls (keyed); until that list has come it
// reports everything. The chunk text codec lives here too.
#include "lan_dp_report.h"
#include "lan_dp_report_priv.h"

#include "lan_cluster_base.h"
#include "lan_dev_base.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#include <mutex>

#define SYNC_REQ_SVC "LAN_SYNC_DP_RPT_REQ"
#define SYNC_SVC "LAN_SYNC_DP_RPT"
#define SYNC_FIRST_MS 60u
#define SYNC_RAND_S 30u
#define SYNC_STEP_S 20u
#define SYNC_STEPS 5u
#define SYNC_HOURLY_MS 3600000u

namespace {

struct lan_dp_sync_mag {
    void *req_hdl;
    GW_THREAD_POOL_HDL_S *pool;
    GW_TM_MSG_S *tm_check;
    uint32_t synced;
    uint16_t req_cnt;
    uint32_t cur_seq;
    uint32_t expect_start;
    // The master to ask as soon as it is keyed (it holds no list of this gateway's yet); "" none.
    char ask_when_keyed[LAN_CLUSTER_ID_LEN + 1];
};

const GW_THREAD_POOL_REQ_S kReq = {"lan_dp_rpt_ch"};
char s_req_text[] = "{}"; // constant: the service's free function frees nothing

std::mutex s_mu;
lan_dp_sync_mag *s_mag = nullptr;
uint32_t s_last_synced = 0;

void free_nothing(void *, void *) {}

void start_check(lan_dp_sync_mag *m, uint32_t ms, const char *err_fmt)
{
    int rc = gw_thread_pool_start_tm_msg(m->pool, m->tm_check, ms, 0);
    if (rc != 0)
        PR_ERR(err_fmt, rc);
}

void send_req(lan_dp_sync_mag *m)
{
    int rc = lan_simple_mq_send(m->req_hdl, "", s_req_text, nullptr);
    if (rc != 0)
        PR_ERR("lan_simple_mq_send error %d", rc);
}

uint8_t role_now_of(lan_cluster_node *master)
{
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_base_master_get(&role, master);
    return role;
}

uint8_t role_now(void) { return role_now_of(nullptr); }

// The master followed now, when it is the one to ask once keyed: asked (mutex held).
void ask_if_keyed_locked(lan_dp_sync_mag *m)
{
    lan_cluster_node master = {};
    if (!m->ask_when_keyed[0] || role_now_of(&master) != LAN_CLUSTER_ROLE_NORMAL ||
        strcmp(master.id, m->ask_when_keyed) || !lan_dev_base_master_keyed())
        return;
    PR_DEBUG("ask the new master %s for the report list now", master.id);
    m->ask_when_keyed[0] = 0;
    send_req(m);
}

void role_cb(uint8_t role, const lan_cluster_node *node)
{
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_sync_mag *m = s_mag;
    if (!m)
        return;
    gw_thread_pool_stop_tm_msg(m->pool, m->tm_check);
    m->ask_when_keyed[0] = 0;
    if (role != LAN_CLUSTER_ROLE_NORMAL)
        return;
    PR_DEBUG("start timer check report sync");
    m->synced = 0;
    m->req_cnt = 0;
    start_check(m, (kora_hal_random_range(SYNC_RAND_S) + SYNC_FIRST_MS) * 1000u, "sys_start_timer error %d");
    // Another master's list in hand: this one's list at once, not at the routine ask.
    if (node && node->id[0] && lan_dp_report_check_of_other(node->id)) {
        snprintf(m->ask_when_keyed, sizeof(m->ask_when_keyed), "%s", node->id);
        ask_if_keyed_locked(m);
    }
}

void check_cb(GW_TM_MSG_S *)
{
    uint8_t role = role_now();
    if (role != LAN_CLUSTER_ROLE_NORMAL) {
        PR_DEBUG("cur st:%d. not check", role);
        return;
    }
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_sync_mag *m = s_mag;
    if (!m)
        return;
    if (!m->synced) {
        send_req(m);
        m->req_cnt++;
        uint32_t ms = m->req_cnt <= SYNC_STEPS
                          ? (m->req_cnt * SYNC_STEP_S + kora_hal_random_range(SYNC_RAND_S) + SYNC_FIRST_MS) * 1000u
                          : SYNC_HOURLY_MS;
        PR_DEBUG("check sync again, cnt:%d time:%d", m->req_cnt, (int)ms);
        start_check(m, ms, "gw_thread_pool_start_tm_msg error %d");
    } else {
        if (s_last_synced)
            send_req(m); // the hourly refresh
        PR_DEBUG("check_sync is ok. delay:%d ms", (int)SYNC_HOURLY_MS);
        start_check(m, SYNC_HOURLY_MS, "gw_thread_pool_start_tm_msg error %d");
    }
    s_last_synced = m->synced;
}

// A chunk of the list from the master.
int chunk_recv(const char *master_id, const char *text, void *)
{
    if (!text) {
        PR_ERR("param is NULL");
        return -2;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse [%s] error", text);
        return -8;
    }
    lan_dp_sync_subdev_list_st st;
    int rc = lan_dp_sync_subdev_list_json2st(root, &st);
    if (rc != 0) {
        cJSON_Delete(root);
        return rc;
    }
    PR_DEBUG("recv sync subdev %s. %d %d %d", st.id_list, (int)st.total, (int)st.start, (int)st.num);
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_sync_mag *m = s_mag;
    if (!m) {
        cJSON_Delete(root);
        return 0;
    }
    if (master_id) {
        // The first chunk from another master: its list replaces the one before, from its first id.
        if (lan_dp_report_check_of_other(master_id)) {
            m->cur_seq = 0;
            m->expect_start = 0;
        }
        lan_dp_report_check_set_owner(master_id);
    }
    int res = 0;
    if (st.total == 0) {
        lan_dp_report_check_disable();
    } else if (st.sync_seq == m->cur_seq) {
        if (st.start == m->expect_start) {
            m->expect_start = st.start + st.num;
            res = lan_dp_report_check_set_list(st.id_list);
        } else {
            PR_WARN("recv idx %d. should=%d", (int)m->expect_start, (int)st.start);
            res = -2;
        }
    } else if (st.start != 0) {
        PR_WARN("recv idx %d. should=0", (int)st.start);
        res = -2;
    } else {
        m->cur_seq = st.sync_seq;
        m->expect_start = st.start + st.num;
        res = lan_dp_report_check_set_list(st.id_list);
    }
    if (res != 0) {
        m->synced = 0;
        lan_dp_report_check_set_result(res);
    } else if (st.total == 0 || st.start + st.num >= st.total) {
        lan_dp_report_check_set_result(0);
        m->synced = 1;
        m->req_cnt = 0;
    }
    cJSON_Delete(root);
    return 0;
}

int init_msg(lan_dp_sync_mag *m)
{
    const lan_dp_svc_pair p = {SYNC_REQ_SVC, LAN_MQ_NODE_TO_MASTER, nullptr, free_nothing,
                               SYNC_SVC, LAN_MQ_MASTER_TO_NODE, chunk_recv};
    return lan_dp_report_add_svcs(&p, &m->req_hdl);
}

int init_timer(lan_dp_sync_mag *m)
{
    int rc = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &kReq, &m->pool);
    if (rc != 0) {
        PR_ERR("gw_thread_pool_get fail %d", rc);
        return rc;
    }
    rc = gw_thread_pool_cr_tm_msg_hand(m->pool, check_cb, nullptr, &m->tm_check);
    if (rc != 0)
        PR_ERR("gw_thread_pool_cr_tm_msg_hand fail %d", rc);
    return rc;
}

} // namespace

int lan_dp_sync_subdev_list_st2json(const lan_dp_sync_subdev_list_st *st, char **out)
{
    if (!st || !out || !st->id_list || strpbrk(st->id_list, "\"\\"))
        return -2;
    size_t size = strlen(st->id_list) + 128;
    char *t = (char *)pal_malloc(size);
    if (!t)
        return -3;
    snprintf(t, size, "{\"sync_seq\":%d, \"total\":%d,  \"start\":%d,  \"num\":%d, \"id_list\": \"%s\"}",
             (int)st->sync_seq, (int)st->total, (int)st->start, (int)st->num, st->id_list);
    *out = t;
    return 0;
}

int lan_dp_sync_subdev_list_json2st(const cJSON *root, lan_dp_sync_subdev_list_st *st)
{
    if (!root || !st)
        return -2;
    const cJSON *seq = cJSON_GetObjectItemCaseSensitive(root, "sync_seq");
    const cJSON *total = cJSON_GetObjectItemCaseSensitive(root, "total");
    const cJSON *start = cJSON_GetObjectItemCaseSensitive(root, "start");
    const cJSON *num = cJSON_GetObjectItemCaseSensitive(root, "num");
    const cJSON *ids = cJSON_GetObjectItemCaseSensitive(root, "id_list");
    if (!cJSON_IsNumber(seq) || !cJSON_IsNumber(total) || !cJSON_IsNumber(start) || !cJSON_IsNumber(num) ||
        !cJSON_IsString(ids))
        return -2;
    if (total->valuedouble < 0 || start->valuedouble < 0 || num->valuedouble < 0)
        return -2;
    st->sync_seq = (uint32_t)seq->valuedouble;
    st->total = (uint32_t)total->valuedouble;
    st->start = (uint32_t)start->valuedouble;
    st->num = (uint32_t)num->valuedouble;
    st->id_list = ids->valuestring;
    return 0;
}

int lan_dp_report_sync_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        return 0;
    lan_dp_sync_mag *m = (lan_dp_sync_mag *)pal_calloc(1, sizeof(lan_dp_sync_mag));
    if (!m) {
        PR_ERR("Malloc %d error", (int)sizeof(lan_dp_sync_mag));
        return -3;
    }
    int rc = lan_dp_report_start(m, init_msg, init_timer);
    if (rc != 0) {
        pal_free(m);
        return rc;
    }
    s_mag = m;
    lan_cluster_base_reg_state_cb(role_cb);
    return 0;
}

void lan_dp_report_sync_on_keyed(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        ask_if_keyed_locked(s_mag);
}

void lan_dp_report_sync_deinit(void)
{
    lan_dp_sync_mag *m;
    {
        std::lock_guard<std::mutex> l(s_mu);
        m = s_mag;
        s_mag = nullptr;
        s_last_synced = 0;
    }
    if (!m)
        return;
    gw_thread_pool_release_tm_msg(m->pool, m->tm_check);
    pal_free(m);
}
