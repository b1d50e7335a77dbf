// Mesh command set: payload builders over the one NCP exchange (kora_gecko_mesh_exchange).
#include "mesh_host/kora_gecko_mesh_cmd.h"
#include "ncp_bytes.h"

#include <string.h>

namespace {

// Class ids of the BGAPI commands used here.
enum : uint8_t {
    CLS_LE_GAP = 0x03,
    CLS_MESH_NODE = 0x14,
    CLS_MESH_PROV = 0x15,
    CLS_MESH_VENDOR = 0x19,
    CLS_MESH_GENERIC_CLIENT = 0x1E,
    CLS_MESH_TEST = 0x22,
    CLS_MESH_CONFIG_CLIENT = 0x27,
    CLS_USER = 0xFF,
};

constexpr uint16_t VENDOR_COMPANY = 0x07D0;
constexpr uint16_t VENDOR_MODEL = 0x0005;
constexpr uint8_t DDB_ELEMENTS = 8;

// Little-endian payload writer over a fixed area; the largest payload here is under 300 bytes.
struct Payload {
    uint8_t b[300];
    uint16_t n = 0;
    Payload &u8(uint8_t v)
    {
        b[n++] = v;
        return *this;
    }
    Payload &u16(uint16_t v) { return u8((uint8_t)v).u8((uint8_t)(v >> 8)); }
    Payload &u32(uint32_t v) { return u16((uint16_t)v).u16((uint16_t)(v >> 16)); }
    Payload &raw(const uint8_t *p, uint16_t len)
    {
        if (len)
            memcpy(b + n, p, len);
        n = (uint16_t)(n + len);
        return *this;
    }
    Payload &array(const uint8_t *p, uint8_t len) { return u8(len).raw(p, len); }
};


int send(uint8_t cls, uint8_t id, const Payload &p)
{
    return kora_gecko_mesh_exchange(cls, id, p.b, p.n, nullptr, 0, nullptr);
}

// A command whose response carries return fields of want bytes: a short response is no answer.
int send_ret(uint8_t cls, uint8_t id, const Payload &p, uint8_t *ret, uint16_t want)
{
    uint16_t got = 0;
    int rt = kora_gecko_mesh_exchange(cls, id, p.b, p.n, ret, want, &got);
    if (rt == 0 && got < want)
        return (int)KORA_GECKO_RESULT_NO_RSP;
    return rt;
}

int send_handle(uint8_t id, const Payload &p, uint32_t *handle)
{
    uint8_t ret[4] = {0};
    int rt = send_ret(CLS_MESH_CONFIG_CLIENT, id, p, ret, sizeof ret);
    if (handle)
        *handle = rt == 0 ? ncp_le32(ret) : 0;
    return rt;
}

int model_sub(uint8_t id, uint16_t server, uint8_t elem_idx, uint16_t vendor, uint16_t model, uint16_t sub_addr,
              uint32_t *handle)
{
    Payload p;
    p.u16(0).u16(server).u8(elem_idx).u16(vendor).u16(model).u16(sub_addr);
    return send_handle(id, p, handle);
}

} // namespace

int kora_gecko_cmd_le_gap_set_adv_data(uint8_t handle, const uint8_t *data, uint16_t len)
{
    if (len > KORA_GECKO_ADV_DATA_MAX)
        return (int)KORA_GECKO_RESULT_TOO_LONG;
    Payload p;
    p.u8(handle).u8(0).array(data, (uint8_t)len);
    return send(CLS_LE_GAP, 0x0C, p);
}

int kora_gecko_cmd_le_gap_set_adv_timing(uint8_t handle, uint32_t intv_min, uint32_t intv_max, uint16_t duration)
{
    Payload p;
    p.u8(handle).u32(intv_min).u32(intv_max).u16(duration).u8(0);
    return send(CLS_LE_GAP, 0x0E, p);
}

int kora_gecko_cmd_le_gap_start_adv(uint8_t handle)
{
    Payload p;
    p.u8(handle).u8(4).u8(0);
    return send(CLS_LE_GAP, 0x14, p);
}

