// Device OS service: start-up, the factory path, the success path and the device OS state.
#include "kora_svc_devos.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "kora_devos_health.h"
#include "kora_devos_reset.h"
#include "kora_devos_utils.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "uni_utilities.h"
#include "ws_db_gw.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

void kora_svc_devos_recover(void);

namespace {

#define DEVOS_SUB "devos"

int s_state = DEVOS_STATE_LOADING;
int s_attach_update = 1;

struct {
    int enabled;
    uint32_t short_s;
    uint32_t long_s;
    DELAYED_WORK_HANDLE short_work;
    DELAYED_WORK_HANDLE long_work;
} s_recover;

template <size_t N> void set_text(char (&dst)[N], const char *src)
{
    snprintf(dst, N, "%s", src ? src : "");
}

int check_param(const kora_svc_devos_init_param *p)
{
    if (!p || !p->product_id || !p->sw_ver) {
        PR_ERR("Param null");
        return -2;
    }
    if (!uni_is_valid_version(p->sw_ver)) {
        PR_ERR("sw_ver invalid:%s", p->sw_ver);
        return -2;
    }
    if (p->attr_num > GW_ATTACH_MAX) {
        PR_ERR("attr_num[%d] out of limit:%d", (int)p->attr_num, GW_ATTACH_MAX);
        return -2;
    }
    if (p->attr_num && !p->attrs) {
        PR_ERR("Param null");
        return -2;
    }
    for (uint32_t i = 0; i < p->attr_num; i++) {
        if (!uni_is_valid_version(p->attrs[i].ver)) {
            PR_ERR("attach version invalid[%d]:%s", (int)i, p->attrs[i].ver);
            return -2;
        }
    }
    return 0;
}

void set_attachments(GW_DESC_IF_S *di, const kora_svc_devos_init_param *p)
{
    di->attr_num = (uint8_t)p->attr_num;
    memset(di->attr, 0, sizeof di->attr);
    for (uint32_t i = 0; i < p->attr_num; i++)
        di->attr[i] = p->attrs[i];
}

const char *first_attach_ver(const kora_svc_devos_init_param *p, uint8_t tp)
{
    for (uint32_t i = 0; i < p->attr_num; i++)
        if (p->attrs[i].tp == tp)
            return p->attrs[i].ver;
    return nullptr;
}

// Dotted version a <= b, numerically, by its first three parts.
bool ver_le(const char *a, const char *b)
{
    int x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
    sscanf(a, "%d.%d.%d", &x[0], &x[1], &x[2]);
    sscanf(b, "%d.%d.%d", &y[0], &y[1], &y[2]);
    for (int i = 0; i < 3; i++)
        if (x[i] != y[i])
            return x[i] < y[i];
    return true;
}

void ver_102_to_103(GW_DESC_IF_S *di, const kora_svc_devos_init_param *p)
{
    if (di->abi <= 1 && p->tp == 9) {
        const char *v = first_attach_ver(p, 9);
        if (v)
            set_text(di->dev_swv, v);
    }
    di->tp = p->tp;
    set_attachments(di, p);
}

// 1 when the given attachments differ from the stored ones (first change logged).
int attach_changed(const GW_DESC_IF_S *di, uint32_t cnt, const GW_ATTACH_ATTR_S *attrs)
{
    if (cnt != di->attr_num) {
        PR_NOTICE("attach count changed");
        return 1;
    }
    for (uint32_t i = 0; i < cnt; i++) {
        const GW_ATTACH_ATTR_S *found = nullptr;
        for (uint32_t j = 0; j < di->attr_num; j++) {
            if (di->attr[j].tp == attrs[i].tp) {
                found = &di->attr[j];
                break;
            }
        }
        if (!found) {
            PR_NOTICE("attach channel changed");
            return 1;
        }
        if (strcmp(found->ver, attrs[i].ver) != 0 || strcmp(found->md5, attrs[i].md5) != 0) {
            PR_NOTICE("attach sw changed");
            return 1;
        }
    }
    return 0;
}

int create_gw_dev_cntl(void)
{
    GW_CNTL_S *gw = get_gw_cntl();
    if (gw->gw_dev_cntl) {
        // A record built for the same device is kept.
        PR_DEBUG("already bind");
        return 0;
    }
    if (!gw->gw_if.s_id[0]) {
        PR_NOTICE("no schema_id");
        return 0;
    }
    char *schema = nullptr;
    int rt = wd_gw_schema_read(gw->gw_if.s_id, &schema);
    if (rt == -6) {
        gw->data_lost = 1;
        return 0;
    }
    if (rt != 0) {
        PR_ERR("get schema err:%d", rt);
        return rt;
    }
    DEV_CNTL_N_S *dev = nullptr;
    rt = gw_create_dev_cntl(gw->gw_if.id, schema, &dev);
    pal_free(schema);
    if (rt != 0) {
        PR_ERR("create dev cntl fail:%d", rt);
        return rt;
    }
    gw->gw_dev_cntl = dev;
    return 0;
}

int load(const kora_svc_devos_init_param *p)
{
    GW_CNTL_S *gw = get_gw_cntl();
    PR_NOTICE("Last reset reason: %d", pal_system_get_reset_reason(nullptr));
    s_state = DEVOS_STATE_LOADING;
    gw->ext_stat = GW_EXT_STAT_NORMAL;

    int rt = wd_gw_wsm_read(&gw->gw_wsm);
    if (rt != 0) {
        PR_ERR("wsm read err:%d", rt);
        return rt;
    }
    PR_NOTICE("gw_cntl->gw_wsm.stat:%d", gw->gw_wsm.stat);

    rt = wd_gw_desc_if_read(&gw->gw_if);
    if (rt != 0) {
        if (rt == -6)
            gw->data_lost = 1;
        PR_ERR("desc read err:%d", rt);
        return rt;
    }
    GW_DESC_IF_S *di = &gw->gw_if;
    if (strcasecmp(di->cadv, DEVOS_CAD_VER) != 0) {
        PR_NOTICE("cad ver update:%s->%s", di->cadv, DEVOS_CAD_VER);
        if (ver_le(di->cadv, "1.0.2"))
            ver_102_to_103(di, p);
        qx_publish_event(EVENT_CAD_UPDATE, nullptr);
        set_text(di->cadv, DEVOS_CAD_VER);
        di->sync = 1;
        rt = wd_gw_desc_if_write(di);
        if (rt != 0) {
            PR_ERR("desc write err:%d", rt);
            return rt;
        }
    }
    kora_devos_stride_check(p->sw_ver, p->product_id, p->firmware_key);
    if (gw->is_stride)
        kora_devos_stride_keep_keys(p->product_id, p->firmware_key);
    PR_DEBUG("gw_cntl->gw_if.abi:%d input:%d", di->abi, p->abi);
    PR_DEBUG("gw_cntl->gw_if.pid:%s, input:%s", di->pid, p->product_id);
    PR_DEBUG("gw_cntl->gw_if.tp:%d, input:%d", di->tp, p->tp);
    if (!gw->is_stride) {
        if (p->firmware_key && p->firmware_key[0] && strcasecmp(p->firmware_key, di->firmware_key) != 0) {
            PR_NOTICE("firmware key:%s->%s. Reset Factory", di->firmware_key, p->firmware_key);
            return -2;
        }
        if ((!p->firmware_key || !p->firmware_key[0]) && di->firmware_key[0]) {
            PR_NOTICE("firmware_key change:%s, Reset Factory", di->firmware_key);
            return -2;
        }
    }
    if (di->abi != p->abi || di->tp != p->tp || (!gw->is_stride && strcasecmp(di->pid, p->product_id) != 0)) {
        PR_ERR("abi/pid/tp invalid");
        return -2;
    }

    rt = wd_gw_actv_if_read(&gw->gw_actv);
    if (rt == -6) {
        gw->data_lost = 1;
        PR_ERR("device not find");
        return -6;
    }
    if (rt != 0) {
        // A record that cannot be read now may still hold the keys: it is kept as it is and the
        // gateway restores from the cloud, as for a lost record.
        gw->data_lost = 1;
        PR_ERR("actv read err:%d, record kept", rt);
        return rt;
    }
    gw->gw_actv.dy_tls_m = 4;
    GW_ACTV_IF_S *ai = &gw->gw_actv;
    if (gw->gw_wsm.stat == 2 &&
        (!ai->key[0] || !ai->lckey[0] || !ai->h_url[0] || !ai->mq_url[0] || !ai->time_z[0])) {
        PR_ERR("key/url invalid");
        return -2;
    }
    if (gw->gw_wsm.stat >= 2 && ai->psk21_key[0])
        kora_tls_reg_constant(gw->gw_base.uuid, gw->gw_base.authkey, ai->psk21_key);

    bool activated = gw->gw_wsm.stat > 1;
    if (strcasecmp(di->pv, DEVOS_PV) || strcasecmp(di->bv, DEVOS_BV) || strcasecmp(di->swv, p->sw_ver) ||
        strcasecmp(di->lpv, DEVOS_LPV)) {
        set_text(di->pv, DEVOS_PV);
        set_text(di->bv, DEVOS_BV);
        set_text(di->swv, p->sw_ver);
        set_text(di->lpv, DEVOS_LPV);
        if (activated) {
            PR_NOTICE("pv/lpv/bv/sw changed");
            di->sync = 1;
        }
    }
    if (strcasecmp(di->cadv, DEVOS_CAD_VER) || strcasecmp(di->cdv, DEVOS_CD_VER)) {
        set_text(di->cadv, DEVOS_CAD_VER);
        set_text(di->cdv, DEVOS_CD_VER);
        if (activated) {
            PR_NOTICE("cd/cad changed");
            di->sync = 1;
        }
    }
    if (s_attach_update) {
        if (activated && attach_changed(di, p->attr_num, p->attrs))
            di->sync = 1;
        set_attachments(di, p);
    }
    if (p->wifi_reset)
        return -1;
    if (!activated)
        return 0;
    return create_gw_dev_cntl();
}

int reset_factory(const kora_svc_devos_init_param *p)
{
    GW_CNTL_S *gw = get_gw_cntl();
    PR_NOTICE("enter reset factory");
    GW_DESC_IF_S *di = &gw->gw_if;
    if (!di->s_id[0]) {
        GW_DESC_IF_S stored;
        if (wd_gw_desc_if_read(&stored) == 0)
            memcpy(di->s_id, stored.s_id, sizeof di->s_id);
    }
    if (di->s_id[0])
        wd_gw_schema_delete(di->s_id);
    memset(di, 0, sizeof *di);
    set_text(di->pid, p->product_id);
    if (p->firmware_key && p->firmware_key[0])
        set_text(di->firmware_key, p->firmware_key);
    set_text(di->pv, DEVOS_PV);
    set_text(di->lpv, DEVOS_LPV);
    set_text(di->bv, DEVOS_BV);
    set_text(di->cadv, DEVOS_CAD_VER);
    set_text(di->cdv, DEVOS_CD_VER);
    set_text(di->swv, p->sw_ver);
    di->abi = p->abi;
    di->sync = 0;
    if (p->abi <= 1) {
        di->tp = p->tp;
        const char *v = p->tp == 9 ? first_attach_ver(p, 9) : nullptr;
        set_text(di->dev_swv, v ? v : p->sw_ver);
    }
    set_attachments(di, p);
    int rt = wd_gw_desc_if_write(di);
    if (rt != 0) {
        PR_ERR("desc write err:%d", rt);
        return rt;
    }
    gw->gw_actv.dy_tls_m = 4;
    if (gw->data_lost && gw->gw_wsm.stat > 1) {
        PR_NOTICE("data is lost, need update from cloud");
    } else {
        GW_WORK_STAT_MAG_S *w = &gw->gw_wsm;
        w->dns_prio = 0;
        w->stat = 0;
        memset(w->token, 0, sizeof w->token);
        memset(w->region, 0, sizeof w->region);
        memset(w->reg_key, 0, sizeof w->reg_key);
        w->is_auto_recover = 0;
        w->is_auto_connect = 0;
        // The records are rebuilt for a gateway that was never activated: nothing is left to
        // restore, so its first activation is a plain one.
        gw->data_lost = 0;
        gw->is_stride = 0;
        kora_devos_stride_write();
        GW_ACTV_IF_S stored;
        rt = wd_gw_actv_if_read(&stored);
        if (rt == -6) {
            memset(&gw->gw_actv, 0, sizeof gw->gw_actv);
            gw->gw_actv.dy_tls_m = 4;
            rt = wd_gw_actv_if_write(&gw->gw_actv);
            if (rt != 0) {
                PR_ERR("actv write err:%d", rt);
                return rt;
            }
        } else if (rt != 0) {
            // Unreadable now is not absent: the stored record stays untouched.
            PR_ERR("actv read err:%d, record kept", rt);
        }
        memset(&stored, 0, sizeof stored);
        const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
        if (ops->timer_task_clear)
            ops->timer_task_clear();
        qx_publish_event(EVENT_DEV_RESET, DEVOS_EVT_INT(4));
        qx_publish_event(EVENT_DEV_RESET_GW, DEVOS_EVT_INT(4));
        rt = wd_gw_wsm_write(w);
        if (rt != 0)
            PR_ERR("wsm write err:%d", rt);
        if (gw->cbs.gw_status_cb)
            gw->cbs.gw_status_cb(2);
    }
    gw->is_stride = 0;
    return 0;
}

void init_evt(void *)
{
    GW_CNTL_S *gw = get_gw_cntl();
    uint8_t stat = gw->gw_wsm.stat;
    int state;
    int link_arg = 1;
    if (stat == 2) {
        state = DEVOS_STATE_ACTIVE;
    } else if (stat <= 1 && gw->gw_wsm.is_auto_connect) {
        state = DEVOS_STATE_ACTIVATING;
    } else if (stat <= 1) {
        state = DEVOS_STATE_UNACTIVE;
        link_arg = 7;
        kora_svc_devos_auto_recover_start();
    } else {
        state = DEVOS_STATE_ACTIVATING;
    }
    int rt = kora_svc_devos_set_state(state);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        PR_ERR("ERR in __devos_init_evt %d", rt);
    }
    rt = kora_devos_call_linkage_init(link_arg);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        PR_ERR("ERR in __devos_init_evt %d", rt);
    }
    if (stat <= 1 && gw->gw_wsm.is_auto_connect) {
        kora_svc_devos_recover();
    }
    PR_NOTICE("__devos_init_evt success");
}

