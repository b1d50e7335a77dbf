// The data hub's relays: one per response id of the host side. A response to a command is filed in
// the Vmsg pool for the object that waits for it; an event is copied into its result buffer and
// reported to the application.
#include "core/data_hub.h"

#include "core/mesh_gw_dispatcher.h"
#include "core/mesh_ncp_cmd.h"
#include "core/mesh_ncp_machines.h"
#include "utility/mesh_gw_util.h"

#include <initializer_list>
#include <string.h>

#define LOG_INFO MESH_GW_LOG_INFO
#define LOG_ERR MESH_GW_LOG_ERR

using namespace hub_local;

namespace {

constexpr uint32_t NO_HANDLE = 0xFFFFFFFFu;

// The result buffers, overwritten by every response.
mesh_scan_list s_scan;
// The list as received; this buffer, not s_scan, is what the application is given.
uint8_t s_scan_raw[MESH_SCAN_LIST_SIZE];
// Sixteen bytes of header followed by up to 16 parameter bytes.
uint8_t s_generic[32];
// Set by the first generic response and not cleared in this file, so a later read returns the
// latest one.
bool s_generic_filled;
// One row for response 62 and one for 63, so neither overwrites the other.
uint8_t s_kr[2][20];
uint8_t s_friend[2], s_relay[2], s_online[2];
uint8_t s_hb[6];
uint8_t s_result20[20];
uint8_t s_bt_addr[7];

void report(uint8_t cmd, uint8_t evt, uint8_t st, uint32_t handle = NO_HANDLE, void *data = nullptr)
{
    mesh_gw_report(cmd, evt, st, handle, data);
}

const uint8_t *bytes(const hub_ncp_msg *r)
{
    return (const uint8_t *)r->param;
}

// Filed without the payload (the hub frees it once the relay returns): ok when its status byte is 1.
hub_vmsg *list_of(const hub_ncp_msg *r, bool by_type)
{
    // The top two bits of the sequence number select the list: 0x40000005 gives 1 and goes to the
    // command list, while 0x00000005 or 0x80000005 goes to the indication list. With by_type false
    // the bits are ignored.
    return by_type && (r->seq >> 30) == 1 ? H().pool.cmd : H().pool.ind;
}

// The status is read from byte 0 whatever the offset at is. The entry is filed with a null
// payload, so the pool keeps no pointer to memory that the hub is about to free.
int file(const hub_ncp_msg *r, bool by_type, void *copy_to = nullptr, uint32_t n = 0, uint32_t at = 0)
{
    if (!r->param)
        return 1;
    uint8_t ok = bytes(r)[0] == 1;
    hub_ncp_msg entry = {nullptr, r->cmd_id, r->seq};
    vmsg_put(list_of(r, by_type), bytes(r) + at, copy_to, &entry, ok, n);
    return 0;
}

int status_by_type(const hub_ncp_msg *r)
{
    return file(r, true);
}

int status_ind(const hub_ncp_msg *r)
{
    return file(r, false);
}

int relay_power_up(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    const mesh_ncp_power_up_rsp *p = (const mesh_ncp_power_up_rsp *)r->param;
    // A failed power-up also clears started, so the next good one is treated as a first start and
    // reported as event 48.
    if (p->status != 1) {
        report(HUB_EVT_NONE, 47, HUB_ST_FAIL);
        H().started = 0;
        return 0;
    }
    H().powerup = p->info;
    mesh_nwk_info_write(&p->nwk);
    mesh_gw_powerup_info_set(&H().powerup);
    if (H().started) {
        // Once started, a further power-up is reported only if report_pending is set, which
        // relay_dfu_end does after a successful upgrade. The flag is cleared before the report, so
        // it is made once.
        if (H().report_pending) {
            H().report_pending = 0;
            report(HUB_EVT_NONE, 47, HUB_ST_OK, NO_HANDLE, &H().powerup);
        }
    } else {
        H().started = 1;
        // Static because the report carries a pointer to it.
        static mesh_nwk_info info;
        mesh_nwk_info_read(&info);
        report(0, 48, HUB_ST_OK, NO_HANDLE, &info);
    }
    return 0;
}

int relay_gateway_init(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    const mesh_nwk_info *in = (const mesh_nwk_info *)r->param;
    mesh_nwk_info i = *in;
    // The IV index is the provisioner's own, not filled by the action: the network keeps its own.
    mesh_nwk_info old;
    mesh_nwk_info_read(&old);
    i.iv_index = old.iv_index;
    // The stored network is replaced only by an initialised one, but the response is filed in
    // either case, with the outcome as its status.
    if (in->initialised == 1)
        mesh_nwk_info_write(&i);
    hub_ncp_msg entry = {nullptr, r->cmd_id, r->seq};
    vmsg_put(H().pool.ind, nullptr, nullptr, &entry, in->initialised == 1, 0);
    return 0;
}

int relay_scan_list(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    memcpy(s_scan_raw, r->param, MESH_SCAN_LIST_SIZE);
    // The payload is freed here, right after the copy, so both exits below return HUB_RELAY_KEPT
    // to keep the hub from freeing it again.
    mesh_gw_free(r->param); // each post is a copy of its own
    memcpy(&s_scan, s_scan_raw, sizeof s_scan);
    if (s_scan.count == 0) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: No provisioning devices!\r\n");
        report(HUB_EVT_NONE, 51, HUB_ST_NOTHING);
        return HUB_RELAY_KEPT;
    }
    mesh_gw_debug_printf(LOG_INFO, "\nIdx\tmac\t        UUID\r\n");
    // The received count is not trusted alone: the second bound stops the loop at the size of the
    // record array.
    for (uint8_t i = 0; i < s_scan.count && i < MESH_SCAN_LIST_MAX; i++) {
        // The records follow the count byte: copied out, not read in place.
        mesh_unprov_beacon_rec b;
        memcpy(&b, s_scan.rec[i], sizeof b);
        char mac[13], uuid[33];
        if (mesh_gw_bytes_to_hex(b.bd_addr, mac, 6, sizeof mac) != 0 ||
            mesh_gw_bytes_to_hex(b.uuid, uuid, 16, sizeof uuid) != 0)
            break;
        mesh_gw_debug_printf(LOG_INFO, "%d\t%s\t%s\r\n", i, mac, uuid);
    }
    report(HUB_EVT_NONE, 51, HUB_ST_OK, NO_HANDLE, s_scan_raw);
    return HUB_RELAY_KEPT;
}

