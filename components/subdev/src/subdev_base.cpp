// Sub-device base module: threads, hooks, the election switch and the failure log sequence.
#include "subdev_base.h"

#include "base_event.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "log_seq.h"
#include "pal_log.h"

#include <atomic>

namespace {

const GW_THREAD_POOL_REQ_S s_req = {SUBDEV_POOL_THREAD_NAME};
GW_THREAD_POOL_HDL_S *s_thread;
GW_THREAD_POOL_TEMP_HDL_S *s_temp;
int s_subscribed;

std::atomic<SUBDEV_SKILL_PARAM_CB> s_skill{nullptr};
std::atomic<SUBDEV_BIND_OPTIONS_CB> s_options{nullptr};
std::atomic<SUBDEV_ID_VALUE_CB> s_bind_ret{nullptr};
std::atomic<SUBDEV_ID_VALUE_CB> s_del{nullptr};
std::atomic<uint8_t> s_uuid_from_id{0xFF};
std::atomic<const void *> s_cad_ver{nullptr};
std::atomic<int> s_election{0};
subdev_hb_ops s_hb;
std::atomic<const subdev_hb_ops *> s_hb_ptr{nullptr};

int on_bind_ret(void *data)
{
    const gw_bind_ret_msg *m = (const gw_bind_ret_msg *)data;
    SUBDEV_ID_VALUE_CB cb = s_bind_ret.load();
    if (m && cb)
        cb(m->dev_id, m->result);
    return 0;
}

int on_del(void *data)
{
    const gw_subdev_del_msg *m = (const gw_subdev_del_msg *)data;
    SUBDEV_ID_VALUE_CB cb = s_del.load();
    if (m && cb)
        cb(m->dev_id, m->reason);
    return 0;
}

} // namespace

int subdev_base_init(void)
{
    if (!s_thread) {
        int r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &s_thread);
        if (r != 0) {
            PR_ERR("gw_thread_pool_get fail:%d", r);
            return r;
        }
    }
    if (!s_temp) {
        int r = gw_thread_pool_temp_get(&s_temp);
        if (r != 0) {
            PR_ERR("gw_thread_pool_temp_get fail %d", r);
            return r;
        }
    }
    if (!s_subscribed) {
        qx_subscribe_event(EVENT_DEV_BIND_RET, "subdev base", on_bind_ret, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_SUBDEV_DEL, "subdev base", on_del, SUBSCRIBE_TYPE_NORMAL);
        s_subscribed = 1;
    }
    return 0;
}

void subdev_base_deinit(void)
{
    if (s_subscribed) {
        qx_unsubscribe_event(EVENT_DEV_BIND_RET, "subdev base", on_bind_ret);
        qx_unsubscribe_event(EVENT_SUBDEV_DEL, "subdev base", on_del);
        s_subscribed = 0;
    }
    s_skill = nullptr;
    s_options = nullptr;
    s_bind_ret = nullptr;
    s_del = nullptr;
    s_uuid_from_id = 0xFF;
    s_cad_ver = nullptr;
    s_election = 0;
    s_hb_ptr = nullptr;
}

GW_THREAD_POOL_HDL_S *subdev_base_get_thread(void) { return s_thread; }
GW_THREAD_POOL_TEMP_HDL_S *subdev_base_get_temp(void) { return s_temp; }

int subdev_base_temp_run(GW_THREAD_TEMP_CB func, void *arg)
{
    if (!func)
        return -2;
    if (!s_temp) {
        int r = gw_thread_pool_temp_get(&s_temp);
        if (r != 0)
            return r;
    }
    return gw_thread_pool_temp_add(s_temp, func, arg);
}

int gw_get_gpd_type(uint8_t add_type, uint8_t *gpd_type)
{
    if (!gpd_type)
        return -2;
    switch (add_type) {
    case 0: *gpd_type = 255; return 0;
    case 1: *gpd_type = 3; return 0;
    case 2: *gpd_type = 1; return 0;
    default: return -2;
    }
}

int gw_subdev_is_sigmesh_support(void)
{
    if (s_election.load())
        return 1;
    return (kora_iot_get_gw_actv()->cloud_cap & 0x8000) ? 1 : 0;
}

void gw_subdev_set_election_switch(void) { s_election = 1; }
int gw_subdev_get_election_switch(void) { return s_election.load(); }

void subdev_base_reg_skill_param_cb(SUBDEV_SKILL_PARAM_CB cb) { s_skill = cb; }
SUBDEV_SKILL_PARAM_CB subdev_base_get_skill_param_cb(void) { return s_skill.load(); }
void subdev_base_reg_bind_options_cb(SUBDEV_BIND_OPTIONS_CB cb) { s_options = cb; }
SUBDEV_BIND_OPTIONS_CB subdev_base_get_bind_options_cb(void) { return s_options.load(); }
void subdev_base_set_uuid_from_id(uint8_t flag) { s_uuid_from_id = flag; }
uint8_t subdev_base_get_uuid_from_id(void) { return s_uuid_from_id.load(); }
void subdev_base_set_cad_ver(const void *mark) { s_cad_ver = mark; }
const void *subdev_base_get_cad_ver(void) { return s_cad_ver.load(); }
void subdev_base_reg_bind_ret_cb(SUBDEV_ID_VALUE_CB cb) { s_bind_ret = cb; }
void subdev_base_reg_del_cb(SUBDEV_ID_VALUE_CB cb) { s_del = cb; }

void subdev_log_seq(const char *dev_id, int code)
{
    if (!dev_id) {
        PR_ERR("dev_id is NULL");
        return;
    }
    log_seq_record(SUBDEV_LOG_SEQ, 36, LS_TYPE_INT, code);
    log_seq_record_report_str(SUBDEV_LOG_SEQ, 0, LS_TYPE_STR, dev_id);
}

void subdev_base_reg_hb_ops(const subdev_hb_ops *ops)
{
    if (!ops) {
        s_hb_ptr = nullptr;
        return;
    }
    s_hb = *ops;
    s_hb_ptr = &s_hb;
}

const subdev_hb_ops *subdev_base_get_hb_ops(void) { return s_hb_ptr.load(); }
