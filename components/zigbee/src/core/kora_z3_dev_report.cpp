// Device reports from the host, on the receiver thread.
#include "kora_z3_dev_report.h"

#include "kora_gw_base_event.h"
#include "kora_z3_dev_join.h"
#include "kora_gw_z3_user.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_dev_status.h"
#include "kora_z3_dp_layout.h"
#include "kora_zigbee_api.h"
#include "subdev_hb_ol.h"
#include "uni_time.h"
#include "kora_z3_product.h"
#include "kora_z3_msg.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "subdev_grp_scene.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

std::mutex s_mu;
z3_dev_report_ops s_ops = {};

z3_dev_report_ops ops_get()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_ops;
}

void slot_identify(const uint8_t *p, uint32_t len) { kora_z3_identify_handle(p, len); }
void slot_join_update(const uint8_t *p, uint32_t len);

// A hexadecimal text of at most max digits into bytes: the byte count, -1 when it is no such text.
int hex_bytes(const char *hex, uint8_t *out, size_t max_digits)
{
    size_t n = strlen(hex);
    if (n % 2 || n > max_digits || strspn(hex, "0123456789abcdefABCDEF") != n)
        return -1;
    for (size_t i = 0; i < n / 2; i++) {
        char b[3] = {hex[2 * i], hex[2 * i + 1], 0};
        out[i] = (uint8_t)strtoul(b, nullptr, 16);
    }
    return (int)(n / 2);
}

// A hexadecimal number text of at most max: 0, else -1.
int hex_num(const cJSON *j, uint32_t max, uint32_t *out)
{
    if (!cJSON_IsString(j) || !*j->valuestring)
        return -1;
    const char *s = j->valuestring;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    if (!*s || strlen(s) > 8 || strspn(s, "0123456789abcdefABCDEF") != strlen(s))
        return -1;
    unsigned long v = strtoul(s, nullptr, 16);
    if (v > max)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

// The 16 flags of a type-5 manufacturer name: the hexadecimal digits from its 4th character to
// its first '_' after it, digit k carrying flags 4k to 4k + 3. 0, or -1 for another name.
int type5_flags(const char *manu, uint32_t *flags)
{
    z3_scheme_result res;
    memset(&res, 0, sizeof res);
    if (kora_z3_std_type5_match(manu, &res) != 1)
        return -1;
    const char *us = strchr(manu + 3, '_');
    *flags = 0;
    for (int k = 0; manu + 3 + k < us && k < 4; k++) {
        char c = manu[3 + k];
        uint32_t v = (uint32_t)(c <= '9' ? c - '0' : c - 'A' + 10);
        *flags |= v << (4 * k);
    }
    PR_DEBUG(" TYP5 Manu match:pid:%s", res.pid);
    return 0;
}

} // namespace

int kora_z3_fc03_ability_handle(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, uint32_t uddd,
                                uint32_t uddd2)
{
    if (!msg || !dev_id || !data)
        return -1;
    uint8_t status = 0;
    if (msg->cmd_id != 0) {
        PR_ERR("don't support cmdid:%0x.", msg->cmd_id);
        status = 1;
    } else {
        PR_DEBUG("dev_id:%s\told uddd:%0x,old uddd2:%0x.", dev_id, uddd, uddd2);
        uint32_t n = msg->data_len;
        if (n < 1 || data[0] != 0) {
            PR_ERR("don't support type:%0x.", n ? data[0] : 0);
            status = 4;
        } else {
            // The name is read within the frame and may hold at most 32 characters.
            char manu[34] = {0};
            size_t len = strnlen((const char *)data + 1, n - 1);
            uint32_t flags = 0;
            if (len > 32) {
                PR_DEBUG(" TYP5 Manu name error: %.32s...", (const char *)data + 1);
                status = 2;
            } else {
                memcpy(manu, data + 1, len);
                PR_DEBUG("manuName = %s.", manu);
                if (type5_flags(manu, &flags) != 0) {
                    PR_DEBUG(" TYP5 Manu name error: %s.", manu);
                    status = 2;
                }
            }
            if (status == 0) {
                static const struct {
                    uint8_t flag;
                    uint8_t word; // 1 uddd, 2 uddd2
                    uint8_t bit;
                } kMap[] = {{0, 1, 21}, {2, 1, 20}, {3, 1, 23},  {4, 1, 26},  {5, 1, 27},  {8, 1, 30},
                            {9, 1, 31}, {10, 2, 29}, {11, 2, 28}, {13, 2, 27}, {14, 2, 26}, {15, 2, 25}};
                for (const auto &m : kMap) {
                    uint32_t *w = m.word == 1 ? &uddd : &uddd2;
                    if (flags & (1u << m.flag))
                        *w |= 1u << m.bit;
                    else
                        *w &= ~(1u << m.bit);
                }
                PR_DEBUG("new uddd:%0x,new uddd2:%0x.", uddd, uddd2);
                if (gw_subdev_set_uddd(dev_id, uddd) != 0) {
                    PR_ERR("set uddd failed.");
                    status = 3;
                } else if (gw_subdev_set_uddd2(dev_id, uddd, uddd2) != 0) {
                    PR_ERR("set uddd2 failed.");
                    status = 3;
                }
            }
        }
    }
    uint8_t ans[2] = {0x01, status};
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    memcpy(m.eui64, msg->eui64, 8);
    m.profile_id = 0x0104;
    m.cluster_id = 0xFC03;
    m.cmd_type = 2;
    m.cmd_id = 0x00;
    m.src_endpoint = 1;
    m.dst_endpoint = 1;
    m.data_len = 2;
    m.data = ans;
    return kora_z3_zcl_send(&m) == 0 ? 0 : -1;
}

