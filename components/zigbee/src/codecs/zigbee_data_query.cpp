// Zigbee gateway core: the DP query of a sub-device, as attribute reads or private query frames.
#include "zigbee_data_query.h"

#include "kora_z3_codec.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_dev_status.h"
#include "kora_z3_dp_layout.h"
#include "kora_z3_msg.h"
#include "kora_z3_svc.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

#define CL_ONOFF 0x0006
#define CL_LEVEL 0x0008
#define CL_COLOR 0x0300
#define CL_OCCUPANCY 0x0406
#define CL_MEASURE 0x0B04
#define CL_LIGHT_TIME 0xE003

std::atomic<uint16_t> s_private_seq{0};
std::atomic<uint8_t> s_zdo_seq{0};
std::mutex s_ops_mu;
z3_dp_query_ops s_ops = {};

uint32_t sub_type(uint32_t uddd) { return uddd & 0xFF; }
uint32_t dev_type(uint32_t uddd) { return (uddd >> 8) & 0xFF; }

// Reads the attributes of the cluster on an endpoint; the read's result is not examined.
void rd(z3_zcl_msg *msg, uint16_t cluster, uint8_t ep, std::initializer_list<uint16_t> attrs)
{
    kora_z3_zcl_read_attr(cluster, ep, attrs.begin(), (uint32_t)attrs.size(), msg);
}

// The DP's endpoint from the device's layout (endpoint 1 when the layout has none).
uint8_t dp_ep(uint8_t dpid, z3_zcl_msg *msg)
{
    msg->dst_endpoint = 1;
    kora_z3_set_apps_frame(dpid, msg);
    return msg->dst_endpoint;
}

void rd_dp(z3_zcl_msg *msg, uint8_t dpid, uint16_t cluster, std::initializer_list<uint16_t> attrs)
{
    rd(msg, cluster, dp_ep(dpid, msg), attrs);
}

void unsupported(uint8_t dpid) { PR_WARN("Waring: dpid[%d] don't susport query", dpid); }

} // namespace

void kora_z3_dp_query_set_ops(const z3_dp_query_ops *ops)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    if (ops)
        s_ops = *ops;
    else
        memset(&s_ops, 0, sizeof s_ops);
}

int kora_z3_uddd_is_com_dp(uint32_t uddd, uint32_t uddd2) { return kora_z3_uddd_is_private_std_query(uddd, uddd2); }

int kora_z3_dp_query_use_xm(uint32_t uddd)
{
    if (kora_z3_uddd_is_std_dev(uddd))
        return 0;
    if (kora_z3_uddd_is_xm_model(uddd))
        return 1;
    return (uddd >> 7) & 1;
}

int kora_z3_private_dp_query_send(const uint8_t *dpids, uint32_t cnt, z3_zcl_msg *msg, uint8_t command)
{
    if (!dpids || !msg) {
        PR_ERR("Parameter error.");
        return -2;
    }
    if (cnt > Z3_PRIVATE_QUERY_DP_MAX) {
        PR_ERR("Datapoint is too long.");
        return -2;
    }
    uint8_t *buf = (uint8_t *)pal_malloc(2 + cnt);
    if (!buf) {
        PR_ERR("malloc error.\n");
        return -3;
    }
    uint16_t seq = s_private_seq.fetch_add(1) + 1;
    buf[0] = (uint8_t)(seq >> 8);
    buf[1] = (uint8_t)seq;
    if (cnt)
        memcpy(buf + 2, dpids, cnt);
    int rc = kora_z3_com_pro_send(msg, buf, (uint16_t)(2 + cnt), command);
    pal_free(buf);
    return rc;
}

int kora_z3_com_dp_query(const recv_dp_query *query, z3_zcl_msg *msg)
{
    if (query->cnt == 0 || query->cnt > Z3_PRIVATE_QUERY_DP_MAX) {
        PR_ERR("kora_z3_com_dp_query count error, cnt %d.", (int)query->cnt);
        return -2;
    }
    return kora_z3_private_dp_query_send(query->dpid, query->cnt, msg, Z3_COM_PRO_CMD_DP_QUERY2);
}