int success_proc(void)
{
    GW_CNTL_S *gw = get_gw_cntl();
    PR_NOTICE("enter success_proc");
    gw->serial_no = kora_devos_get_serial_no();
    PR_NOTICE("serial_no:%s", gw->serial_no ? gw->serial_no : "NULL");
    int rt = kora_devos_health_init(60, 600);
    if (rt != 0)
        return rt;
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    if (ops->upgrade_init) {
        rt = ops->upgrade_init();
        if (rt != 0)
            return rt;
    }
    gw->inited = 1;
    qx_publish_event(EVENT_DEV_INIT, nullptr);
    return pal_workq_schedule(WORKQ_HIGHTPRI, init_evt, nullptr);
}

void run_proc(void *)
{
    GW_CNTL_S *gw = get_gw_cntl();
    int rt = create_gw_dev_cntl();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        PR_ERR("******activated failed******");
        return;
    }
    if (gw->cbs.gw_status_cb)
        gw->cbs.gw_status_cb(3);
    const char *psk = gw->gw_actv.psk21_key[0] ? gw->gw_actv.psk21_key : gw->gw_base.psk_key;
    kora_tls_reg_constant(gw->gw_base.uuid, gw->gw_base.authkey, psk);
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    rt = ops->mqc_start ? ops->mqc_start() : 0;
    if (rt == 0 && ops->timer_task_init)
        rt = ops->timer_task_init(10);
    if (rt == 0 && ops->upgrade_active)
        rt = ops->upgrade_active();
    if (rt == 0 && ops->online_log_active)
        rt = ops->online_log_active(0);
    if (rt == 0)
        rt = kora_svc_devos_daemons_start();
    if (rt == 0)
        rt = kora_devos_mqc_reg();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        PR_ERR("******activated failed******");
        return;
    }
    if (gw->gw_actv.time_z[0])
        uni_set_time_zone(gw->gw_actv.time_z);
    if (gw->gw_actv.s_time_z[0])
        kora_devos_set_sum_time(gw->gw_actv.s_time_z);
    qx_publish_event(EVENT_DEV_RUN, nullptr);
}