int relay_device_added(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    // The status byte follows the node record here instead of leading the payload, so file()
    // cannot be used.
    uint8_t ok = bytes(r)[sizeof(mesh_node_rec)] == 1;
    mesh_node_rec *copy = (mesh_node_rec *)mesh_gw_malloc(sizeof(mesh_node_rec));
    if (copy)
        memcpy(copy, r->param, sizeof *copy);
    // Without a copy the addition cannot be reported with its node: it counts as failed.
    hub_ncp_msg entry = {copy, r->cmd_id, r->seq};
    // The pool entry takes over the copy when it is filed; if filing fails, the copy still belongs
    // to this function and is freed.
    if (vmsg_put(H().pool.ind, nullptr, nullptr, &entry, ok && copy, 0) != 0)
        mesh_gw_free(copy);
    return 0;
}

int relay_generic(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    // Copies a full 32 bytes, so the payload must be at least that long. The buffer is later read
    // by the report printout through hub_relay_buf_generic.
    memcpy(s_generic, r->param, sizeof s_generic);
    s_generic_filled = true;
    mesh_gw_debug_printf(LOG_INFO,
                         "[data_hub]: RspGwSubMsg recv'd: \r\n            elementIndex:  0x%04x\r\n            clientAddress: 0x%04x\r\n            type: 0x%02x\r\n",
                         s_generic[10] | s_generic[11] << 8, s_generic[12] | s_generic[13] << 8, s_generic[14]);
    mesh_gw_debug_printf(LOG_INFO, "           recv'd parameters: ");
    for (uint8_t i = 0; i < s_generic[15] && i < 16; i++)
        mesh_gw_debug_printf(LOG_INFO, "0x%02X ", s_generic[16 + i]);
    mesh_gw_debug_printf(LOG_INFO, "\r\n");
    report(HUB_EVT_NONE, 61, HUB_ST_OK, NO_HANDLE, s_generic);
    return 0;
}

