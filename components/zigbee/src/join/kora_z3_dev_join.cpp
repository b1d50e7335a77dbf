// Zigbee gateway core: device join handling.
#include "kora_reliable_trd_dev.h"
#include "kora_z3_dev_join.h"
#include "kora_z3_gp.h"

#include "kora_engr_api.h"
#include "kora_gw_host_whitelist.h"
#include "kora_gw_z3_user.h"
#include "kora_z3_bridge_rules.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_hooks.h"
#include "kora_z3_msg.h"
#include "kora_z3_permit.h"
#include "kora_z3_product.h"
#include "kora_zigbee_api.h"
#include "pal_log.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<int> s_join_seen{0}, s_sub_rpt_pending{0};

#define Z3_GP_PROFILE 0xA1E0
#define Z3_UDDD2_FAST_JOIN (1u << 30)
#define Z3_UDDD2_GRP_BCAST_DEL (1u << 29)

// Text fields of a record, read within their fields.
struct texts {
    char eui[34];
    char manu[33];
    char model[33];
    char pid[17];
    char ver[11];
};

void read_texts(const z3_dev_join_info *r, texts *t)
{
    memcpy(t->eui, r->EuiStr, sizeof t->eui);
    t->eui[sizeof t->eui - 1] = 0;
    memcpy(t->manu, r->manuName, sizeof t->manu);
    t->manu[sizeof t->manu - 1] = 0;
    memcpy(t->model, r->modeId, sizeof t->model);
    t->model[sizeof t->model - 1] = 0;
    memcpy(t->pid, r->product_id, sizeof t->pid);
    t->pid[sizeof t->pid - 1] = 0;
    memcpy(t->ver, r->version, sizeof t->ver);
    t->ver[sizeof t->ver - 1] = 0;
}

void result_line(int code, const z3_dev_join_info *r, const char *eui)
{
    char ctx[80];
    snprintf(ctx, sizeof ctx, "[ nodeId:0x%04x, devId:%s]", r->nodeId, eui);
    kora_z3_trace(14, code, ctx);
}

// The join sound of the speaker table and the integration's join notice: nothing in this build
// registers either, so both are skipped.
void join_sound(void) {}
void join_notify(uint32_t uddd, const char *id, const texts &t, const z3_dev_join_info *r)
{
    (void)uddd, (void)id, (void)t, (void)r;
}

int hexval(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
}

const subdev_attr *mcu_attr(uint32_t uddd, uint32_t *num)
{
    static const subdev_attr kMcu = {9, "4.0.0", ""};
    if (!(uddd & Z3_UDDD_MCU_OTA)) {
        *num = 0;
        return nullptr;
    }
    PR_DEBUG("dev support mcu update.");
    *num = 1;
    return &kMcu;
}

int green_power_join(const z3_dev_join_info *r, const texts &t)
{
    PR_NOTICE("Green power dev join.");
    char ver[11];
    snprintf(ver, sizeof ver, "%d.%d.%d", r->appVer >> 6 & 3, r->appVer >> 4 & 3, r->appVer & 0xF);
    uint32_t st = 0;
    if (strcmp(t.model, "GPSW01") == 0)
        st = 1;
    else if (strcmp(t.model, "GPSS01") == 0)
        st = 2;
    else
        PR_WARN("no fixed modeid.ucType = 0");
    uint32_t uddd = (uint32_t)r->devid[0] << 8 | st | 0x1200000 | 0x30000;
    PR_DEBUG("GP uddd = 0x%08x.", uddd);
    const kora_zigbee_lc_cbs *lc = kora_zigbee_lc_mgr_get_cbs();
    if (lc && lc->dev_join)
        lc->dev_join(t.eui, t.manu, ver);
    int code = 0;
    int rc = kora_iot_gw_bind_dev_attr(Z3_SUBDEV_TP, uddd, 0, t.eui, t.manu, ver, nullptr, 0, 0, nullptr);
    if (rc != 0) {
        PR_ERR("GPD kora_iot_gw_bind_dev err: %d.", rc);
        code = -12821;
    } else {
        rc = kora_iot_set_dev_hb_cfg(t.eui, -1, Z3_HB_RETRY, 1); // never expires
        if (rc != 0)
            code = -12822;
    }
    result_line(code, r, t.eui);
    return rc;
}