void recover_short(void *)
{
    GW_WORK_STAT_MAG_S w;
    int rt = wd_gw_wsm_read(&w);
    if (rt != 0) {
        PR_ERR("wd_gw_wsm_read err:%d", rt);
        return;
    }
    w.is_auto_connect = 1;
    rt = wd_gw_wsm_write(&w);
    if (rt != 0)
        PR_ERR("wd_gw_wsm_write err:%d", rt);
    PR_NOTICE("koraos recover short timeout");
}

void recover_long(void *)
{
    PR_NOTICE("koraos recover long timeout");
    kora_svc_devos_recover();
}

} // namespace

void kora_svc_devos_recover(void)
{
    qx_publish_event(EVENT_DEVOS_RECOVER, nullptr);
    get_gw_cntl()->gw_wsm.is_auto_connect = 0;
    netmgr_link_activate_req req = {0, 0, nullptr, 0, 0, 0};
    int rt = netmgr_linkage_activate(nullptr, &req);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
}

int kora_svc_devos_init(const kora_svc_devos_init_param *param)
{
    int rt = check_param(param);
    if (rt != 0) {
        PR_ERR("ERR_EXIT is Jumped!");
        return rt;
    }
    GW_CNTL_S *gw = get_gw_cntl();
    gw->data_lost = 0;
    // A reset that a restart interrupted is carried to its end before anything is read.
    rt = kora_devos_reset_resume();
    if (rt < 0)
        PR_ERR("ret:%d", rt);
    rt = load(param);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        rt = reset_factory(param);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            PR_ERR("ERR_EXIT is Jumped!");
            return rt;
        }
    }
    rt = success_proc();
    if (rt != 0)
        PR_ERR("ERR_EXIT is Jumped!");
    return rt;
}

