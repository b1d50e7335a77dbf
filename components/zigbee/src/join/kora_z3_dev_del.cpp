// Zigbee gateway core: device removal, factory reset and the bind confirmation.
#include "kora_reliable_trd_dev.h"
#include "kora_z3_dev_del.h"

#include "dev_replace.h"
#include "kora_encrypt.h"
#include "kora_z3_gp.h"

#include "fault_replace.h"
#include "kora_gw_z3_user.h"
#include "kora_z3_dev_status.h"
#include "kora_z3_grp_scene.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_msg.h"
#include "kora_z3_product.h"
#include "kora_zigbee_api.h"
#include "pal_log.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<uint32_t> s_trace_seq{0};

bool is_lock(uint32_t u) { return Z3_UDDD_KIT_TYPE(u) == 9; }
bool is_rex_lock(uint32_t u) { return is_lock(u) && Z3_UDDD_SUB_TYPE(u) == 1; }
bool is_private_lock(uint32_t u) { return is_lock(u) && (u & Z3_UDDD_PRIVATE) && (u & Z3_UDDD_ENCRYPT); }

// A child behind a father: the father is told (0x33).
int child_dev_del(const char *id) { return kora_reliable_trd_dev_deleted(id); }
// The device that gateway B releases to gateway A stays in the network.
int dev_replace_is_replacing(const char *id) { return dev_replace_dev_in_rpl(id); }

int eui_of(const char *id, uint8_t *eui)
{
    for (int i = 0; i < 8; i++) {
        unsigned v;
        if (!id[2 * i] || !id[2 * i + 1] || sscanf(id + 2 * i, "%2x", &v) != 1)
            return -1;
        eui[7 - i] = (uint8_t)v;
    }
    return 0;
}

void trace_ctx(uint32_t row, int code, const char *id, int seq, bool with_seq, bool space)
{
    char ctx[96];
    if (with_seq)
        snprintf(ctx, sizeof ctx, space ? "[ devId:%s, seqNum:%d ]" : "[ devId:%s, seqNum:%d]", id, seq);
    else
        snprintf(ctx, sizeof ctx, "[ devId:%s ]", id);
    kora_z3_trace(row, code, ctx);
}

int basic_cmd(subdev_dev_if *dev, uint8_t cmd_type, uint8_t cmd_id, uint8_t *data, uint16_t len, const char *what)
{
    uint32_t seq = ++s_trace_seq;
    int code = 0;
    if (Z3_UDDD_PROFILE_KIND(dev->uddd) != 0) {
        PR_WARN("Waring: don't susport qx profileid :0x%x.", Z3_UDDD_PROFILE_KIND(dev->uddd));
        code = -12829;
    }
    trace_ctx(19, code, dev->id, (int)seq, true, true);
    if (code)
        return -1;
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (eui_of(dev->id, m.eui64) != 0)
        return -1;
    m.profile_id = 0x0104;
    m.cluster_id = 0x0000;
    m.cmd_type = cmd_type;
    m.cmd_id = cmd_id;
    m.src_endpoint = 1;
    m.dst_endpoint = 1;
    m.trace_seq = seq;
    m.data = data;
    m.data_len = len;
    int r = kora_z3_zcl_send(&m);
    if (r != 0) {
        PR_ERR("%s", what);
        code = -12813;
    }
    trace_ctx(20, code, dev->id, (int)seq, true, false);
    return r != 0 ? -1 : 0;
}

} // namespace

int kora_z3_dev_del_send(z3_dev_del_req *req, const char *dev_id, int bulk)
{
    if (!req || !dev_id)
        return -2;
    memset(req->dev_id, 0, sizeof req->dev_id);
    strncpy(req->dev_id, dev_id, sizeof req->dev_id - 1);
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_DEV_DEL;
    memcpy(m.payload, req, sizeof *req);
    m.delay = bulk ? 1 : 0;
    return kora_z3_MsgSendTo(&m);
}

int kora_z3_dev_del(const char *dev_id, int bulk)
{
    if (!dev_id)
        return -2;
    trace_ctx(15, 0, dev_id, 0, false, true);
    green_power_counter_forget(dev_id);
    if (fault_replace_is_restoring()) {
        PR_WARN("WARING: The gw is in fault replace recover, don't remove dev:%s.", dev_id);
        return 0;
    }
    z3_dev_del_req req;
    memset(&req, 0, sizeof req);
    if (kora_z3_user_dev_find(dev_id)) {
        PR_NOTICE("user device: %s del", dev_id);
        int r = kora_z3_user_dev_del(dev_id);
        if (r != 0)
            PR_WARN("kora_z3_user_dev_del error, ret: %d", r);
        req.no_retry = 1;
        return kora_z3_dev_del_send(&req, dev_id, bulk);
    }
    if (dev_replace_is_replacing(dev_id)) {
        PR_NOTICE("%s in device replace status.", dev_id);
        return 0;
    }
    int code = 0, r;
    if (strlen(dev_id) >= 20) {
        r = child_dev_del(dev_id);
        code = r;
    } else {
        subdev_dev_if *dev = kora_iot_get_dev_if(dev_id);
        if (dev) {
            __gw_adapter_all_grp_del(dev_id);
            req.profile_id = 0x0104;
            if (dev->uddd & Z3_UDDD_BATTERY)
                req.no_retry = 1;
            if (Z3_UDDD_PROFILE_KIND(dev->uddd) == 3) {
                req.profile_id = 0xA1E0;
            } else if (dev->uddd & Z3_UDDD_ENCRYPT) {
                int e = gw_encrypt_dev_del(kora_encrypt_ctx_get(), dev_id);
                if (e != 0)
                    PR_ERR("gw_encrypt_dev_del err:%d", e);
            } else if (is_rex_lock(dev->uddd)) {
                int e = rex_gw_encrypt_del_dev(kora_z3_get_rex_encrypt_ctx(), dev_id);
                if (e != 0)
                    PR_ERR("rex_gw_encrypt_del_dev err:%d", e);
            }
        } else {
            req.no_retry = 1;
            PR_WARN("Don't found device dev_id:%s, in del process", dev_id);
        }
        kora_zigbee_lc_dev_del(dev_id);
        r = kora_z3_dev_del_send(&req, dev_id, bulk);
        if (r != 0)
            code = -12813;
    }
    trace_ctx(16, code, dev_id, 0, false, true);
    return r;
}

