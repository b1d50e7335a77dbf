// The provisioner's side of the SIG Mesh configuration protocol: the messages it sends to a new
// node (device key), the status messages and provisioning results it turns into workflow events,
// the composition parse into the table of models to bind, and small helpers.
#include "pal_mesh_prov_priv.h"

#include "kora_gw_mesh_dev.h"
#include "pal_log.h"

#include <string.h>

#include <mutex>

namespace {

constexpr uint32_t OP_COMPO_GET = 0x8008, OP_COMPO_STATUS = 0x0002;
constexpr uint32_t OP_APPKEY_ADD = 0x0000, OP_APPKEY_STATUS = 0x8003;
constexpr uint32_t OP_MODEL_APP_BIND = 0x803D, OP_MODEL_APP_STATUS = 0x803E;
constexpr uint32_t OP_NET_TX_SET = 0x8024, OP_NET_TX_STATUS = 0x8025;
// Network transmit: count 3 in bits 0-2, interval steps 1 in bits 3-7.
constexpr uint8_t NET_TX_PARAM = 0x0B;
// Page byte, then CID, PID, VID, CRPL and features before the first element.
constexpr uint32_t COMPO_HDR = 11;

// The active-model table and the node it was parsed for (thread "provision" alone writes them;
// the mutex lets a test read a copy).
std::mutex s_mu;
pal_mesh_prov_active_model s_models[PAL_MESH_PROV_ACTIVE_MAX];
mesh_node_info s_node;

int send_cfg(const mesh_node_info *node, uint32_t opcode, const uint8_t *data, uint8_t len)
{
    pal_mesh_model_msg m = {opcode, 0, 0, len, data};
    return pal_ble_mesh_config_msg_send(*node, &m);
}

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void active_model_add(uint16_t elem, uint32_t model)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (pal_mesh_prov_active_model &m : s_models) {
        if (!m.used) {
            m.used = 1;
            m.bound = 0;
            m.elem_addr = elem;
            m.app_key_idx = 0;
            m.model_id = model;
            PR_DEBUG("Active Model[0x%02x]", model);
            return;
        }
    }
}

void post_status(int32_t type, uint16_t src)
{
    pal_mesh_prov_event e;
    memset(&e, 0, sizeof(e));
    e.type = type;
    e.node.addr = src;
    if (pal_mesh_prov_event_post(&e) != 0)
        PR_ERR("prov event(%d) post err", (int)type);
}

void config_status_handle(const pal_mesh_rx_msg &m)
{
    const uint8_t *p = m.data;
    uint8_t len = m.data_len;
    switch (m.opcode) {
    case OP_COMPO_STATUS: {
        pal_mesh_prov_event e;
        memset(&e, 0, sizeof(e));
        e.type = MESH_PROV_COMPO_RECV;
        e.node.addr = m.src_addr;
        if (len)
            memcpy(e.data, p, len);
        e.data_len = len;
        if (pal_mesh_prov_event_post(&e) != 0)
            PR_ERR("prov event(%d) post err", (int)e.type);
        break;
    }
    case OP_APPKEY_STATUS:
        if (len < 4) {
            PR_ERR("[0x%04x]appkey status short:%u", m.src_addr, len);
        } else if (p[0] == 0) {
            PR_NOTICE("appkey add success");
            post_status(MESH_PROV_APPKEY_ADDED, m.src_addr);
        } else {
            PR_ERR("[0x%04x]appkey add status:%u", m.src_addr, p[0]);
        }
        break;
    case OP_NET_TX_STATUS:
        if (len < 1) {
            PR_ERR("[0x%04x]net transmit status short", m.src_addr);
            break;
        }
        PR_NOTICE("net transmit count:%u steps:%u", p[0] & 7, p[0] >> 3);
        post_status(MESH_PROV_NET_TX_DONE, m.src_addr);
        break;
    case OP_MODEL_APP_STATUS: {
        if (len < 7) {
            PR_ERR("[0x%04x]model app status short:%u", m.src_addr, len);
            break;
        }
        if (p[0] != 0) {
            PR_ERR("[0x%04x]model app bind status:%u", m.src_addr, p[0]);
            break;
        }
        pal_mesh_prov_event e;
        memset(&e, 0, sizeof(e));
        e.type = MESH_PROV_MODEL_BOUND;
        e.node.addr = m.src_addr;
        e.elem_addr = le16(p + 1);
        e.model_id = len == 7 ? le16(p + 5) : le32(p + 5);
        PR_NOTICE("appkey bind model success[0x%02x], element_addr[0x%02x]", e.model_id, e.elem_addr);
        if (pal_mesh_prov_event_post(&e) != 0)
            PR_ERR("prov event(%d) post err", (int)e.type);
        break;
    }
    default:
        break;
    }
}

} // namespace