int relay_key_refresh(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    uint8_t *dst = s_kr[r->cmd_id == 62 ? 0 : 1];
    memcpy(dst, r->param, 20);
    report(HUB_EVT_NONE, (uint8_t)r->cmd_id, HUB_ST_PROGRESS, NO_HANDLE, dst);
    return HUB_RELAY_KEPT; // the event translation's own record
}

int relay_kr_end(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    report(HUB_EVT_NONE, 64, bytes(r)[0] == 1 ? HUB_ST_OK : HUB_ST_FAIL);
    return 0;
}

int relay_hb(const hub_ncp_msg *r)
{
    // The copy starts at byte 0, so the status byte is part of the six bytes kept.
    return file(r, false, s_hb, sizeof s_hb);
}

int relay_state(const hub_ncp_msg *r)
{
    uint8_t *dst = hub_relay_buf_state((uint8_t)r->cmd_id);
    return file(r, false, dst, 2);
}

int relay_copy_block(const hub_ncp_msg *r, uint32_t n)
{
    if (!r->param)
        return 1;
    // Each event gets a heap copy instead of a shared buffer, so a second event does not overwrite
    // the first. The copy is handed on with the report and is not freed here.
    void *c = mesh_gw_malloc(n);
    if (!c)
        return 0;
    memcpy(c, r->param, n);
    report(HUB_EVT_NONE, (uint8_t)r->cmd_id, HUB_ST_OK, NO_HANDLE, c);
    return 0;
}

int relay_generic_status(const hub_ncp_msg *r)
{
    return relay_copy_block(r, sizeof(mesh_generic_status_rec));
}

int relay_vendor_msg(const hub_ncp_msg *r)
{
    return relay_copy_block(r, sizeof(mesh_vendor_msg));
}

int relay_dfu_started(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    hub_dfu_result &d = H().dfu;
    d = hub_dfu_result{};
    d.value = H().params.dfu.v[0];
    uint8_t st = bytes(r)[0];
    if (st == 1) {
        d.start_status = 1;
        // Cleared at the start, so that a power-up during the upgrade is not announced; only a
        // successful end sets it again.
        H().report_pending = 0;
    } else {
        // A failed start gives back the exclusive flag that the command's generator raised, as no
        // end event is awaited.
        mesh_nwk_dfu_pending_set(0);
        mesh_gw_set_api_exclusive(0);
    }
    report(HUB_EVT_NONE, 90, st == 1 ? HUB_ST_OK : HUB_ST_FAIL, NO_HANDLE, &d);
    mesh_gw_free(r->param);
    return HUB_RELAY_KEPT;
}

int relay_dfu_progress(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    mesh_nwk_dfu_pending_set(1);
    // Only the value is overwritten; the start status set by relay_dfu_started stays in the record
    // that is reported.
    memcpy(&H().dfu.value, r->param, sizeof H().dfu.value);
    report(HUB_EVT_NONE, 91, HUB_ST_OK, NO_HANDLE, &H().dfu);
    mesh_gw_free(r->param);
    return HUB_RELAY_KEPT;
}

int relay_dfu_end(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    hub_dfu_result &d = H().dfu;
    // Released for both outcomes, as the upgrade is over either way.
    mesh_gw_set_api_exclusive(0);
    bool ok = bytes(r)[0] == 1;
    if (ok) {
        d.finish_status = 1;
        d.value = 0;
        // The next power-up response is then reported as event 47, although the hub has already
        // started.
        H().report_pending = 1;
    } else {
        d.start_status = d.finish_status = 0;
    }
    mesh_nwk_dfu_pending_set(0);
    report(HUB_EVT_NONE, 92, ok ? HUB_ST_OK : HUB_ST_FAIL, NO_HANDLE, &d);
    mesh_gw_free(r->param);
    return HUB_RELAY_KEPT;
}

