// Zigbee gateway core: attribute reads, identify, the per-device-type status queries, the light
// heartbeat query and the kit's private control frames on 0xEE00.
#include "kora_z3_dev_status.h"

#include "kora_iot_com_api.h"
#include "kora_z3_codec.h"
#include "kora_z3_com_pro.h"
#include "kora_zigbee_api.h"
#include "kora_z3_core.h"
#include "kora_z3_msg.h"
#include "kora_z3_product.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_ops_mu;
z3_dev_status_ops s_ops = {};

z3_dev_status_ops ops_copy(void)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    return s_ops;
}

std::atomic<uint8_t> s_report_seq{0};
std::atomic<uint8_t> s_wakeup_seq{0};

#define Z3_READ_MAX 16

// One read of a status query: cluster, endpoint (0 takes the query's endpoint), attributes.
struct rd {
    uint16_t cluster;
    uint8_t ep;
    uint8_t n;
    uint16_t attrs[10];
};

int read_list(z3_zcl_msg *m, const rd &r, uint8_t ep_default)
{
    return kora_z3_zcl_read_attr(r.cluster, r.ep ? r.ep : ep_default, r.attrs, r.n, m);
}

int read_all(z3_zcl_msg *m, const rd *list, int n)
{
    int rc = 0;
    for (int i = 0; i < n; i++)
        rc = read_list(m, list[i], 0xFF);
    return rc;
}

#define READS(m, ...)                                                                                    \
    do {                                                                                                 \
        const rd l_[] = {__VA_ARGS__};                                                                   \
        rc = read_all(m, l_, (int)(sizeof l_ / sizeof l_[0]));                                           \
    } while (0)

int light_link_reads(z3_zcl_msg *m, uint32_t uddd)
{
    uint32_t kit = Z3_UDDD_KIT_TYPE(uddd), st = Z3_UDDD_SUB_TYPE(uddd);
    if (kit > 5) {
        PR_WARN("Waring: don't susport qx usQxDevId :0x%x.", kit);
        return -4;
    }
    uint8_t ep = (kit == 1 && st == 0) ? 11 : 0xFF;
    int rc;
    const rd onoff = {0x0006, ep, 1, {0x0000}};
    rc = read_list(m, onoff, ep);
    if (st == 4 || st == 5)
        return rc;
    const rd rest[] = {{0x0008, ep, 1, {0x0000}}, {0x0300, ep, 2, {0x0000, 0x0001}}, {0x0300, ep, 1, {0x0007}}};
    return read_all(m, rest, 3);
}

int multi_ep_reads(z3_zcl_msg *m, uint32_t st)
{
    uint8_t ep = st == 0x10 ? 64 : 1;
    int rc;
    READS(m, {0x0006, ep, 1, {0x0000}}, {0x0008, ep, 1, {0x0000}});
    if (st == 0)
        READS(m, {0x0008, 2, 1, {0x0000}}, {0x0300, 2, 1, {0x0000}}, {0x0008, 3, 1, {0x0000}});
    return rc;
}

int thermostat_reads(z3_zcl_msg *m, uint32_t uddd)
{
    uint32_t st = Z3_UDDD_SUB_TYPE(uddd);
    int rc = 0;
    if (!(st & 0x20)) { // not of the QV line's variants
        if (st == 0) {
            z3_dev_status_ops o = ops_copy();
            if (!o.lc_thermostat_poll) {
                PR_DEBUG("thermostat poll not ready: sub-type 0");
                return -4;
            }
            return o.lc_thermostat_poll(m);
        }
        if (st & 0x08)
            READS(m, {0x0201, 1, 9, {0x0000, 0x0011, 0x0012, 0x001C, 0x9000, 0x9001, 0x9002, 0x9003, 0x9004}});
        if (st & 0x02)
            READS(m, {0x0405, 1, 1, {0x0000}});
        if (st & 0x04)
            READS(m, {0x0202, 1, 6, {0x0000, 0x9000, 0x9001, 0x9002, 0x9003, 0x9004}});
        if (st & 0x80)
            READS(m, {0x0006, 1, 1, {0x0000}});
        return rc;
    }
    switch (st) {
    case 0x21:
        READS(m, {0x0000, 1, 3, {0x8000, 0x8001, 0x8003}}, {0x0006, 1, 1, {0x0000}},
              {0x0201, 1, 10, {0x0000, 0x0012, 0x001C, 0x9003, 0x9004, 0x9006, 0x9007, 0x9008, 0x9009, 0x900A}},
              {0x0202, 1, 2, {0x0000, 0x9001}});
        return rc;
    case 0x22:
        READS(m, {0x0000, 1, 2, {0x8002, 0x8003}}, {0x0006, 1, 1, {0x0000}},
              {0x0201, 1, 5, {0x0000, 0x0011, 0x0012, 0x001C, 0x9001}},
              {0x0201, 1, 5, {0x9002, 0x9003, 0x9004, 0x9005, 0x9006}},
              {0x0201, 1, 5, {0x9007, 0x9008, 0x9009, 0x900A, 0x900B}}, {0x0201, 1, 4, {0x900C, 0x900D, 0x900E, 0x900F}},
              {0x0202, 1, 7, {0x0000, 0x9000, 0x9001, 0x9002, 0x9003, 0x9004, 0x9005}},
              {0x0202, 1, 6, {0x9006, 0x9007, 0x9008, 0x9009, 0x900A, 0x900B}});
        return rc;
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26: { // Write Attributes 0x800D (boolean) = 1
        uint8_t d[4] = {0x0D, 0x80, 0x10, 0x01};
        m->cluster_id = 0x0000;
        m->cmd_type = 1;
        m->cmd_id = 0x02;
        m->src_endpoint = 1;
        m->dst_endpoint = 1;
        m->data = d;
        m->data_len = 4;
        return kora_z3_zcl_send(m);
    }
    default:
        READS(m, {0x0202, 1, 1, {0x9001}});
        return rc;
    }
}

