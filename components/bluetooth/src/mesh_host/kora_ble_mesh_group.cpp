// Mesh group subscriptions: Config Model Subscription Add/Delete and the SIG and vendor
// subscription list gets become NCP config-client requests; their status and list events come
// back as the SIG status and list messages. One request of each kind is kept; events of an older
// request are told apart by their handle.
#include "kora_ble_mesh_host.h"
#include "ncp_bytes.h"
#include "mesh_host/kora_gecko_mesh_cmd.h"
#include "kora_ble_host_mesh.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>
#include <unistd.h>

#include <string>

#include "pkl_root.h"

namespace {

constexpr uint16_t OP_SUB_ADD = 0x801B;
constexpr uint16_t OP_SUB_DELETE = 0x801C;
constexpr uint16_t OP_SUB_STATUS = 0x801F;
constexpr uint16_t OP_SIG_SUB_GET = 0x8029;
constexpr uint16_t OP_SIG_SUB_LIST = 0x802A;
constexpr uint16_t OP_VENDOR_SUB_GET = 0x802B;
constexpr uint16_t OP_VENDOR_SUB_LIST = 0x802C;
constexpr uint8_t KIT_VENDOR_LOW = 0xD0; // low byte of company 0x07D0
constexpr uint16_t KIT_COMPANY = 0x07D0;
constexpr uint16_t KIT_SUB_MODEL = 0x0004;
// Eight addresses of two bytes fill the 16-byte list in SubListReq exactly; the two sizes must
// change together.
constexpr uint8_t LIST_MAX_ADDRS = 8;

// The last accepted add or delete, kept to build the status message, since the NCP's event brings
// just a handle and a result. The handle holds the low 16 bits.
struct SubReq {
    uint32_t handle;
    uint16_t result;
    uint16_t element_addr;
    uint16_t group_addr;
    uint16_t model_len;
    uint8_t model[4];
};

// The last accepted list request. The list collects address bytes over several events, and
// list_len counts bytes, not addresses.
struct SubListReq {
    uint32_t handle;
    uint16_t result;
    uint16_t element_addr;
    uint16_t model_len;
    uint8_t model[4];
    uint8_t list_len;
    uint8_t list[16];
};

SubReq s_sub;
SubListReq s_list;


// Looks for the file on each call, so the switch can be changed while the program runs.
bool debug_switch_on()
{
    return access(pkl_path_s("/tmp/debug_switch").c_str(), F_OK) == 0;
}

// The title is itself the format string for addr and len, so it needs two matching conversions in
// that order.
void hex_dump_raw(const char *title, uint16_t addr, uint16_t len, const uint8_t *data)
{
    pal_log_print_raw(title, addr, len);
    for (uint16_t i = 0; i < len; i++)
        pal_log_print_raw("%02x ", data[i]);
    pal_log_print_raw("\n");
}

// The element index, the key of a node the NCP may not hold, and the model the NCP is asked for.
// The kit's vendor model is subscribed as model 0x0004 whatever the request names.
void target(const KORA_BLE_MESH_DEV_S *dev, uint16_t element_addr, const uint8_t *model, uint16_t model_len,
            uint8_t *elem_idx, uint16_t *vendor, uint16_t *model_id, uint16_t *stored_len)
{
    *elem_idx = (uint8_t)(element_addr - dev->addr);
    // The node is added with its device key before the caller sends its request, because the NCP
    // needs the key to reach the node's configuration server.
    if (!kora_ble_mesh_node_exists(dev->addr))
        kora_ble_mesh_host_ddb_add(nullptr, dev->dev_key, dev->addr);
    // Model bytes are little-endian: 00 10 gives model 0x1000 with vendor 0xFFFF, which stands for
    // a SIG model. A first byte of 0xD0 selects the kit's company instead. The stored length later
    // decides how many model bytes the reply carries.
    if (model_len >= 1 && model[0] == KIT_VENDOR_LOW) {
        *vendor = KIT_COMPANY;
        *model_id = KIT_SUB_MODEL;
        *stored_len = 4;
    } else {
        *vendor = 0xFFFF;
        *model_id = model_len >= 2 ? ncp_le16(model) : 0;
        *stored_len = 2;
    }
}

} // namespace