int kora_svc_devos_get_state(void)
{
    return s_state;
}

int kora_svc_devos_set_state(int state)
{
    if (state == s_state || state > DEVOS_STATE_MAX || state < 0)
        return -2;
    GW_CNTL_S *gw = get_gw_cntl();
    if (state == DEVOS_STATE_ACTIVE) {
        if (gw->data_lost || gw->is_stride) {
            netmgr_link_activate_evt evt = {0, 0, nullptr, 0, 0, 10};
            return kora_svc_devos_activate_switch(&evt);
        }
        qx_unsubscribe_event(EVENT_LINK_ACTIVATE, DEVOS_SUB, kora_svc_devos_activate_switch);
        pal_workq_schedule(WORKQ_HIGHTPRI, run_proc, nullptr);
    } else if (state == DEVOS_STATE_UNACTIVE || (state == DEVOS_STATE_ACTIVATING && s_state != DEVOS_STATE_UNACTIVE)) {
        qx_subscribe_event(EVENT_LINK_ACTIVATE, DEVOS_SUB, kora_svc_devos_activate_switch, SUBSCRIBE_TYPE_NORMAL);
    }
    PR_NOTICE("state change from %d to %d", s_state, state);
    s_state = state;
    qx_publish_event(EVENT_DEVOS_STATE_CHANGE, DEVOS_EVT_INT(state));
    return 0;
}

