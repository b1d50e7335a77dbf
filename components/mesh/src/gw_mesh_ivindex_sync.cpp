// IV-index sync: the cloud's IV index read once at start (it raises the stack's, never lowers
// it), then a check of the stack every 60 s on the temporary thread pool: a rise of at most 41 is
// reported, a larger one only logged, and a stack value above 4000 set back to the last known.
#include "gw_mesh_ivindex_sync.h"

#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "pal_ble_mesh.h"
#include "pal_log.h"
#include "thread_pool_temp.h"

#include <stdio.h>

#include <cjson/cJSON.h>

#include <mutex>

namespace {

constexpr const char *API_IV_GET = "kora.device.sig.mesh.iv.index.get";
constexpr const char *API_IV_REPORT = "kora.device.sig.mesh.iv.index.report";
constexpr const char *API_VER = "1.0";
constexpr uint32_t FIRST_S = 15, PERIOD_S = 60;
constexpr uint8_t GET_TRIES = 9;
enum { ST_IDLE = 0, ST_GET = 2, ST_CHECK = 3 };

std::mutex s_mu;
int64_t s_last = -1, s_cloud = -1;
int s_state = ST_IDLE;
uint8_t s_tries = 0;
bool s_started = false;
GW_THREAD_POOL_TEMP_HDL_S *s_hdl = nullptr;
bool s_first_have = false;
uint32_t s_first_iv = 0, s_first_seq = 0;

void run_step(GW_THREAD_POOL_TEMP_HDL_S *, void *) { gw_mesh_ivindex_step(); }

void schedule(uint32_t s)
{
    GW_THREAD_POOL_TEMP_HDL_S *h;
    {
        std::lock_guard<std::mutex> g(s_mu);
        h = s_hdl;
    }
    if (!h || gw_thread_pool_temp_add_delay(h, run_step, nullptr, s) != 0)
        PR_ERR("iv tmp thread delay add error");
}

void first_keep(uint32_t iv, uint32_t seq)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_first_have) {
        s_first_have = true;
        s_first_iv = iv;
        s_first_seq = seq;
    }
}

// After more than 9 failed tries the module goes on to its checks.
void get_failed()
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_tries > GET_TRIES)
        s_state = ST_CHECK;
}

void check_again() { schedule(PERIOD_S); }

} // namespace

int gw_mesh_ivindex_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_last = s_cloud = -1;
    if (!s_hdl && gw_thread_pool_temp_get(&s_hdl) != 0) {
        s_hdl = nullptr;
        PR_ERR("iv tmp thread get failed");
        return -1;
    }
    return 0;
}

int gw_mesh_ivindex_sync_start(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_hdl) {
            PR_ERR("iv tmp thread get failed");
            return -1;
        }
        if (s_started)
            return 0;
        s_state = ST_GET;
        s_started = true;
    }
    schedule(FIRST_S);
    PR_NOTICE("mesh iv sync start");
    return 0;
}

int gw_mesh_ivindex_sync_stop(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_started = false;
    PR_NOTICE("mesh iv sync stop");
    return 0;
}

int gw_mesh_ivindex_first_get(uint32_t *iv_index, uint32_t *seq)
{
    if (!iv_index || !seq)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_first_have)
        return -6;
    *iv_index = s_first_iv;
    *seq = s_first_seq;
    return 0;
}

void gw_mesh_ivindex_step(void)
{
    int st;
    {
        std::lock_guard<std::mutex> g(s_mu);
        st = s_state;
    }
    if (st == ST_GET) {
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_tries++;
        }
        if (gw_reli_http_report_data(gw_mesh_ivindex_get_cb, nullptr, nullptr, 1) != 0) {
            get_failed();
            check_again();
        }
    } else if (st == ST_CHECK) {
        gw_mesh_ivindex_check();
    }
}

