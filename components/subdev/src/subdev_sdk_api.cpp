// Public sub-device API.
#include "subdev_sdk_api.h"

#include "gw_base.h"
#include "gw_cntl.h"
#include "gw_info_report.h"
#include "kora_engr_api.h"
#include "kora_gw_subdev.h"
#include "kora_iot_sdk_api.h"
#include "subdev_hb_ol.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_bind_engr.h"
#include "subdev_http.h"
#include "subdev_inner_api.h"
#include "subdev_limit.h"
#include "subdev_mgr.h"
#include "subdev_sto_rcd.h"
#include "subdev_upgrade.h"
#include "uni_utilities.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

std::mutex s_gw_mu;
subdev_dev_if *s_gw_rec;

#define NEED(arg, name)                                                                            \
    do {                                                                                           \
        if (!(arg)) {                                                                              \
            PR_ERR("%s is null!", name);                                                           \
            return -2;                                                                             \
        }                                                                                          \
    } while (0)

void log_attrs(const subdev_attr *attr, uint32_t num)
{
    for (uint32_t i = 0; attr && i < num; i++)
        PR_DEBUG("attr:%d version:%s", attr[i].tp, attr[i].ver);
}

bool valid_ver(const char *ver) { return ver && uni_is_valid_version(ver); }

template <size_t N> void copy_text(char (&dst)[N], const char *src)
{
    memset(dst, 0, N);
    if (src)
        memcpy(dst, src, strnlen(src, N - 1));
}

subdev_dev_if *gw_record(void)
{
    std::lock_guard<std::mutex> g(s_gw_mu);
    if (s_gw_rec)
        return s_gw_rec;
    GW_DESC_IF_S *di = get_gw_if();
    if (!di) {
        PR_ERR("gw_dev_if is NULL");
        return nullptr;
    }
    subdev_dev_if *r = (subdev_dev_if *)pal_malloc(sizeof(subdev_dev_if));
    if (!r)
        return nullptr;
    memset(r, 0, sizeof *r);
    copy_text(r->id, di->id);
    copy_text(r->sw_ver, di->dev_swv);
    copy_text(r->s_id, di->s_id);
    copy_text(r->pk, di->pid);
    copy_text(r->fk, di->firmware_key);
    r->tp = di->tp;
    r->bind = 1;
    s_gw_rec = r;
    return r;
}

void mark_offline(const char *id)
{
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    if (hb && hb->online_stat_update) {
        int r = hb->online_stat_update(id, 0, 0);
        if (r != 0)
            PR_ERR("gw_subdev_online_stat_update err:%d", r);
    }
}

} // namespace

int kora_iot_gw_bind_dev_attr(uint8_t tp, uint32_t uddd, uint32_t uddd2, const char *id, const char *pk,
                              const char *ver, const subdev_attr *attr, uint32_t attr_num, int oem, const char *fk)
{
    NEED(id, "id");
    NEED(pk, "pk");
    if (attr_num > SUBDEV_ATTR_MAX || (attr_num && !attr)) {
        PR_ERR("attr_num is invalid %d", (int)attr_num);
        subdev_log_seq(id, -2);
        return -2;
    }
    if (!valid_ver(ver)) {
        PR_ERR("ver is invalid");
        subdev_log_seq(id, -2);
        return -2;
    }
    if (tp >= SUBDEV_TP_MAX) {
        PR_ERR("tp is invalid %d", tp);
        subdev_log_seq(id, -2);
        return -2;
    }
    PR_NOTICE("bind device type:%d uddd:0x%08x uddd2:0x%08x pid:%s. devid:%s ver:%s", tp, uddd, uddd2, pk, id, ver);
    log_attrs(attr, attr_num);
    subdev_bind_info b = {};
    b.tp = tp;
    b.uddd = uddd;
    b.uddd2 = uddd2;
    b.id = id;
    b.pk = pk;
    b.fk = fk;
    b.ver = ver;
    b.attr = attr;
    b.attr_num = attr_num;
    b.oem = oem;
    b.ver_flag = 1;
    return gw_subdev_bind(&b);
}