int kora_z3_std_reliable_dp_query(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    if (query->cnt == 0)
        return kora_z3_std_reliable_query(msg);
    uint8_t priv[Z3_PRIVATE_QUERY_DP_MAX + 1];
    size_t np = 0;
    // The standard ids go through the profile route as a query of their own.
    size_t sz = sizeof(recv_dp_query) + Z3_PRIVATE_QUERY_DP_MAX + 1;
    recv_dp_query *std_q = (recv_dp_query *)pal_malloc(sz);
    if (!std_q) {
        PR_ERR("malloc error.\n");
        return -3;
    }
    memset(std_q, 0, sz);
    std_q->cmd_tp = query->cmd_tp;
    std_q->cid = query->cid;
    for (uint32_t i = 0; i < query->cnt; i++) {
        uint8_t id = query->dpid[i];
        const bool is_priv = kora_z3_dp_is_private_range(uddd, id) != 0;
        // An id that would pass one frame's ids makes it the query of all DPs.
        if ((is_priv ? np : std_q->cnt) >= Z3_PRIVATE_QUERY_DP_MAX) {
            pal_free(std_q);
            return kora_z3_std_reliable_query(msg);
        }
        if (is_priv)
            priv[np++] = id;
        else
            std_q->dpid[std_q->cnt++] = id;
    }
    int rc = 0;
    if (np) {
        const z3_zcl_msg base = *msg; // the private frame sets its own cluster and endpoints
        rc = kora_z3_private_dp_query_send(priv, (uint32_t)np, msg, Z3_COM_PRO_CMD_DP_QUERY);
        if (rc != 0)
            PR_ERR("Get device private dps error:%d.\n", rc);
        *msg = base;
    }
    if (std_q->cnt) {
        rc = kora_z3_dp_query_by_profile(uddd, std_q, msg);
        if (rc != 0)
            PR_ERR("Get device standard dps error:%d.\n", rc);
    }
    pal_free(std_q);
    return rc;
}

int kora_z3_dp_query_xm_onoff(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    if (kora_z3_uddd_is_xm_model(uddd)) {
        for (uint32_t i = 0; i < query->cnt; i++) {
            uint8_t id = query->dpid[i];
            if (id >= 1 && id <= 4) {
                rd_dp(msg, id, CL_ONOFF, {0x0000});
            } else if (id >= 7 && id <= 10) {
                PR_DEBUG("xm on off query");
                rd(msg, CL_ONOFF, (uint8_t)(id - 6), {0x4001, 0x4002});
            } else if (id == 101) {
                rd_dp(msg, id, CL_ONOFF, {0x8001});
            } else {
                unsupported(id);
            }
        }
    }
    if (!kora_z3_uddd_is_dimmable_switch(uddd))
        return 0;
    PR_DEBUG("special handle");
    for (uint32_t i = 0; i < query->cnt; i++) {
        uint8_t id = query->dpid[i];
        switch (id) {
        case 1:
        case 104:
            rd_dp(msg, id, CL_ONOFF, {0x0000});
            break;
        case 101:
            rd_dp(msg, id, CL_ONOFF, {0x5001});
            break;
        case 102:
            rd_dp(msg, id, CL_LEVEL, {0x0000});
            break;
        case 103:
            rd_dp(msg, id, CL_ONOFF, {0x5003});
            break;
        default:
            PR_WARN("Don't support dpid:%d.\n", id);
        }
    }
    return 0;
}

int kora_z3_dp_query_onoff_measure(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    (void)uddd;
    uint16_t measure[3];
    uint32_t nm = 0;
    for (uint32_t i = 0; i < query->cnt; i++) {
        uint8_t id = query->dpid[i];
        if (id >= 1 && id <= 6) {
            rd_dp(msg, id, CL_ONOFF, {0x0000});
        } else if (id >= 7 && id <= 12) {
            rd(msg, CL_ONOFF, (uint8_t)(id - 6), {0x4001, 0x4002});
        } else if (id == 15) {
            rd_dp(msg, id, CL_ONOFF, {0x8001});
        } else if (id == 16) {
            rd_dp(msg, id, CL_ONOFF, {0x5000});
        } else if (id >= 21 && id <= 23) {
            static const uint16_t attr[3] = {0x0508, 0x050B, 0x0505};
            if (nm < 3)
                measure[nm++] = attr[id - 21];
        } else {
            unsupported(id);
        }
    }
    if (nm) {
        PR_DEBUG("onoff measure smart plug query");
        kora_z3_zcl_read_attr(CL_MEASURE, 1, measure, nm, msg);
    }
    return 0;
}

int kora_z3_dp_query_onoff(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    if (kora_z3_dp_query_use_xm(uddd))
        return kora_z3_dp_query_xm_onoff(uddd, query, msg);
    return kora_z3_dp_query_onoff_measure(uddd, query, msg);
}