int gw_mesh_ivindex_get_cb(void *, uint32_t)
{
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(API_IV_GET, API_VER, nullptr, &res);
    // A JSON number from 0 to 3999; a text such as "4" is no answer.
    bool ok = rt == 0 && cJSON_IsNumber(res) && res->valuedouble >= 0 && res->valuedouble <= 3999;
    uint32_t cloud = ok ? (uint32_t)res->valuedouble : 0;
    cJSON_Delete(res);
    if (!ok) {
        uint8_t tries;
        {
            std::lock_guard<std::mutex> g(s_mu);
            tries = s_tries;
        }
        PR_ERR("iv local sync failed. retry cnt =%d", tries);
        get_failed();
        check_again();
        return -1;
    }
    uint32_t seq = 0, iv = 0;
    if (pal_ble_mesh_device_get_seq(&seq, &iv) != 0) {
        std::lock_guard<std::mutex> g(s_mu);
        s_cloud = cloud;
    } else {
        first_keep(iv, seq);
        if (iv > GW_MESH_IV_MAX_VALID) {
            std::lock_guard<std::mutex> g(s_mu);
            s_cloud = cloud;
        } else {
            {
                std::lock_guard<std::mutex> g(s_mu);
                s_cloud = s_last = cloud;
            }
            if (cloud > iv) {
                PR_NOTICE("set mesh iv value=%d, curr_value = %d", cloud, iv);
                if (pal_ble_mesh_iv_index_set(cloud, 1) == 0)
                    PR_NOTICE("iv local set sucess. iv =%d", cloud);
                else
                    PR_ERR("iv local set failed. iv =%d", cloud);
            } else {
                PR_NOTICE("iv sync from cloud value %d, curr_value = %d, filter", cloud, iv);
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_state = ST_CHECK;
    }
    check_again();
    return 0;
}

void gw_mesh_ivindex_check(void)
{
    bool started;
    {
        std::lock_guard<std::mutex> g(s_mu);
        started = s_started;
    }
    if (!started) {
        check_again();
        return;
    }
    uint32_t seq = 0, iv = 0;
    if (pal_ble_mesh_device_get_seq(&seq, &iv) != 0) {
        check_again();
        return;
    }
    first_keep(iv, seq);
    int64_t last;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_last < 0)
            s_last = s_cloud < 0 ? 0 : s_cloud;
        last = s_last;
    }
    if (last >= (int64_t)iv) {
        PR_DEBUG("mesh iv no increase,iv=%d, last iv=%d", iv, (int)last);
        std::lock_guard<std::mutex> g(s_mu);
        s_last = iv;
    } else if ((int64_t)iv - last <= GW_MESH_IV_STEP_MAX) {
        PR_NOTICE("mesh iv increase,iv=%d, last iv=%d", iv, (int)last);
        if (gw_reli_http_report_data(gw_mesh_ivindex_report_cb, nullptr, (void *)(uintptr_t)iv, 1) == 0)
            return; // the report schedules the next check
    } else {
        PR_ERR("mesh iv curr iv=%d,last iv=%d, porcess", iv, (int)last);
        if (iv > GW_MESH_IV_MAX_VALID) {
            if (pal_ble_mesh_iv_index_set((uint32_t)last, 1) == 0)
                PR_NOTICE("iv local reset sucess. iv =%d", (int)last);
            else
                PR_ERR("iv local reset failed. iv =%d, statck iv =%d", (int)last, iv);
        }
    }
    check_again();
}

int gw_mesh_ivindex_report_cb(void *data, uint32_t)
{
    uint32_t iv = (uint32_t)(uintptr_t)data;
    char body[30];
    snprintf(body, sizeof(body), "{\"ivIndex\":%u}", iv);
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(API_IV_REPORT, API_VER, body, &res);
    cJSON_Delete(res);
    if (rt == 0) {
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_last = iv;
        }
        PR_NOTICE("mesh iv sync sucess");
    }
    check_again();
    return rt;
}

void gw_mesh_ivindex_state_get(int64_t *last, int64_t *cloud, int *state)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (last)
        *last = s_last;
    if (cloud)
        *cloud = s_cloud;
    if (state)
        *state = s_state;
}

void gw_mesh_ivindex_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_last = s_cloud = -1;
    s_state = ST_IDLE;
    s_tries = 0;
    s_started = false;
    s_first_have = false;
}

void gw_mesh_ivindex_started_set(int on)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_started = on != 0;
}