// A device the core's tables do not know, by the product-id operator that the translation engine
// registers: its product id from the manufacturer name and model id, then the bind.
int pid_operator_join(const z3_dev_join_info *r, const texts &t)
{
    if (!r)
        return -2;
    uint32_t uddd = 0;
    kora_uddd_build(r, &uddd);
    Z3_PID_OPERATURE op = kora_z3_lua_mgr_get_pid_operature();
    if (!op)
        return -1;
    char pid[17] = {0};
    int rc = op(t.manu, t.model, pid, sizeof pid);
    if (rc != 0) {
        PR_ERR("Get pid from local and cloud fail.");
        return rc;
    }
    PR_NOTICE("pid operator join, pid:%s", pid);
    char ver[11];
    kora_z3_dev_version_build(uddd, r->appVer, ver, t.manu);
    int b = kora_z3_dev_bind(Z3_SUBDEV_TP, uddd, 0, t.eui, pid, ver, nullptr, 0, 0, 0, t.manu, t.model, r->endpoint[0]);
    if (b != 0) {
        PR_ERR("kora_iot_gw_bind_dev err: %d.", b);
        return -4;
    }
    return 0;
}

int dev_fast_join(const z3_dev_join_info *r, const texts &t, int *bind_result)
{
    if (r->isFastJoin != 1)
        return 0;
    uint32_t uddd = r->uddd, uddd2 = r->uddd2 | Z3_UDDD2_FAST_JOIN;
    kora_z3_bridge_light_type_set(r, &uddd2);
    PR_DEBUG("dev:%s fast joining,uddd:0x%08x, uddd2:0x%08x", t.eui, uddd, uddd2);
    uint32_t n;
    const subdev_attr *a = mcu_attr(uddd, &n);
    *bind_result = kora_z3_dev_bind(Z3_SUBDEV_TP, uddd, uddd2, t.eui, t.pid, t.ver, a, n, (int)r->isOem, 0, t.manu,
                                    t.model, r->endpoint[0]);
    if (*bind_result != 0)
        PR_ERR("kora_iot_gw_bind_dev err: %d.", *bind_result);
    return 1;
}

bool in_unsupported(const char *pid)
{
    const z3_product_tables *t = kora_z3_product_tables();
    for (uint32_t i = 0; i < t->unsupported_num; i++)
        if (strcmp(t->unsupported[i], pid) == 0)
            return true;
    return false;
}

void short_model(const char *manu, const char *model, char *out)
{
    snprintf(out, 33, "%s", model);
    if (!kora_z3_is_rexense(manu))
        return;
    if (kora_z3_model_short_id(model, out, 33))
        return;
    size_t n = strlen(model);
    if (n > 6)
        snprintf(out, 33, "%s", model[0] == '0' ? model + n - 6 : model);
    if (n > 6 && model[0] != '0')
        out[6] = 0;
}

void handle_join_msg(const uint8_t *p, uint32_t len) { kora_z3_dev_join_handle(p, len); }
void handle_leave_msg(const uint8_t *p, uint32_t len) { kora_z3_dev_leave_handle(p, len); }
void handle_desc_msg(const uint8_t *p, uint32_t len) { kora_z3_dev_desc_read_end(p, len); }

} // namespace

int kora_z3_is_kora_dev(const char *manu)
{
    if (!manu) {
        PR_ERR("manu name is null.");
        return 0;
    }
    if (!manu[0]) {
        PR_ERR("manu name len is 0.");
        return 0;
    }
    static const char *const kPrefix[] = {"_QXST", "KORATEC-", "KORA-TEC", "_QXZB", "_VN"};
    for (const char *p : kPrefix)
        if (strncmp(manu, p, strlen(p)) == 0) {
            PR_DEBUG("Dev is kora.");
            return 1;
        }
    return 0;
}

