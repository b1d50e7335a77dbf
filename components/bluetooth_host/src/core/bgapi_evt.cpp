// NCP events of the mesh gateway core: the steps' wait handlers and the data hub's responses.
#include "core/bgapi_evt.h"

#include "ncp_bytes.h"
#include "utility/mesh_gw_nodes.h"
#include "utility/mesh_gw_util.h"

#include "uni_time.h"

#include <string.h>

#define LOG_ERR MESH_GW_LOG_ERR
#define LOG_INFO MESH_GW_LOG_DUMP
#define LOG_DEBUG MESH_GW_LOG_TRACE

namespace {

// The event's payload when it is the event cls/id and holds at least min bytes.
const uint8_t *evt_of(const bglib_msg *e, uint8_t cls, uint8_t id, uint32_t min, uint32_t *n = nullptr)
{
    if (!e || BGLIB_HDR_KEY(e->header) != (uint32_t)BGLIB_EVT_ID(cls, id))
        return nullptr;
    uint32_t len = BGLIB_HDR_LEN(e->header);
    if (len < min)
        return nullptr;
    if (n)
        *n = len;
    return e->payload;
}

// The node address of the input record (after its network key index).
void heard_input(const bgapi_step *s)
{
    if (s->arg && s->arg->in)
        mesh_dt_heard_mark(((const uint16_t *)s->arg->in)[1]);
}

// A configuration-client status (result, handle, value fields) for the step's request.
const uint8_t *cfg_status(const bgapi_step *s, uint8_t id, uint32_t min)
{
    const uint8_t *p = evt_of(s->evt, 0x27, id, min);
    if (!p || s->req_handle < 0 || ncp_le32(p + 2) != (uint32_t)s->req_handle)
        return nullptr;
    return p;
}

struct StatusRow {
    uint8_t id;
    const char *ok;
    const char *fail;
    uint8_t ok_level, fail_level;
    bool heard;
};

// The five whose lines carry the request handle; the failure lines of the binding and network
// transmit statuses carry the result too.
void handle_status(bgapi_step *s, const StatusRow &r, bool with_result)
{
    const uint8_t *p = cfg_status(s, r.id, 6);
    if (!p)
        return;
    uint16_t result = ncp_le16(p);
    int handle = (int)(uint32_t)s->req_handle;
    if (result == 0) {
        mesh_gw_debug_printf(r.ok_level, r.ok, handle);
        if (r.heard)
            heard_input(s);
        s->state = _B_BGAPI_END;
        return;
    }
    if (with_result)
        mesh_gw_debug_printf(r.fail_level, r.fail, handle, result);
    else
        mesh_gw_debug_printf(r.fail_level, r.fail, handle);
    s->state = _B_BGAPI_RETRY;
}

// A status with one value (and for the relay two more): the output's fields after its first two
// 16-bit words.
void value_status(bgapi_step *s, uint8_t id, bool relay, const char *done, const char *value_fmt, const char *fail)
{
    const uint8_t *p = cfg_status(s, id, relay ? 9 : 7);
    if (!p)
        return;
    uint16_t result = ncp_le16(p);
    if (result != 0) {
        mesh_gw_debug_printf(LOG_ERR, fail, result);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "%s", done);
    mesh_gw_debug_printf(LOG_INFO, value_fmt, p[6]);
    if (s->arg && s->arg->out) {
        bgapi_node_value_in *o = (bgapi_node_value_in *)s->arg->out;
        o->value = p[6];
        if (relay) {
            o->count = p[7];
            o->interval_ms = p[8];
        }
    }
    heard_input(s);
    s->state = _B_BGAPI_END;
}

} // namespace

void bgapi_wait_pub_status(bgapi_step *s)
{
    handle_status(s, {0x0A, "pub status[%d] ack ok\r\n", "pub status[%d] ack not ok, will retry\r\n", LOG_INFO, LOG_INFO, true},
                  false);
}

void bgapi_wait_sub_status(bgapi_step *s)
{
    handle_status(s, {0x0B, "sub status[%d] ack ok\r\n", "sub status[%d] ack not ok, will retry\r\n", LOG_INFO, LOG_INFO, true},
                  false);
}

void bgapi_wait_appkey_status(bgapi_step *s)
{
    handle_status(s,
                  {0x04, "appkey status[%d] ack ok\r\n", "appkey status[%d] ack not ok, will retry\r\n", LOG_INFO,
                   LOG_INFO, true},
                  false);
}

void bgapi_wait_binding_status(bgapi_step *s)
{
    handle_status(s,
                  {0x07, "appkey bind/unbind[%d] ack ok\r\n", "appkey bind/unbind[%d] ack 0x%x, will retry\r\n",
                   LOG_INFO, LOG_INFO, true},
                  true);
}

