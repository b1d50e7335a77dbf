// The data hub's generators (one per command id: checks against the node table and the formed
// groups, the NCP message's parameters, the dynamic object) and relays (one per response id: the
// response filed in the Vmsg pool or reported to the application).
#include "core/data_hub.h"

#include "core/mesh_gw_dispatcher.h"
#include "core/mesh_ncp_cmd.h"
#include "core/mesh_ncp_machines.h"
#include "ncp_bytes.h"
#include "utility/mesh_gw_util.h"

#include <stdio.h>
#include <string.h>

#define LOG_INFO MESH_GW_LOG_INFO
#define LOG_ERR MESH_GW_LOG_ERR
#define LOG_DUMP MESH_GW_LOG_DUMP

using namespace hub_local;

namespace {

// All ones marks a report that belongs to no agent handle; commands whose parameters sit in the
// shared store use it, since they have no dynamic object to name.
constexpr uint32_t NO_HANDLE = 0xFFFFFFFFu;

void report(uint8_t cmd, uint8_t evt, uint8_t st, uint32_t handle = NO_HANDLE, void *data = nullptr)
{
    mesh_gw_report(cmd, evt, st, handle, data);
}

// The prepared message: its parameters under the next sequence number.
int prepared(hub_ncp_msg *out, void *param, uint32_t cmd)
{
    *out = hub_ncp_msg{param, cmd, hub_seq_next()};
    // In this file a generator returns 0 once the message is filled in, and 1 when it has refused
    // or answered the command by itself, so that out must not be used after a 1.
    return 0;
}

void alloc_log(const char *what, const CmdObj *o)
{
    mesh_gw_debug_printf(LOG_DUMP, "[data_hub]: Allocate %s cmdObj: agentHandle-[0x%08x], cmdId-[0x%02x]\r\n", what,
                         (unsigned)o->agentHandle, o->cmdId);
    print_dynamic_cmdObj_list();
}

// A dynamic command's object; a refusal or no memory is reported (status 2, or st_fail).
CmdObj *dyn_obj(int (*create)(uint16_t, uint32_t, CmdObj **), const mesh_gw_cmd_msg *m, uint8_t st_fail = HUB_ST_FAIL)
{
    // Both the return code and the pointer are tested, so callers get either a usable object or
    // nullptr with the report already made; they only have to return 1.
    CmdObj *o = nullptr;
    if (create(m->dest, m->agentHandle, &o) != 0 || !o) {
        report(m->cmdId, HUB_EVT_STATUS, st_fail, m->agentHandle);
        return nullptr;
    }
    return o;
}

// Allocates size zeroed bytes and copies the first n of them from src, so n must not exceed size.
// With n = 0 the result is just a zeroed block, which is how gen_send_like uses it. Returns
// nullptr when there is no memory; otherwise the caller owns the block.
void *dup(const void *src, size_t n, size_t size)
{
    void *p = mesh_gw_malloc(size);
    if (p) {
        memset(p, 0, size);
        memcpy(p, src, n);
    }
    return p;
}

// ---- generators ----

int gen_gateway_init(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // The parameters are saved by value before the resets and written back after them, so the
    // message carries what was set for this command whatever the hub initialisation does to the
    // store that holds them.
    mesh_gw_init_params keep = P().gateway_init;
    mesh_gw_hub_init();
    mesh_obj_reset_all();
    mesh_nwk_reset();
    P().gateway_init = keep;
    mesh_gw_set_api_exclusive(1);
    return prepared(out, &P().gateway_init, 0);
}

int gen_scan_start(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // The provisioning-ready flag is taken down before the scan message is even prepared, so a
    // flag left from an earlier run does not carry over into this one.
    mesh_gw_set_prov_ready(0);
    return prepared(out, &P().scan_option, 2);
}

// Serves the commands without parameters (3, 18 and 45); the id is taken from the command message
// itself.
int gen_none(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    return prepared(out, nullptr, m->cmdId);
}

int gen_add_appkey(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    // The block is null-checked before its address is read, and the node is checked before an
    // object is created, so a refused command leaves nothing to undo.
    const mesh_gw_add_appkey_blk *b = (const mesh_gw_add_appkey_blk *)m->dyn;
    if (!b || !hub_device_check(5, b->addr, true, m->agentHandle))
        return 1;
    CmdObj *o = dyn_obj(mesh_obj_add_appkey_create, m);
    if (!o)
        return 1;
    // The request as the host side's key deployment reads it: the network key index, the node,
    // the application key index.
    bgapi_appkey_in *r = (bgapi_appkey_in *)mesh_gw_malloc(sizeof(bgapi_appkey_in));
    if (!r) {
        // The object was created before this allocation, so it has to be let go by hand; no
        // message will follow that could complete it.
        o->inCtrl = 0;
        report(5, HUB_EVT_STATUS, HUB_ST_NO_MEM, m->agentHandle);
        return 1;
    }
    *r = bgapi_appkey_in{nwk().netkey_index, b->addr, b->appkey_index};
    alloc_log("add_appkey", o);
    return prepared(out, r, 5);
}

int gen_create_app_key(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // The key index is filled in from the network at the time of sending, so whatever was stored
    // in that field before is overwritten.
    P().create_app_key.netkey_index = nwk().netkey_index;
    return prepared(out, &P().create_app_key, 7);
}

int gen_trans(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // With node_only false the gateway's own address is accepted as well as that of any node in
    // the table.
    if (!hub_device_check(10, P().trans.addr, false, NO_HANDLE))
        return 1;
    P().trans.netkey_index = nwk().netkey_index;
    // The request as the host side's network-transmit operations read it.
    static bgapi_nettx_in req;
    const mesh_gw_trans_params &t = P().trans;
    // The request is static because the message holds only a pointer to it and outlives this call.
    // There is one such record, so the next command of this kind overwrites it.
    req = bgapi_nettx_in{t.netkey_index, t.addr, t.count, t.interval};
    return prepared(out, &req, 10);
}

int gen_add_device(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    const mesh_gw_add_device_blk *b = (const mesh_gw_add_device_blk *)m->dyn;
    if (!b)
        return 1;
    // The message gets a heap copy of its own, so ext can be forced to 0 below without touching
    // the caller's block.
    mesh_gw_add_device_blk *c = (mesh_gw_add_device_blk *)dup(b, sizeof *b, sizeof *b);
    if (!c) {
        report(11, HUB_EVT_STATUS, HUB_ST_NO_MEM, m->agentHandle);
        return 1;
    }
    c->ext = 0;
    // The static OOB value is a secret: its length alone is logged.
    if (c->oob_len)
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Provision device with OOB data (%u bytes).\r\n", c->oob_len);
    else
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Provision device in a NON-OOB fashion.\r\n");
    // Two hex digits per byte plus the terminator: 16 bytes need 33 characters, 6 bytes need 13.
    char uuid[33], mac[13];
    mesh_gw_bytes_to_hex(c->uuid, uuid, 16, sizeof uuid);
    mesh_gw_bytes_to_hex(c->mac, mac, 6, sizeof mac);
    mesh_gw_debug_printf(LOG_INFO, "Beacon UUID: %s\r\n       bearer: %d\r\n       mac: %s\r\n       useOfDeviceAddExt: %d\r\n",
                         uuid, c->bearer, mac, c->ext);
    // The message is prepared before the object exists. If the creation below fails, c is freed
    // while out still points to it, so the return value of 1 has to be honoured.
    prepared(out, c, 11);
    if (mesh_obj_device_add_create(CMDOBJ_DEST_NONE, m->agentHandle) != 0) {
        report(11, HUB_EVT_STATUS, HUB_ST_NO_MEM, m->agentHandle);
        mesh_gw_free(c);
        return 1;
    }
    // The creation call returns only a status, so the new object is looked up by command id and
    // handle; it is needed for the log line alone.
    CmdObj *o = cmdObj_find(11, m->agentHandle);
    if (o)
        alloc_log("add_device", o);
    return 0;
}

int gen_hb_pub(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // The record is packed into words that are taken apart by shifts and narrowing casts. For
    // example a = 0x00050003 gives the node 0x0003 and the second address 0x0005, and b =
    // 0x00070A05 gives the bytes 0x05, 0x0A and 0x07 in that order.
    const mesh_gw_hb_pub_rec &r = P().hb_pub;
    if (!hub_device_check(16, (uint16_t)r.a, true, NO_HANDLE))
        return 1;
    // The request as the host side's heartbeat-publication operation reads it; both key indexes
    // are the network's.
    static bgapi_hb_pub_in req;
    uint16_t net = nwk().netkey_index;
    req = bgapi_hb_pub_in{net,
                          (uint16_t)r.a,
                          (uint16_t)(r.a >> 16),
                          net,
                          (uint8_t)r.b,
                          (uint8_t)(r.b >> 8),
                          (uint8_t)(r.b >> 16),
                          (uint16_t)r.c};
    return prepared(out, &req, 16);
}

int gen_hb_sub(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    const mesh_gw_hb_sub_rec &r = P().hb_sub;
    if (!hub_device_check(17, (uint16_t)r.a, true, NO_HANDLE))
        return 1;
    // The upper half of the first word must be this gateway's own address. With the gateway at
    // 0x0001, a = 0x00010005 passes for node 0x0005, while 0x00020005 is answered as not found.
    if ((uint16_t)(r.a >> 16) != nwk().addr) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cannot find specified gateway!\r\n");
        report(17, HUB_EVT_STATUS, HUB_ST_NOT_FOUND);
        return 1;
    }
    static bgapi_hb_sub_in req;
    req = bgapi_hb_sub_in{(uint16_t)r.a, (uint16_t)(r.a >> 16), (uint8_t)r.b};
    return prepared(out, &req, 17);
}

