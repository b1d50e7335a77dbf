// The mesh host's middle-layer commands 0x2001-0x200E: each handler unpacks the command's
// parameter block (as the BLE port packs it), runs the mesh host operation on the NCP host task
// and completes the command. The rows go into the NCP host's events table.
#include "mesh_host/kora_ble_host_rpl.h"
#include "kora_ble_mesh_host.h"

#include "kora_ble_host.h"
#include "kora_ble_mid.h"

#include "pal_log.h"

#include <string.h>

namespace {

// Parameter blocks: the device record (40 bytes) comes first; a message record follows as the
// address of the caller's record, which outlives the synchronous command.
constexpr uint32_t DEV_LEN = sizeof(KORA_BLE_MESH_DEV_S);
static_assert(sizeof(KORA_BLE_MESH_DEV_S) == 40, "device record");
static_assert(sizeof(KORA_BLE_MESH_INFO_S) == 34, "mesh information record");
// The message handlers read the message address at offset 40, directly behind the device record,
// so both must fit the block together.
static_assert(DEV_LEN + sizeof(void *) <= KORA_BLE_MID_PARAMS, "device record and message address");
static_assert(sizeof(KORA_BLE_RPL_PARAM_S) <= KORA_BLE_MID_PARAMS, "replay list block");

// Copies instead of casting, because fields in the block are packed and may be misaligned, such as
// the 32-bit timeout at offset 1. T must be trivially copyable.
template <typename T> T take(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Completes the command without answer data and hands the same result back, so that a handler can
// end with it. A command has to be finished once on each path.
int32_t finish(kora_ble_mid_msg *msg, int32_t rt)
{
    kora_ble_mid_dwn_finish(msg, rt, nullptr, 0);
    return rt;
}

int32_t on_info(kora_ble_mid_msg *m)
{
    KORA_BLE_MESH_INFO_S info = take<KORA_BLE_MESH_INFO_S>(m->params);
    return finish(m, kora_ble_mesh_host_set_meshinfo(&info));
}

// Byte 0 switches the scan and bytes 1 to 4 hold the timeout, which is just logged here.
int32_t on_scan(kora_ble_mid_msg *m)
{
    uint8_t enable = m->params[0];
    uint32_t timeout = take<uint32_t>(m->params + 1);
    PR_INFO("mesh scan, enable %d, timeout %d!", enable, (int)timeout);
    if (enable) {
        kora_ble_mesh_host_scan_state_set(1);
        kora_ble_host_scan_control(BLE_SCAN_HOST | BLE_SCAN_MESH, 1);
    } else {
        kora_ble_mesh_host_scan_state_set(0);
        // Mesh scanning ends, but the ordinary BLE scan is requested again so that its users keep
        // receiving.
        kora_ble_host_scan_control(BLE_SCAN_MESH, 0);
        kora_ble_host_scan_control(BLE_SCAN_HOST, 1);
    }
    return finish(m, 0);
}

int32_t on_invite(kora_ble_mid_msg *m)
{
    KORA_BLE_MESH_INVITE_S inv = take<KORA_BLE_MESH_INVITE_S>(m->params);
    return finish(m, kora_ble_mesh_host_prov_invite(&inv));
}

// The block holds the device record by value and the message by address. The message may be null
// here; it is then passed on as it is and counts as not repeated.
int32_t on_model_msg(kora_ble_mid_msg *m)
{
    KORA_BLE_MESH_DEV_S dev = take<KORA_BLE_MESH_DEV_S>(m->params);
    const KORA_BLE_MESH_MSG_S *msg = take<const KORA_BLE_MESH_MSG_S *>(m->params + DEV_LEN);
    bool repeat = msg && msg->repeat;
    // A repeated message is sent with network transmit values 7 and 2. Afterwards the fixed values
    // 5 and 1 are written, whether or not the send succeeded.
    if (repeat)
        kora_ble_mesh_host_set_nettx(7, 2);
    int rt = kora_ble_mesh_host_model_msg_send(&dev, msg);
    if (repeat)
        kora_ble_mesh_host_set_nettx(5, 1);
    return finish(m, rt);
}

// Unlike model messages, each configuration message is sent with raised network transmit values,
// here 7 and 1, before 5 and 1 are put back.
int32_t on_config_msg(kora_ble_mid_msg *m)
{
    KORA_BLE_MESH_DEV_S dev = take<KORA_BLE_MESH_DEV_S>(m->params);
    const KORA_BLE_MESH_MSG_S *msg = take<const KORA_BLE_MESH_MSG_S *>(m->params + DEV_LEN);
    kora_ble_mesh_host_set_nettx(7, 1);
    int rt = kora_ble_mesh_host_config_msg_send(&dev, msg);
    kora_ble_mesh_host_set_nettx(5, 1);
    return finish(m, rt);
}

// The device record in front is skipped and null passed for it, yet the message address keeps its
// place behind that record.
int32_t on_beacon(kora_ble_mid_msg *m)
{
    const KORA_BLE_MESH_BEACON_MSG_S *msg = take<const KORA_BLE_MESH_BEACON_MSG_S *>(m->params + DEV_LEN);
    return finish(m, kora_ble_mesh_host_beacon_send(nullptr, msg));
}

// The block is a 16-bit address in host byte order, followed from offset 2 by bytes that are
// passed on in place.
int32_t on_node_delete(kora_ble_mid_msg *m)
{
    return finish(m, kora_ble_mesh_host_delete(take<uint16_t>(m->params), m->params + 2));
}

int32_t on_nettx(kora_ble_mid_msg *m)
{
    return finish(m, kora_ble_mesh_host_set_nettx(m->params[0], m->params[1]));
}

// The address buffer is just borrowed here; the command's release hook frees it. The result is 0
// even when the NCP refuses, since kora_ble_host_rpl_send arranges its own retry.
int32_t on_rpl(kora_ble_mid_msg *m)
{
    KORA_BLE_RPL_PARAM_S p = take<KORA_BLE_RPL_PARAM_S>(m->params);
    return finish(m, kora_ble_host_rpl_send(p.type, p.buf, p.len));
}

int32_t on_ttl(kora_ble_mid_msg *m)
{
    return finish(m, kora_ble_mesh_host_set_ttl(m->params[0]));
}

int32_t on_devkey_delete(kora_ble_mid_msg *m)
{
    return finish(m, kora_ble_mesh_host_delete_devkey(take<uint16_t>(m->params)));
}

int32_t on_abort(kora_ble_mid_msg *m)
{
    return finish(m, kora_ble_mesh_host_prov_abort(m->params));
}

// The index takes bytes 0 to 3 and the second argument is byte 4.
int32_t on_iv_set(kora_ble_mid_msg *m)
{
    return finish(m, kora_ble_mesh_host_set_iv_index(take<uint32_t>(m->params), m->params[4]));
}

// Answers with eight bytes in host byte order, the IV index before the sequence number, although
// the getter takes them the other way round. On a little-endian machine, index 5 and sequence 256
// give 05 00 00 00 00 01 00 00. A failure completes the command with -1 and no data.
int32_t on_iv_seq_get(kora_ble_mid_msg *m)
{
    uint32_t seq = 0, iv = 0;
    if (kora_ble_mesh_host_get_iv_seq(&seq, &iv) != 0) {
        kora_ble_mid_dwn_finish(m, -1, nullptr, 0);
        return -1;
    }
    uint8_t ans[8];
    memcpy(ans, &iv, 4);
    memcpy(ans + 4, &seq, 4);
    kora_ble_mid_dwn_finish(m, 0, ans, sizeof ans);
    return 0;
}

// Binds command numbers to handlers. The count is computed from the table, so a new row needs no
// other change here.
const KORA_BLE_HOST_CMD_ROW_S HANDLERS[] = {
    {BLE_CMD_MESH_INFO, on_info},
    {BLE_CMD_MESH_SCAN, on_scan},
    {BLE_CMD_MESH_PROV_INVITE, on_invite},
    {BLE_CMD_MESH_MODEL_MSG, on_model_msg},
    {BLE_CMD_MESH_CONFIG_MSG, on_config_msg},
    {BLE_CMD_MESH_BEACON, on_beacon},
    {BLE_CMD_MESH_NODE_DELETE, on_node_delete},
    {BLE_CMD_MESH_NETTX, on_nettx},
    {BLE_CMD_MESH_RPL, on_rpl},
    {BLE_CMD_MESH_TTL, on_ttl},
    {BLE_CMD_MESH_DEVKEY_DELETE, on_devkey_delete},
    {BLE_CMD_MESH_PROV_ABORT, on_abort},
    {BLE_CMD_MESH_IV_SET, on_iv_set},
    {BLE_CMD_MESH_IV_SEQ_GET, on_iv_seq_get},
};

} // namespace

// The rows have static storage, so the pointer stays valid and the caller must not free it.
const KORA_BLE_HOST_CMD_ROW_S *kora_ble_mesh_cmd_rows(uint16_t *count)
{
    *count = (uint16_t)(sizeof HANDLERS / sizeof HANDLERS[0]);
    return HANDLERS;
}