int kora_z3_dp_query_smart_plug(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    const bool xm = kora_z3_uddd_is_xm_model(uddd) != 0;
    for (uint32_t i = 0; i < query->cnt; i++) {
        uint8_t id = query->dpid[i];
        if (xm && id == 1) {
            rd_dp(msg, id, CL_ONOFF, {0x0000});
        } else if (xm && id == 11) {
            PR_DEBUG("xm smart plug query");
            rd(msg, CL_ONOFF, 1, {0x4001, 0x4002});
        } else if (!xm && id >= 1 && id <= 8) {
            rd_dp(msg, id, CL_ONOFF, {0x0000});
        } else if (!xm && id >= 9 && id <= 16) {
            rd(msg, CL_ONOFF, (uint8_t)(id - 8), {0x4001, 0x4002});
        } else {
            unsupported(id);
        }
    }
    if ((uddd >> 3) & 1) {
        PR_DEBUG("measure smart plug query");
        rd(msg, CL_MEASURE, 1, {0x0505, 0x0508, 0x050B});
    }
    return 0;
}

int kora_z3_dp_query_dimmable_switch(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    for (uint32_t i = 0; i < query->cnt; i++) {
        uint8_t id = query->dpid[i];
        switch (id) {
        case 1:
        case 7:
        case 104:
            rd_dp(msg, id, CL_ONOFF, {0x0000});
            break;
        case 2:
        case 8:
        case 105:
            rd_dp(msg, id, CL_LEVEL, {0x0000});
            break;
        case 3:
        case 9:
        case 106:
            rd_dp(msg, id, CL_LEVEL, {0xFC00});
            break;
        case 4:
        case 10:
            rd_dp(msg, id, CL_LEVEL, {0xFC02});
            break;
        case 6:
        case 12:
        case 103:
        case 108:
            rd_dp(msg, id, CL_ONOFF, {0x4001, 0x4002, 0x4003});
            break;
        case 102:
            rd_dp(msg, id, CL_ONOFF, {0x8001});
            break;
        case 5:
        case 11:
        case 13:
        case 101:
        case 107:
            PR_WARN("Don't support dpid:%d.\n", id);
            break;
        default:
            PR_WARN("Don't support dpid:%d.\n", id);
            return -1;
        }
    }
    rd(msg, CL_COLOR, 1, {(uint16_t)(sub_type(uddd) == 6 ? 0xF102 : 0xF002)});
    return 0;
}

int kora_z3_dp_query_light(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    if (kora_z3_uddd_is_dimmable_switch(uddd)) {
        PR_DEBUG("DimmableSwitch.");
        return kora_z3_dp_query_dimmable_switch(uddd, query, msg);
    }
    const uint32_t s = sub_type(uddd);
    const bool s5 = s == 5, s6 = s == 6, s16 = s == 16;
    for (uint32_t i = 0; i < query->cnt; i++) {
        uint8_t id = query->dpid[i];
        switch (id) {
        case 1:
            break;
        case 2:
            if (s5 || s6)
                rd_dp(msg, id, CL_COLOR, {0xF000});
            else if (!s16)
                rd_dp(msg, id, CL_LEVEL, {0x0000});
            break;
        case 3:
            if (s16)
                rd(msg, CL_LEVEL, 0x40, {0x0000});
            else
                rd_dp(msg, id, CL_LEVEL, {(uint16_t)(s6 ? 0xF000 : 0x0000)});
            break;
        case 4:
            if (s16)
                rd(msg, CL_LEVEL, 0x40, {0x0000});
            else
                rd_dp(msg, id, CL_COLOR, {(uint16_t)(s5 ? 0x0007 : s6 ? 0xE000 : 0x0000)});
            break;
        case 5:
            if (s6)
                rd_dp(msg, id, CL_COLOR, {0xE100});
            else
                rd_dp(msg, id, CL_COLOR, {0x0000, 0x0001, 0xF001});
            break;
        case 6:
            if (!s16)
                rd_dp(msg, id, CL_COLOR, {(uint16_t)(s6 ? 0xF003 : 0xF002)});
            break;
        case 7:
        case 8:
        case 9:
            PR_WARN("Don't dpid:%d.", id);
            break;
        case 89:
        case 90:
        case 91:
        case 92:
            if (s6)
                rd_dp(msg, id, CL_COLOR, {0xF102});
            else
                PR_WARN("dpid:%d ucQxType(%d) invalid.", id, (int)s);
            break;
        case 102:
            if (!s16)
                rd_dp(msg, id, CL_OCCUPANCY, {0x0010});
            break;
        case 103:
            if (!s16)
                rd_dp(msg, id, CL_COLOR, {0xF004});
            break;
        default:
            PR_WARN("Don't support dpid:%d.", id);
        }
    }
    if (s == 12) {
        uint8_t first = query->cnt ? query->dpid[0] : 0;
        PR_DEBUG("####dpid:%d.", first);
        if (first == 38) {
            PR_DEBUG("####time_attr:%p.", (void *)msg);
            rd(msg, CL_LIGHT_TIME, 1, {0xF013});
        } else {
            rd(msg, CL_LIGHT_TIME, 1, {0xF000, 0xF001, 0xF002, 0xF003});
        }
    }
    if (!s16)
        rd(msg, CL_COLOR, 1, {(uint16_t)(s6 ? 0xF102 : 0xF002)});
    rd(msg, CL_ONOFF, s16 ? 0x40 : 1, {0x0000});
    return 0;
}