// Handles commands 20 and 21, which share one parameter block and differ only in the kind of
// dynamic object created and in the id that is sent.
int gen_send_like(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    const mesh_gw_send_blk *b = (const mesh_gw_send_blk *)m->dyn;
    if (!b || !hub_device_check(m->cmdId, b->dest, true, m->agentHandle))
        return 1;
    CmdObj *o = dyn_obj(m->cmdId == 20 ? mesh_obj_gw_send_create : mesh_obj_gw_client_get_create, m);
    if (!o)
        return 1;
    // The request as the host side's generic client operations read it, in one block with its
    // parameters: value B the model, value A the element index, value C the application key
    // index, value D the request type; no transition or delay.
    struct Generic {
        bgapi_generic_in g;
        uint8_t params[16];
    };
    // Nothing is copied from b here, since n is 0; the fields are placed one by one below. Request
    // and parameters share a single allocation, so freeing the block releases both, and c->params
    // stays valid exactly as long as the request does.
    Generic *c = (Generic *)dup(b, 0, sizeof(Generic));
    if (!c) {
        o->inCtrl = 0;
        report(m->cmdId, HUB_EVT_STATUS, HUB_ST_NO_MEM, m->agentHandle);
        return 1;
    }
    // The length is cut to the 16 bytes the block can hold: a length of 20 is sent as 16, one of 4
    // stays 4. The cut value is also what goes into the request, so the length and the copied
    // bytes agree.
    uint8_t len = b->len < sizeof c->params ? b->len : (uint8_t)sizeof c->params;
    memcpy(c->params, b->params, len);
    // Each request draws a new transaction id, so two equal sends in a row do not carry the same
    // one.
    c->g = bgapi_generic_in{b->b, b->a, b->dest, b->c, hub_tid_next(), 0, 0, 0, 0, b->d, len, c->params};
    alloc_log(m->cmdId == 20 ? "gw_send" : "gw_client_get", o);
    return prepared(out, c, m->cmdId);
}