int kora_z3_type5_uddd2_update(const z3_dev_join_info *rec, uint32_t *uddd2)
{
    if (!rec || !uddd2)
        return -1;
    PR_DEBUG("old uddd2:%0x.", *uddd2);
    char manu[33] = {0};
    memcpy(manu, rec->manuName, 32);
    PR_DEBUG("manuName = %s.", manu);
    uint32_t flags = 0;
    if (type5_flags(manu, &flags) != 0) {
        PR_DEBUG(" TYP5 Manu name error: %s.", manu);
        return -1;
    }
    static const struct {
        uint8_t flag, bit;
    } kMap[] = {{8, 30}, {10, 29}, {11, 28}, {13, 27}, {14, 26}};
    for (const auto &m : kMap) {
        if (flags & (1u << m.flag))
            *uddd2 |= 1u << m.bit;
        else
            *uddd2 &= ~(1u << m.bit);
    }
    if (rec->isFastJoin == 1) {
        *uddd2 |= 1u << 30;
        PR_DEBUG("dev fast joining uddd2:0x%08x", *uddd2);
    }
    PR_DEBUG("new uddd2:%0x.", *uddd2);
    return 0;
}

int kora_z3_dev_join_update_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < sizeof(z3_dev_join_info)) {
        PR_ERR("Param is null.\n");
        return -1;
    }
    z3_dev_join_info rec;
    memcpy(&rec, payload, sizeof rec);
    rec.EuiStr[sizeof rec.EuiStr - 1] = 0;
    PR_DEBUG("************ EuiStr:%s dev join ***************", rec.EuiStr);
    PR_DEBUG("uddd =  0x%x.", rec.uddd);
    PR_DEBUG("uddd2 =  0x%x.", rec.uddd2);
    uint32_t uddd = rec.uddd, uddd2 = rec.uddd2;
    if (!uddd)
        kora_uddd_build(&rec, &uddd);
    kora_z3_type5_uddd2_update(&rec, &uddd2);
    PR_DEBUG("new uddd = 0x%08x, new uddd2 = 0x%08x.\n", uddd, uddd2);
    subdev_dev_if *dev = kora_iot_get_dev_if(rec.EuiStr);
    if (!dev) {
        PR_ERR("####dev_if is null.");
        return -1;
    }
    PR_DEBUG("old uddd = 0x%08x, old uddd2 = 0x%08x.\n", dev->uddd, dev->uddd2);
    if (dev->uddd != uddd && gw_subdev_set_uddd(rec.EuiStr, uddd) != 0) {
        PR_ERR("set uddd failed.");
        return -1;
    }
    if (dev->uddd2 != uddd2 && gw_subdev_set_uddd2(rec.EuiStr, uddd, uddd2) != 0) {
        PR_ERR("set uddd2 failed.");
        return -1;
    }
    return 0;
}

void kora_z3_dev_report_set_ops(const z3_dev_report_ops *ops)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_ops = ops ? *ops : z3_dev_report_ops{};
}

