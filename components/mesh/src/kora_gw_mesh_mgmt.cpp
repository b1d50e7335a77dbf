// The mesh manager's identity and node addresses.
#include "kora_gw_mesh_mgmt.h"

#include "gw_cntl.h"
#include "kora_iot_wd_api.h"
#include "kora_mesh_utils.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_wake.h"
#include "subdev_sdk_api.h"
#include "subdev_sigmesh.h"
#include "pal_mesh_prov.h"
#include "uni_time.h"

#include <atomic>

#include <stdio.h>
#include <strings.h>
#include <string.h>

namespace {

// Granted addresses. Its users (standard provisioning, the address distribution of fast
// provisioning) never run at once, so it has no lock of its own.
struct mesh_node_batch {
    // The number of usable entries in addrs, at most KORA_MESH_NODE_BATCH.
    uint32_t count;
    uint16_t addrs[KORA_MESH_NODE_BATCH];
    // The next address to hand out; once it reaches count, the batch is used up.
    uint16_t pos;
    uint32_t valid;
} s_batch;

// "mesh_source": decimal text with its NUL; 0 with the address, -1 when absent or unreadable.
int source_read(uint16_t *out)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    int rt = wd_common_read(KORA_MESH_SOURCE_KEY, &d, &n);
    if (rt != 0) {
        PR_ERR("read mesh src addr err: %d, retry get", rt);
        return -1;
    }
    // The stored bytes need not end in a NUL, so the scan stops at their length. Five digits
    // suffice for 65535; "70000" passes the length test but fails the range test.
    uint32_t len = (uint32_t)strnlen((const char *)d, n), v = 0;
    int ok = len > 0 && len <= 5 && kora_mesh_dec_str_to_int((const char *)d, len, &v) && v <= 0xFFFF;
    // Released before the verdict is looked at, so both outcomes free the buffer.
    wd_common_free(d);
    if (!ok) {
        PR_ERR("read mesh src addr err: %d, retry get", -9);
        return -1;
    }
    *out = (uint16_t)v;
    return 0;
}

} // namespace

// Obtains a new source address and stores it for later reads. The second request's address is not
// used, but its failure ends the fetch before anything is stored.
int kora_gw_mesh_source_node_fetch(uint16_t *out)
{
    uint16_t src = 0, tmp = 0;
    int rt = kora_iot_sigmesh_get_source_node(&src);
    if (rt != 0) {
        PR_ERR("kora_iot_sigmesh_get_source_node failed op_ret:%d", rt);
        return rt;
    }
    rt = kora_iot_sigmesh_get_source_node(&tmp);
    if (rt != 0) {
        PR_ERR("kora_iot_sigmesh_get_source_node tmp_addr failed op_ret:%d", rt);
        return rt;
    }
    char text[8];
    int n = snprintf(text, sizeof(text), "%u", src);
    // The length takes in the NUL: 1234 is stored as five bytes.
    rt = iot_wd_common_write(KORA_MESH_SOURCE_KEY, (const uint8_t *)text, (uint32_t)n + 1);
    if (rt != 0) {
        PR_ERR("wd write error: %d", rt);
        return rt;
    }
    // Reached only after the store succeeded, so the caller does not get an address that a later
    // read would miss.
    if (out)
        *out = src;
    return 0;
}

// Joins the network keys with the gateway's own address. The caller's record is written only when
// all parts are valid, and the local copies of the keys are zeroed on the way out.
int kora_gw_mesh_local_info_get(mesh_local_info *out)
{
    if (!out)
        return -2;
    subdev_sigmesh_net_info net;
    memset(&net, 0, sizeof(net));
    int rt = kora_iot_sigmesh_get_net_info(&net);
    if (rt != 0) {
        PR_ERR("kora_iot_sigmesh_get_net_info op_ret:%d", rt);
        return rt;
    }
    uint16_t src = 0;
    // The stored address wins; a new one is fetched only when the read fails.
    if (source_read(&src) != 0 && (rt = kora_gw_mesh_source_node_fetch(&src)) != 0) {
        memset(&net, 0, sizeof(net));
        return rt;
    }
    mesh_local_info info;
    memset(&info, 0, sizeof(info));
    info.src_addr = src;
    rt = 0;
    // 32 hex digits make a 16-byte key. The length is tested first so that the conversion has its
    // 32 characters.
    if (strlen(net.net_key) != 32 || strlen(net.app_key) != 32 ||
        !kora_mesh_hex_str_to_bytes(net.net_key, 32, info.net_key) ||
        !kora_mesh_hex_str_to_bytes(net.app_key, 32, info.app_key)) {
        PR_ERR("mesh net keys invalid");
        rt = -9;
    } else {
        *out = info;
    }
    memset(&net, 0, sizeof(net));
    memset(&info, 0, sizeof(info));
    return rt;
}

// Replaces the batch only after a successful grant; an error leaves the old one as it was. An
// empty grant also returns 0, so callers have to look at count.
int kora_gw_mesh_node_batch_refill(void)
{
    if (get_gw_nw_status() < GW_NW_STAT_CLOUD) {
        PR_ERR("Net Work Unavailable");
        return KORA_MESH_ERR_NO_NET;
    }
    subdev_sigmesh_nodes nodes;
    memset(&nodes, 0, sizeof(nodes));
    int rt = kora_iot_sigmesh_alloc_nodes(KORA_MESH_NODE_BATCH, &nodes);
    if (rt != 0) {
        PR_ERR("get free node list ret: %d", rt);
        return rt;
    }
    // A negative count becomes 0 and a large one is cut to the array, since it sizes the copy.
    uint32_t n = nodes.cnt < 0 ? 0 : (uint32_t)nodes.cnt;
    if (n > KORA_MESH_NODE_BATCH)
        n = KORA_MESH_NODE_BATCH;
    memcpy(s_batch.addrs, nodes.nodes, n * sizeof(uint16_t));
    s_batch.count = n;
    s_batch.pos = 0;
    s_batch.valid = 1;
    PR_NOTICE("nodeId_num: %d start: 0x%x", (int)n, n ? s_batch.addrs[0] : 0);
    return 0;
}

