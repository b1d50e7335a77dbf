// Child devices behind a father device: ids, binding on the father's request, frames through the
// father, online state and clean-up.
#include "kora_reliable_trd_dev.h"

#include "kora_encrypt.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_dev_status.h"
#include "kora_z3_uplink.h"
#include "zigbee_data_query.h"
#include "kora_zigbee_api.h"
#include "pal_log.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "thread_pool.h"
#include "uni_utilities.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

GW_THREAD_POOL_REQ_S s_req = {"trd_dev_del"};
std::atomic<GW_THREAD_POOL_HDL_S *> s_thr{nullptr};
uint16_t s_del_msg = 0;

int addr_len_of(uint8_t type)
{
    if (type == 1)
        return 2;
    PR_DEBUG("error trd_dev_type = %d", type);
    return 0;
}

void child_id(const char *father, const uint8_t *addr, char out[TRD_DEV_ID_BUF])
{
    snprintf(out, TRD_DEV_ID_BUF, "%.16s%s%02x%02x", father, "-v-", addr[0], addr[1]);
}

bool is_child_of(const subdev_dev_if *d, const char *father)
{
    return d->tp == 3 && kora_reliable_trd_dev_is_child(d->uddd) && strncmp(d->id, father, 16) == 0 &&
           strlen(d->id) > 16;
}

void del_msg_cb(GW_UNI_MSG_S *msg)
{
    if (!msg || !msg->data)
        return;
    const char *id = (const char *)msg->data;
    PR_DEBUG("delete dev: %s", id);
    int r = kora_iot_gw_unbind_dev(id);
    if (r != 0)
        PR_ERR("trd dev del err: %d.\n", r);
}

} // namespace

int kora_reliable_trd_dev_is_child(uint32_t uddd) { return (uddd & 0x80) && ((uddd >> 16) & 0x0F) == 2; }

int kora_reliable_trd_init(void)
{
    GW_THREAD_POOL_HDL_S *h = nullptr;
    int r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &h);
    if (r != 0) {
        PR_ERR("gw_thread_pool_get fail %d", r);
        return r;
    }
    r = gw_thread_pool_reg_msgcb(h, del_msg_cb, &s_del_msg);
    if (r != 0) {
        PR_ERR("gw_thread_pool_reg_msgcb error %d", r);
        return r;
    }
    s_thr = h;
    return 0;
}

int kora_reliable_trd_dev_id_get(const char *father_id, const uint8_t *data, int len, char *id, int id_size,
                                 int *consumed)
{
    if (!father_id || !data || len < 1 || !id || id_size < TRD_DEV_ID_BUF || !consumed)
        return -2;
    int al = addr_len_of(data[0]);
    if (al == 0)
        return -1;
    if (len < 2 * al + 1) {
        PR_ERR("trd_dev_addr_len err rpt_data_len = %d, trd_dev_type = %d", len, data[0]);
        return -1;
    }
    child_id(father_id, data + 1, id);
    *consumed = 1 + al;
    PR_DEBUG("get trd Device id:%s", id);
    return 0;
}

int kora_reliable_trd_dev_id_parse(const char *cid, int check_child, kora_trd_dev_addr *addr)
{
    if (!cid) {
        PR_ERR("trd_dev_id is null.");
        return -1;
    }
    int n = (int)strlen(cid);
    if (n < 19) {
        PR_ERR("trd_dev_id lenth error = %d.", n);
        return -1;
    }
    if (n - 19 != 4) {
        PR_ERR("trd_dev_id string lenth error = %d.", n - 19);
        return -1;
    }
    char father[17];
    snprintf(father, sizeof father, "%.16s", cid);
    if (!kora_iot_get_dev_if(father)) {
        PR_DEBUG("Father device not exists");
        return -2;
    }
    if (check_child && !kora_iot_get_dev_if(cid)) {
        PR_DEBUG("son device not exists");
        return -3;
    }
    uint8_t b[2];
    for (int i = 0; i < 2; i++) {
        const char hi = cid[19 + 2 * i], lo = cid[20 + 2 * i];
        if (!isxdigit((unsigned char)hi) || !isxdigit((unsigned char)lo)) {
            PR_ERR("trd_dev_id lenth error = %d.", n);
            return -4;
        }
        b[i] = (uint8_t)(uni_hex_value(hi) << 4 | uni_hex_value(lo));
    }
    if (addr) {
        addr->type = 1;
        addr->addr_len = 2;
        memcpy(addr->addr, b, 2);
    }
    return 1;
}

static kora_encrypt_cmd father_cmd(const char *father_id, uint32_t zcl_cmd)
{
    kora_encrypt_cmd c;
    memset(&c, 0, sizeof c);
    snprintf(c.dev_addr, sizeof c.dev_addr, "%.16s", father_id);
    c.fill_seq = 1;
    c.kind = ENCRYPT_KIND_PLAIN;
    c.result_kind = 3;
    c.zcl_cmd = zcl_cmd;
    return c;
}