void kora_z3_identify_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 2) {
        PR_ERR("Param is null.\n");
        return;
    }
    uint16_t t = (uint16_t)(payload[0] | payload[1] << 8);
    PR_DEBUG("Identify Time: %d.", t);
    if (t) {
        permit_msg m = {0, 1, t};
        int r = gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &m);
        if (r != 0)
            PR_ERR("call %s return %d", "gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &permit_msg)", r);
    } else {
        uint32_t zero = 0;
        int r = gw_event_publish(GW_EVT_CTL_DEVADD, &zero);
        if (r != 0)
            PR_ERR("call %s return %d", "gw_event_publish(GW_EVT_CTL_DEVADD, &time)", r);
    }
}

void kora_z3_reset_result_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len <= 63) {
        PR_ERR("Param is null.\n");
        return;
    }
    PR_DEBUG("Recv reset factory result");
    char id[17];
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", payload[7 - i]);
    if (!kora_z3_join_permit_check(id, 0, 0)) {
        PR_WARN("Join permit status is FALSE or gw is initing, so don't handle.");
        return;
    }
    int r = kora_iot_fresh_dev_hb(id);
    if (r != 0)
        PR_ERR("kora_iot_fresh_dev_hb err:%d", r);
    subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev || !kora_z3_uddd_reset_support(dev->uddd) || payload[23] != 0xFF || payload[24] != 0 ||
        dev->reset_flag != 1)
        return;
    PR_DEBUG("dev[%s] reset flag clear", id);
    dev->reset_flag = 0;
    r = kora_Z3_GetDevStatusPro_process(id, dev->uddd);
    if (r < 0)
        PR_ERR("kora_Z3_GetDevStatusPro_process err:%d", r);
}

void kora_z3_local_leave_handle(const uint8_t *payload, uint32_t len)
{
    // The last device logged and when: the receiver thread alone uses them.
    static char s_last[33];
    static uint32_t s_last_t = 0;
    if (!payload || len < 34) {
        PR_ERR("Param is null.\n");
        return;
    }
    if (!kora_z3_get_network_ready())
        return; // before the network is ready nothing is known of the devices
    char id[33];
    memcpy(id, payload, 32);
    id[32] = 0;
    uint8_t state = payload[33];
    const kora_zigbee_lc_cbs *lc = kora_zigbee_lc_mgr_get_cbs();
    if (state == 1) {
        if (lc->user_hb)
            lc->user_hb(id, nullptr);
    } else if (lc->user_leave) {
        lc->user_leave(id, state);
    }
    if (kora_z3_user_dev_find(id)) {
        PR_DEBUG("user deive: %s local leave", id);
        int r = kora_z3_user_dev_leave(id);
        if (r != 0)
            PR_ERR("kora_z3_user_dev_leave err: %d", r);
        return;
    }
    int online = 0;
    if (gw_subdev_get_online_stat(id, &online) == 0 && online != (state == 1 ? 1 : 0))
        kora_iot_dev_online_update(id, state == 1 ? 1 : 0, 1);
    uint32_t now = uni_time_get_posix();
    if (!strcmp(s_last, id) && now - s_last_t <= Z3_LEAVE_LOG_GAP_S)
        return;
    z3_dev_report_ops ops = ops_get();
    if (ops.sub_dev_log)
        ops.sub_dev_log(id, 0, 1000);
    snprintf(s_last, sizeof s_last, "%s", id);
    s_last_t = now;
    char ctx[64];
    snprintf(ctx, sizeof ctx, "[ devId:%s ]", id);
    kora_z3_trace(23, 0, ctx);
}

void kora_z3_dev_code_report_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < Z3_DEV_CODE_HDR_LEN) {
        PR_ERR("Param is null.\n");
        return;
    }
    if (len > HOST_MSG_PAYLOAD_LEN)
        len = HOST_MSG_PAYLOAD_LEN;
    char dev_id[32];
    memcpy(dev_id, payload, 31);
    dev_id[31] = 0;
    uint32_t cnt, unit;
    memcpy(&cnt, payload + 36, 4);
    memcpy(&unit, payload + 40, 4);
    // Records past the 15 the host sends, or past what was received, are not read.
    uint32_t max = (len - Z3_DEV_CODE_HDR_LEN) / 8;
    if (cnt > Z3_DEV_CODE_MAX)
        cnt = Z3_DEV_CODE_MAX;
    if (cnt > max)
        cnt = max;
    z3_dev_report_ops ops = ops_get();
    uint32_t t = 0;
    int32_t code = 0;
    for (uint32_t i = 0; i < cnt; i++) {
        PR_DEBUG("cnt:%u, uint_len:%d, i:%d", cnt, (int)unit, (int)i);
        PR_DEBUG("tmp_time:%u, tmp_code:%d", t, code);
        if (i > 0 && ops.sub_dev_log)
            ops.sub_dev_log(nullptr, t, code);
        memcpy(&t, payload + Z3_DEV_CODE_HDR_LEN + 8 * i, 4);
        memcpy(&code, payload + Z3_DEV_CODE_HDR_LEN + 8 * i + 4, 4);
    }
    if (ops.sub_dev_log)
        ops.sub_dev_log(dev_id, t, code);
}