int ha_reads(z3_zcl_msg *m, const char *dev_id, uint32_t uddd)
{
    uint32_t kit = Z3_UDDD_KIT_TYPE(uddd), st = Z3_UDDD_SUB_TYPE(uddd);
    int rc = 0;
    switch (kit) {
    case 0:
        if ((st >> 4) == 1)
            READS(m, {0x0402, 1, 1, {0x0000}});
        if (st == 0x10)
            READS(m, {0x0B05, 1, 1, {0x011D}}, {0x0400, 1, 1, {0x0000}});
        READS(m, {0x0500, 1, 4, {0x0002, 0x0013, 0xF001, 0xF002}});
        return rc;
    case 1:
        if (st == 1)
            READS(m, {0x0405, 0xFF, 1, {0x0000}});
        if (st == 3)
            READS(m, {0x0405, 1, 1, {0x0000}}, {0x042A, 1, 1, {0x0000}}, {0x042B, 1, 1, {0x0000}},
                  {0xFC81, 1, 4, {0xF000, 0xF001, 0xF002, 0xF00A}});
        READS(m, {0x0402, 0xFF, 1, {0x0000}});
        return rc;
    case 2:
        if (st == 0x80)
            READS(m, {0x0006, 0xFF, 3, {0x0000, 0x5001, 0x5002}});
        else if (st == 0x81)
            READS(m, {0x0008, 0xFF, 1, {0x0000}}, {0x0006, 0xFF, 1, {0x0000}});
        else if (st == 0x82)
            READS(m, {0x0006, 0xFF, 2, {0x0000, 0x5003}});
        else
            READS(m, {0x0006, 0xFF, 6, {0x0000, 0x4001, 0x4002, 0x8001, 0x8002, 0x5000}});
        return rc;
    case 3:
    case 4:
        READS(m, {0x0006, 0xFF, 8, {0x0000, 0x4001, 0x4002, 0x5000, 0x8000, 0x8001, 0x8002, 0x8003}});
        if (st & 0x08)
            READS(m, {0x0B04, 0xFF, 3, {0x0508, 0x050B, 0x0505}}, {0x0702, 0xFF, 1, {0x0000}});
        return rc;
    case 5:
        if (st & 0x02)
            READS(m, {0x0405, 1, 1, {0x0000}});
        if (st & 0x04)
            READS(m, {0x0202, 1, 1, {0x0000}});
        if (st & 0x08)
            READS(m, {0x0201, 1, 7, {0x0000, 0x0012, 0x001C, 0x9000, 0x9001, 0x9002, 0x9004}});
        READS(m, {0x0006, 1, 1, {0x0000}});
        return rc;
    case 6:
        return thermostat_reads(m, uddd);
    case 7:
        READS(m, {0x0102, 0xFF, 8, {0x0008, 0x0017, 0xF000, 0xF001, 0xF002, 0xF003, 0x8000, 0x8001}},
              {0x0006, 1, 1, {0x5000}});
        return rc;
    case 8:
        if (uddd & Z3_UDDD_STD) {
            if (st == 0x62 || st == 0x63) {
                READS(m, {0x0006, 0xFF, 4, {0x8001, 0x0000, 0x4001, 0x4002}});
            } else if (st == 0x64) {
                READS(m, {0x0006, 1, 1, {0x8001}}, {0x0008, 0xFF, 1, {0x0000}}, {0x0100, 0xFF, 1, {0x0011}});
            } else {
                READS(m, {0x0006, 1, 3, {0x8001, 0x5000, 0x8005}});
                if (uddd & 0x80)
                    READS(m, {0x0006, 0xFF, 3, {0x0000, 0x4001, 0x4002}});
            }
        }
        kora_z3_dev_heart_query(dev_id);
        return rc;
    case 9:
        READS(m, {0x0101, 1, 2, {0x0000, 0x0001}});
        return rc;
    case 11:
    case 12:
        if (uddd & 0x80) { // the dimmable-switch variant
            READS(m, {0x0006, 0xFF, 6, {0x0000, 0x4001, 0x4002, 0x8001, 0x8002, 0xF000}});
            if (st == 0x8D || st == 0x8E)
                READS(m, {0x0008, 0xFF, 4, {0x0000, 0xF000, 0xFC04, 0xFC03}});
            else
                READS(m, {0x0008, 0xFF, 4, {0x0000, 0xFC00, 0xFC01, 0xFC02}});
            READS(m, {0x0300, 0xFF, 1, {0xF000}});
            return rc;
        }
        switch (st) {
        case 0:
            READS(m, {0x0300, 1, 1, {0x0000}});
            return multi_ep_reads(m, st);
        case 0x10:
            return multi_ep_reads(m, st);
        case 5:
            READS(m, {0x0006, 1, 3, {0x0000, 0x4001, 0x4002}}, {0x0300, 1, 2, {0xF002, 0xF00D}});
            return rc;
        case 6:
        case 7:
            READS(m, {0x0006, 1, 3, {0x0000, 0x4001, 0x4002}}, {0x0300, 1, 4, {0xF102, 0xF00D, 0xF013, 0xF014}});
            return rc;
        case 12:
            READS(m, {0x0006, 1, 1, {0x0000}}, {0x0008, 1, 1, {0xF000}}, {0x0300, 1, 1, {0xE000}},
                  {0xE003, 1, 2, {0xF012, 0xF013}});
            return rc;
        default:
            PR_ERR("Don't support dev type: 0x%x.", st);
            return -1;
        }
    case 15:
        READS(m, {0x0500, 1, 6, {0x0000, 0x0001, 0x0002, 0x0003, 0xE000, 0xF000}});
        return rc;
    case 17:
        READS(m, {0x042A, 1, 3, {0x0000, 0x0004, 0x0008}});
        return rc;
    case 18:
        READS(m, {0x0006, 1, 1, {0x8004}});
        PR_DEBUG("read 0xD011 in cluster:0xE001");
        READS(m, {0xE001, 1, 1, {0xD011}});
        return rc;
    case 19:
        READS(m, {0x0405, 0xFF, 1, {0x0000}}, {0x0402, 0xFF, 1, {0x0000}}, {0x0400, 0xFF, 2, {0x0000, 0xF001}});
        return rc;
    case 20:
        READS(m, {0xE004, 1, 1, {0x0000}});
        return rc;
    default:
        PR_WARN("Waring: don't susport qx usQxDevId :0x%x.", kit);
        return -4;
    }
}