void kora_z3_dev_version_build(uint32_t uddd, uint8_t app_ver, char *out, const char *manu)
{
    if (!out) {
        PR_ERR("Param is null.");
        return;
    }
    if ((uddd & Z3_UDDD_OTA) || (manu && kora_z3_is_kora_dev(manu)))
        snprintf(out, 11, "%d.%d.%d", app_ver >> 6 & 3, app_ver >> 4 & 3, app_ver & 0xF);
    else
        snprintf(out, 11, "1.0.0");
}

int kora_z3_dev_bind(uint8_t tp, uint32_t uddd, uint32_t uddd2, const char *dev_id, const char *pid, const char *ver,
                     const subdev_attr *attr, uint32_t attr_num, int oem, uint32_t extra, const char *manu,
                     const char *model, uint8_t ep)
{
    (void)extra, (void)ep;
    green_power_counter_forget(dev_id); // a device that joins again starts its frame counter anew
    kora_zigbee_lc_dev_join_by_model(dev_id, manu ? manu : "", model ? model : "");
    const kora_zigbee_lc_cbs *lc = kora_zigbee_lc_mgr_get_cbs();
    if (lc && lc->dev_join)
        lc->dev_join(dev_id, pid, ver);
    return kora_iot_gw_bind_dev_attr(tp, uddd, uddd2, dev_id, pid, ver, attr, attr_num, oem, nullptr);
}

int kora_z3_std_type1_match(const char *manu, z3_scheme_result *res)
{
    size_t n = strlen(manu);
    if (n < 16 || strncmp(manu, "_QXST", 5) != 0)
        return 0;
    if (n > 24) {
        PR_ERR("manu name error: %s.", manu);
        return 0;
    }
    snprintf(res->pid, sizeof res->pid, "%s", manu + 8);
    res->uddd &= ~(7u << 27);
    res->uddd |= (uint32_t)(hexval(manu[5]) & 7) << 27;
    if (hexval(manu[6]) % 2 == 0)
        res->uddd |= Z3_UDDD_ENCRYPT;
    else
        res->uddd &= ~Z3_UDDD_ENCRYPT;
    res->uddd |= Z3_UDDD_PRIVATE;
    PR_DEBUG("Qx standard type1 dev. uddd:0x%x", res->uddd);
    return 1;
}

int kora_z3_std_type2_match(const char *manu, z3_scheme_result *res)
{
    size_t n = strlen(manu);
    if (n < 16 || strncmp(manu, "KORATEC-", 8) != 0)
        return 0;
    if (n > 24) {
        PR_ERR("manu name error: %s.", manu);
        return 0;
    }
    snprintf(res->pid, sizeof res->pid, "%.16s", manu + 8); // at most 16 characters, checked above
    PR_DEBUG("Qx standard type2 dev.");
    return 1;
}

int kora_z3_std_type3_match(const char *manu, const char *short_model, z3_scheme_result *res)
{
    if (strcmp(manu, "KORA-TEC") != 0)
        return 0;
    // The catalogue's rows carry no OTA bit (the device's clusters set it), as in the other
    // catalogue lookups; the device keeps the bit in its descriptor.
    if (kora_z3_pid_by_kora_tec(res->uddd & ~Z3_UDDD_OTA, short_model, res->pid) != 0) {
        PR_WARN("Waing: Don't find product key by uddd and modeId: uddd = 0x%x, modeId = %s.", res->uddd, short_model);
        return 0;
    }
    PR_DEBUG("Qx standard type3 dev..");
    return 1;
}

int kora_z3_std_type4_match(const char *manu, z3_scheme_result *res)
{
    size_t n = strlen(manu);
    if (n < 16 || strncmp(manu, "_QXZB", 5) != 0)
        return 0;
    if (strncmp(manu + 5, "02_", 3) == 0)
        res->oem = 1;
    if (n > 24) {
        PR_ERR("manu name error: %s.", manu);
        return 0;
    }
    snprintf(res->pid, sizeof res->pid, "%s", manu + 8);
    res->uddd |= Z3_UDDD_STD;
    PR_DEBUG("Qx standard type4 dev.");
    return 1;
}