int relay_result20(const hub_ncp_msg *r)
{
    return file(r, true, s_result20, sizeof s_result20);
}

int relay_bt_addr(const hub_ncp_msg *r)
{
    // Only sequence numbers with both top bits clear are filed: 5 is taken, 0x40000005 is ignored.
    if ((r->seq >> 30) != 0)
        return 0;
    return file(r, false, s_bt_addr, sizeof s_bt_addr);
}

int relay_nwk_update(const hub_ncp_msg *r)
{
    // The network is written and saved only if byte 8 is 1; any other update is dropped without a
    // report.
    if (r->param && bytes(r)[8] == 1) {
        mesh_nwk_info_write((const mesh_nwk_info *)r->param);
        mesh_nwk_save();
    }
    return 0;
}

int relay_app_word(const hub_ncp_msg *r)
{
    if (!r->param)
        return 1;
    // Copied out because the payload need not be aligned for a 32-bit read. Only the low byte is
    // passed on: 0x00000102 arrives as 2.
    uint32_t w;
    memcpy(&w, r->param, sizeof w);
    mesh_gw_app_cb48_call((uint8_t)w, nullptr);
    return 0;
}

int relay_fault(const hub_ncp_msg *)
{
    // The objects are reset before the fault is reported, so commands pending at that moment are
    // already dropped when the application hears of it.
    mesh_obj_reset_all();
    mesh_gw_debug_printf(LOG_ERR, "[data_hub]: RSP_SYSTEM_FAULT_detected!\r\n");
    report(HUB_EVT_NONE, 104, HUB_ST_FAIL);
    return 0;
}

} // namespace

uint8_t *hub_relay_buf_hb(void)
{
    return s_hb;
}

uint8_t *hub_relay_buf_state(uint8_t rsp)
{
    // Any id other than 76 and 78 gets the online buffer; of the responses entered for relay_state
    // that is 79.
    return rsp == 76 ? s_friend : rsp == 78 ? s_relay : s_online;
}

const uint8_t *hub_relay_buf_result20(void)
{
    return s_result20;
}

uint8_t *hub_relay_buf_bt_addr(void)
{
    return s_bt_addr;
}

const uint8_t *hub_relay_buf_generic(bool *filled)
{
    *filled = s_generic_filled;
    return s_generic;
}

void hub_relays_enter(hub_relay *t)
{
    // Every slot is cleared first, so an id without a relay, such as 53, reads as null instead of
    // as leftover data.
    for (int i = 0; i <= HUB_RSP_LAST - HUB_RSP_FIRST; i++)
        t[i] = nullptr;
    // The table starts at HUB_RSP_FIRST, so ids are shifted down by it; an id outside the range up
    // to HUB_RSP_LAST would write beyond the table.
    auto put = [&](uint32_t id, hub_relay fn) { t[id - HUB_RSP_FIRST] = fn; };
    put(47, relay_power_up);
    put(48, relay_gateway_init);
    // These responses are filed by the type bits of their sequence number; those in the next list
    // go to the indication list whatever the bits say.
    for (uint32_t id : {49, 54, 55, 56, 57, 58, 65, 66, 67, 72, 73, 82, 83, 93, 94, 101})
        put(id, status_by_type);
    for (uint32_t id : {50, 52, 59, 68, 69, 71, 75, 77, 80, 81, 88, 89, 95, 96, 103})
        put(id, status_ind);
    put(51, relay_scan_list);
    put(60, relay_device_added);
    put(61, relay_generic);
    put(62, relay_key_refresh);
    put(63, relay_key_refresh);
    put(64, relay_kr_end);
    put(70, relay_hb);
    put(74, relay_generic_status);
    put(76, relay_state);
    put(78, relay_state);
    put(79, relay_state);
    put(90, relay_dfu_started);
    put(91, relay_dfu_progress);
    put(92, relay_dfu_end);
    put(97, relay_vendor_msg);
    put(98, relay_result20);
    put(99, relay_bt_addr);
    put(100, relay_nwk_update);
    put(102, relay_app_word);
    put(104, relay_fault);
}