int _z3_cmd_change_to_report_data(z3_zcl_msg *msg, const z3_grp_sce_rpt *rec)
{
    if (!msg || !rec || !msg->data) {
        PR_ERR("Param is null.");
        return -2;
    }
    PR_DEBUG("tag......");
    uint32_t n = rec->frame_len > Z3_GRP_SCE_FRAME_MAX ? Z3_GRP_SCE_FRAME_MAX : rec->frame_len;
    bool specific = n >= 3 && (rec->frame[0] & 0x01);
    uint8_t value = 0;
    if (rec->cluster_id == 0x0006) {
        if (!specific) {
            PR_ERR("Don't support frame control.");
            return -1;
        }
        value = rec->frame[2];
    } else if (rec->cluster_id == 0x0008) {
        if (!specific || rec->frame[2] != 0x00 || n < 4) {
            PR_ERR("Don't support frame control.");
            return -1;
        }
        value = rec->frame[3];
    } else {
        PR_ERR("Group report don't support clusterid:0x%04x.", rec->cluster_id);
        return -1;
    }
    msg->cmd_id = 0x0A;
    msg->data[0] = 0x00;
    msg->data[1] = 0x00;
    msg->data[2] = 0x20;
    msg->data[3] = value;
    msg->data_len = 4;
    return 0;
}

void kora_z3_grp_scene_report_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 8) {
        PR_ERR("Param is null.");
        return;
    }
    z3_grp_sce_rpt rec;
    memset(&rec, 0, sizeof rec);
    memcpy(&rec, payload, len < sizeof rec ? len : sizeof rec);
    z3_dev_report_ops ops = ops_get();
    uint16_t start = rec.group_id;
    uint8_t dpid = 0;
    if (rec.scene_id == 0) {
        uint8_t data[28] = {0};
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        m.cluster_id = rec.cluster_id;
        m.group_id = rec.group_id;
        m.cmd_type = 1;
        m.data = data;
        start = (uint16_t)(rec.group_id - rec.group_id % 10);
        char dev_id[33] = {0};
        subdev_dev_if *dev = nullptr;
        for (uint32_t i = 0;; i++) {
            if (kora_iot_get_one_dev_by_group_scene(start, 0, i, dev_id) != 0) {
                PR_ERR("kora_iot_get_one_dev_by_group_scene error: group_id:%u, sce_id:%u.", start, 0u);
                return;
            }
            dev = kora_iot_get_dev_if(dev_id);
            if (!dev) {
                PR_ERR("Don't found device dev_id: %s.", dev_id);
                return;
            }
            uint32_t tp = Z3_UDDD_DEV_TYPE(dev->uddd);
            if (tp != 18 && tp != 10 && !kora_z3_uddd2_default_group(dev->uddd2))
                break;
        }
        uint8_t ep = 0;
        kora_z3_get_ep_by_grp_index(dev->uddd, rec.group_id, &ep);
        uint32_t tp = Z3_UDDD_DEV_TYPE(dev->uddd);
        PR_DEBUG("usTyDevId:%d, src_ep:%d.", (int)tp, ep);
        if (tp != 2 && tp != 3 && tp != 4 && tp != 11 && tp != 12) {
            PR_ERR("Don't support device id: 0x%02x.", tp);
            return;
        }
        if (ep == 0) {
            PR_ERR("Group:%d report handle error,because src ep is 0.", rec.group_id);
            return;
        }
        m.src_endpoint = ep;
        if (_z3_cmd_change_to_report_data(&m, &rec) != 0) {
            PR_DEBUG("_z3_cmd_change_to_report_data error");
            return;
        }
        // The uplink's EUI-64 of the member, least significant byte first.
        for (int i = 0; i < 8 && strlen(dev_id) == 16; i++) {
            char b[3] = {dev_id[14 - 2 * i], dev_id[15 - 2 * i], 0};
            m.eui64[i] = (uint8_t)strtoul(b, nullptr, 16);
        }
        if (ops.data_report_by_profile)
            ops.data_report_by_profile(&m, dev_id, dev->uddd, data, m.data_len);
        dpid = m.dp_id; // the codec leaves the DP it reported in the record
        PR_DEBUG("tag......");
    }
    char text[8];
    snprintf(text, sizeof text, "%u", start);
    PR_DEBUG("Dev triggle group_start:%u, group:%u scene:%u, dp_id:%d.", start, rec.group_id, rec.scene_id, dpid);
    if (ops.grp_scene_cmd_add)
        ops.grp_scene_cmd_add(text, rec.scene_id, dpid);
}