int gen_node_member(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    // The message points straight into the shared parameter store and nothing is copied, so the
    // chosen member has to keep its value until the message has been used.
    void *member = nullptr;
    uint16_t addr = 0;
    switch (m->cmdId) {
    case 22:
        member = &P().set_friend, addr = P().set_friend.addr;
        break;
    case 23:
        member = &P().get_friend_addr, addr = P().get_friend_addr;
        break;
    case 25:
        member = &P().get_relay_addr, addr = P().get_relay_addr;
        break;
    default:
        return 1;
    }
    if (!hub_device_check(m->cmdId, addr, true, NO_HANDLE))
        return 1;
    return prepared(out, member, m->cmdId);
}

int gen_set_relay(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    if (!hub_device_check(24, P().relay.addr, true, NO_HANDLE))
        return 1;
    // The key index is written only after the address has passed the check, so a refused command
    // leaves the stored record as it was.
    P().relay.netkey_index = nwk().netkey_index;
    return prepared(out, &P().relay, 24);
}

int gen_online(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // This command has no address check; only the key index is filled in.
    P().online.netkey_index = nwk().netkey_index;
    return prepared(out, &P().online, 26);
}

int gen_reset_node(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    const uint16_t *addr = (const uint16_t *)m->dyn;
    if (!addr || !hub_device_check(27, *addr, true, m->agentHandle))
        return 1;
    // The object is created first and then looked up by id and handle. The lookup can return null,
    // hence the guards on o below.
    if (mesh_obj_reset_node_create(m->dest, m->agentHandle) != 0) {
        report(27, HUB_EVT_STATUS, HUB_ST_NO_MEM, m->agentHandle);
        return 1;
    }
    CmdObj *o = cmdObj_find(27, m->agentHandle);
    // The message carries its own two-byte copy of the address and does not refer to the command's
    // dynamic block.
    uint16_t *b = (uint16_t *)mesh_gw_malloc(sizeof(uint16_t));
    if (!b) {
        if (o)
            o->inCtrl = 0;
        report(27, HUB_EVT_STATUS, HUB_ST_NO_MEM, m->agentHandle);
        return 1;
    }
    *b = *addr;
    if (o)
        alloc_log("reset_device", o);
    return prepared(out, b, 27);
}

