// Data point <-> mesh model message conversion, table-driven per device class.
#include "dp_control.h"

#include "kora_gw_mesh_dev.h"
#include "kora_mesh_utils.h"
#include "pal_ble_mesh.h"
#include "pal_log.h"
#include "pal_system.h"

#include <math.h>
#include <string.h>

#include <atomic>

namespace {

// What one message may carry: its length travels in 8 bits below.
constexpr uint16_t PAL_MSG_ROOM = PAL_MESH_PAYLOAD_MAX;

// Both converter types return 0 on success and 1 on refusal. The caller sets model_id, and a
// DP2MESH converter fills opcode, payload and len; ack selects the acknowledged opcode where the
// converter has two.
typedef int (*DP2MESH)(const mesh_dp_item *item, mesh_model_msg *msg, int ack);
typedef int (*MESH2DP)(mesh_dp_node **list, const mesh_model_msg *msg, uint8_t dp_id);

struct mesh_dp_map_row {
    uint8_t dp_id;
    uint32_t model_id;
    DP2MESH dp2mesh;
    MESH2DP mesh2dp;
};

// Transaction number shared by all the converters of standard models. It is atomic so that
// concurrent conversions draw different numbers, and it wraps from 255 to 0.
std::atomic<uint8_t> s_tid{0};

uint8_t tid_next() { return s_tid.fetch_add(1); }

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

uint16_t get_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// x * 65535 + 0.5 as an unsigned 32-bit integer (negative and not-a-number give 0), cut to 16 bits.
uint16_t unit_to_u16(double x)
{
    double r = x * 65535.0 + 0.5;
    // Written as a negated comparison because any comparison with not-a-number is false, so that
    // input also ends here and never reaches the integer cast.
    if (!(r >= 0.0))
        return 0;
    if (r >= 4294967296.0)
        return 0xFFFF;
    // The added 0.5 rounds to nearest: 0.5 becomes 32768.0 and gives 32768, while 1.0 becomes
    // 65535.5 and still gives 65535.
    return (uint16_t)(uint32_t)r;
}

mesh_dp_node *node_new(uint8_t dp_id, uint8_t type, uint8_t len, uint32_t v)
{
    mesh_dp_node *n = (mesh_dp_node *)pal_malloc(sizeof(*n));
    if (!n) {
        PR_ERR("malloc fail");
        return nullptr;
    }
    // Clearing the whole node first matters for string DPs: value.u covers only four bytes, so on
    // a 64-bit target the rest of the pointer would otherwise stay undefined.
    memset(n, 0, sizeof(*n));
    n->dp_id = dp_id;
    n->type = type;
    n->len = len;
    n->value.u = v;
    PR_DEBUG("dp control memory malloc %p", (void *)n);
    return n;
}

// ---- DP to message ----

int d2m_on_off(const mesh_dp_item *it, mesh_model_msg *m, int ack)
{
    PR_DEBUG("kora_dp_map_dp2mesh_on_off_convert");
    if (it->type != MESH_DP_BOOL)
        return 1;
    m->opcode = ack ? 0x8202 : 0x8203;
    m->payload[0] = (uint8_t)it->value.u;
    // The TID lets a receiver tell a new command from a repeat of the last one, so each conversion
    // takes a fresh number and a resend of the same message keeps it.
    m->payload[1] = tid_next();
    m->len = 2;
    return 0;
}

int d2m_lightness(const mesh_dp_item *it, mesh_model_msg *m, int ack)
{
    PR_DEBUG("kora_dp_map_dp2mesh_lightness_convert");
    if (it->type != MESH_DP_VALUE)
        return 1;
    m->opcode = ack ? 0x824C : 0x824D;
    put_le16(m->payload, kora_mesh_range_map(it->value.u, 1000, 0, 65535, 0));
    m->payload[2] = tid_next();
    m->len = 3;
    return 0;
}

int d2m_ctl_temp(const mesh_dp_item *it, mesh_model_msg *m, int ack)
{
    PR_DEBUG("kora_dp_map_dp2mesh_ctl_temp_convert");
    if (it->type != MESH_DP_VALUE)
        return 1;
    m->opcode = ack ? 0x8264 : 0x8265;
    // The DP range 0 to 1000 is spread over 800 to 20000 kelvin, the limits of the mesh colour
    // temperature; the two bytes after it are Delta UV, sent as 0.
    put_le16(m->payload, kora_mesh_range_map(it->value.u, 1000, 0, 20000, 800));
    put_le16(m->payload + 2, 0);
    m->payload[4] = tid_next();
    m->len = 5;
    return 0;
}

int d2m_hsl(const mesh_dp_item *it, mesh_model_msg *m, int ack)
{
    PR_DEBUG("kora_dp_map_dp2mesh_hsl_convert");
    if (it->type != MESH_DP_STRING || it->len != 12 || !it->value.p)
        return 1;
    // The text is three groups of four hex digits: hue in degrees, then saturation and value in
    // thousandths. "00b403e803e8" reads as 180, 1000, 1000 and goes to the conversion as 0.5, 1.0,
    // 1.0.
    const char *t = (const char *)it->value.p;
    uint32_t h = 0, s = 0, v = 0;
    kora_mesh_hex_str_to_u32(t, 4, &h);
    kora_mesh_hex_str_to_u32(t + 4, 4, &s);
    kora_mesh_hex_str_to_u32(t + 8, 4, &v);
    double oh, os, ol;
    kora_mesh_hsv_to_hsl(h / 360.0, s / 1000.0, v / 1000.0, &oh, &os, &ol);
    m->opcode = ack ? 0x8276 : 0x8277;
    // The message order is lightness, hue, saturation, not the order of the name. Hue 180 at full
    // saturation and value has lightness 0.5, so the fields are 0x8000, 0x8000, 0xFFFF.
    put_le16(m->payload, unit_to_u16(ol));
    put_le16(m->payload + 2, unit_to_u16(oh));
    put_le16(m->payload + 4, unit_to_u16(os));
    m->payload[6] = tid_next();
    m->len = 7;
    return 0;
}

int d2m_light_mode(const mesh_dp_item *it, mesh_model_msg *m, int ack)
{
    PR_DEBUG("kora_dp_map_dp2mesh_vendor_light_mode_convert");
    if (it->type != MESH_DP_ENUM)
        return 1;
    m->opcode = ack ? MESH_VENDOR_OP(0xC9) : MESH_VENDOR_OP(0xCA);
    m->payload[0] = (uint8_t)it->value.u;
    m->len = 1;
    return 0;
}

int d2m_scene(const mesh_dp_item *it, mesh_model_msg *m, int ack)
{
    PR_DEBUG("kora_dp_map_dp2mesh_vendor_scene_convert");
    // n goes in as the room in the payload and comes back as the packed length.
    uint16_t n = PAL_MSG_ROOM;
    if (kora_mesh_vendor_scene_dp_pack(it, m->payload, &n) != 0)
        return 1;
    m->opcode = ack ? MESH_VENDOR_OP(0xC9) : MESH_VENDOR_OP(0xCA);
    m->len = n;
    return 0;
}

// The ack argument is ignored: music data goes out with the 0xCA opcode for unicast and group
// destinations alike.
int d2m_music(const mesh_dp_item *it, mesh_model_msg *m, int)
{
    PR_DEBUG("kora_dp_map_dp2mesh_vendor_music_convert");
    uint8_t packed[4], n = 0;
    // These types keep a number in the union, so reading value.p for them would follow a
    // meaningless address.
    if (it->type == MESH_DP_BOOL || it->type == MESH_DP_VALUE || it->type == MESH_DP_ENUM ||
        it->type == MESH_DP_BITMAP)
        return 1;
    if (kora_mesh_music_pack((const char *)it->value.p, it->len, packed, &n) != 0)
        return 1;
    // A copy is redirected to the packed bytes, leaving the caller's item as it was. The local
    // buffer lives long enough because its bytes are packed into the message before the return.
    mesh_dp_item p = *it;
    p.len = 4;
    p.value.p = packed;
    uint16_t room = PAL_MSG_ROOM;
    if (kora_mesh_vendor_dp_pack(&p, m->payload, &room) != 0)
        return 1;
    m->opcode = MESH_VENDOR_OP(0xCA);
    m->len = room;
    return 0;
}

// ---- message to DP ----

int m2d_on_off(mesh_dp_node **list, const mesh_model_msg *m, uint8_t dp)
{
    if (m->opcode != 0x8204 || m->len < 1)
        return 1;
    mesh_dp_node *n = node_new(dp, MESH_DP_BOOL, 1, m->payload[0]);
    if (!n)
        return 1;
    dp_node_list_append(list, n);
    return 0;
}

// A status whose first 16-bit field maps onto a DP value.
int m2d_mapped(mesh_dp_node **list, const mesh_model_msg *m, uint8_t dp, uint32_t opcode, uint32_t in_max,
               uint32_t in_min)
{
    if (m->opcode != opcode || m->len < 2)
        return 1;
    // Only the first field, the present value, is used; a target value and remaining time that may
    // follow in the status are ignored.
    mesh_dp_node *n = node_new(dp, MESH_DP_VALUE, 4, kora_mesh_range_map(get_le16(m->payload), in_max, in_min, 1000, 0));
    if (!n)
        return 1;
    dp_node_list_append(list, n);
    return 0;
}

int m2d_lightness(mesh_dp_node **list, const mesh_model_msg *m, uint8_t dp)
{
    return m2d_mapped(list, m, dp, 0x824E, 65535, 0);
}

int m2d_ctl_temp(mesh_dp_node **list, const mesh_model_msg *m, uint8_t dp)
{
    return m2d_mapped(list, m, dp, 0x8266, 20000, 800);
}

int m2d_hsl(mesh_dp_node **list, const mesh_model_msg *m, uint8_t dp)
{
    if (m->opcode != 0x8278 || m->len < 6)
        return 1;
    double h, s, v;
    // The status carries lightness, hue, saturation at offsets 0, 2 and 4, while the helper takes
    // hue first, hence the offsets 2, 4, 0. A hue field of 0x8000 comes out as 180 degrees.
    kora_mesh_hsl_to_hsv(get_le16(m->payload + 2) / 65535.0, get_le16(m->payload + 4) / 65535.0,
                         get_le16(m->payload) / 65535.0, &h, &s, &v);
    mesh_dp_node *n = node_new(dp, MESH_DP_STRING, 12, 0);
    if (!n)
        return 1;
    n->value.p = (uint8_t *)pal_malloc(13);
    if (!n->value.p) {
        PR_ERR("malloc fail");
        // The node is not on any list yet, so it has to be freed here.
        pal_free(n);
        return 1;
    }
    char *t = (char *)n->value.p;
    kora_mesh_u16_to_hex(t, 4, (uint16_t)(uint32_t)(h * 360.0 + 0.5));
    kora_mesh_u16_to_hex(t + 4, 4, (uint16_t)(uint32_t)(s * 1000.0 + 0.5));
    kora_mesh_u16_to_hex(t + 8, 4, (uint16_t)(uint32_t)(v * 1000.0 + 0.5));
    t[12] = 0;
    dp_node_list_append(list, n);
    return 0;
}

int m2d_light_mode(mesh_dp_node **list, const mesh_model_msg *m, uint8_t dp)
{
    // Light mode and scene answers share this model and opcode, and the length separates them:
    // exactly one byte is a mode, two or more are vendor DP data for m2d_scene.
    if (m->opcode != MESH_VENDOR_OP(0xCD) || m->len != 1)
        return 1;
    mesh_dp_node *n = node_new(dp, MESH_DP_ENUM, 1, m->payload[0]);
    if (!n)
        return 1;
    dp_node_list_append(list, n);
    return 0;
}

// Vendor DP data of a light; its scene DPs come back as scene text.
int m2d_scene(mesh_dp_node **list, const mesh_model_msg *m, uint8_t dp)
{
    if (m->opcode != MESH_VENDOR_OP(0xCD) || m->len < 2)
        return 1;
    mesh_dp_node *got = nullptr;
    if (kora_mesh_vendor_dp_parse(m->payload, m->len, &got) != 0) {
        PR_ERR("[MSEH_2_DP_SCENE]Convert model_id:%08X error, data:", m->model_id);
        dp_control_node_list_free(&got);
        return 1;
    }
    // Only nodes of the scene DP that hold bytes are rewritten. The others, and a scene that fails
    // to unpack, stay in the list as parsed and are still delivered.
    for (mesh_dp_node *n = got; n; n = n->next) {
        if (n->dp_id != dp || !n->value.p || n->type == MESH_DP_BOOL || n->type == MESH_DP_VALUE ||
            n->type == MESH_DP_ENUM || n->type == MESH_DP_BITMAP)
            continue;
        char text[256];
        uint16_t tl = 255; // the node's length is 8 bits
        if (kora_mesh_scene_unpack(n->value.p, n->len, text, &tl) != 0) {
            PR_ERR("[MSEH_2_DP_SCENE]Convert model_id:%08X error, data:", m->model_id);
            continue;
        }
        // The new buffer is obtained before the old bytes are freed, so a failed allocation leaves
        // the node intact with its raw data.
        uint8_t *copy = (uint8_t *)pal_malloc((size_t)tl + 1);
        if (!copy) {
            PR_ERR("malloc fail");
            continue;
        }
        memcpy(copy, text, tl);
        copy[tl] = 0;
        pal_free(n->value.p);
        n->value.p = copy;
        n->type = MESH_DP_STRING;
        n->len = (uint8_t)tl;
    }
    if (!got)
        return 1;
    // Ownership of each node moves to the caller's list. The link is saved and then cleared, so a
    // node is appended alone and not with the rest of the chain behind it.
    while (got) {
        mesh_dp_node *n = got;
        got = n->next;
        n->next = nullptr;
        dp_node_list_append(list, n);
    }
    return 0;
}

// Row order matters for the vendor model, which has three rows: receiving tries mode, then scene,
// and the music row without a receiver ends the search. A DP without a row, such as 7, goes out as
// plain vendor data.
const mesh_dp_map_row LIGHT_ROWS[] = {
    {1, MESH_MODEL_ONOFF, d2m_on_off, m2d_on_off},
    {2, MESH_MODEL_VENDOR, d2m_light_mode, m2d_light_mode},
    {3, MESH_MODEL_LIGHTNESS, d2m_lightness, m2d_lightness},
    {4, MESH_MODEL_CTL_TEMP, d2m_ctl_temp, m2d_ctl_temp},
    {5, MESH_MODEL_HSL, d2m_hsl, m2d_hsl},
    {6, MESH_MODEL_VENDOR, d2m_scene, m2d_scene},
    {8, MESH_MODEL_VENDOR, d2m_music, nullptr},
};

// Every row uses the same model, so a lookup by model finds the first one, DP 1. Both directions
// count elements from that row, so it must stay first.
const mesh_dp_map_row SWITCH_ROWS[] = {
    {1, MESH_MODEL_ONOFF, d2m_on_off, m2d_on_off}, {2, MESH_MODEL_ONOFF, d2m_on_off, m2d_on_off},
    {3, MESH_MODEL_ONOFF, d2m_on_off, m2d_on_off}, {4, MESH_MODEL_ONOFF, d2m_on_off, m2d_on_off},
    {5, MESH_MODEL_ONOFF, d2m_on_off, m2d_on_off}, {6, MESH_MODEL_ONOFF, d2m_on_off, m2d_on_off},
};

template <size_t N> const mesh_dp_map_row *row_by_dp(const mesh_dp_map_row (&t)[N], uint8_t dp)
{
    for (const mesh_dp_map_row &r : t)
        if (r.dp_id == dp)
            return &r;
    return nullptr;
}

template <size_t N> const mesh_dp_map_row *row_by_model(const mesh_dp_map_row (&t)[N], uint32_t model)
{
    for (const mesh_dp_map_row &r : t)
        if (r.model_id == model)
            return &r;
    return nullptr;
}

} // namespace