void gw_user_cmd_send(const uint8_t *payload, uint32_t len)
{
    if (!payload)
        return;
    char text[HOST_MSG_PAYLOAD_LEN + 1];
    uint32_t n = len < HOST_MSG_PAYLOAD_LEN ? len : HOST_MSG_PAYLOAD_LEN;
    memcpy(text, payload, n);
    text[n] = 0;
    PR_DEBUG("cmd_len:%zu", strlen(text));
    cJSON *j = cJSON_Parse(text);
    if (!j)
        return;
    const cJSON *mac = cJSON_GetObjectItem(j, "mac");
    const cJSON *pt = cJSON_GetObjectItem(j, "privatetype");
    const cJSON *pl = cJSON_GetObjectItem(j, "payload");
    uint32_t ep = 0, cluster = 0, cmd = 0;
    uint8_t data[Z3_USER_CMD_PAYLOAD_MAX];
    int dn = -1;
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    bool ok = cJSON_IsString(mac) && strlen(mac->valuestring) == 16 && cJSON_IsNumber(pt) && cJSON_IsString(pl) &&
              hex_num(cJSON_GetObjectItem(j, "desep"), 0xFF, &ep) == 0 &&
              hex_num(cJSON_GetObjectItem(j, "cluster"), 0xFFFF, &cluster) == 0 &&
              hex_num(cJSON_GetObjectItem(j, "cmd"), 0xFF, &cmd) == 0 &&
              (dn = hex_bytes(pl->valuestring, data, 2 * Z3_USER_CMD_PAYLOAD_MAX)) >= 0;
    uint8_t eui[8];
    if (ok && hex_bytes(mac->valuestring, eui, 16) == 8) {
        for (int i = 0; i < 8; i++)
            m.eui64[i] = eui[7 - i];
    } else
        ok = false;
    if (!ok) {
        PR_ERR("user command dropped: a key is missing or invalid");
        cJSON_Delete(j);
        return;
    }
    PR_DEBUG("mac:%s", mac->valuestring);
    PR_DEBUG("privatetype:%d", pt->valueint);
    PR_DEBUG("payload_len:%d", dn);
    m.profile_id = 0x0104;
    m.cmd_type = pt->valueint <= 0 ? 1 : 2;
    m.src_endpoint = 1;
    m.dst_endpoint = (uint8_t)ep;
    m.cluster_id = (uint16_t)cluster;
    m.cmd_id = (uint8_t)cmd;
    m.data_len = (uint16_t)dn;
    m.data = dn ? data : nullptr;
    kora_z3_zcl_send(&m);
    cJSON_Delete(j);
}

namespace {
void slot_join_update(const uint8_t *p, uint32_t len) { kora_z3_dev_join_update_handle(p, len); }
} // namespace

int kora_z3_dev_report_init(void)
{
    int r = kora_z3_msg_set_handler(HOST_MSG_IDENTIFY, slot_identify);
    r |= kora_z3_msg_set_handler(HOST_MSG_CODE_REPORT, kora_z3_dev_code_report_handle);
    r |= kora_z3_msg_set_handler(HOST_MSG_RESET_RESULT, kora_z3_reset_result_handle);
    r |= kora_z3_msg_set_handler(HOST_MSG_USER_DEV_LEAVE, kora_z3_local_leave_handle);
    r |= kora_z3_msg_set_handler(HOST_MSG_GROUP_SCENE_RPT, kora_z3_grp_scene_report_handle);
    r |= kora_z3_msg_set_handler(HOST_MSG_USER_CMD, gw_user_cmd_send);
    r |= kora_z3_msg_set_handler(HOST_MSG_DEV_JOIN_RPT, slot_join_update);
    return r ? -1 : 0;
}