int gen_set_device(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // The test is the reverse of the usual one: the address must not be in the node table yet, and
    // a known one is refused as existing.
    if (mesh_dt_node_find(H().device.addr, nullptr)) {
        report(28, HUB_EVT_STATUS, HUB_ST_EXISTS);
        return 1;
    }
    return prepared(out, &H().device, 28);
}

int gen_value(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    // A reference, not a copy: the key index written below lands in the store, and the message
    // points to that same record. Command 32 selects ttl, and 33, the other id entered for this
    // generator, selects beacon.
    mesh_gw_value_params &v = m->cmdId == 32 ? P().ttl : P().beacon;
    if (!hub_device_check(m->cmdId, v.addr, false, NO_HANDLE))
        return 1;
    v.netkey_index = nwk().netkey_index;
    return prepared(out, &v, m->cmdId);
}

int gen_vendor_send(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    const mesh_vendor_msg *b = (const mesh_vendor_msg *)m->dyn;
    if (!b || !hub_device_check(40, b->addr, true, m->agentHandle))
        return 1;
    CmdObj *o = dyn_obj(mesh_obj_gw_send_vendor_model_create, m);
    if (!o)
        return 1;
    // The whole fixed-size structure is copied, so the message does not depend on the command's
    // block.
    void *c = dup(b, sizeof *b, sizeof *b);
    if (!c) {
        o->inCtrl = 0;
        report(40, HUB_EVT_STATUS, HUB_ST_NO_MEM, m->agentHandle);
        return 1;
    }
    alloc_log("gw_send_vendor_model", o);
    return prepared(out, c, 40);
}

int gen_bgapi_enable(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // The flag goes up before the busy test and comes down again if the test fails. Testing first
    // would leave a gap between the answer and the flag.
    mesh_gw_set_api_exclusive(1);
    if (mesh_gw_any_cmd_busy()) {
        // Busy: refused, nothing goes to the NCP.
        mesh_gw_set_api_exclusive(0);
        report(42, HUB_EVT_STATUS, HUB_ST_BUSY);
        return 1;
    }
    return prepared(out, &P().bgapi_enable, 42);
}

int gen_print_level(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    return prepared(out, &P().print_level, 44);
}

int gen_printout(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    *out = hub_ncp_msg{nullptr, m->cmdId, 0};
    return 0;
}

int gen_report_print(mesh_gw_cmd_msg *, hub_ncp_msg *)
{
    // Answers from the last generic response held by the relays and sends nothing, so each path
    // returns 1.
    bool filled = false;
    const uint8_t *r = hub_relay_buf_generic(&filled);
    if (!filled) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Report buffer is empty!\r\n");
        return 1;
    }
    // Two-byte fields are little-endian: bytes 0x34, 0x12 give 0x1234. The shift binds tighter
    // than the OR, so no parentheses are needed.
    mesh_gw_debug_printf(LOG_INFO, "[data_hub]: report recv'd from 0x%04x, model 0x%04x, value: ", r[12] | r[13] << 8,
                         r[4] | r[5] << 8);
    // Byte 15 is the length as received. The second bound keeps the index at 31 or below, the end
    // of the 32-byte record, even if that length is larger than 16.
    for (uint8_t i = 0; i < r[15] && i < 16; i++)
        mesh_gw_debug_printf(LOG_INFO, "0x%02X ", r[16 + i]);
    mesh_gw_debug_printf(LOG_INFO, "\r\n");
    return 1;
}