int ee00_send(const char *dev_id, const uint8_t *data, uint16_t len)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (dev_id) {
        if (kora_z3_id_to_eui(dev_id, m.eui64) != 0)
            return -2;
    } else {
        m.addr_mode = 2;
        m.broadcast = 1;
    }
    m.profile_id = 0x0104;
    m.cluster_id = Z3_EE00_CLUSTER;
    m.cmd_type = 2;
    m.cmd_id = 1;
    m.src_endpoint = 1;
    m.dst_endpoint = 1;
    m.data = (uint8_t *)data;
    m.data_len = len;
    return kora_z3_zcl_send(&m);
}

} // namespace

int kora_z3_zcl_read_attr(uint16_t cluster, uint8_t endpoint, const uint16_t *attrs, uint32_t count, z3_zcl_msg *msg)
{
    if (!attrs || !msg || count == 0)
        return -2;
    uint8_t data[2 * (Z3_READ_MAX + 1)];
    uint32_t n = count > Z3_READ_MAX ? Z3_READ_MAX : count;
    uint32_t len = 0;
    for (uint32_t i = 0; i < n; i++) {
        data[len++] = (uint8_t)attrs[i];
        data[len++] = (uint8_t)(attrs[i] >> 8);
    }
    uint16_t mark = msg->read_mode == Z3_READ_MODE_FEFE ? Z3_READ_MARK_FEFE
                    : msg->read_mode == Z3_READ_MODE_FEFD ? Z3_READ_MARK_FEFD
                                                          : 0;
    if (mark) {
        data[len++] = (uint8_t)mark;
        data[len++] = (uint8_t)(mark >> 8);
    }
    msg->cluster_id = cluster;
    msg->cmd_id = 0x00;
    msg->cmd_type = 1;
    msg->src_endpoint = 1;
    msg->dst_endpoint = endpoint;
    msg->addr_mode = msg->broadcast ? msg->addr_mode : 0;
    msg->data = data;
    msg->data_len = (uint16_t)len;
    int rc = kora_z3_zcl_send(msg);
    msg->data = nullptr;
    if (rc != 0)
        PR_ERR("Read attr failed:%d.", rc);
    return rc;
}