int kora_gecko_cmd_le_gap_stop_adv(uint8_t handle)
{
    Payload p;
    p.u8(handle);
    return send(CLS_LE_GAP, 0x15, p);
}

int kora_gecko_cmd_mesh_node_get_ivupdate_state(uint32_t *iv_index, uint8_t *state)
{
    Payload p;
    uint8_t ret[5] = {0};
    int rt = send_ret(CLS_MESH_NODE, 0x0D, p, ret, sizeof ret);
    if (iv_index)
        *iv_index = rt == 0 ? ncp_le32(ret) : 0;
    if (state)
        *state = rt == 0 ? ret[4] : 0;
    return rt;
}

int kora_gecko_cmd_mesh_prov_scan_start(void) { return send(CLS_MESH_PROV, 0x01, Payload()); }
int kora_gecko_cmd_mesh_prov_scan_stop(void) { return send(CLS_MESH_PROV, 0x3A, Payload()); }

int kora_gecko_cmd_mesh_prov_create_network(const uint8_t net_key[16])
{
    Payload p;
    p.array(net_key, 16);
    return send(CLS_MESH_PROV, 0x03, p);
}

int kora_gecko_cmd_mesh_prov_create_appkey(const uint8_t app_key[16])
{
    Payload p;
    p.u16(0).array(app_key, 16);
    return send(CLS_MESH_PROV, 0x07, p);
}

int kora_gecko_cmd_mesh_prov_set_oob_requirements(void)
{
    Payload p;
    p.u8(0).u8(1).u16(0).u16(0).u8(0).u8(0);
    return send(CLS_MESH_PROV, 0x0A, p);
}

int kora_gecko_cmd_mesh_prov_ddb_get(const uint8_t *uuid, uint8_t uuid_len, uint8_t dev_key[16], uint16_t *netkey_idx,
                                     uint16_t *addr, uint8_t *elem_num)
{
    Payload p;
    p.array(uuid, uuid_len);
    uint8_t ret[21] = {0};
    int rt = send_ret(CLS_MESH_PROV, 0x16, p, ret, sizeof ret);
    if (rt != 0)
        memset(ret, 0, sizeof ret);
    if (dev_key)
        memcpy(dev_key, ret, 16);
    if (netkey_idx)
        *netkey_idx = ncp_le16(ret + 16);
    if (addr)
        *addr = ncp_le16(ret + 18);
    if (elem_num)
        *elem_num = ret[20];
    return rt;
}

int kora_gecko_cmd_mesh_prov_ddb_delete(const uint8_t uuid[16])
{
    Payload p;
    p.raw(uuid, 16);
    return send(CLS_MESH_PROV, 0x17, p);
}

int kora_gecko_cmd_mesh_prov_ddb_add(const uint8_t uuid[16], const uint8_t dev_key[16], uint16_t addr, uint8_t elem_num)
{
    Payload p;
    p.raw(uuid, 16).raw(dev_key, 16).u16(0).u16(addr).u8(elem_num);
    return send(CLS_MESH_PROV, 0x18, p);
}

int kora_gecko_cmd_mesh_prov_ddb_list(void) { return send(CLS_MESH_PROV, 0x19, Payload()); }

int kora_gecko_cmd_mesh_prov_provision(uint16_t addr, const uint8_t uuid[16])
{
    Payload p;
    p.u8(0).u16(addr).u8(DDB_ELEMENTS).u8(0).array(uuid, 16);
    return send(CLS_MESH_PROV, 0x35, p);
}

int kora_gecko_cmd_mesh_prov_initialize_network(uint16_t own_addr)
{
    Payload p;
    p.u16(own_addr).u32(0);
    return send(CLS_MESH_PROV, 0x37, p);
}

int kora_gecko_cmd_mesh_prov_abort(const uint8_t uuid[16])
{
    Payload p;
    p.raw(uuid, 16).u8(4);
    return send(CLS_MESH_PROV, 0x41, p);
}