int kora_iot_gw_bind_dev_info(const qx_gw_subdev_info *info)
{
    NEED(info, "qx_gw_subdev_info");
    NEED(info->id, "qx_gw_subdev_info->id");
    NEED(info->pid, "qx_gw_subdev_info->pid");
    NEED(info->ver, "qx_gw_subdev_info->ver");
    if (info->attr_num > SUBDEV_ATTR_MAX || (info->attr_num && !info->attr)) {
        PR_ERR("attr_num is invalid %d", (int)info->attr_num);
        subdev_log_seq(info->id, -2);
        return -2;
    }
    if (!valid_ver(info->ver)) {
        PR_ERR("ver is invalid");
        subdev_log_seq(info->id, -2);
        return -2;
    }
    if (info->tp >= SUBDEV_TP_MAX) {
        PR_ERR("tp is invalid %d", (int)info->tp);
        subdev_log_seq(info->id, -2);
        return -2;
    }
    PR_NOTICE("bind device type:%d uddd:0x%08x uddd2:0x%08x pid:%s. devid:%s ver:%s", (int)info->tp, info->uddd,
              info->uddd2, info->pid, info->id, info->ver);
    log_attrs(info->attr, info->attr_num);
    subdev_bind_info b = {};
    b.tp = (uint8_t)info->tp;
    b.uddd = info->uddd;
    b.uddd2 = info->uddd2;
    b.id = info->id;
    b.pk = info->pid;
    b.fk = info->fk;
    b.ver = info->ver;
    b.attr = info->attr;
    b.attr_num = info->attr_num;
    b.oem = info->oem;
    b.uuid = info->uuid;
    b.ver_flag = info->ver_flag;
    b.ota_ch_zero = (uint8_t)info->ota_ch_zero;
    return gw_subdev_bind(&b);
}

int kora_iot_subdev_bt_bind(uint8_t bind_type, const qx_iot_subdev_info *info)
{
    NEED(info, "qx_iot_subdev_info");
    NEED(info->id, "qx_iot_subdev_info->id");
    NEED(info->pid, "qx_iot_subdev_info->pid");
    NEED(info->ver, "qx_iot_subdev_info->ver");
    if (info->attr_num > SUBDEV_ATTR_MAX || (info->attr_num && !info->attr)) {
        PR_ERR("attr_num is invalid %d", (int)info->attr_num);
        subdev_log_seq(info->id, -2);
        return -2;
    }
    if (!valid_ver(info->ver)) {
        PR_ERR("ver is invalid");
        subdev_log_seq(info->id, -2);
        return -2;
    }
    if (bind_type == 2 && !info->bt_ext) {
        PR_ERR("beacon options is invalid");
        return -2;
    }
    PR_NOTICE("bind device type:%d uddd:%d pid:%s. devid:%s ver:%s", (int)info->tp, (int)info->uddd, info->pid,
              info->id, info->ver);
    log_attrs(info->attr, info->attr_num);
    subdev_bind_info b = {};
    b.tp = (uint8_t)info->tp;
    b.uddd = info->uddd;
    b.uddd2 = info->uddd2;
    b.id = info->id;
    b.pk = info->pid;
    b.fk = info->fk;
    b.ver = info->ver;
    b.attr = info->attr;
    b.attr_num = info->attr_num;
    b.oem = info->oem;
    b.uuid = info->uuid;
    b.mac = info->mac;
    b.dev_key = info->dev_key;
    b.sub_tp = bind_type;
    b.bt_ext = info->bt_ext;
    return gw_subdev_bind(&b);
}

