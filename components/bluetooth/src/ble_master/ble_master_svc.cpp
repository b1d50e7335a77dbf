// Link services of the central: the proxy write and the bound-device lookup.
#include <stdio.h>
#include <string.h>

#include "ble_master.h"
#include "pal_ble.h"
#include "pal_log.h"

#define PROXY_ANSWER_MAX 30 // the answer buffer of the command control
#define PROXY_SLOT 5 // char_handles slot of the Mesh Proxy Data In characteristic (0x2ADD)

int kora_ble_master_proxy_set(const uint8_t mac[6], uint16_t value)
{
    if (!mac)
        return -2;
    ble_link_node c;
    int r = kora_ble_master_node_copy(mac, &c);
    if (r != 0) {
        PR_ERR("not find");
        return r;
    }
    if (c.stat != BLE_LINK_SESSION_OPEN || c.link_kind != 2) {
        PR_ERR("proxy set err");
        return -1;
    }
    uint8_t answer[PROXY_ANSWER_MAX];
    uint32_t len = sizeof(answer);
    pal_ble_mesh_cmd cmd = {0, value};
    r = pal_ble_mesh_command_control(cmd, answer, &len);
    if (r != 0) {
        PR_ERR("command_control error %d", r);
        return r;
    }
    uint16_t h = c.char_handles[PROXY_SLOT];
    PR_DEBUG("proxy handle value=0x%x", h);
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "proxy value:", 64, answer, (int)len);
    pal_ble_peer peer;
    memset(&peer, 0, sizeof(peer));
    peer.conn_handle = (uint16_t)c.conn_handle;
    peer.write_handle = peer.notify_handle = peer.read_handle = peer.cccd_handle = 0xFFFF;
    peer.h_2b12 = peer.h_2a26 = peer.spare = 0xFFFF;
    peer.h_2add = h;
    peer.addr_type = (uint8_t)c.addr_type;
    pal_ble_data d = {(uint16_t)len, answer};
    r = pal_ble_client_write(peer, &d);
    if (r != 0)
        PR_ERR("proxy send err %d", r);
    return r;
}

typedef struct {
    char mac[13];
    kora_bt_subdev_info *out;
    int found;
} bound_find;

static int bound_visit(const kora_bt_subdev_info *dev, void *arg)
{
    bound_find *f = (bound_find *)arg;
    if (dev->tp != 1 || dev->sub_tp != 1 || strncmp(dev->sm_mac, f->mac, 12) != 0)
        return 0;
    *f->out = *dev;
    f->found = 1;
    return 1;
}

int kora_ble_master_bound_dev_find(const uint8_t mac[6], kora_bt_subdev_info *out)
{
    if (!mac || !out)
        return -6;
    bound_find f;
    memset(&f, 0, sizeof(f));
    snprintf(f.mac, sizeof(f.mac), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    f.out = out;
    kora_bt_svc_subdev_walk(bound_visit, &f);
    return f.found ? 0 : -6;
}