int kora_gecko_cmd_mesh_vendor_model_send(uint16_t dst, uint8_t opcode, const uint8_t *data, uint16_t len)
{
    if (len > KORA_GECKO_VENDOR_PAYLOAD_MAX)
        return (int)KORA_GECKO_RESULT_TOO_LONG; // refused unsent
    Payload p;
    p.u16(0).u16(VENDOR_COMPANY).u16(VENDOR_MODEL).u16(dst).u8(0).u16(0).u8(0).u8(opcode & 0x3F).u8(1);
    p.array(data, (uint8_t)len);
    return send(CLS_MESH_VENDOR, 0x00, p);
}

int kora_gecko_cmd_mesh_vendor_model_init(void)
{
    Payload p;
    p.u16(0).u16(VENDOR_COMPANY).u16(VENDOR_MODEL).u8(1).u8(19);
    for (uint8_t op = 0x00; op <= 0x13; op++)
        if (op != 0x0A)
            p.u8(op);
    return send(CLS_MESH_VENDOR, 0x04, p);
}

int kora_gecko_cmd_mesh_generic_client_get(uint16_t model, uint16_t server, uint8_t type)
{
    Payload p;
    p.u16(model).u16(0).u16(server).u16(0).u8(type);
    return send(CLS_MESH_GENERIC_CLIENT, 0x00, p);
}

int kora_gecko_cmd_mesh_generic_client_set(uint16_t model, uint16_t server, uint8_t tid, uint32_t transition,
                                           uint16_t delay, uint16_t flags, uint8_t type, const uint8_t *data,
                                           uint16_t len)
{
    if (len > KORA_GECKO_GENERIC_PARAM_MAX)
        return (int)KORA_GECKO_RESULT_TOO_LONG; // refused unsent
    Payload p;
    p.u16(model).u16(0).u16(server).u16(0).u8(tid).u32(transition).u16(delay).u16(flags).u8(type);
    p.array(data, (uint8_t)len);
    return send(CLS_MESH_GENERIC_CLIENT, 0x01, p);
}

int kora_gecko_cmd_mesh_generic_client_init(void) { return send(CLS_MESH_GENERIC_CLIENT, 0x04, Payload()); }
int kora_gecko_cmd_mesh_generic_client_init_ext(void) { return send(CLS_MESH_GENERIC_CLIENT, 0x10, Payload()); }

int kora_gecko_cmd_mesh_test_set_nettx(uint8_t count, uint8_t interval)
{
    Payload p;
    p.u8(count).u8(interval);
    return send(CLS_MESH_TEST, 0x01, p);
}

int kora_gecko_cmd_mesh_test_set_ivupdate_state(void)
{
    Payload p;
    p.u8(1);
    return send(CLS_MESH_TEST, 0x08, p);
}

int kora_gecko_cmd_mesh_test_bind_local_model_app(uint16_t vendor, uint16_t model)
{
    Payload p;
    p.u16(0).u16(0).u16(vendor).u16(model);
    return send(CLS_MESH_TEST, 0x0A, p);
}

int kora_gecko_cmd_mesh_test_add_local_model_sub(uint16_t vendor, uint16_t model, uint16_t addr)
{
    Payload p;
    p.u16(0).u16(vendor).u16(model).u16(addr);
    return send(CLS_MESH_TEST, 0x0C, p);
}

int kora_gecko_cmd_mesh_test_set_local_config(uint16_t id, const uint8_t *value, uint8_t len)
{
    Payload p;
    p.u16(id).u16(0).array(value, len);
    return send(CLS_MESH_TEST, 0x18, p);
}

int kora_gecko_cmd_mesh_test_get_local_config(uint16_t id)
{
    Payload p;
    p.u16(id).u16(0);
    return send(CLS_MESH_TEST, 0x19, p);
}

int kora_gecko_cmd_mesh_test_update_local_key(uint8_t key_type, const uint8_t key[16])
{
    Payload p;
    p.u8(key_type).raw(key, 16).u16(0);
    return send(CLS_MESH_TEST, 0x1C, p);
}

int kora_gecko_cmd_mesh_test_get_element_seqnum(uint32_t *seq)
{
    Payload p;
    p.u16(0);
    uint8_t ret[4] = {0};
    int rt = send_ret(CLS_MESH_TEST, 0x1E, p, ret, sizeof ret);
    if (seq)
        *seq = rt == 0 ? ncp_le32(ret) : 0;
    return rt;
}