// Fills g and returns true when the group exists; otherwise the failure is already reported, and
// the caller must not report it a second time.
bool group_check(uint8_t cmd, const char *name, mesh_group_rec *g)
{
    if (mesh_nwk_group_find(name, g) == MESH_ST_OK)
        return true;
    mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cannot find specified group!\r\n");
    report(cmd, HUB_EVT_STATUS, HUB_ST_NOT_FOUND);
    return false;
}

int gen_rename_group(mesh_gw_cmd_msg *, hub_ncp_msg *)
{
    mesh_group_rec g;
    if (!group_check(51, P().group.name, &g))
        return 1;
    mesh_group_rec other;
    // The new name must be free. Renaming a group to its present name is therefore refused as
    // existing, because the lookup finds the group itself.
    if (mesh_nwk_group_find(P().group.new_name, &other) == MESH_ST_OK) {
        report(51, HUB_EVT_STATUS, HUB_ST_EXISTS);
        return 1;
    }
    report(51, HUB_EVT_STATUS, mesh_nwk_group_rename(P().group.name, P().group.new_name) == MESH_ST_OK ? HUB_ST_OK
                                                                                                       : HUB_ST_FAIL);
    return 1;
}

int gen_query_dev(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    // Commands 59 and 61 are turned into the NCP commands 29 and 30. The node's record is looked
    // up first, and the id is changed only once the node is known.
    uint16_t addr = m->cmdId == 59 ? P().query_dev_addr : P().del_dev_addr;
    H().device = mesh_node_rec{};
    if (mesh_dt_node_lookup(addr, &H().device) != MESH_ST_OK) {
        report(m->cmdId, HUB_EVT_STATUS, HUB_ST_NOT_FOUND);
        return 1;
    }
    // The static object of the NCP command takes it.
    m->cmdId = m->cmdId == 59 ? 29 : 30;
    CmdObj *o = H().gen[m->cmdId].obj;
    // A missing object counts as busy, while an object without an is_idle function counts as free.
    // The report maps the id back, 29 to 59 and 30 to 61, so the application sees the command it
    // issued.
    if (!o || (o->is_idle && !o->is_idle(o))) {
        report(m->cmdId == 29 ? 59 : 61, HUB_EVT_STATUS, HUB_ST_BUSY);
        return 1;
    }
    return prepared(out, &H().device, m->cmdId);
}

int gen_get_group(mesh_gw_cmd_msg *, hub_ncp_msg *)
{
    // Static, unlike in the other group commands, because the report hands out a pointer into the
    // record and a local one would be gone after the return.
    static mesh_group_rec g;
    if (!group_check(60, P().group.name, &g))
        return 1;
    report(60, HUB_EVT_STATUS, HUB_ST_OK, NO_HANDLE, &g.appkey_index);
    return 1;
}

int gen_del_group(mesh_gw_cmd_msg *, hub_ncp_msg *)
{
    mesh_group_rec g;
    if (!group_check(62, P().group.name, &g))
        return 1;
    mesh_nwk_group_delete(P().group.name);
    // The network data is saved before success is reported, so the report comes after the save
    // call has returned.
    mesh_nwk_save();
    report(62, HUB_EVT_STATUS, HUB_ST_OK);
    return 1;
}

int gen_key_refresh(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // The 20-byte record in the order of the key refresh command's parameters: network key index
    // (16, little-endian), application key count, the array's length byte, then up to 8
    // application key indexes (16 each).
    const uint8_t *k = P().key_refresh;
    // This bound has to come before the loop below, which trusts the count both for reading the
    // record and for writing the request's array.
    if (k[2] > MESH_GW_KR_APPKEY_MAX) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: key refresh with %u app keys refused\r\n", k[2]);
        report(12, HUB_EVT_STATUS, HUB_ST_FAIL);
        return 1;
    }
    static bgapi_key_refresh_in req;
    // The static request still holds the previous keys, so it is cleared first; slots beyond the
    // count then go out as zero.
    req = bgapi_key_refresh_in{};
    req.netkey_index = ncp_le16(k);
    req.appkey_count = k[2];
    // Key i lies at offset 4 + 2 * i: the first at bytes 4 and 5, the eighth at 18 and 19, which
    // is the end of the 20-byte record.
    for (uint8_t i = 0; i < req.appkey_count; i++)
        req.appkeys[i] = ncp_le16(k + 4 + 2 * i);
    prepared(out, &req, 12);
    // The exclusive flag is raised before the message leaves, and the sending is done here through
    // hub_send_ncp.
    mesh_gw_set_api_exclusive(1);
    hub_send_ncp(out);
    return 0;
}