int kora_iot_subdev_sigmesh_bind(uint8_t tp, uint32_t uddd, const char *id, const char *pk, const char *ver,
                                 const subdev_attr *attr, uint32_t attr_num, int oem, const char *fk,
                                 const char *mac, const char *uuid, const char *dev_key)
{
    NEED(id, "id");
    if (attr_num > SUBDEV_ATTR_MAX || (attr_num && !attr)) {
        PR_ERR("attr_num is invalid %d", (int)attr_num);
        subdev_log_seq(id, -2);
        return -2;
    }
    if (!valid_ver(ver)) {
        PR_ERR("ver is invalid");
        subdev_log_seq(id, -2);
        return -2;
    }
    PR_NOTICE("sigmesh bind device type:%d uddd:0x%08x pid:%s. devid:%s ver:%s", tp, uddd, pk ? pk : "", id, ver);
    log_attrs(attr, attr_num);
    subdev_bind_info b = {};
    b.tp = tp;
    b.uddd = uddd;
    b.id = id;
    b.pk = pk;
    b.fk = fk;
    b.ver = ver;
    b.attr = attr;
    b.attr_num = attr_num;
    b.oem = oem;
    b.mac = mac;
    b.uuid = uuid;
    b.dev_key = dev_key;
    return gw_subdev_bind(&b);
}

int kora_iot_subdev_ble_bind(uint8_t tp, uint32_t uddd, const char *id, const char *pk, const char *ver,
                             const subdev_attr *attr, uint32_t attr_num, int oem, const char *fk, const char *mac,
                             const char *uuid)
{
    NEED(id, "id");
    if (attr_num > SUBDEV_ATTR_MAX || (attr_num && !attr)) {
        PR_ERR("attr_num is invalid %d", (int)attr_num);
        subdev_log_seq(id, -2);
        return -2;
    }
    PR_NOTICE("sigmesh bind device type:%d uddd:0x%08x pid:%s. devid:%s ver:%s", tp, uddd, pk ? pk : "", id,
              ver ? ver : "");
    log_attrs(attr, attr_num);
    subdev_bind_info b = {};
    b.tp = tp;
    b.uddd = uddd;
    b.id = id;
    b.pk = pk;
    b.fk = fk;
    b.ver = ver;
    b.attr = attr;
    b.attr_num = attr_num;
    b.oem = oem;
    b.mac = mac;
    b.uuid = uuid;
    b.sub_tp = 1;
    return gw_subdev_bind(&b);
}

int kora_iot_gw_unbind_dev(const char *id)
{
    if (!id) {
        PR_ERR("id is null");
        return -2;
    }
    int bind = 0;
    if (gw_subdev_get_bind_stat(id, &bind) != 0 || bind != 1) {
        PR_ERR("dev %s not exit or bind", id);
        return SUBDEV_ERR_UNBIND_ABSENT;
    }
    int r = gw_subdev_unbind_sync(id);
    if (r == 0)
        return 0;
    mark_offline(id); // the device stays, offline; the caller learns that the unbind failed
    return r;
}

int kora_iot_gw_reset_dev(const char *id)
{
    if (!id) {
        PR_ERR("id is null");
        return -2;
    }
    int exist = 0;
    if (gw_subdev_is_exist(id, &exist) != 0) {
        PR_ERR("dev %s not exit", id);
        return -6;
    }
    int r = gw_subdev_reset(id);
    if (r != 0)
        mark_offline(id);
    return r;
}

static int update_versions(const char *id, const char *ver, const subdev_attr *attr, uint32_t attr_num, int force,
                           int ver_flag)
{
    if (attr_num > SUBDEV_ATTR_MAX || (attr_num && !attr)) {
        PR_ERR("attr_num is invalid %d", (int)attr_num);
        return -2;
    }
    if (!valid_ver(ver)) {
        PR_ERR("ver is invalid");
        return -2;
    }
    if (!id) {
        PR_ERR("id is null");
        return -2;
    }
    PR_NOTICE("update device versions. devid:%s ver:%s", id, ver);
    log_attrs(attr, attr_num);
    // In engineering mode the installer's tool hears of every version report.
    const engr_subdev_cbs *e = engr_subdev_cbs_get();
    if (gw_mgr_get_engr_mode() && e && e->ver_report)
        e->ver_report(id, ver, attr, attr_num, ver_flag);
    subdev_ver_info v = {id, ver, attr, attr_num, force, ver_flag, 0};
    return gw_subdev_update_versions(&v);
}