int kora_reliable_trd_dev_query(const char *father_id, const kora_trd_dev_addr *addr)
{
    if (!father_id || !addr) {
        PR_ERR("pram is null");
        return -2;
    }
    if (strlen(father_id) != 16 || addr->type == 0 || addr->addr_len > 3) {
        PR_ERR("pram is invalid trd_dev->type = %d, trd_dev->addr_len = %d", addr->type, addr->addr_len);
        return -2;
    }
    kora_encrypt_cmd c = father_cmd(father_id, 0x30);
    c.data[2] = addr->type;
    memcpy(c.data + 3, addr->addr, addr->addr_len);
    c.data_len = (uint16_t)(3 + addr->addr_len);
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

int kora_reliable_trd_dev_send(const char *cid, uint32_t zcl_cmd, const uint8_t *data, int len)
{
    kora_trd_dev_addr a;
    if (kora_reliable_trd_dev_id_parse(cid, 0, &a) < 0)
        return -2;
    if (a.addr_len == 0 || a.addr_len > 3) {
        PR_ERR("build trd head err.");
        return -1;
    }
    char father[17];
    snprintf(father, sizeof father, "%.16s", cid);
    if (!kora_iot_get_dev_if(father)) {
        PR_ERR("father dev not exist");
        return -1;
    }
    kora_encrypt_cmd c = father_cmd(father, zcl_cmd);
    int head = 3 + a.addr_len;
    c.data[2] = a.type;
    memcpy(c.data + 3, a.addr, a.addr_len);
    if (len < 0 || head + len > ENCRYPT_CMD_SEND_MAX || (len > 0 && !data))
        return -2;
    if (len > 0)
        memcpy(c.data + head, data, (size_t)len);
    c.data_len = (uint16_t)(head + len);
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

int kora_reliable_trd_dev_bind_result(const char *cid, int result)
{
    int t = kora_reliable_trd_dev_id_parse(cid, 0, nullptr);
    if (t == -2) {
        PR_DEBUG("match type trd device, cid:%s, not hander", cid);
        return -1;
    }
    if (t != 1)
        return 0;
    PR_DEBUG("match type trd device, cid:%s.", cid);
    uint8_t ok = result == 0 ? 1 : 0;
    kora_reliable_trd_dev_send(cid, 0x32, &ok, 1);
    return 0;
}

int kora_reliable_trd_dev_deleted(const char *cid)
{
    int t = kora_reliable_trd_dev_id_parse(cid, 0, nullptr);
    if (t == -2) {
        PR_DEBUG("match trd device del, cid:%s, not hander.", cid);
        return 0;
    }
    if (t != 1)
        return -1;
    PR_DEBUG("match trd device del, cid:%s.", cid);
    kora_reliable_trd_dev_send(cid, 0x33, nullptr, 0);
    return 0;
}

int kora_reliable_trd_dev_dp_send(const char *cid, const uint8_t *data, int len)
{
    if (!cid || !data || len < TRD_DEV_DP_MIN || len > TRD_DEV_DP_MAX)
        return -2;
    return kora_reliable_trd_dev_send(cid, 0x35, data, len);
}

int kora_reliable_trd_dev_dp_query(const char *cid) { return kora_reliable_trd_dev_send(cid, 0x39, nullptr, 0); }

int kora_reliable_trd_dev_add(subdev_dev_if *father, const uint8_t *data, int len)
{
    if (!father || !data || len < 3)
        return -2;
    if (data[2] != 1) {
        PR_ERR("trd dev add type[%d] error", data[2]);
        return -1;
    }
    if (len < 13) {
        PR_ERR("trd dev add buf len[%d] error", len);
        return -1;
    }
    if (len - 5 > TRD_DEV_PID_MAX) {
        PR_ERR("trd dev add pid len[%d] error", len - 5);
        return -1;
    }
    char cid[TRD_DEV_ID_BUF];
    child_id(father->id, data + 3, cid);
    char pid[TRD_DEV_PID_MAX + 1];
    memcpy(pid, data + 5, (size_t)(len - 5));
    pid[len - 5] = 0;
    PR_DEBUG("Trd Device add uddd:%08x, trd_dev_id:%s, pid:%s", TRD_DEV_UDDD, cid, pid);
    const kora_zigbee_lc_cbs *cbs = kora_zigbee_lc_mgr_get_cbs();
    if (cbs && cbs->dev_join)
        cbs->dev_join(cid, pid, "1.0.0");
    int r = kora_iot_gw_bind_dev_attr(3, TRD_DEV_UDDD, 0, cid, pid, "1.0.0", nullptr, 0, 0, nullptr);
    if (r != 0) {
        PR_ERR("trd dev add err: %d.\n", r);
        return -1;
    }
    return 0;
}

int kora_reliable_trd_dev_del(subdev_dev_if *father, const uint8_t *data, int len)
{
    if (!father || !data || len < 3)
        return -2;
    int al = addr_len_of(data[2]);
    if (al == 0 || len != al + 4) {
        PR_ERR("trd dev del buf len[%d] error", len);
        return -1;
    }
    char cid[TRD_DEV_ID_BUF];
    child_id(father->id, data + 3, cid);
    PR_DEBUG("Trd Device del id:%s", cid);
    if (!kora_iot_get_dev_if(cid)) {
        PR_DEBUG("Device not exists");
        return 0;
    }
    int r = kora_iot_gw_unbind_dev(cid);
    if (r != 0) {
        PR_ERR("trd dev del err: %d.\n", r);
        return -1;
    }
    return 0;
}

void kora_reliable_trd_dev_father_online(const char *father_id, int online)
{
    if (!father_id)
        return;
    PR_INFO("father_dev[%s] is onlie stat change to %d, update all trd dev stat", father_id, online);
    subdev_node *cur = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cur)) {
        if (!is_child_of(d, father_id))
            continue;
        PR_DEBUG("set offline stat trd dev: %s", d->id);
        kora_iot_dev_online_update(d->id, online, 0);
    }
}