int kora_gecko_cmd_mesh_test_set_iv_index(uint32_t iv_index)
{
    Payload p;
    p.u32(iv_index);
    return send(CLS_MESH_TEST, 0x26, p);
}

int kora_gecko_cmd_mesh_test_set_element_seqnum(uint32_t seq)
{
    Payload p;
    p.u16(0).u32(seq);
    return send(CLS_MESH_TEST, 0x27, p);
}

int kora_gecko_cmd_mesh_test_clear_rpl_address(uint16_t addr)
{
    Payload p;
    p.u16(addr);
    return send(CLS_MESH_TEST, 0x2B, p);
}

int kora_gecko_cmd_mesh_config_client_add_appkey(uint16_t server, uint32_t *handle)
{
    Payload p;
    p.u16(0).u16(server).u16(0).u16(0);
    return send_handle(0x05, p, handle);
}

int kora_gecko_cmd_mesh_config_client_bind_model(uint16_t server, uint8_t elem_idx, uint16_t appkey_idx,
                                                 uint16_t vendor, uint16_t model, uint32_t *handle)
{
    Payload p;
    p.u16(0).u16(server).u8(elem_idx).u16(appkey_idx).u16(vendor).u16(model);
    return send_handle(0x08, p, handle);
}

int kora_gecko_cmd_mesh_config_client_add_model_sub(uint16_t server, uint8_t elem_idx, uint16_t vendor,
                                                    uint16_t model, uint16_t sub_addr, uint32_t *handle)
{
    return model_sub(0x0E, server, elem_idx, vendor, model, sub_addr, handle);
}

int kora_gecko_cmd_mesh_config_client_remove_model_sub(uint16_t server, uint8_t elem_idx, uint16_t vendor,
                                                       uint16_t model, uint16_t sub_addr, uint32_t *handle)
{
    return model_sub(0x10, server, elem_idx, vendor, model, sub_addr, handle);
}

int kora_gecko_cmd_mesh_config_client_list_subs(uint16_t server, uint8_t elem_idx, uint16_t vendor, uint16_t model,
                                                uint32_t *handle)
{
    Payload p;
    p.u16(0).u16(server).u8(elem_idx).u16(vendor).u16(model);
    return send_handle(0x15, p, handle);
}

int kora_gecko_cmd_mesh_config_client_set_network_transmit(uint16_t server, uint8_t count, uint16_t intv_ms,
                                                           uint32_t *handle)
{
    Payload p;
    p.u16(0).u16(server).u8(count).u16(intv_ms);
    return send_handle(0x24, p, handle);
}

int kora_gecko_cmd_mesh_config_client_get_dcd(uint16_t server, uint32_t *handle)
{
    Payload p;
    p.u16(0).u16(server).u8(0);
    return send_handle(0x2C, p, handle);
}

int kora_gecko_cmd_mesh_config_client_reset_node(uint16_t server, uint32_t *handle)
{
    Payload p;
    p.u16(0).u16(server);
    return send_handle(0x2D, p, handle);
}

int kora_gecko_cmd_user_message_to_target(const uint8_t *msg, uint8_t len, uint8_t *reply, uint16_t reply_cap,
                                          uint16_t *reply_len)
{
    Payload p;
    p.array(msg, len);
    uint8_t ret[256];
    uint16_t got = 0;
    if (reply_len)
        *reply_len = 0;
    int rt = kora_gecko_mesh_exchange(CLS_USER, 0x00, p.b, p.n, ret, sizeof ret, &got);
    if (rt != 0)
        return rt;
    if (got < 1 || got < 1 + ret[0])
        return (int)KORA_GECKO_RESULT_NO_RSP; // the reply array's length byte claims more than came
    uint16_t n = ret[0] < reply_cap ? ret[0] : reply_cap;
    if (reply && n)
        memcpy(reply, ret + 1, n);
    if (reply_len)
        *reply_len = n;
    return 0;
}