int pal_mesh_prov_compo_get_send(const mesh_node_info *node)
{
    uint8_t page = 0;
    int rt = send_cfg(node, OP_COMPO_GET, &page, 1);
    PR_NOTICE("[0x%02x]composition get:%d", node->addr, rt);
    return rt;
}

int pal_mesh_prov_appkey_add_send(const mesh_node_info *node)
{
    // NetKeyIndex 0 and AppKeyIndex 0 packed in 3 octets, then the key.
    uint8_t p[19] = {0};
    if (pal_mesh_prov_app_key_get(p + 3) != 0)
        PR_ERR("no application key yet");
    int rt = send_cfg(node, OP_APPKEY_ADD, p, sizeof(p));
    memset(p, 0, sizeof(p));
    PR_NOTICE("[0x%02x]appkey add:%d", node->addr, rt);
    return rt;
}

int pal_mesh_prov_model_bind_send(const mesh_node_info *node, uint16_t elem, uint32_t model)
{
    uint8_t p[8] = {(uint8_t)elem, (uint8_t)(elem >> 8), 0, 0, (uint8_t)model, (uint8_t)(model >> 8),
                    (uint8_t)(model >> 16), (uint8_t)(model >> 24)};
    int rt = send_cfg(node, OP_MODEL_APP_BIND, p, sizeof(p));
    PR_NOTICE("***************Bind appkey[%d] to model[0x%02x], element_addr[0x%02x]", rt, model, elem);
    return rt;
}

int pal_mesh_prov_net_tx_send(const mesh_node_info *node)
{
    int rt = send_cfg(node, OP_NET_TX_SET, &NET_TX_PARAM, 1);
    PR_NOTICE("[0x%02x]net transmit set:%d", node->addr, rt);
    return rt;
}

void pal_mesh_prov_on_stack_event(const pal_mesh_event *evt)
{
    if (!evt)
        return;
    if (evt->type == PAL_MESH_EVT_PROV_RESULT) {
        PR_NOTICE("Receive Invite Event(%d)", (int)evt->word);
        if (evt->word != 0)
            return; // the invitation's retry covers it
        pal_mesh_prov_event e;
        memset(&e, 0, sizeof(e));
        e.type = MESH_PROV_INVITE_DONE;
        e.node.addr = evt->data.prov.addr;
        memcpy(e.node.dev_key, evt->data.prov.dev_key, sizeof(e.node.dev_key));
        if (pal_mesh_prov_event_post(&e) != 0)
            PR_ERR("prov event(%d) post err", (int)e.type);
        memset(&e, 0, sizeof(e));
    } else if (evt->type == PAL_MESH_EVT_CFG_MSG) {
        config_status_handle(evt->data.msg);
    }
}

int pal_mesh_prov_model_filter(uint32_t model, uint16_t pk_type, uint16_t uddd_ext)
{
    if (model == PAL_MESH_VENDOR_MODEL_SRV)
        return (int)PAL_MESH_VENDOR_MODEL_CLI;
    if (uddd_ext & 0x0200)
        return -1;
    uint16_t cls = pk_type & 0x30F0;
    bool light = cls == 0x1010 || cls == 0x3010;
    switch (model) {
    case 0x1000:
        return 0x1001; // Generic OnOff
    case 0x1300:
        return light ? 0x1302 : -1; // Light Lightness
    case 0x1306:
        return light ? 0x1305 : -1; // Light CTL Temperature
    case 0x1307:
        return light ? 0x1309 : -1; // Light HSL
    default:
        return -1;
    }
}

void pal_mesh_prov_active_clear(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(s_models, 0, sizeof(s_models));
    memset(&s_node, 0, sizeof(s_node));
}