int kora_z3_dev_recover(const char *dev_id)
{
    if (!dev_id)
        return -2;
    char p[26];
    memset(p, 0, sizeof p);
    strncpy(p, dev_id, sizeof p - 1);
    return kora_z3_host_msg_send(HOST_MSG_DEV_NET_RECOVER, p, (uint32_t)strlen(p) + 1);
}

int kora_z3_dev_reset_factory(subdev_dev_if *dev, int flag)
{
    if (!dev)
        return -2;
    uint8_t cmd = 0x00;
    if (flag) {
        PR_DEBUG("reset_flag:%d", dev->reset_flag);
        if (dev->reset_flag == 0)
            dev->reset_flag = 1;
        cmd = 0xF0;
    }
    if (basic_cmd(dev, 2, cmd, nullptr, 0, "reset cmd send err") != 0)
        return -1;
    if (flag)
        return 0;
    return kora_z3_dev_del(dev->id, 0);
}

int kora_z3_qv_dev_del_notice(subdev_dev_if *dev)
{
    if (!dev)
        return -2;
    uint8_t data[4] = {0x02, 0x80, 0x10, 0x01}; // attribute 0x8002, boolean, 1
    return basic_cmd(dev, 1, 0x02, data, sizeof data, "msg send err");
}

int kora_z3_uddd_reset_support(uint32_t uddd) { return (uddd & Z3_UDDD_RESET) ? 1 : 0; }

int __set_dev_config(subdev_dev_if *dev)
{
    if (!dev)
        return -2;
    if (dev->uddd & Z3_UDDD_ENCRYPT) {
        if (dev->uddd & Z3_UDDD_AUTHKEY) {
            PR_DEBUG("authkey device join");
            return 0;
        }
        int r = gw_encrypt_dev_add(kora_encrypt_ctx_get(), dev, dev->uddd);
        if (r != 0)
            PR_ERR("gw_encrypt_dev_add err:%d", r);
        return r;
    }
    if (is_rex_lock(dev->uddd)) {
        int r = rex_gw_encrypt_add_dev(kora_z3_get_rex_encrypt_ctx(), dev->id, kora_z3_globals());
        if (r != 0)
            PR_ERR("rex_gw_encrypt_add_dev err:%d", r);
        return r;
    }
    return 0;
}

int kora_z3_bind_success_inform(const char *dev_id)
{
    PR_NOTICE("[device bind success inform,the devid is %s]", dev_id ? dev_id : "");
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_ERR("not found device,devid:%s", dev_id ? dev_id : "");
        return -1;
    }
    kora_zigbee_lc_dev_config(dev);
    uint32_t u = dev->uddd;
    int32_t hb_flag = (u & Z3_UDDD_BATTERY) ? 1 : 0;
    if ((u & 0x80) && Z3_UDDD_PROFILE_KIND(u) == 2) {
        kora_iot_set_dev_hb_cfg(dev_id, Z3_HB_CHILD_S, Z3_HB_RETRY, hb_flag);
        if (__set_dev_config(dev) != 0)
            PR_ERR("trd dev set dev config err.");
        return 0;
    }
    int r = kora_Z3_GetDevStatusPro_process(dev_id, u);
    if (r < 0)
        PR_ERR("kora_Z3_GetDevStatusPro_process err:%d", r);
    if ((u & Z3_UDDD_MCU_OTA) && !(u & Z3_UDDD_ENCRYPT))
        PR_DEBUG("dev need update mcu version uddd: 0x%x", u); // the MCU query is the reliable transport's
    if ((u & Z3_UDDD_BATTERY) && Z3_UDDD_PROFILE_KIND(u) != 3) {
        r = kora_z3_dev_power_read(dev_id, u);
        if (r < 0)
            PR_ERR("kora_Z3_GetDevStatusPro_process err:%d", r);
    }
    int32_t hb = Z3_HB_DEFAULT_S;
    if (Z3_UDDD_PROFILE_KIND(u) == 3) {
        hb = -1; // never expires
        hb_flag = 1;
    } else if (is_private_lock(u) || is_rex_lock(u)) {
        hb = Z3_HB_LOCK_S;
    } else if ((u & 0xFFFFFF) == 0x000900) {
        hb = Z3_HB_DOOR_LOCK_S;
    } else if (u & Z3_UDDD_BATTERY) {
        hb = Z3_HB_BATTERY_S;
    }
    r = kora_iot_set_dev_hb_cfg(dev_id, hb, Z3_HB_RETRY, hb_flag);
    if (r != 0)
        PR_WARN("kora_iot_set_dev_hb_cfg err:%d", r);
    r = __set_dev_config(dev);
    if (r != 0)
        PR_ERR("__set_dev_config err:%d", r);
    return 0;
}