void bgapi_wait_nettx_status(bgapi_step *s)
{
    handle_status(s,
                  {0x14, "net tx set[%d] ack ok\r\n", "net tx set[%d] ack 0x%x, will retry\r\n", LOG_INFO, LOG_INFO, true},
                  true);
}

void bgapi_wait_reset_status(bgapi_step *s)
{
    const uint8_t *p = cfg_status(s, 0x1B, 6);
    if (!p)
        return;
    uint16_t node = s->arg && s->arg->in ? ((const uint16_t *)s->arg->in)[1] : 0;
    uint16_t result = ncp_le16(p);
    if (result == 0) {
        mesh_gw_debug_printf(LOG_INFO, "node 0x%2.2X reset ok\r\n", node);
        s->state = _B_BGAPI_END;
    } else {
        mesh_gw_debug_printf(LOG_ERR, "node 0x%2.2X reset failure: 0x%x\r\n", node, result);
        s->state = _B_BGAPI_RETRY;
    }
}

void bgapi_wait_hb_pub_status(bgapi_step *s)
{
    const uint8_t *p = cfg_status(s, 0x0E, 6);
    if (!p)
        return;
    uint16_t result = ncp_le16(p);
    if (result == 0) {
        mesh_gw_debug_printf(LOG_DEBUG, "HB pub set correctly done\r\n");
        s->state = _B_BGAPI_END;
    } else {
        mesh_gw_debug_printf(LOG_INFO, "HB pub set failure: 0x%x\r\n", result);
        s->state = _B_BGAPI_RETRY;
    }
}

void bgapi_wait_friend_status(bgapi_step *s)
{
    value_status(s, 0x16, false, "get/set friend complete\r\n", "friend function is %d\r\n",
                 "get/set friend failure: 0x%x\r\n");
}

void bgapi_wait_ttl_status(bgapi_step *s)
{
    value_status(s, 0x11, false, "get/set ttl complete\r\n", "ttl is %d\r\n", "get/set ttl failure: 0x%x\r\n");
}

void bgapi_wait_beacon_status(bgapi_step *s)
{
    value_status(s, 0x10, false, "get/set beacon complete\r\n", "beacon is %d\r\n", "get/set beacon failure: 0x%x\r\n");
}

void bgapi_wait_relay_status(bgapi_step *s)
{
    value_status(s, 0x13, true, "get/set relay complete\r\n", "Relay function is %d\r\n",
                 "get/set relay failure: 0x%x\r\n");
}

void bgapi_wait_sub_list(bgapi_step *s)
{
    uint32_t n = 0;
    if (const uint8_t *p = evt_of(s->evt, 0x27, 0x0C, 5, &n)) {
        heard_input(s);
        const uint8_t *a = nullptr;
        uint8_t alen = 0;
        if (ncp_le32(p) != (uint32_t)s->req_handle || s->req_handle < 0 || !ncp_array_at(p, n, 4, &a, &alen))
            return;
        bgapi_sub_list_out *o = s->arg ? (bgapi_sub_list_out *)s->arg->out : nullptr;
        if (!o)
            return;
        // Little-endian addresses; the half flag carries a split address over to the next event.
        for (uint8_t i = 0; i < alen; i++) {
            if (o->count < BGAPI_SUB_LIST_MAX) {
                if (!o->half)
                    o->addrs[o->count] = a[i];
                else
                    o->addrs[o->count++] |= (uint16_t)(a[i] << 8);
            }
            o->half ^= 1;
        }
        return;
    }
    if (const uint8_t *p = evt_of(s->evt, 0x27, 0x0D, 6)) {
        heard_input(s);
        if (ncp_le32(p + 2) != (uint32_t)s->req_handle || s->req_handle < 0)
            return;
        uint16_t result = ncp_le16(p);
        if (result == 0) {
            mesh_gw_debug_printf(LOG_INFO, "get sub list done\r\n");
            s->state = _B_BGAPI_END;
        } else {
            mesh_gw_debug_printf(LOG_ERR, "get sub list failure: 0x%x\r\n", result);
            s->state = _B_BGAPI_RETRY;
        }
    }
}

namespace {

// The composition page as the step gathers it in its scratch buffer.
struct DcdBuf {
    uint8_t data[BGAPI_DCD_MAX];
    uint8_t len;
    uint8_t dropped; // the page did not fit
};

} // namespace