int kora_z3_std_type5_match(const char *manu, z3_scheme_result *res)
{
    size_t n = strlen(manu);
    if (n < 16 || n > 32)
        return 0;
    const char *us = nullptr;
    for (size_t i = 3; i < n && i <= 3 + 12; i++)
        if (manu[i] == '_') {
            us = manu + i;
            break;
        }
    if (!us || us == manu + 3 || strlen(us + 1) > 16)
        return 0;
    for (const char *c = manu + 3; c < us; c++)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'F')))
            return 0;
    uint32_t flags = 0; // flags 0..15
    for (int k = 0; manu + 3 + k < us && k < 4; k++)
        flags |= (uint32_t)hexval(manu[3 + k]) << (4 * k);
    static const struct {
        uint32_t flag, uddd, uddd2;
    } kMap[] = {
        {0, Z3_UDDD_STD, 0},     {2, Z3_UDDD_PRIVATE, 0}, {3, Z3_UDDD_MCU_OTA, 0},  {4, Z3_UDDD_ENCRYPT, 0},
        {5, 1u << 27, 0},        {8, 1u << 30, 0},        {9, 1u << 31, 0},         {10, 0, 1u << 29},
        {11, 0, 3u << 27},       {13, 0, 1u << 27},       {14, 0, 1u << 26},
    };
    for (const auto &m : kMap)
        if (flags & (1u << m.flag)) {
            res->uddd |= m.uddd;
            res->uddd2 |= m.uddd2;
        }
    if (flags & (1u << 6))
        res->oem = 1;
    if (flags & (1u << 2))
        res->oem = 0;
    snprintf(res->pid, sizeof res->pid, "%s", us + 1);
    PR_DEBUG("Qx standard type5 dev.");
    return 1;
}

int StandardDeviceJoin(const z3_dev_join_info *r)
{
    texts t;
    read_texts(r, &t);
    uint16_t d = r->devid[0];
    PR_WARN("StandardDeviceJoin handerdevice id = %04x", d);
    if (!t.manu[0]) {
        PR_ERR("error StandardDeviceJoin join, manuName is null.");
        return -2;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < r->ucEndNum && i < Z3_JOIN_MAX_EP; i++)
        n += r->endpoint[i] == i + 1;
    const char *const *ids = kora_z3_product_tables()->std_pid;
    uint32_t uddd;
    const char *pid;
    switch (d) {
    case 0x0000:
        uddd = n == 2 ? 0x010481 : n == 3 ? 0x010482 : 0x010480;
        pid = n == 2 ? ids[0] : n == 3 ? ids[1] : ids[2];
        break;
    case 0x0010:
    case 0x0051:
    case 0x010A:
        uddd = n == 2 ? 0x010581 : n == 3 ? 0x010582 : 0x010580;
        pid = ids[3];
        break;
    case 0x0100:
        if (r->profileId[0] == 0xC05E) {
            uddd = 0x010380;
            pid = ids[4];
        } else {
            uddd = 0x010480;
            pid = ids[2];
        }
        break;
    case 0x0101:
        uddd = 0x010380;
        pid = ids[4];
        break;
    case 0x010C:
    case 0x0220:
        uddd = 0x010280;
        pid = ids[5];
        break;
    case 0x010D:
    case 0x0210:
        uddd = 0x010180;
        pid = ids[6];
        break;
    case 0x0200:
        uddd = 0x01008F;
        pid = ids[7];
        break;
    default:
        PR_ERR("Don`t support this devid.");
        return -1;
    }
    PR_DEBUG("StandardComDevice Match, uddd = %08x, pid:%s", uddd, pid);
    char ver[11], id[17];
    kora_z3_dev_version_build(uddd, r->appVer, ver, t.manu);
    memcpy(id, t.eui, 16);
    id[16] = 0;
    int rc = kora_z3_dev_bind(Z3_SUBDEV_TP, uddd, 0, id, pid, ver, nullptr, 0, 0, 0, t.manu, t.model, r->endpoint[0]);
    if (rc != 0) {
        PR_ERR("kora_iot_gw_bind_dev err: %d.", rc);
        return -4;
    }
    return 0;
}