int gen_dfu(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    // The result of an earlier upgrade is cleared here, since the DFU relays fill in and report
    // this same record.
    H().dfu = hub_dfu_result{};
    mesh_nwk_dfu_pending_set(0);
    mesh_gw_set_api_exclusive(1);
    // The host side's upgrade record: the image path and its size.
    static mesh_ncp_dfu_rec rec;
    rec = mesh_ncp_dfu_rec{};
    // Only the pointer is stored, so the path in the parameter store must stay unchanged while the
    // record is in use.
    rec.path = P().dfu.path;
    FILE *f = fopen(P().dfu.path, "rb");
    if (f) {
        fseek(f, 0, SEEK_END);
        long n = ftell(f);
        // ftell returns -1 on failure, which becomes 0 here. The size is also left at 0 when the
        // file cannot be opened.
        rec.size = n > 0 ? (uint32_t)n : 0;
        fclose(f);
    }
    prepared(out, &rec, 36);
    hub_send_ncp(out);
    return 0;
}

hub_gen_row *s_gen;

} // namespace

bool hub_device_check(uint8_t cmd, uint16_t addr, bool node_only, uint32_t handle)
{
    // The gateway's own address passes only when node_only is false; with node_only true it has to
    // be found in the node table like any other. A failure is reported here under the given
    // command and handle, so callers simply stop.
    if (!node_only && addr == nwk().addr)
        return true;
    if (mesh_dt_node_find(addr, nullptr))
        return true;
    mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cannot find specified device!\r\n");
    report(cmd, HUB_EVT_STATUS, HUB_ST_NOT_FOUND, handle);
    return false;
}

int hub_gen_coex(mesh_gw_cmd_msg *m, hub_ncp_msg *out);
int hub_gen_import(mesh_gw_cmd_msg *m, hub_ncp_msg *out);
int hub_gen_form_group(mesh_gw_cmd_msg *m, hub_ncp_msg *out);
int hub_gen_join_group(mesh_gw_cmd_msg *m, hub_ncp_msg *out);
int hub_gen_del_from_group(mesh_gw_cmd_msg *m, hub_ncp_msg *out);
int hub_gen_ctrl(mesh_gw_cmd_msg *m, hub_ncp_msg *out);
int hub_gen_vm(mesh_gw_cmd_msg *m, hub_ncp_msg *out);

void hub_generators_enter(hub_gen_row *t)
{
    // The table is indexed by command id and must reach at least row 66. Only the gen field of the
    // listed rows is written, so their other fields and the rows not listed keep their contents.
    s_gen = t;
    struct {
        uint8_t id;
        hub_generator gen;
    } rows[] = {
        {0, gen_gateway_init}, {2, gen_scan_start},  {3, gen_none},          {5, gen_add_appkey},
        {7, gen_create_app_key}, {10, gen_trans},    {11, gen_add_device},   {12, gen_key_refresh},
        {16, gen_hb_pub},      {17, gen_hb_sub},     {18, gen_none},         {20, gen_send_like},
        {21, gen_send_like},   {22, gen_node_member}, {23, gen_node_member}, {24, gen_set_relay},
        {25, gen_node_member}, {26, gen_online},     {27, gen_reset_node},   {28, gen_set_device},
        {32, gen_value},       {33, gen_value},      {36, gen_dfu},          {40, gen_vendor_send},
        {42, gen_bgapi_enable}, {44, gen_print_level}, {45, gen_none},       {46, gen_printout},
        {47, gen_printout},    {48, hub_gen_form_group}, {49, hub_gen_join_group}, {50, gen_report_print},
        {51, gen_rename_group}, {52, hub_gen_del_from_group}, {53, hub_gen_vm}, {54, hub_gen_vm},
        {55, hub_gen_ctrl},    {56, hub_gen_ctrl},   {57, hub_gen_ctrl},     {58, hub_gen_ctrl},
        {59, gen_query_dev},   {60, gen_get_group},  {61, gen_query_dev},    {62, gen_del_group},
        {63, hub_gen_coex},    {64, hub_gen_coex},   {66, hub_gen_import},
    };
    for (auto &r : rows)
        t[r.id].gen = r.gen;
}