int kora_iot_gw_subdev_update_versions(const char *id, const char *ver, const subdev_attr *attr, uint32_t attr_num,
                                       int force)
{
    return update_versions(id, ver, attr, attr_num, force, 1);
}

int kora_iot_gw_subdev_update_versions_flag(const char *id, const char *ver, const subdev_attr *attr,
                                            uint32_t attr_num, int force, int ver_flag)
{
    return update_versions(id, ver, attr, attr_num, force, ver_flag);
}

int kora_iot_subdev_ver_resync(const char *id)
{
    if (!id)
        return -2;
    subdev_ver_resync(id);
    return 0;
}

subdev_dev_if *kora_iot_get_dev_if(const char *id)
{
    GW_DESC_IF_S *di = get_gw_if();
    if (!id || (di && strcmp(id, di->id) == 0))
        return gw_record();
    subdev_dev_if *rec = nullptr;
    if (gw_subdev_get_dev_if(id, &rec) == 0)
        return rec;
    if (gw_subdev_get_election_switch() && gw_subdev_is_sigmesh_support() == 1) {
        char *end = nullptr;
        unsigned long addr = strtoul(id, &end, 16);
        subdev_sigmesh_net_info info = {};
        if (wd_gw_sigmesh_if_read(&info) != 0) {
            PR_ERR("Can not get sigmesh net info.");
            return nullptr;
        }
        if (end && end != id && *end == 0 && addr == info.node_id) {
            subdev_dev_if *gw = gw_record();
            if (gw)
                gw->tp = 1;
            return gw;
        }
    }
    return nullptr;
}

void kora_iot_gw_dev_if_reset(void)
{
    std::lock_guard<std::mutex> g(s_gw_mu);
    pal_free(s_gw_rec);
    s_gw_rec = nullptr;
}

subdev_dev_if *kora_iot_dev_traversal(subdev_node **cursor) { return subdev_core_iter_dev_if(cursor); }
int kora_iot_dev_traversal_cb(SUBDEV_TRAVERSE_REC_CB cb, void *data) { return subdev_core_traverse(cb, data); }
int kora_iot_dev_traversal_unbind_cb(SUBDEV_TRAVERSE_REC_CB cb, void *data) { return subdev_core_traverse_unbind(cb, data); }

int kora_iot_is_subdev_exist(const char *id)
{
    if (!id) {
        PR_ERR("id is null");
        return 0;
    }
    int exist = 0;
    if (gw_subdev_is_exist(id, &exist) != 0) {
        PR_DEBUG("dev %s not exit", id);
        return 0;
    }
    return 1;
}

uint32_t kora_iot_get_subdev_num(void) { return subdev_limit_get_dev_cnt(); }
uint32_t kora_iot_get_stored_subdev_num(void) { return subdev_sto_if_num(); }
int kora_iot_set_subdev_max_cnt(uint32_t count) { return subdev_limit_set_max_cnt(count); }

int kora_iot_subdev_cache_dp_publish(const char *id)
{
    if (!id || !gw_base_get_infra_cbs()->dev_wakeup)
        return 0;
    int flag = 0;
    if (gw_subdev_get_cache_flag(id, &flag) == 0 && flag == 1 && http_cache_dp_publish(get_gw_dev_id(), id) == 0)
        gw_subdev_set_cache_flag(id, 0);
    return 0;
}

int kora_iot_subdev_unsupported_op(const char *id, const char *mac, int value, int *out)
{
    (void)id;
    (void)mac;
    (void)value;
    if (out)
        *out = 1;
    return -1;
}