int kora_z3_join_permit_check(const char *dev_id, int accept, int rejoin)
{
    if (!dev_id) {
        PR_ERR("Param is null.");
        return 0;
    }
    if (!kora_z3_get_network_ready()) {
        PR_WARN("Gw is uncompleted initialization");
        return 0;
    }
    if (kora_iot_get_dev_if(dev_id) || kora_z3_user_dev_find(dev_id))
        return 1;
    if (kora_z3_get_permit() == 1 || rejoin) {
        if (accept)
            return 1;
        PR_WARN("Waring:Don't found device dev_id: %s.", dev_id);
        return 0;
    }
    PR_WARN("Del Z3 dev table, because don't found it in kora table.");
    bool marked = gw_mgr_get_engr_mode() ? kora_iot_is_normal_dev() : kora_iot_is_engineer_dev();
    if (!marked)
        kora_z3_dev_del(dev_id, 0);
    return 0;
}

int kora_z3_dev_join_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < Z3_JOIN_INFO_LEN) {
        PR_ERR("Param is null.");
        return -1;
    }
    z3_dev_join_info rec;
    memcpy(&rec, payload, sizeof rec);
    if (rec.ucEndNum > Z3_JOIN_MAX_EP)
        rec.ucEndNum = Z3_JOIN_MAX_EP; // more endpoints than the record holds count as 20
    texts t;
    read_texts(&rec, &t);
    PR_DEBUG("************ EuiStr:%s dev join ***************", t.eui);
    PR_DEBUG("nodeId:0x%04x, ucEndNum:%d, manuName:%s, modeId:%s, power_source:%d, appVer:%d", rec.nodeId,
             rec.ucEndNum, t.manu, t.model, rec.power_source, rec.appVer);
    PR_DEBUG("dev_status:%u, cSpcFlag:%d, ucType:%d, ucIsTypeVaild:%d, ucFullBasicFlag:0x%02x, cRejoinFlag:%d",
             rec.dev_status, rec.cSpcFlag, rec.ucType, rec.ucIsTypeVaild, rec.ucFullBasicFlag, rec.cRejoinFlag);
    PR_DEBUG("isFastJoin:%d, uddd:0x%08x, uddd2:0x%08x, pid:%s, ver:%s, isOem:%u", rec.isFastJoin, rec.uddd,
             rec.uddd2, t.pid, t.ver, rec.isOem);
    for (uint32_t i = 0; i < rec.ucEndNum; i++)
        PR_DEBUG("ep[%u]:%d profileId:0x%04x devid:0x%04x", i, rec.endpoint[i], rec.profileId[i], rec.devid[i]);
    s_join_seen = 1;
    s_sub_rpt_pending = 1;

    char wl[26];
    kora_z3_whitelist_dev_get(wl);
    if (wl[0] && strncmp(t.eui, wl, 33) != 0) {
        PR_WARN("dev %s is mismatch with whitelist dev %s, skip to join", t.eui, wl);
        kora_z3_invalid_dev_add(t.eui);
        return -1;
    }
    if (rec.profileId[0] == Z3_GP_PROFILE && rec.cluster[0][0] == 0x0021)
        return green_power_join(&rec, t);
    if (kora_z3_user_dev_match(t.manu, t.model)) {
        PR_NOTICE("user device, dev_id: %s, manu: %s, model: %s", t.eui, t.manu, t.model);
        int r = kora_z3_user_dev_join(&rec);
        if (r != 0)
            PR_ERR("kora_z3_user_dev_join err: %d", r);
        return r;
    }
    bool kit = kora_z3_is_kora_dev(t.manu) == 1;
    if (!kit && pid_operator_join(&rec, t) == 0)
        return 0;
    kora_z3_join_count();
    int code = 0;
    if (kora_whitelist_mgr_check(t.eui)) {
        PR_NOTICE("whitelist dev:%s join", t.eui);
    } else if (kora_z3_join_permit_check(t.eui, 1, rec.cRejoinFlag) != 1) {
        PR_WARN("Join permit status is FALSE or gw is initing, so don't handle, rejoin flag: %d.", rec.cRejoinFlag);
        result_line(-12823, &rec, t.eui);
        return -1;
    }
    int bind_r = 0;
    if (dev_fast_join(&rec, t, &bind_r) == 1) {
        // A failed bind is a failure, without the join sound or notice.
        if (bind_r != 0) {
            result_line(-12821, &rec, t.eui);
            return bind_r;
        }
        PR_NOTICE("dev:%s fast joined", t.eui);
        join_sound();
        join_notify(rec.uddd, t.eui, t, &rec);
        result_line(0, &rec, t.eui);
        return 0;
    }
    char id[17];
    memcpy(id, t.eui, 16);
    id[16] = 0;
    z3_scheme_result s;
    memset(&s, 0, sizeof s);
    if (kora_uddd_build(&rec, &s.uddd) != 0) {
        if (!kit) {
            int r = StandardDeviceJoin(&rec);
            if (r == 0)
                join_sound();
            return r;
        }
        PR_WARN("kora_uddd_build error, will continue to try to match manuName");
    }
    char model[33];
    short_model(t.manu, t.model, model);
    bool matched = kora_z3_std_type1_match(t.manu, &s) || kora_z3_std_type2_match(t.manu, &s) ||
                   kora_z3_std_type3_match(t.manu, model, &s) || kora_z3_std_type4_match(t.manu, &s) ||
                   kora_z3_std_type5_match(t.manu, &s);
    if (!matched) {
        PR_WARN("Not match Qx standard manufacturer string: %s.", t.manu);
        uint32_t u = s.uddd & ~Z3_UDDD_OTA;
        if (kora_z3_pid_by_bosch(u, model, s.pid) == 0) {
            PR_DEBUG("Match %s dev.", "Bosch");
        } else if (kora_z3_pid_by_rexense(u, model, s.pid) == 0) {
        } else if (kora_z3_is_rexense(t.manu) || strcmp(t.manu, "Philips") == 0 ||
                   strcmp(t.manu, "IKEA of Sweden") == 0) {
            uint32_t before = u;
            if (kora_z3_pid_by_rexense_model(&u, model, s.pid) != 0) {
                PR_ERR("Dev match error.");
                int r = StandardDeviceJoin(&rec);
                result_line(r != 0 ? -12824 : 0, &rec, t.eui);
                return r;
            }
            if (u != before)
                s.uddd = (s.uddd & Z3_UDDD_OTA) | u;
        } else {
            PR_ERR("Dev match error.");
            int r = StandardDeviceJoin(&rec);
            if (r == 0)
                join_sound();
            result_line(r != 0 ? -12824 : 0, &rec, t.eui);
            return r;
        }
    }
    if (!s.oem && in_unsupported(s.pid)) {
        PR_ERR("dev[%s] not support", s.pid);
        result_line(-12825, &rec, t.eui);
        return -4;
    }
    if (kora_z3_basic_has_reset(rec.ucFullBasicFlag))
        s.uddd |= Z3_UDDD_RESET;
    kora_z3_bridge_light_type_set(&rec, &s.uddd2);
    kora_z3_bridge_uddd2_set_by_uddd(&rec, s.uddd, &s.uddd2);
    PR_NOTICE("complete PID:%s, uddd = 0x%08x, uddd2 = 0x%08x.", s.pid, s.uddd, s.uddd2);
    char ver[11];
    kora_z3_dev_version_build(s.uddd, rec.appVer, ver, t.manu);
    uint32_t n;
    const subdev_attr *a = mcu_attr(s.uddd, &n);
    int r = kora_z3_dev_bind(Z3_SUBDEV_TP, s.uddd, s.uddd2, id, s.pid, ver, a, n, s.oem, 0, t.manu, model,
                             rec.endpoint[0]);
    if (r != 0) {
        PR_ERR("kora_iot_gw_bind_dev err: %d.", r);
        code = -12821;
    } else {
        join_notify(s.uddd, id, t, &rec);
        join_sound();
    }
    result_line(code, &rec, t.eui);
    return r;
}