// Hands out the addresses in order and refills on demand: with count 3 and pos 3 the next call
// asks for a new batch and returns its first address. Nothing here takes an address back.
int kora_gw_mesh_node_addr_alloc(uint16_t *out)
{
    if (!out)
        return -2;
    if (!s_batch.valid || s_batch.pos >= s_batch.count) {
        int rt = kora_gw_mesh_node_batch_refill();
        if (rt == 0 && s_batch.count == 0)
            rt = -9; // every offered address was in use
        if (rt != 0) {
            PR_ERR("update addr err:%d", rt);
            return rt;
        }
    }
    *out = s_batch.addrs[s_batch.pos++];
    return 0;
}

// State 2 drops the stored source address, so the next kora_gw_mesh_local_info_get fetches a new
// one.
void kora_gw_mesh_gw_stat_notify(int state)
{
    PR_NOTICE("gw stat: %d", state);
    if (state != 2)
        return;
    int rt = iot_wd_common_delete(KORA_MESH_SOURCE_KEY);
    if (rt != 0)
        PR_ERR("wd delete error: %d", rt);
    else
        PR_NOTICE("delete flash local_addr");
}

// 0 stands for "not ours" as well as for an unreadable id or missing network information.
int kora_gw_mesh_is_local_addr(const char *id)
{
    if (!id)
        return 0;
    uint32_t addr = 0;
    if (!kora_mesh_hex_str_to_u32(id, (uint32_t)strlen(id), &addr))
        return 0;
    mesh_local_info info;
    if (kora_gw_mesh_local_info_get(&info) != 0)
        return 0;
    int r = info.src_addr == addr;
    memset(&info, 0, sizeof(info));
    return r;
}

namespace {
// Set once the provisioner has accepted the network information; it ends the attempts and the
// timed waits for them.
std::atomic<int> s_net_configured{0};
uint32_t s_last_cfg_s = 0; // the manager thread's own
bool s_cfg_tried = false;
} // namespace

int kora_gw_mesh_info_set(void)
{
    mesh_local_info info;
    int rt = kora_gw_mesh_local_info_get(&info);
    if (rt != 0) {
        PR_ERR("get net info err:%d", rt);
        return rt;
    }
    rt = pal_mesh_prov_set_local_info(info);
    memset(&info, 0, sizeof(info));
    if (rt != 0) {
        PR_ERR("bt hal set mesh info error: %d", rt);
        return rt;
    }
    s_net_configured = 1;
    PR_NOTICE("set mesh info success");
    return 0;
}

// The first attempt runs at once, later ones at least 15 seconds apart. After one at second 100,
// second 114 is skipped and 115 tries again.
void kora_gw_mesh_net_config_try(void)
{
    if (s_net_configured)
        return;
    uint32_t now = uni_time_get_posix();
    // Checked before the subtraction below, which would wrap to a huge value. The wait starts
    // afresh from the new time.
    if (s_cfg_tried && now < s_last_cfg_s) { // the clock went back
        s_last_cfg_s = now;
        return;
    }
    if (s_cfg_tried && now - s_last_cfg_s <= 14)
        return;
    s_cfg_tried = true;
    // Noted before the attempt, so a failed one waits its turn too.
    s_last_cfg_s = now;
    PR_NOTICE("start try net config");
    kora_gw_mesh_info_set();
}

int kora_gw_mesh_net_configured(void) { return s_net_configured; }

// 0 asks for an attempt now. With the last one at second 100 the next is due at 115000 ms, so at
// 112400 ms the answer is 2600.
uint32_t kora_gw_mesh_net_config_wait_ms(void)
{
    if (s_net_configured)
        return PAL_WAKE_FOREVER;
    if (!s_cfg_tried)
        return 0;
    // The next attempt in the first pass of the 15th second after the last one (a wall-clock
    // setting wakes the manager, which then reckons again).
    uint64_t due_ms = ((uint64_t)s_last_cfg_s + 15) * 1000u, now = uni_time_get_posix_ms();
    return due_ms > now ? (uint32_t)(due_ms - now) : 0;
}

namespace {
// The MAC goes in and the id comes out; an id still empty after the search means no match.
struct mac_search {
    char mac[34];
    char id[sizeof(((subdev_dev_if *)nullptr)->id)];
};

int mac_match_cb(subdev_dev_if *r, void *data)
{
    mac_search *s = (mac_search *)data;
    if (r->tp != 1 || r->sub_tp != 0 || strcasecmp(r->sm_mac, s->mac) != 0)
        return 0;
    snprintf(s->id, sizeof(s->id), "%s", r->id);
    return 1;
}
} // namespace

// The search only notes the id, and the unbind follows when the traversal is over. The result is
// logged, not returned: the answer is 0 in each case.
int kora_gw_mesh_dev_unbind_by_mac(const char *mac)
{
    if (!mac)
        return 0;
    mac_search s;
    memset(&s, 0, sizeof(s));
    snprintf(s.mac, sizeof(s.mac), "%.33s", mac);
    kora_iot_dev_traversal_cb(mac_match_cb, &s);
    if (s.id[0]) {
        int rt = kora_iot_gw_unbind_dev(s.id);
        PR_NOTICE("unbind dev %s by mac, ret:%d", s.id, rt);
    }
    return 0;
}