int pal_mesh_prov_compo_parse(const mesh_node_info *node, const uint8_t *compo, uint32_t len)
{
    pal_mesh_prov_active_clear();
    if (!node || !compo)
        return -1;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_node = *node;
    }
    if (len < COMPO_HDR) {
        PR_ERR("[0x%04x]composition short:%u", node->addr, len);
        return -1;
    }
    PR_NOTICE("Compo parsed: src=0x%04x cid=0x%04x pid=0x%04x vid=0x%04x rpl=%d features=0x%04x\r\n", node->addr,
              le16(compo + 1), le16(compo + 3), le16(compo + 5), le16(compo + 7), le16(compo + 9));
    uint16_t pk_type = (uint16_t)(node->uuid[6] << 8 | node->uuid[7]);
    uint16_t uddd_ext = le16(compo + 3);
    uint32_t off = COMPO_HDR;
    for (uint16_t e = 0; off < len; e++) {
        if (len - off < 4)
            return -1;
        uint8_t s = compo[off + 2], v = compo[off + 3];
        off += 4;
        uint16_t elem = (uint16_t)(node->addr + e);
        if (s > 0 && len - off < 2u * s)
            return -2;
        for (uint8_t i = 0; i < s; i++, off += 2) {
            uint16_t m = le16(compo + off);
            if (pal_mesh_prov_model_filter(m, pk_type, uddd_ext) >= 0)
                active_model_add(elem, m);
        }
        if (v > 0 && len - off < 4u * v)
            return -3;
        for (uint8_t i = 0; i < v; i++, off += 4) {
            uint32_t m = le32(compo + off);
            if (pal_mesh_prov_model_filter(m, pk_type, uddd_ext) == (int)PAL_MESH_VENDOR_MODEL_CLI)
                active_model_add(elem, m);
        }
    }
    return 0;
}

void pal_mesh_prov_active_models(pal_mesh_prov_active_model out[PAL_MESH_PROV_ACTIVE_MAX])
{
    std::lock_guard<std::mutex> g(s_mu);
    memcpy(out, s_models, sizeof(s_models));
}

int pal_mesh_prov_bind_next(void)
{
    pal_mesh_prov_active_model models[PAL_MESH_PROV_ACTIVE_MAX];
    mesh_node_info node;
    {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(models, s_models, sizeof(models));
        node = s_node;
    }
    int tried = 0;
    for (const pal_mesh_prov_active_model &m : models) {
        if (!m.used || m.bound)
            continue;
        PR_DEBUG("Rest Model[0x%0x][0x%02x]", m.model_id, m.elem_addr);
        tried++;
        if (pal_mesh_prov_model_bind_send(&node, m.elem_addr, m.model_id) == 0)
            break;
    }
    memset(&node, 0, sizeof(node));
    return tried;
}

int pal_mesh_prov_active_model_bound(uint16_t elem, uint32_t model)
{
    std::lock_guard<std::mutex> g(s_mu);
    int left = 0;
    for (pal_mesh_prov_active_model &m : s_models) {
        if (m.used && m.elem_addr == elem && m.model_id == model)
            m.bound = 1;
        if (m.used && !m.bound)
            left++;
    }
    return left;
}

uint32_t pal_mesh_prov_opcode_get(const uint8_t *p)
{
    if (!p)
        return 0;
    switch (p[0] >> 6) {
    case 3:
        return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    case 2:
        return (uint32_t)p[0] << 8 | p[1];
    default:
        return p[0];
    }
}

const char *pal_mesh_prov_hex_str(const uint8_t *p, uint32_t len)
{
    static thread_local char bufs[4][137];
    static thread_local unsigned turn = 0;
    char *out = bufs[turn];
    turn = (turn + 1) % 4;
    static const char hex[] = "0123456789abcdef";
    if (!p)
        len = 0;
    if (len > 68)
        len = 68;
    for (uint32_t i = 0; i < len; i++) {
        out[2 * i] = hex[p[i] >> 4];
        out[2 * i + 1] = hex[p[i] & 15];
    }
    out[2 * len] = '\0';
    return out;
}

void mesh_list_node_remove(void **head, void *node) { kora_mesh_list_unlink(head, node); }

void mesh_list_node_append(void *head, void *node)
{
    void *h = head;
    kora_mesh_list_append(&h, node);
}