int kora_z3_dp_query_zll(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    (void)query;
    const uint32_t t = dev_type(uddd);
    const uint8_t ep = (t == 1 && sub_type(uddd) == 0) ? 11 : 0xFF;
    if (t <= 3) {
        rd(msg, CL_LEVEL, ep, {0x0000});
        rd(msg, CL_COLOR, ep, {0x0000, 0x0001, 0x0007});
        rd(msg, CL_ONOFF, ep, {0x0000});
        return 0;
    }
    if (t == 4 || t == 5) {
        rd(msg, CL_ONOFF, ep, {0x0000});
        return 0;
    }
    return -4;
}

int kora_z3_dp_query_by_type(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    const uint32_t t = dev_type(uddd);
    switch (t) {
    case 2:
        return kora_z3_dp_query_onoff(uddd, query, msg);
    case 3:
    case 4:
        return kora_z3_dp_query_smart_plug(uddd, query, msg);
    case 11:
    case 12:
        return kora_z3_dp_query_light(uddd, query, msg);
    case 0:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
        return -4;
    default:
        PR_WARN("Waring: don't susport qx usQxDevId :0x%x.\n", t);
        return -4;
    }
}

int kora_z3_dp_query_by_profile(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg)
{
    const uint32_t kind = (uddd >> 16) & 0xF;
    switch (kind) {
    case 0:
        return kora_z3_dp_query_by_type(uddd, query, msg);
    case 1:
        return kora_z3_dp_query_zll(uddd, query, msg);
    case 2: {
        if (!((uddd >> 7) & 1))
            return -4;
        int (*trd)(const char *);
        {
            std::lock_guard<std::mutex> g(s_ops_mu);
            trd = s_ops.trd_dp_query;
        }
        return trd ? trd(query->cid) : -4;
    }
    default:
        PR_WARN("Waring: don't susport qx profileid :0x%x.\n", kind);
        return -4;
    }
}

int kora_z3_dp_query(const recv_dp_query *query)
{
    if (!query || !query->cid)
        return -2;
    subdev_dev_if *dev = kora_iot_get_dev_if(query->cid);
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", query->cid);
        return -1;
    }
    const uint32_t uddd = dev->uddd, uddd2 = dev->uddd2;
    z3_zcl_msg msg;
    memset(&msg, 0, sizeof msg);
    if (kora_z3_id_to_eui(query->cid, msg.eui64) != 0) {
        PR_ERR("do not found device dev_id:%s", query->cid);
        return -1;
    }
    const uint32_t kind = (uddd >> 16) & 0xF;
    if (kind == 0 || kind == 1)
        msg.profile_id = 0x0104;
    if (kora_z3_uddd_is_sleeper(uddd))
        msg.no_aps_retry = 1;
    msg.read_mode = Z3_READ_MODE_FEFD;
    msg.dst_endpoint = 1;
    PR_DEBUG("data query devid: %s, uddd: 0x%08x, uddd2: 0x%08x", query->cid, uddd, uddd2);
    if (kora_z3_uddd_is_com_dp(uddd, uddd2))
        return kora_z3_com_dp_query(query, &msg);
    if (kora_z3_uddd_is_std_reliable(uddd))
        return kora_z3_std_reliable_dp_query(uddd, query, &msg);
    return kora_z3_dp_query_by_profile(uddd, query, &msg);
}

int kora_z3_zdo_special_query(z3_zcl_msg *msg)
{
    if (!msg)
        return -2;
    uint8_t data[4] = {0, 0x1E, 0x01, 0x00};
    data[0] = (uint8_t)(s_zdo_seq.load() % 127);
    msg->cluster_id = 0x0FA0;
    msg->cmd_type = 3;
    msg->src_endpoint = 0;
    msg->dst_endpoint = 0;
    msg->data = data;
    msg->data_len = sizeof data;
    kora_z3_zcl_send(msg);
    s_zdo_seq++;
    data[3] = 0x01;
    int rc = kora_z3_zcl_send(msg);
    s_zdo_seq++;
    msg->data = nullptr;
    return rc;
}