int kora_iot_beacon_get_dev_info(const char *id, subdev_beacon_auth *info)
{
    return subdev_bind_beacon_auth_get(2, id, info);
}

static SUBDEV_SCHEMA_UPD_CB s_schema_upd_cb;

void kora_iot_reg_subdev_schema_upd_cb(SUBDEV_SCHEMA_UPD_CB cb)
{
    if (cb && !s_schema_upd_cb)
        s_schema_upd_cb = cb; // the first registration wins
}

SUBDEV_SCHEMA_UPD_CB subdev_get_schema_upd_cb(void) { return s_schema_upd_cb; }

int kora_iot_subdev_upgrade_download(const char *id, const ug_info *info, UG_DATA_CB data_cb, UG_FINISH_CB finish_cb,
                                     void *user, uint32_t report, uint32_t buf_size)
{
    const engr_subdev_cbs *e = engr_subdev_cbs_get();
    if (gw_mgr_get_engr_mode() && e && e->upgrade_download)
        return e->upgrade_download(id, info, (void *)data_cb, (void *)finish_cb, user);
    return subdev_upgrade_checked_download(id, info, data_cb, finish_cb, user, report, buf_size);
}

// ---- Mesh network data ----

int kora_iot_sigmesh_set_net_info(const subdev_sigmesh_net_info *info)
{
    return subdev_sigmesh_set_net_info(info);
}

int kora_iot_sigmesh_get_net_info(subdev_sigmesh_net_info *info)
{
    if (!info)
        return -2;
    return subdev_sigmesh_get_net_info(info);
}

int kora_iot_sigmesh_read_net_info(subdev_sigmesh_net_info *info)
{
    if (!info)
        return -2;
    return subdev_sigmesh_read_net_info(info);
}

int kora_iot_sigmesh_alloc_nodes(int count, subdev_sigmesh_nodes *out)
{
    if (!out)
        return -2;
    return subdev_sigmesh_alloc_nodes(count, out);
}

int kora_iot_sigmesh_get_source_node(uint16_t *node)
{
    if (!node)
        return -2;
    return subdev_sigmesh_get_source_node(node);
}

int kora_iot_sigmesh_get_auth_key(const char *id, subdev_sigmesh_auth_key *out)
{
    if (!out)
        return -2;
    return subdev_sigmesh_get_auth_key(id, out);
}

int kora_iot_sigmesh_get_auth_key_v2(const char *id, const char *uuid_or_mac, subdev_sigmesh_auth_key *out)
{
    if (!out)
        return -2;
    return subdev_sigmesh_get_auth_key_v2(id, uuid_or_mac, out);
}

int kora_iot_sigmesh_get_dev_keys(const char *id, subdev_sigmesh_dev_keys *out)
{
    if (!out)
        return -2;
    return subdev_sigmesh_get_dev_keys(id, out);
}

int kora_iot_sigmesh_get_bind_stat(const char *id, const char *text, int *bound)
{
    if (!bound)
        return -2;
    return subdev_sigmesh_get_bind_stat(id, text, bound);
}

int kora_iot_sigmesh_rept_bind_stat(const char *id, int result)
{
    return subdev_sigmesh_rept_bind_stat(id, result);
}

int kora_iot_sigmesh_rept_bind_stat_v2(const char *id, int result, const char *ext)
{
    return subdev_sigmesh_rept_bind_stat_v2(id, result, ext);
}

// ---- The sub-device side of the gateway SDK start ----

void kora_iot_subdev_api_init(void)
{
    static const kora_iot_subdev_ops ops = {qx_gw_subdev_init, kora_iot_reg_subdev_ol_notify_cb,
                                            qx_gw_subdev_hb_param_set};
    kora_iot_set_subdev_ops(&ops);
    static const gw_net_up_ops up = {gw_subdev_on_mq_con};
    gw_net_up_set_ops(&up);
}