void kora_svc_devos_set_attach_update(int enable)
{
    PR_DEBUG("enable attach update? %d", enable);
    s_attach_update = enable ? 1 : 0;
}

int kora_svc_devos_auto_recover_set(uint32_t short_s, uint32_t long_s)
{
    s_recover.enabled = 1;
    s_recover.short_s = short_s < 10 ? 10 : short_s;
    s_recover.long_s = long_s < 60 ? 60 : long_s;
    int rt = 0;
    if (!s_recover.short_work)
        rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, recover_short, nullptr, &s_recover.short_work);
    if (rt == 0 && !s_recover.long_work)
        rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, recover_long, nullptr, &s_recover.long_work);
    return rt;
}

void kora_svc_devos_auto_recover_off(void)
{
    s_recover.enabled = 0;
    get_gw_cntl()->gw_wsm.is_auto_recover = 0;
    get_gw_cntl()->gw_wsm.is_auto_connect = 0;
}

int kora_svc_devos_is_auto_recover(void)
{
    return s_recover.enabled;
}

int kora_svc_devos_auto_recover_start(void)
{
    if (!s_recover.enabled || !get_gw_cntl()->gw_wsm.is_auto_recover)
        return -4;
    int rt = pal_workq_start_delayed(s_recover.long_work, s_recover.long_s * 1000, TIMER_ONCE);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = pal_workq_start_delayed(s_recover.short_work, s_recover.short_s * 1000, TIMER_ONCE);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

void kora_svc_devos_auto_recover_stop(void)
{
    if (!s_recover.enabled || !get_gw_cntl()->gw_wsm.is_auto_recover)
        return;
    // The items stay created for the next start; stopping them keeps a firing out.
    if (s_recover.long_work)
        pal_workq_stop_delayed(s_recover.long_work);
    if (s_recover.short_work)
        pal_workq_stop_delayed(s_recover.short_work);
    PR_NOTICE("devos auto recover stop");
}

int kora_svc_devos_uninit(void)
{
    kora_svc_devos_activate_end(0);
    qx_unsubscribe_event(EVENT_LINK_ACTIVATE, DEVOS_SUB, kora_svc_devos_activate_switch);
    GW_CNTL_S *gw = get_gw_cntl();
    if (gw->gw_dev_cntl) {
        gw_free_dev_cntl(gw->gw_dev_cntl);
        gw->gw_dev_cntl = nullptr;
    }
    gw->inited = 0;
    gw->data_lost = 0;
    gw->is_stride = 0;
    s_state = DEVOS_STATE_LOADING;
    s_attach_update = 1;
    return 0;
}