int kora_z3_dev_leave_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < Z3_LEAVE_MIN_LEN) {
        PR_ERR("Param is null.");
        return -1;
    }
    char id[17];
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", payload[7 - i]);
    const kora_zigbee_lc_cbs *lc = kora_zigbee_lc_mgr_get_cbs();
    if (lc && lc->dev_leave)
        lc->dev_leave(id);
    return kora_z3_dev_leave(id);
}

int kora_z3_dev_leave(const char *dev_id)
{
    if (!dev_id)
        return -2;
    PR_NOTICE("device %s leave", dev_id);
    if (kora_z3_user_dev_find(dev_id)) {
        PR_NOTICE("user device: %s leave", dev_id);
        int r = kora_z3_user_dev_leave(dev_id);
        if (r != 0)
            PR_ERR("kora_z3_user_dev_leave err: %d", r);
        return r;
    }
    subdev_dev_if *dev = kora_iot_get_dev_if(dev_id);
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", dev_id);
        return -1;
    }
    uint32_t uddd = dev->uddd, uddd2 = dev->uddd2;
    const bool father = kora_reliable_trd_dev_father_of(dev) != 0; // the record goes with the unbind
    if (Z3_UDDD_KIT_TYPE(uddd) == 18 || (uddd2 & Z3_UDDD2_GRP_BCAST_DEL))
        PR_NOTICE("dev need broadcast del gid, dev:%s, uddd:0x%x, uddd2:0x%x", dev_id, uddd, uddd2);
    int r = kora_iot_gw_unbind_dev(dev_id);
    if (r != 0)
        PR_ERR("kora_iot_gw_unbind_dev err:%d", r);
    if (father) {
        int c = kora_reliable_trd_dev_clean(dev_id); // its children go with it
        if (c != 0)
            PR_ERR("trd dev clean err:%d", c);
    }
    return r;
}