int mesh_pk_type_is_std(uint16_t pk)
{
    uint16_t s = (pk >> 12) & 3;
    return s == 1 || s == 3;
}

int mesh_pk_type_category(uint16_t pk) { return (pk >> 4) & 0x0F; }

// The number the next conversion will take, read without using it up.
uint8_t dp_control_tid_peek(void) { return s_tid.load(); }

int kora_dp2mesh_vendor_data_convert(const mesh_dp_item *item, mesh_model_msg *msg, int ack)
{
    uint16_t n = PAL_MSG_ROOM;
    if (kora_mesh_vendor_dp_pack(item, msg->payload, &n) != 0) {
        PR_ERR("dp %u too long for a mesh message, len:%u", item->dp_id, item->len);
        return 1;
    }
    msg->opcode = ack ? MESH_VENDOR_OP(0xC9) : MESH_VENDOR_OP(0xCA);
    msg->len = n;
    return 0;
}

// dst is both input and output: a switch DP moves it to the element that holds the channel, and
// only when the conversion succeeds. A DP found in a table but refused by its converter returns 1
// without trying the vendor format.
int dp_control_dp2mesh_convert(uint16_t *dst, uint16_t pk_type, const mesh_dp_item *item, mesh_model_msg *msg)
{
    if (!dst || !item || !msg)
        return 1;
    PR_DEBUG("pk_type: %04x", pk_type);
    // Addresses from 0xC000 up are groups, where an acknowledged command would draw an answer from
    // each member. So 0xC001 gets the unacknowledged opcode and 0x0005 the acknowledged one.
    int ack = (*dst & 0xC000) != 0xC000;
    if (mesh_pk_type_is_std(pk_type) && mesh_pk_type_category(pk_type) == MESH_PK_CAT_LIGHT) {
        PR_DEBUG("light data dp -> message");
        const mesh_dp_map_row *r = row_by_dp(LIGHT_ROWS, item->dp_id);
        if (r) {
            msg->model_id = r->model_id;
            if (r->dp2mesh(item, msg, ack) == 0)
                return 0;
            PR_ERR("[DP_2_MESH]Convert dp_id:%d error, type:%d, data: ", item->dp_id, item->type);
            return 1;
        }
    } else if (mesh_pk_type_is_std(pk_type) && mesh_pk_type_category(pk_type) == MESH_PK_CAT_SWITCH) {
        PR_DEBUG("switch data dp -> message");
        const mesh_dp_map_row *r = row_by_dp(SWITCH_ROWS, item->dp_id);
        if (r) {
            msg->model_id = r->model_id;
            // Each switch channel sits on its own element: DP 3 sent to 0x0010 goes to 0x0010 + (3
            // - 1) = 0x0012.
            uint16_t moved = (uint16_t)(*dst + (r->dp_id - row_by_model(SWITCH_ROWS, r->model_id)->dp_id));
            if (r->dp2mesh(item, msg, ack) == 0) {
                *dst = moved;
                PR_DEBUG("mesh_addr_ptr:%04X", moved);
                return 0;
            }
            PR_ERR("[DP_2_MESH]Convert dp_id:%d error, type:%d, data: ", item->dp_id, item->type);
            return 1;
        }
    }
    PR_DEBUG("default2vendor  dp -> message");
    msg->model_id = MESH_MODEL_VENDOR;
    return kora_dp2mesh_vendor_data_convert(item, msg, ack);
}