void kora_reliable_trd_dev_check(const char *dev_id)
{
    if (!dev_id)
        return;
    char father[17];
    snprintf(father, sizeof father, "%.16s", dev_id);
    if (!kora_iot_get_dev_if(father)) {
        PR_WARN("father_dev[%s] is not exist, clean list", father);
        kora_reliable_trd_dev_clean(father);
        return;
    }
    int father_online = 0;
    gw_subdev_get_online_stat(father, &father_online);
    if (father_online) {
        kora_iot_fresh_dev_hb(dev_id);
        return;
    }
    int self = 1;
    if (gw_subdev_get_online_stat(dev_id, &self) == 0 && self == 0)
        return;
    kora_reliable_trd_dev_father_online(father, 0);
}

int kora_reliable_trd_dev_clean(const char *father_id)
{
    if (!father_id)
        return -2;
    PR_DEBUG("trd_dev: clean list, father:%s", father_id);
    GW_THREAD_POOL_HDL_S *h = s_thr.load();
    int cnt = 0;
    subdev_node *cur = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cur)) {
        if (!is_child_of(d, father_id))
            continue;
        PR_DEBUG("unbind trd dev: %s", d->id);
        int r = h ? gw_thread_pool_post_msg_malloc(h, s_del_msg, d->id, (uint32_t)strlen(d->id) + 1) : -1;
        if (r != 0) {
            PR_ERR("gw_thread_pool_post_msg_malloc error %d", r);
            return r;
        }
        cnt++;
    }
    PR_DEBUG("trd_dev: clean list end, cnt = %d", cnt);
    return 0;
}

// ---- The Zigbee core's slots for child devices ----
namespace {

int slot_id_get(const char *father, const uint8_t *data, uint32_t len, char id[33], uint32_t *lead)
{
    int used = 0;
    int r = kora_reliable_trd_dev_id_get(father, data, (int)len, id, 33, &used);
    if (r == 0)
        *lead = (uint32_t)used;
    return r;
}

int slot_bind(const char *father, uint8_t type, const uint8_t *addr, uint32_t addr_len)
{
    kora_trd_dev_addr a;
    memset(&a, 0, sizeof a);
    a.type = type;
    a.addr_len = (uint8_t)(addr_len > 3 ? 3 : addr_len);
    if (addr && a.addr_len)
        memcpy(a.addr, addr, a.addr_len);
    if (addr_len > 3 || a.addr_len == 0)
        return -2;
    return kora_reliable_trd_dev_query(father, &a);
}

int slot_data_down(const char *child_id, const uint8_t *data, uint16_t len, z3_zcl_msg *)
{
    return kora_reliable_trd_dev_dp_send(child_id, data, len);
}

int slot_heart(const char *child_id)
{
    kora_reliable_trd_dev_check(child_id);
    return 0;
}

} // namespace

void kora_reliable_trd_ops_fill(void)
{
    z3_uplink_ops u = kora_z3_uplink_get_ops();
    u.trd_dev_id_get = slot_id_get;
    u.trd_dev_bind = slot_bind;
    kora_z3_uplink_set_ops(&u);
    z3_com_pro_ops c = kora_z3_com_pro_get_ops();
    c.reliable_trd_data_down = slot_data_down;
    kora_z3_com_pro_set_ops(&c);
    z3_dev_status_ops st = kora_z3_dev_status_get_ops();
    st.reliable_trd_heart = slot_heart;
    kora_z3_dev_status_set_ops(&st);
    static const z3_dp_query_ops q = {kora_reliable_trd_dev_dp_query};
    kora_z3_dp_query_set_ops(&q);
}

int kora_reliable_trd_dev_father_of(const subdev_dev_if *dev)
{
    if (!dev || dev->tp != 3 || kora_reliable_trd_dev_is_child(dev->uddd))
        return 0;
    // Reliable-protocol devices (bits 27-29) and other makers' bridges (profile kind 2).
    return ((dev->uddd >> 27) & 7) != 0 || ((dev->uddd >> 16) & 0x0F) == 2;
}