void bgapi_dcd_parse(const uint8_t *d, uint32_t len, mesh_node_rec *rec)
{
    memset(&rec->company_id, 0, offsetof(mesh_node_rec, uuid_len) - offsetof(mesh_node_rec, company_id));
    if (len < 10)
        return;
    rec->company_id = ncp_le16(d);
    rec->product_id = ncp_le16(d + 2);
    rec->version_id = ncp_le16(d + 4);
    mesh_gw_debug_printf(LOG_INFO, "DCD: company ID %4.4x, Product ID %4.4x, VersionID %4.4x\r\n", rec->company_id,
                         rec->product_id, rec->version_id);
    uint32_t pos = 10;
    uint8_t count = 0;
    while (pos + 4 <= len) {
        uint8_t ns = d[pos + 2], nv = d[pos + 3];
        uint32_t size = 4u + 2u * ns + 4u * nv;
        if (pos + size > len)
            break;
        if (count == MESH_NODE_ELEM_MAX) {
            mesh_gw_debug_printf(LOG_ERR, "DCD: elements past %d not kept\r\n", MESH_NODE_ELEM_MAX);
            break;
        }
        mesh_node_elem *e = &rec->elem[count++];
        e->location = ncp_le16(d + pos);
        // Models past the record's room are left out of the element.
        e->sig_count = ns < MESH_NODE_SIG_MAX ? ns : MESH_NODE_SIG_MAX;
        e->vnd_count = nv < MESH_NODE_VND_MAX ? nv : MESH_NODE_VND_MAX;
        mesh_gw_debug_printf(LOG_INFO, "  elem location: %d\r\n  No. of sig models: %d\r\n  No. of vendor models: %d\r\n",
                             e->location, ns, nv);
        const uint8_t *m = d + pos + 4;
        mesh_gw_debug_printf(LOG_INFO, "  SIG model:\r\n");
        for (uint8_t i = 0; i < ns; i++) {
            uint16_t id = ncp_le16(m + 2 * i);
            if (i < e->sig_count)
                e->sig_ids[i] = id;
            mesh_gw_debug_printf(LOG_INFO, "    model ID[%d]: %4.4x\r\n", i, id);
        }
        m += 2 * ns;
        mesh_gw_debug_printf(LOG_INFO, "  Vendor model:\r\n");
        for (uint8_t i = 0; i < nv; i++) {
            uint16_t company = ncp_le16(m + 4 * i), model = ncp_le16(m + 4 * i + 2);
            if (i < e->vnd_count) {
                e->vnd[i].company_id = company;
                e->vnd[i].model_id = model;
            }
            mesh_gw_debug_printf(LOG_INFO, "    company ID[%d]: %4.4x; ", i, company);
            mesh_gw_debug_printf(LOG_INFO, "model ID[%d]: %4.4x\r\n", i, model);
        }
        pos += size;
    }
    rec->elem_count = count;
    mesh_gw_debug_printf(LOG_INFO, "No. of elements: %d\r\n", count);
}

void bgapi_wait_dcd(bgapi_step *s)
{
    uint32_t n = 0;
    if (const uint8_t *p = evt_of(s->evt, 0x27, 0x19, 6, &n)) {
        const uint8_t *a = nullptr;
        uint8_t alen = 0;
        if (ncp_le32(p) != (uint32_t)s->req_handle || s->req_handle < 0 || !ncp_array_at(p, n, 5, &a, &alen))
            return;
        if (p[4] != 0) {
            mesh_gw_debug_printf(LOG_ERR, "any page other than 0 is not supported\r\n");
            return;
        }
        if (!s->scratch) {
            s->scratch = (uint8_t *)mesh_gw_malloc(sizeof(DcdBuf));
            if (!s->scratch) {
                mesh_gw_debug_printf(LOG_ERR, "BGAPI dcd wait malloc failure!\r\n");
                s->state = _B_BGAPI_FAULT;
                return;
            }
            memset(s->scratch, 0, sizeof(DcdBuf));
        }
        DcdBuf *b = (DcdBuf *)s->scratch;
        if (b->dropped)
            return;
        if (b->len + alen > BGAPI_DCD_MAX) {
            mesh_gw_debug_printf(LOG_ERR, "DCD page longer than %d bytes, dropped\r\n", BGAPI_DCD_MAX);
            b->dropped = 1;
            return;
        }
        memcpy(b->data + b->len, a, alen);
        b->len = (uint8_t)(b->len + alen);
        return;
    }
    const uint8_t *p = evt_of(s->evt, 0x27, 0x1A, 6);
    if (!p || ncp_le32(p + 2) != (uint32_t)s->req_handle || s->req_handle < 0)
        return;
    const DcdBuf *b = (const DcdBuf *)s->scratch;
    if (ncp_le16(p) != 0 || (b && b->dropped)) {
        mesh_gw_debug_printf(LOG_ERR, "get DCD error\r\n");
        s->state = _B_BGAPI_RETRY; // the step frees the buffer
        return;
    }
    s->state = _B_BGAPI_END;
    mesh_gw_debug_printf(LOG_INFO, "get DCD done successfully\r\n");
    if (s->arg && s->arg->in)
        bgapi_dcd_parse(b ? b->data : nullptr, b ? b->len : 0, (mesh_node_rec *)s->arg->in);
    mesh_gw_free(s->scratch);
    s->scratch = nullptr;
}