int kora_mesh2dp_vendor_data_convert(mesh_dp_node **list, const mesh_model_msg *msg)
{
    mesh_dp_node *got = nullptr;
    // A message that parses but holds no DP counts as a failure too, so 0 means at least one node
    // was appended.
    if (kora_mesh_vendor_dp_parse(msg->payload, msg->len, &got) != 0 || !got) {
        PR_ERR("[MSEH_2_DP]Convert model_id:%08X error, data:", msg->model_id);
        dp_control_node_list_free(&got);
        return 1;
    }
    while (got) {
        mesh_dp_node *n = got;
        got = n->next;
        n->next = nullptr;
        dp_node_list_append(list, n);
    }
    return 0;
}

int dp_control_mesh2dp_convert(uint16_t src, mesh_dp_node **list, const mesh_model_msg *msg)
{
    if (!list || !msg || msg->len > MESH_MSG_PAYLOAD_MAX)
        return 1;
    // The low three bits of a source address are the element, so clearing them gives the node's
    // primary address under which its type is looked up: 0x0012 belongs to 0x0010.
    uint16_t pk = mesh_adapter_pk_type_get(src & 0xFFF8, nullptr);
    if (pk == MESH_PK_TYPE_NONE)
        return 1;
    if (mesh_pk_type_is_std(pk) && mesh_pk_type_category(pk) == MESH_PK_CAT_LIGHT) {
        PR_DEBUG("light data message -> dp");
        for (const mesh_dp_map_row &r : LIGHT_ROWS) {
            if (r.model_id != msg->model_id)
                continue;
            if (!r.mesh2dp)
                return 1;
            // A refusal moves on to the next row of the same model, which is how a longer vendor
            // answer gets past the light mode row to the scene row.
            if (r.mesh2dp(list, msg, r.dp_id) == 0)
                return 0;
        }
    } else if (mesh_pk_type_is_std(pk) && mesh_pk_type_category(pk) == MESH_PK_CAT_SWITCH) {
        PR_DEBUG("switch data message -> dp");
        const mesh_dp_map_row *r = row_by_model(SWITCH_ROWS, msg->model_id);
        if (r) {
            // The reverse of the sending side: a status from 0x0012 has element 2 and is reported
            // as DP 1 + 2 = 3.
            if (r->mesh2dp(list, msg, (uint8_t)(r->dp_id + (src & 7))) == 0)
                return 0;
            PR_ERR("[MSEH_2_DP]Convert model_id:%08X error, data: ", msg->model_id);
            return 1;
        }
    }
    PR_DEBUG("vendor data message -> dp");
    return kora_mesh2dp_vendor_data_convert(list, msg);
}

// The helper sees only untyped pointers and can find the link just by its position, so next must
// remain the first member of mesh_dp_node.
void dp_node_list_append(mesh_dp_node **head, mesh_dp_node *node) { kora_mesh_list_append((void **)head, node); }

void dp_node_list_unlink(mesh_dp_node **head, mesh_dp_node *node) { kora_mesh_list_unlink((void **)head, node); }