int kora_z3_dev_desc_read_end(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < Z3_JOIN_INFO_LEN) {
        PR_ERR("Param is null.");
        return -1;
    }
    z3_dev_join_info rec;
    memcpy(&rec, payload, sizeof rec);
    if (rec.ucEndNum > Z3_JOIN_MAX_EP)
        rec.ucEndNum = Z3_JOIN_MAX_EP;
    texts t;
    read_texts(&rec, &t);
    PR_DEBUG("************ EuiStr:%s dev des read end ***************", t.eui);
    subdev_dev_if *dev = kora_iot_get_dev_if(t.eui);
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", t.eui);
        return -1;
    }
    uint32_t uddd2 = dev->uddd2;
    if (kora_z3_bridge_uddd2_set_by_uddd(&rec, dev->uddd, &uddd2) == 0) {
        dev->uddd2 = uddd2;
        if (dev->bind == 1)
            kora_z3_bridge_dev_file_bind(t.eui);
    }
    return 0;
}

int kora_z3_dev_hex_dump(const uint8_t *buf, uint32_t len)
{
    if (!buf)
        return -2;
    printf("len = %d.\n", (int)len);
    for (uint32_t i = 0; i < len; i++) {
        if (i && i % 16 == 0)
            printf("\n");
        printf("%02x ", buf[i]);
    }
    printf("\n");
    return 0;
}

int kora_z3_dev_join_msg_init(void)
{
    int r = kora_z3_msg_set_handler(HOST_MSG_DEV_BIND, handle_join_msg);
    r |= kora_z3_msg_set_handler(HOST_MSG_DEV_LEAVE, handle_leave_msg);
    r |= kora_z3_msg_set_handler(HOST_MSG_DEV_DESC, handle_desc_msg);
    return r;
}

int kora_z3_join_seen_take(void) { return s_join_seen.exchange(0); }

int kora_z3_sub_report_pending_take(void) { return s_sub_rpt_pending.exchange(0); }