namespace {

bgapi_prov_rec *prov_of(bgapi_step *s)
{
    return s->arg ? (bgapi_prov_rec *)s->arg->in : nullptr;
}

} // namespace

void bgapi_wait_unprov_beacon(bgapi_step *s)
{
    uint32_t n = 0;
    const uint8_t *p = evt_of(s->evt, 0x15, 0x03, 15, &n);
    bgapi_prov_rec *r = prov_of(s);
    const uint8_t *u = nullptr;
    uint8_t ulen = 0;
    if (!p || !r || !ncp_array_at(p, n, 14, &u, &ulen))
        return;
    r->oob_caps = ncp_le16(p);
    r->bearer = p[6];
    r->addr_type = p[13];
    r->uuid_len = ulen < 16 ? ulen : 16;
    memcpy(r->uuid, u, r->uuid_len);
    s->state = _B_BGAPI_END;
}

void bgapi_wait_gap_opened(bgapi_step *s)
{
    const uint8_t *p = evt_of(s->evt, 0x08, 0x00, 9);
    bgapi_prov_rec *r = prov_of(s);
    if (!p || !r || memcmp(p, r->bd_addr, 6) != 0)
        return;
    r->conn = p[8];
    mesh_gw_debug_printf(LOG_INFO, "prov: gap connect ok 0x%x\r\n", r->conn);
    s->state = _B_BGAPI_END;
}

namespace {

// The event's UUID array is the record's UUID (over the record's length).
bool uuid_is(const bgapi_prov_rec *r, const uint8_t *u, uint8_t ulen)
{
    uint8_t n = r->uuid_len < 16 ? r->uuid_len : 16;
    return ulen >= n && memcmp(u, r->uuid, n) == 0;
}

} // namespace

void bgapi_wait_provisioned(bgapi_step *s)
{
    bgapi_prov_rec *r = prov_of(s);
    if (!r)
        return;
    uint32_t n = 0;
    const uint8_t *u = nullptr;
    uint8_t ulen = 0;
    if (const uint8_t *p = evt_of(s->evt, 0x15, 0x01, 1)) {
        mesh_gw_debug_printf(LOG_ERR, "Provisioning failed. Reason: %x, will retry\r\n", p[0]);
        s->state = _B_BGAPI_RETRY;
    } else if (const uint8_t *p = evt_of(s->evt, 0x15, 0x02, 3, &n)) {
        if (!ncp_array_at(p, n, 2, &u, &ulen) || !uuid_is(r, u, ulen))
            return;
        r->addr = ncp_le16(p);
        mesh_gw_debug_printf(LOG_INFO, "Node successfully provisioned. Address: %4.4x\r\n", r->addr);
        mesh_gw_debug_printf(LOG_INFO, "provisioning done - uuid 0x");
        for (uint8_t i = 0; i < ulen; i++)
            mesh_gw_debug_printf(LOG_INFO, "%02X", u[i]);
        mesh_gw_debug_printf(LOG_INFO, "\r\n");
        r->uuid_len = ulen < 16 ? ulen : 16;
        memcpy(r->uuid, u, r->uuid_len);
        // Only a GATT bearer holds a connection of its own: an advertising one has none to close.
        if (r->bearer == 1)
            bgapi_gap_close(r->conn);
        s->state = _B_BGAPI_END;
    } else if (const uint8_t *p = evt_of(s->evt, 0x15, 0x07, 4, &n)) {
        if (!ncp_array_at(p, n, 3, &u, &ulen) || !uuid_is(r, u, ulen))
            return;
        uint8_t q[17];
        q[0] = r->oob_len < 16 ? r->oob_len : 16;
        memcpy(q + 1, r->oob, q[0]);
        uint16_t res = bgapi_cmd(0x15, 0x09, q, 1u + q[0], nullptr, 0);
        memset(q, 0, sizeof q);
        if (res == 0) {
            mesh_gw_debug_printf(LOG_INFO, "Successful call of gecko_cmd_mesh_prov_oob_auth_rsp\r\n");
            return;
        }
        mesh_gw_debug_printf(LOG_ERR, "OOB failed. Reason: %x, will retry\r\n", res);
        s->state = _B_BGAPI_RETRY;
    }
}