// Routes a configuration message by opcode. The last argument of each call picks the variant: 1
// means delete for the first pair and vendor for the second.
int kora_ble_mesh_host_group_config(const KORA_BLE_MESH_DEV_S *dev, const KORA_BLE_MESH_MSG_S *msg)
{
    if (!dev || !msg) {
        PR_ERR("dev is NULL!");
        return -2;
    }
    switch (msg->opcode) {
    case OP_SUB_ADD:
        return kora_ble_mesh_host_sub_set(dev, msg->data, msg->data_len, 0);
    case OP_SUB_DELETE:
        return kora_ble_mesh_host_sub_set(dev, msg->data, msg->data_len, 1);
    case OP_SIG_SUB_GET:
        return kora_ble_mesh_host_sub_list_get(dev, msg->data, msg->data_len, 0);
    case OP_VENDOR_SUB_GET:
        return kora_ble_mesh_host_sub_list_get(dev, msg->data, msg->data_len, 1);
    default:
        PR_ERR("Unsupported opcode:0x%x", msg->opcode);
        return -2;
    }
}

// Requests an add or delete and returns once the NCP has accepted it; the outcome arrives later in
// kora_ble_mesh_host_sub_status. For example, 05 00 00 C0 00 10 means element 0x0005, group 0xC000
// and SIG model 0x1000.
int kora_ble_mesh_host_sub_set(const KORA_BLE_MESH_DEV_S *dev, const uint8_t *param, uint16_t len, int del)
{
    // element address, group address, model id (2 or 4 bytes)
    if (!param || len < 6) {
        PR_ERR("invalid param.");
        return -1;
    }
    uint16_t element_addr = ncp_le16(param), group_addr = ncp_le16(param + 2);
    // Six or seven bytes mean a two-byte model id, eight or more a four-byte one.
    uint16_t model_len = len >= 8 ? 4 : 2;
    uint8_t elem_idx = 0;
    uint16_t vendor = 0, model_id = 0, stored_len = 0;
    target(dev, element_addr, param + 4, model_len, &elem_idx, &vendor, &model_id, &stored_len);
    uint32_t handle = 0;
    int rt = del ? kora_gecko_cmd_mesh_config_client_remove_model_sub(dev->addr, elem_idx, vendor, model_id,
                                                                      group_addr, &handle)
                 : kora_gecko_cmd_mesh_config_client_add_model_sub(dev->addr, elem_idx, vendor, model_id, group_addr,
                                                                   &handle);
    // The record of the previous request is not touched on a refusal, so its status can still be
    // matched.
    if (rt != 0) {
        PR_ERR("config client set or remove model sub is failed, result is 0x%04x.", rt);
        return -1;
    }
    memset(&s_sub, 0, sizeof s_sub);
    // kora_ble_mesh_host_sub_status masks the event's handle in the same way; the two must agree
    // or no status would match.
    s_sub.handle = handle & 0xFFFF;
    s_sub.result = 0xFFFF;
    s_sub.element_addr = element_addr;
    s_sub.group_addr = group_addr;
    s_sub.model_len = stored_len;
    // Takes the shorter length, so that neither the request is read past its model id nor the
    // record overfilled. If two bytes were given and four are stored, the rest stays 0 from the
    // memset.
    memcpy(s_sub.model, param + 4, model_len < stored_len ? model_len : stored_len);
    // Marks a configuration request as under way; the matching status event clears it.
    cmd_host_cfg_req_pending_set();
    return 0;
}

// Starts a list request. The addresses arrive through kora_ble_mesh_host_sub_list, and
// kora_ble_mesh_host_sub_list_end then sends the combined answer.
int kora_ble_mesh_host_sub_list_get(const KORA_BLE_MESH_DEV_S *dev, const uint8_t *param, uint16_t len, int vendor_flag)
{
    // element address, model id (2 or 4 bytes)
    uint16_t model_len = vendor_flag ? 4 : 2;
    if (!param || len < 2 + model_len) {
        PR_ERR("invalid param.");
        return -1;
    }
    uint16_t element_addr = ncp_le16(param);
    uint8_t elem_idx = 0;
    uint16_t vendor = 0, model_id = 0, stored_len = 0;
    target(dev, element_addr, param + 2, model_len, &elem_idx, &vendor, &model_id, &stored_len);
    uint32_t handle = 0;
    int rt = kora_gecko_cmd_mesh_config_client_list_subs(dev->addr, elem_idx, vendor, model_id, &handle);
    if (rt != 0) {
        PR_ERR("config client list subs failed, result is 0x%04x.", rt);
        pal_system_sleep(20);
        return 0;
    }
    memset(&s_list, 0, sizeof s_list);
    // The whole handle is kept here, and both list events compare it without a mask.
    s_list.handle = handle;
    s_list.result = 0xFFFF;
    s_list.element_addr = element_addr;
    s_list.model_len = stored_len;
    memcpy(s_list.model, param + 2, model_len < stored_len ? model_len : stored_len);
    cmd_host_cfg_req_pending_set();
    return 0;
}