int kora_z3_identify_send(uint8_t endpoint, int type, uint16_t seconds, z3_zcl_msg *msg)
{
    if (!msg) {
        PR_ERR("pram is null");
        return -2;
    }
    uint16_t t;
    if (type == 0)
        t = seconds ? 0xFFFF : 0;
    else if (type == 1)
        t = seconds ? seconds : 3;
    else {
        PR_ERR("error IdentifyType : %d", type);
        return -4;
    }
    uint8_t d[2] = {(uint8_t)t, (uint8_t)(t >> 8)};
    msg->cluster_id = 0x0003;
    msg->cmd_type = 2;
    msg->cmd_id = 0x00;
    msg->src_endpoint = 1;
    msg->dst_endpoint = endpoint;
    msg->data = d;
    msg->data_len = 2;
    int rc = kora_z3_zcl_send(msg);
    msg->data = nullptr;
    return rc;
}

int kora_z3_dev_identify(const char *dev_id, uint32_t seconds)
{
    if (!dev_id || !kora_iot_get_dev_if(dev_id)) {
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
        return -1;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (kora_z3_id_to_eui(dev_id, m.eui64) != 0)
        return -1;
    m.profile_id = 0x0104;
    m.no_aps_retry = 1;
    return kora_z3_identify_send(1, 1, (uint16_t)(seconds > 5 ? 5 : seconds), &m) == 0 ? 0 : -1;
}

int kora_Z3_GetDevStatusPro_process(const char *dev_id, uint32_t uddd)
{
    int rc = -4;
    if (uddd & 0x80 && Z3_UDDD_PROFILE_KIND(uddd) == 2)
        return 0; // a child device of another maker: its father answers for it
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (kora_z3_id_to_eui(dev_id, m.eui64) != 0)
        return -2;
    m.read_mode = Z3_READ_MODE_FEFE;
    if (uddd & Z3_UDDD_BATTERY)
        m.no_aps_retry = 1;
    if (uddd & Z3_UDDD_PRIVATE) {
        if (uddd & Z3_UDDD_ENCRYPT) {
            PR_DEBUG("encrypt device daily sync status");
            return 0;
        }
        m.profile_id = 0x0104;
        kora_z3_com_pro_query_all(&m);
        if (Z3_UDDD_KIT_TYPE(uddd) == 8)
            kora_z3_dev_heart_query(dev_id);
        return 0;
    }
    if (kora_z3_uddd_is_std_reliable(uddd)) {
        PR_DEBUG("StdReliabe dataQuery");
        m.profile_id = 0x0104;
        kora_z3_std_reliable_query(&m);
        m.read_mode = Z3_READ_MODE_FEFE;
    }
    switch (Z3_UDDD_PROFILE_KIND(uddd)) {
    case 1:
        m.profile_id = 0xC05E;
        return light_link_reads(&m, uddd);
    case 3:
        PR_DEBUG("Green power device don't get tDevStatus");
        return 0;
    case 0:
        m.profile_id = 0x0104;
        return ha_reads(&m, dev_id, uddd);
    default:
        PR_WARN("Waring: don't susport qx profileid :0x%x.", Z3_UDDD_PROFILE_KIND(uddd));
        return rc;
    }
}

int kora_z3_dev_power_read(const char *dev_id, uint32_t uddd)
{
    if (!dev_id || strlen(dev_id) < 16)
        return -2;
    if (Z3_UDDD_PROFILE_KIND(uddd) != 0) {
        PR_WARN("Waring:Don't Support profiled: 0x%x.", Z3_UDDD_PROFILE_KIND(uddd));
        return 0;
    }
    if (uddd & Z3_UDDD_PRIVATE) {
        PR_DEBUG("Don't read power val.");
        return 0;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (kora_z3_id_to_eui(dev_id, m.eui64) != 0)
        return -2;
    m.profile_id = 0x0104;
    m.no_aps_retry = (uddd & Z3_UDDD_BATTERY) ? 1 : 0;
    const uint16_t power[] = {0x0020, 0x0021};
    return kora_z3_zcl_read_attr(0x0001, 1, power, 2, &m);
}

int kora_z3_all_dev_reread(void)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    m.profile_id = 0x0104;
    m.broadcast = 1;
    m.no_aps_retry = 1;
    const uint16_t attrs[] = {0x0001, 0xFFE6};
    return kora_z3_zcl_read_attr(0x0000, 1, attrs, 2, &m);
}

int kora_z3_dev_heart_query(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("Param is null");
        return -2;
    }
    if (kora_z3_get_permit()) {
        PR_DEBUG("Gateway is permit join or grp ota is ongoing. dev_id:%s", dev_id);
        if (!kora_iot_get_dev_dp_list(dev_id)) {
            PR_DEBUG("OPRT_NOT_FOUND");
            return 0;
        }
        int online = 0;
        if (gw_subdev_get_online_stat(dev_id, &online) == 0 && online == 1) {
            int rc = kora_iot_fresh_dev_hb(dev_id);
            if (rc != 0)
                PR_ERR("kora_iot_fresh_dev_hb err:%d", rc);
        }
        return 0;
    }
    subdev_dev_if *d = kora_iot_get_dev_if(dev_id);
    if (!d) {
        PR_ERR("do not found device dev_id:%s", dev_id);
        return -1;
    }
    // The Lua manager's query hook sees every query (its endpoint choice has no channel here).
    kora_zigbee_lc_dev_query(dev_id);
    if (d->tp != 3)
        return 0;
    uint32_t uddd = d->uddd;
    if ((uddd & 0x80) && Z3_UDDD_PROFILE_KIND(uddd) == 2) {
        // A child's heartbeat is the reliable transport's exchange through its father (its id is
        // no EUI-64).
        z3_dev_status_ops o = ops_copy();
        return o.reliable_trd_heart ? o.reliable_trd_heart(dev_id) : -4;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (kora_z3_id_to_eui(dev_id, m.eui64) != 0)
        return -2;
    m.profile_id = 0x0104;
    uint8_t ep = 1;
    if (Z3_UDDD_PROFILE_KIND(uddd) == 1 && Z3_UDDD_KIT_TYPE(uddd) == 1 && Z3_UDDD_SUB_TYPE(uddd) == 0) {
        m.profile_id = 0xC05E;
        kora_z3_zll_light_read_state(uddd, &m, 0);
        return 0;
    } else if (Z3_UDDD_PROFILE_KIND(uddd) == 0 && Z3_UDDD_KIT_TYPE(uddd) == 11 && Z3_UDDD_SUB_TYPE(uddd) == 0x10) {
        ep = 64;
    }
    const uint16_t ver[] = {0x0001};
    return kora_z3_zcl_read_attr(0x0000, ep, ver, 1, &m);
}

int kora_z3_dev_heart_query_by_eui(const z3_zcl_msg *msg)
{
    if (!msg)
        return -2;
    char id[17];
    kora_z3_eui_to_id(msg->eui64, id);
    return kora_z3_dev_heart_query(id);
}

int kora_z3_sub_report_ctr(const char *dev_id, uint8_t enable)
{
    if (dev_id && strlen(dev_id) != 16) {
        PR_ERR("kora_z3_sub_report_ctr device id error:%s", dev_id);
        return -2;
    }
    uint8_t d[5] = {0x02, 0x00, (uint8_t)(s_report_seq.fetch_add(1) + 1), 0x01, (uint8_t)(enable ? 1 : 0)};
    return ee00_send(dev_id, d, sizeof d);
}

int kora_z3_dev_wakeup(const char *dev_id)
{
    if (!dev_id || strlen(dev_id) != 16)
        return -2;
    uint8_t d[8] = {0x01, 0x01, (uint8_t)(s_wakeup_seq.fetch_add(1) + 1), 0x04, 0x01, 0xF4, 0x00, 0x0A};
    return ee00_send(dev_id, d, sizeof d);
}

void kora_z3_dev_status_set_ops(const z3_dev_status_ops *ops)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    s_ops = ops ? *ops : z3_dev_status_ops{};
}

z3_dev_status_ops kora_z3_dev_status_get_ops(void)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    return s_ops;
}

namespace {
void all_dev_reread_slot(const uint8_t *, uint32_t) { kora_z3_all_dev_reread(); }
} // namespace

int kora_z3_dev_status_init(void) { return kora_z3_msg_set_handler(HOST_MSG_ALL_DEV_REREAD, all_dev_reread_slot); }