void bgapi_wait_prov_initialized(bgapi_step *s)
{
    const uint8_t *p = evt_of(s->evt, 0x15, 0x00, 7);
    if (!p)
        return;
    mesh_ncp_net_state *st = s->arg && s->arg->in ? (mesh_ncp_net_state *)s->arg->in : mesh_ncp_net_state_get();
    mesh_gw_debug_printf(LOG_DEBUG, "[cmd_host]: provisioner initialized\r\n");
    uint16_t r = bgapi_cmd(0x1E, 0x04, nullptr, 0, nullptr, 0);
    if (r != 0)
        mesh_gw_debug_printf(LOG_ERR, "client init error 0x%X!\r\n", r);
    r = bgapi_cmd(0x1F, 0x04, nullptr, 0, nullptr, 0);
    if (r != 0)
        mesh_gw_debug_printf(LOG_ERR, "server init error 0x%X!\r\n", r);
    uint8_t elem[2] = {0, 0}, v[4];
    r = bgapi_cmd(0x22, 0x1E, elem, sizeof elem, v, sizeof v);
    if (r != 0)
        mesh_gw_debug_printf(r == 0x0C01 || r == 0x0C02 ? LOG_DEBUG : LOG_ERR, "get seq error : 0x%4.4X\r\n", r);
    else
        mesh_gw_debug_printf(LOG_INFO, "get seq : 0x%8.8X\r\n", (unsigned)ncp_le32(v));
    if (p[0] != 0) {
        st->addr = ncp_le16(p + 1);
        st->iv_index = ncp_le32(p + 3);
        mesh_gw_debug_printf(LOG_INFO, "networks : %d\r\nAddress : 0x%04x\r\nIVI : 0x%08x\r\n", p[0], st->addr,
                             (unsigned)st->iv_index);
        mesh_gw_debug_printf(LOG_INFO, "Network keys already created, skipping.\r\n");
        s->state = _B_BGAPI_END;
        return;
    }
    uint8_t net[6] = {(uint8_t)st->addr, (uint8_t)(st->addr >> 8), (uint8_t)st->iv_index,
                      (uint8_t)(st->iv_index >> 8), (uint8_t)(st->iv_index >> 16), (uint8_t)(st->iv_index >> 24)};
    r = bgapi_cmd(0x15, 0x37, net, sizeof net, nullptr, 0);
    if (r != 0)
        mesh_gw_debug_printf(LOG_ERR, "init network error: 0x%X\r\n", r);
    if (mesh_ncp_key_rec *k = mesh_ncp_key_rec_get(st->key_rec_count)) {
        uint8_t q[18];
        q[0] = k->len < 17 ? k->len : 17;
        memcpy(q + 1, k->key, q[0]);
        uint8_t id = 0;
        r = bgapi_cmd(0x15, 0x03, q, 1u + q[0], &id, 1);
        memset(q, 0, sizeof q);
        if (r != 0) {
            mesh_gw_debug_printf(LOG_ERR, "create network error: 0x%4.4X\r\n", r);
        } else {
            k->slot = id;
            mesh_gw_debug_printf(LOG_INFO, "Nwk Id: %d\r\n", id);
        }
    }
    uint8_t a[2];
    r = bgapi_cmd(0x14, 0x12, elem, sizeof elem, a, sizeof a);
    if (r != 0)
        mesh_gw_debug_printf(LOG_ERR, "get addr error : 0x%4.4X\r\n", r);
    else
        st->addr = ncp_le16(a);
    uint8_t iv[5];
    r = bgapi_cmd(0x14, 0x0D, nullptr, 0, iv, sizeof iv);
    if (r != 0)
        mesh_gw_debug_printf(LOG_ERR, "get ivi error : 0x%4.4X\r\n", r);
    else
        st->iv_index = ncp_le32(iv);
    s->state = _B_BGAPI_END;
}

void bgapi_wait_system_boot(bgapi_step *s)
{
    const uint8_t *p = evt_of(s->evt, 0x01, 0x00, 18);
    if (!p)
        return;
    if (s->arg && s->arg->out) {
        mesh_ncp_power_up_info *o = (mesh_ncp_power_up_info *)s->arg->out;
        o->major = ncp_le16(p);
        o->minor = ncp_le16(p + 2);
        o->patch = ncp_le16(p + 4);
        o->build = ncp_le16(p + 6);
        o->bootloader = ncp_le32(p + 8);
        o->hw = ncp_le16(p + 12);
        o->hash = ncp_le32(p + 14);
    }
    mesh_gw_debug_printf(LOG_DEBUG, "System booted. Build : 0x%04X\n", ncp_le16(p + 6));
    s->state = _B_BGAPI_END;
}