// Turns the NCP's result into a subscription status message. A handle that differs from the latest
// request's is ignored, so a late event cannot be reported with the wrong addresses.
void kora_ble_mesh_host_sub_status(uint32_t handle, uint16_t result)
{
    if ((handle & 0xFFFF) != s_sub.handle)
        return;
    s_sub.result = result;
    uint8_t data[16];
    // Result 0x0E05 is reported as status 5, and other failures share status 15.
    data[0] = result == 0 ? 0 : result == 0x0E05 ? 5 : 15;
    data[1] = (uint8_t)s_sub.element_addr;
    data[2] = (uint8_t)(s_sub.element_addr >> 8);
    data[3] = (uint8_t)s_sub.group_addr;
    data[4] = (uint8_t)(s_sub.group_addr >> 8);
    memcpy(data + 5, s_sub.model, s_sub.model_len);
    // Status, element and group take five bytes, so the message is 7 bytes long with a two-byte
    // model id and 9 with a four-byte one.
    uint16_t len = (uint16_t)(5 + s_sub.model_len);
    if (!debug_switch_on())
        hex_dump_raw("######### mesh sub dev[%04x] report[%d]: ", s_sub.element_addr, len, data);
    KORA_BLE_MESH_EVENT_S *evt =
        kora_ble_mesh_host_msg_event_new(KORA_BLE_MESH_EVT_CONFIG_STATUS, OP_SUB_STATUS, s_sub.element_addr, data, len);
    if (evt)
        kora_ble_mesh_host_event_post(evt);
    // Done even if no event could be created, or the request would stay marked as pending.
    cmd_host_cfg_req_pending_clear(0);
}

// Merges one part of the list into the record. Nothing is reported yet, since further parts may
// follow.
void kora_ble_mesh_host_sub_list(uint32_t handle, const uint8_t *addrs, uint16_t len)
{
    if (handle != s_list.handle || !addrs)
        return;
    // A length of 5 gives two addresses and the odd byte is dropped. One event contributes at most
    // eight.
    uint16_t n = (len > 16 ? 16 : len) / 2; // whole addresses only
    for (uint16_t i = 0; i < n; i++) {
        const uint8_t *a = addrs + 2 * i;
        bool dup = false;
        // Compares address by address in steps of two bytes, so a group reported twice is listed
        // once.
        for (uint8_t j = 0; j < s_list.list_len; j += 2)
            if (s_list.list[j] == a[0] && s_list.list[j + 1] == a[1])
                dup = true;
        if (dup)
            continue;
        // The list is full; further addresses are left out of the report.
        if (s_list.list_len / 2 >= LIST_MAX_ADDRS)
            break;
        s_list.list[s_list.list_len] = a[0];
        s_list.list[s_list.list_len + 1] = a[1];
        s_list.list_len = (uint8_t)(s_list.list_len + 2);
    }
    pal_log_hex_dump(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "subs_list:", 16, s_list.list, s_list.list_len);
}

// Closes the list request and reports what was gathered: status, element address, model id, then
// the group addresses. A SIG model with two groups gives 1 + 2 + 2 + 4 = 9 bytes.
void kora_ble_mesh_host_sub_list_end(uint32_t handle, uint16_t result)
{
    if (handle != s_list.handle)
        return;
    s_list.result = result;
    // Sized for the largest case: a four-byte model id and a full list, 23 bytes.
    uint8_t data[1 + 2 + 4 + 16];
    uint16_t len = 0;
    // Result 0x0E02 is reported as success too, along with whatever addresses were collected.
    data[len++] = result == 0 || result == 0x0E02 ? 0 : 15;
    data[len++] = (uint8_t)s_list.element_addr;
    data[len++] = (uint8_t)(s_list.element_addr >> 8);
    memcpy(data + len, s_list.model, s_list.model_len);
    len = (uint16_t)(len + s_list.model_len);
    memcpy(data + len, s_list.list, s_list.list_len);
    len = (uint16_t)(len + s_list.list_len);
    // The stored model length tells the two kinds apart: 2 selects the SIG list opcode, 4 the
    // vendor one.
    uint32_t op = s_list.model_len == 2 ? OP_SIG_SUB_LIST : OP_VENDOR_SUB_LIST;
    KORA_BLE_MESH_EVENT_S *evt =
        kora_ble_mesh_host_msg_event_new(KORA_BLE_MESH_EVT_CONFIG_STATUS, op, s_list.element_addr, data, len);
    if (evt)
        kora_ble_mesh_host_event_post(evt);
    cmd_host_cfg_req_pending_clear(0);
    pal_log_hex_dump(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "subs_list report:", 16, data, len);
}
