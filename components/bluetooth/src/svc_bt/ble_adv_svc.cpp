// Advertising payloads: flags, the service UUID 0xA201 and service data with the product id; the
// scan response with the name, status flags and the encrypted device id. While bound the product
// id is replaced by a form only an app knowing the login key and device id recognises.
#include "ble_adv_svc.h"

#include "ble_key.h"
#include "ble_svc_ctrl.h"
#include "ble_svc_state.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "pal_log.h"
#include "pal_workq_service.h"

#include <mutex>
#include <string.h>

namespace {

std::mutex s_name_mu;
char s_custom_name[BLE_ADV_NAME_MAX + 1];

uint8_t six_bit(char c)
{
    if (c >= '0' && c <= '9')
        return (uint8_t)(c - '0');
    if (c >= 'a' && c <= 'z')
        return (uint8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z')
        return (uint8_t)(c - 'A' + 36);
    return 0;
}

char six_bit_char(uint8_t v)
{
    if (v < 10)
        return (char)('0' + v);
    if (v < 36)
        return (char)('a' + v - 10);
    if (v < 62)
        return (char)('A' + v - 36);
    return '?';
}

void refresh_work(void *)
{
    ble_adv_data_build();
    ble_conf_param *c = ble_conf_get();
    kora_hal_bt_data adv = {c->adv_len, c->adv}, rsp = {c->rsp_len, c->rsp};
    if (c->ops.adv_update)
        c->ops.adv_update(&adv, &rsp);
    PR_DEBUG("ble adv && resp changed");
}

} // namespace

void ble_adv_refresh(void)
{
    GW_CNTL_S *g = get_gw_cntl();
    if (!g || g->gw_wsm.nc_tp == 0 || !ble_conf_get()->conf_inited.load())
        return;
    int r = pal_workq_schedule(WORKQ_HIGHTPRI, refresh_work, nullptr);
    if (r != 0)
        PR_ERR("pal_workq_schedule fail. %d", r);
}

void ble_dev_id_pack(const char *uuid, uint8_t out[16])
{
    for (int g = 0; g < 5; g++) {
        uint8_t a = six_bit(uuid[4 * g]), b = six_bit(uuid[4 * g + 1]), c = six_bit(uuid[4 * g + 2]),
                d = six_bit(uuid[4 * g + 3]);
        out[3 * g] = (uint8_t)(a << 2 | b >> 4);
        out[3 * g + 1] = (uint8_t)((b & 0x0F) << 4 | c >> 2);
        out[3 * g + 2] = (uint8_t)((c & 0x03) << 6 | d);
    }
    out[15] = 0xFF;
}

void ble_dev_id_unpack(const uint8_t in[16], char out[20])
{
    for (int g = 0; g < 5; g++) {
        const uint8_t *p = in + 3 * g;
        out[4 * g] = six_bit_char(p[0] >> 2);
        out[4 * g + 1] = six_bit_char((uint8_t)((p[0] & 0x03) << 4 | p[1] >> 4));
        out[4 * g + 2] = six_bit_char((uint8_t)((p[1] & 0x0F) << 2 | p[2] >> 6));
        out[4 * g + 3] = six_bit_char(p[2] & 0x3F);
    }
}

int ble_adv_name_set(const char *name)
{
    if (!name || strlen(name) > BLE_ADV_NAME_MAX)
        return -2;
    std::lock_guard<std::mutex> g(s_name_mu);
    snprintf(s_custom_name, sizeof s_custom_name, "%s", name);
    return 0;
}

const char *ble_adv_name_get(void) { return s_custom_name; }

int ble_product_id_set(uint32_t type, const uint8_t *pid, uint32_t pid_len, const char *uuid, const uint8_t *auth_key)
{
    if (pid_len > 16 || (pid_len && !pid) || !uuid || !auth_key) {
        PR_ERR("len:%d err", (int)pid_len);
        return -2;
    }
    ble_conf_param *c = ble_conf_get();
    c->pid_type = type;
    c->pid_len = (uint8_t)pid_len;
    memset(c->pid, 0, sizeof c->pid);
    if (pid_len)
        memcpy(c->pid, pid, pid_len);
    memset(c->dev_id, 0, sizeof c->dev_id);
    if (strlen(uuid) == 20) {
        ble_dev_id_pack(uuid, c->dev_id);
        c->uuid_len = 20;
    } else {
        memcpy(c->dev_id, uuid, strnlen(uuid, 16));
        c->uuid_len = 16;
    }
    memcpy(c->auth_key, auth_key, BLE_AUTH_KEY_LEN);
    return 0;
}

int ble_adv_data_build(void)
{
    ble_conf_param *c = ble_conf_get();
    uint8_t L = c->pid_len > 16 ? 16 : c->pid_len;
    uint8_t *a = c->adv;
    uint8_t *r = c->rsp;
    memset(a, 0, sizeof c->adv);
    memset(r, 0, sizeof c->rsp);
    const uint8_t head[] = {0x02, 0x01, 0x06, 0x03, 0x02, 0x01, 0xA2};
    memcpy(a, head, sizeof head);
    a[7] = (uint8_t)(L + 4);
    a[8] = 0x16;
    a[9] = 0x01;
    a[10] = 0xA2;
    a[11] = (uint8_t)c->pid_type;

    r[0] = 0x03;
    r[1] = 0x09;
    r[2] = c->name[0] ? (uint8_t)c->name[0] : 'Q';
    r[3] = c->name[0] ? (uint8_t)c->name[1] : 'X';
    r[4] = 0x19;
    r[5] = 0xFF;
    r[6] = 0xD0;
    r[7] = 0x07;
    uint8_t flags = 0;
    if (get_gw_nw_status() < 2)
        flags |= 0x01;
    if (c->user_cfg_set.load() && c->keep_adv.load())
        flags |= 0x02;
    bool bound = c->bound_flag.load() != 0;
    if (bound)
        flags |= 0x80;
    r[8] = flags;
    r[9] = 0x03;
    r[10] = c->uuid_len == 20 ? 3 : 0;
    uint16_t cap = netmgr_linkage_is_up(NETMGR_LINK_WIRED) ? 0x020C : 0x000C;
    r[11] = (uint8_t)(cap >> 8);
    r[12] = (uint8_t)cap;
    r[13] = 0x00;

    if (!bound) {
        memcpy(a + 12, c->pid, L);
        ble_dev_id_key_encrypt((const char *)c->pid, L, c->dev_id, 16, r + 14);
    } else {
        uint8_t key[16], ct[256];
        memcpy(key, c->login_key, BLE_RAND_LEN);
        memcpy(key + BLE_RAND_LEN, c->dev_id, 10);
        ble_hex_ecb_encrypt(key, c->dev_id, 16, ct);
        memcpy(a + 12, ct + 1, L);
        ble_dev_id_key_encrypt((const char *)(a + 12), L, c->dev_id, 16, r + 14);
        memset(key, 0, sizeof key);
    }
    c->adv_len = (uint8_t)(12 + L);
    c->rsp_len = BLE_RSP_LEN;
    BLE_SVC_DUMP("adv_data", a, c->adv_len);
    BLE_SVC_DUMP("rsp_data", r, c->rsp_len);
    return 0;
}