void bgapi_wait_dfu_boot(bgapi_step *s)
{
    if (!s->evt)
        return;
    uint16_t *out = s->arg ? (uint16_t *)s->arg->out : nullptr;
    if (const uint8_t *p = evt_of(s->evt, 0x00, 0x00, 4)) {
        mesh_gw_debug_printf(LOG_INFO, "dfu boot success - BL ver: %d\r\n", (int)ncp_le32(p));
        if (out)
            *out = 0;
    } else if (const uint8_t *p = evt_of(s->evt, 0x00, 0x01, 2)) {
        mesh_gw_debug_printf(LOG_ERR, "dfu boot error: 0x%x\r\n", ncp_le16(p));
        if (out)
            *out = ncp_le16(p);
    } else {
        mesh_gw_debug_printf(LOG_DEBUG, "dfu boot get unknown evt: 0x%x\r\n", (unsigned)BGLIB_HDR_KEY(s->evt->header));
        return;
    }
    const uint8_t addr[4] = {0, 0, 0, 0};
    uint16_t r = bgapi_cmd(0x00, 0x01, addr, sizeof addr, nullptr, 0);
    if (r == 0) {
        s->state = _B_BGAPI_END;
        return;
    }
    mesh_gw_debug_printf(LOG_ERR, "dfu set address error: 0x%x\r\n", r);
    s->retry = BGAPI_STEP_RETRY_MAX;
    s->state = _B_BGAPI_RETRY;
}

void bgapi_wait_key_refresh(bgapi_step *s)
{
    const uint8_t *p = evt_of(s->evt, 0x15, 0x16, 4);
    if (!p)
        return;
    mesh_gw_debug_printf(LOG_DEBUG, "key refresh completed: \r\n  netkey: %d\r\n", ncp_le16(p));
    uint16_t result = ncp_le16(p + 2);
    if (result == 0) {
        mesh_gw_debug_printf(LOG_INFO, " operation successful\r\n");
        s->state = _B_BGAPI_END;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, " KR failed : 0x%x\r\n", result);
    s->retry = BGAPI_STEP_RETRY_MAX;
    s->state = _B_BGAPI_RETRY;
}

void bgapi_wait_timer(bgapi_step *s)
{
    if (s->timer_id != -1 && s->fired_timer_id == s->timer_id)
        s->state = _B_BGAPI_END;
}

namespace {

// A generic client server status into the hub's record layout (parameters cut to its room).
bool server_status_of(const bglib_msg *evt, mesh_generic_status_rec *o, uint16_t *client)
{
    uint32_t n = 0;
    const uint8_t *p = evt_of(evt, 0x1E, 0x00, 16, &n);
    const uint8_t *a = nullptr;
    uint8_t alen = 0;
    if (!p || !ncp_array_at(p, n, 15, &a, &alen))
        return false;
    memset(o, 0, sizeof *o);
    o->model_id = ncp_le16(p);
    o->element = ncp_le16(p + 2);
    *client = ncp_le16(p + 4);
    o->server = ncp_le16(p + 6);
    o->remaining = ncp_le32(p + 8);
    o->flags = ncp_le16(p + 12);
    o->type = p[14];
    o->len = alen < sizeof o->params ? alen : sizeof o->params;
    memcpy(o->params, a, o->len);
    return true;
}

} // namespace

void bgapi_wait_server_status(bgapi_step *s)
{
    mesh_generic_status_rec st;
    uint16_t client = 0;
    if (!server_status_of(s->evt, &st, &client))
        return;
    mesh_gw_debug_printf(LOG_INFO, "model id : 0x%4X\r\nelement : %u\r\nclient add : 0x%4X\r\nserver add : 0x%4X\r\n",
                         st.model_id, st.element, client, st.server);
    mesh_gw_debug_printf(LOG_INFO, "remaining : %u\r\nflag : %u\r\ntype : %u\r\n", (unsigned)st.remaining, st.flags,
                         st.type);
    for (uint8_t i = 0; i < st.len; i++)
        mesh_gw_debug_printf(LOG_INFO, "data[%u] : 0x%X", i, st.params[i]);
    mesh_gw_debug_printf(LOG_INFO, "\r\n");
    if (s->arg && s->arg->out)
        memcpy(s->arg->out, &st, sizeof st);
    mesh_dt_heard_mark(st.server);
    s->state = _B_BGAPI_END;
}

// ---- responses for the data hub ----

namespace {

struct Reassembly {
    mesh_vendor_msg msg;
    uint64_t last_ms; // when its last piece came
    uint8_t dropped;  // grew past the record: its pieces are discarded up to the final one
};

mesh_gw_list_node *s_vendor_list;
mesh_unprov_beacon_rec s_beacon;
mesh_key_refresh_rec s_key_refresh;

// Entries whose final piece has not come within the time-out are given up.
void reassembly_sweep(uint64_t now)
{
    mesh_gw_list_node *node = s_vendor_list->next;
    while (node) {
        mesh_gw_list_node *next = node->next;
        const Reassembly *r = (const Reassembly *)node->data;
        if (now - r->last_ms >= MESH_VENDOR_REASSEMBLY_MS) {
            mesh_gw_debug_printf(LOG_ERR, "vendor message from 0x%04x op 0x%02x incomplete, dropped\r\n", r->msg.addr,
                                 r->msg.opcode);
            mesh_gw_list_delete(s_vendor_list, node);
        }
        node = next;
    }
}

uint32_t vendor_rsp(const bglib_msg *evt, void **rec)
{
    uint32_t n = 0;
    const uint8_t *p = evt_of(evt, 0x19, 0x00, 17, &n);
    const uint8_t *a = nullptr;
    uint8_t alen = 0;
    if (!p || !ncp_array_at(p, n, 16, &a, &alen))
        return MESH_RSP_NONE;
    uint16_t elem = ncp_le16(p), vendor = ncp_le16(p + 2), model = ncp_le16(p + 4), src = ncp_le16(p + 6);
    uint8_t opcode = p[14], final = p[15];
    mesh_dt_heard_mark((uint16_t)(src - elem));
    if (!s_vendor_list && !(s_vendor_list = mesh_gw_list_create()))
        return MESH_RSP_NONE;
    uint64_t now = uni_time_get_uptime_ms();
    reassembly_sweep(now);
    mesh_gw_list_node *node = s_vendor_list->next;
    for (; node; node = node->next) {
        const mesh_vendor_msg &m = ((const Reassembly *)node->data)->msg;
        if (m.addr == src && m.model_id == model && m.vendor_id == vendor && m.opcode == opcode)
            break;
    }
    if (!node) {
        Reassembly *r = (Reassembly *)mesh_gw_malloc(sizeof(Reassembly));
        node = (mesh_gw_list_node *)mesh_gw_malloc(sizeof(mesh_gw_list_node));
        if (!r || !node) {
            mesh_gw_free(r);
            mesh_gw_free(node);
            return MESH_RSP_NONE;
        }
        memset(r, 0, sizeof *r);
        r->msg.model_id = model;
        r->msg.vendor_id = vendor;
        r->msg.opcode = opcode;
        r->msg.addr = src;
        r->msg.index = elem;
        node->data = r;
        mesh_gw_list_append(s_vendor_list, node);
    }
    Reassembly *r = (Reassembly *)node->data;
    r->last_ms = now;
    if (!r->dropped && r->msg.len + alen > MESH_VENDOR_MSG_MAX) {
        mesh_gw_debug_printf(LOG_ERR, "vendor message from 0x%04x op 0x%02x longer than %d bytes, dropped\r\n", src,
                             opcode, MESH_VENDOR_MSG_MAX);
        r->dropped = 1;
    }
    if (!r->dropped) {
        memcpy(r->msg.payload + r->msg.len, a, alen);
        r->msg.len = (uint16_t)(r->msg.len + alen);
    }
    if (!final)
        return MESH_RSP_NONE;
    mesh_vendor_msg *out = r->dropped ? nullptr : (mesh_vendor_msg *)mesh_gw_malloc(sizeof(mesh_vendor_msg));
    if (out)
        *out = r->msg;
    mesh_gw_list_delete(s_vendor_list, node);
    if (!out)
        return MESH_RSP_NONE;
    *rec = out;
    return MESH_RSP_VENDOR_MSG;
}

uint32_t request_rsp(const bglib_msg *evt, void **rec)
{
    uint32_t n = 0;
    const uint8_t *p = evt_of(evt, 0x1F, 0x00, 20, &n);
    const uint8_t *a = nullptr;
    uint8_t alen = 0;
    if (!p || !ncp_array_at(p, n, 19, &a, &alen))
        return MESH_RSP_NONE;
    uint16_t client = ncp_le16(p + 4);
    mesh_dt_heard_mark(client);
    mesh_generic_request_rec *o = (mesh_generic_request_rec *)mesh_gw_malloc(sizeof *o);
    if (!o)
        return MESH_RSP_NONE;
    memset(o, 0, sizeof *o);
    o->model_id = ncp_le16(p);
    o->element = ncp_le16(p + 2);
    o->client = client;
    o->transition = ncp_le32(p + 10);
    o->flags = ncp_le16(p + 16);
    o->type = p[18];
    o->len = alen < sizeof o->params ? alen : sizeof o->params;
    memcpy(o->params, a, o->len);
    *rec = o;
    return MESH_RSP_GENERIC_REQUEST;
}

} // namespace

uint32_t mesh_evt_to_hub_rsp(const bglib_msg *evt, void **rec)
{
    *rec = nullptr;
    if (!evt)
        return MESH_RSP_NONE;
    uint32_t n = 0;
    const uint8_t *p = nullptr, *a = nullptr;
    uint8_t alen = 0;
    switch (BGLIB_HDR_KEY(evt->header)) {
    case BGLIB_EVT_ID(0x19, 0x00):
        return vendor_rsp(evt, rec);
    case BGLIB_EVT_ID(0x1E, 0x00): {
        mesh_generic_status_rec st;
        uint16_t client = 0;
        if (!server_status_of(evt, &st, &client))
            return MESH_RSP_NONE;
        mesh_dt_heard_mark(st.server);
        mesh_generic_status_rec *o = (mesh_generic_status_rec *)mesh_gw_malloc(sizeof st);
        if (!o)
            return MESH_RSP_NONE;
        *o = st;
        *rec = o;
        return MESH_RSP_GENERIC_STATUS;
    }
    case BGLIB_EVT_ID(0x1F, 0x00):
        return request_rsp(evt, rec);
    case BGLIB_EVT_ID(0x15, 0x03):
        p = evt_of(evt, 0x15, 0x03, 15, &n);
        if (!p || !ncp_array_at(p, n, 14, &a, &alen) || alen != 16)
            return MESH_RSP_NONE;
        s_beacon.uri_hash = ncp_le32(p + 2);
        s_beacon.oob_caps = ncp_le16(p);
        s_beacon.bearer = p[6];
        s_beacon.addr_type = p[13];
        memcpy(s_beacon.bd_addr, p + 7, 6);
        s_beacon.uuid_len = 16;
        memcpy(s_beacon.uuid, a, 16);
        *rec = &s_beacon;
        return MESH_RSP_PROV_BEACON;
    case BGLIB_EVT_ID(0x15, 0x14):
        if (!(p = evt_of(evt, 0x15, 0x14, 3)))
            return MESH_RSP_NONE;
        mesh_gw_debug_printf(LOG_INFO, "phase update result: \r\n  netkey: %d\r\n  phase: %d\r\n", ncp_le16(p), p[2]);
        memset(&s_key_refresh, 0, sizeof s_key_refresh);
        s_key_refresh.netkey_index = ncp_le16(p);
        s_key_refresh.phase = p[2];
        *rec = &s_key_refresh;
        return MESH_RSP_KR_PHASE_UPDATE;
    case BGLIB_EVT_ID(0x15, 0x15):
        if (!(p = evt_of(evt, 0x15, 0x15, 4, &n)) || !ncp_array_at(p, n, 3, &a, &alen))
            return MESH_RSP_NONE;
        memset(&s_key_refresh, 0, sizeof s_key_refresh);
        s_key_refresh.netkey_index = ncp_le16(p);
        s_key_refresh.phase = p[2];
        s_key_refresh.uuid_len = alen < 16 ? alen : 16;
        memcpy(s_key_refresh.uuid, a, s_key_refresh.uuid_len);
        mesh_gw_debug_printf(LOG_INFO, "node update result: \r\n  netkey: %d\r\n  phase: %d\r\n  uuid: ",
                             s_key_refresh.netkey_index, s_key_refresh.phase);
        for (uint8_t i = 0; i < s_key_refresh.uuid_len; i++)
            mesh_gw_debug_printf(LOG_INFO, "0x%2.2X ", s_key_refresh.uuid[i]);
        mesh_gw_debug_printf(LOG_INFO, "\r\n");
        *rec = &s_key_refresh;
        return MESH_RSP_KR_NODE_UPDATE;
    default:
        return MESH_RSP_NONE;
    }
}

uint32_t mesh_evt_reassembly_count(void)
{
    return mesh_gw_list_count(s_vendor_list);
}

void mesh_evt_reassembly_reset(void)
{
    mesh_gw_list_destroy(s_vendor_list);
    s_vendor_list = nullptr;
}
