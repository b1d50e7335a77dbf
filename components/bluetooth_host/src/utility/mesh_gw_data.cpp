// The mesh gateway core's number and hex conversions, linked list and task objects.
#include "utility/mesh_gw_util.h"

#include <string.h>

namespace {

int digit_value(char c, uint8_t kind)
{
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    static const int BASE[] = {2, 8, 10, 16};
    return v < BASE[kind] ? v : -1;
}

mesh_gw_task_obj_reg s_registry;

} // namespace

uint8_t mesh_gw_str_to_num_kind(const char *text, uint32_t *value)
{
    uint32_t v = 0;
    uint8_t kind = MESH_GW_NUM_INVALID;
    const char *p = nullptr;
    if (text && text[0] >= '1' && text[0] <= '9') {
        kind = MESH_GW_NUM_DEC;
        p = text;
    } else if (text && text[0] == '0') {
        char c = text[1];
        if (c == '\0') {
            kind = MESH_GW_NUM_DEC;
            p = text + 1;
        } else if (c == 'x' || c == 'X') {
            kind = MESH_GW_NUM_HEX;
            p = text + 2;
        } else if (c == 'b' || c == 'B') {
            kind = MESH_GW_NUM_BIN;
            p = text + 2;
        } else if (c >= '0' && c <= '7') {
            kind = MESH_GW_NUM_OCT;
            p = text + 1;
        }
    }
    if (kind != MESH_GW_NUM_INVALID) {
        static const uint32_t BASE[] = {2, 8, 10, 16};
        for (; *p; p++) {
            int d = digit_value(*p, kind);
            if (d < 0) {
                kind = MESH_GW_NUM_INVALID;
                v = 0;
                break;
            }
            v = v * BASE[kind] + (uint32_t)d;
        }
    }
    if (value)
        *value = v;
    return kind;
}

uint32_t mesh_gw_str_to_num(const char *text, uint8_t *kind)
{
    uint32_t v;
    uint8_t k = mesh_gw_str_to_num_kind(text, &v);
    if (kind)
        *kind = k;
    return v;
}

int mesh_gw_hex_to_bytes(const char *hex, uint8_t *buf, uint32_t len, uint32_t n)
{
    if (!hex || !buf || n > 255 || n > 2 * len)
        return 1;
    for (uint32_t i = 0; i < n; i++) {
        int d = digit_value(hex[i], MESH_GW_NUM_HEX);
        if (d < 0)
            return 1;
        buf[i / 2] = (uint8_t)(buf[i / 2] + ((i % 2) ? d : d << 4));
    }
    return 0;
}

int mesh_gw_bytes_to_hex(const uint8_t *bytes, char *text, uint32_t n, uint32_t size)
{
    static const char HEX[] = "0123456789ABCDEF";
    if (!bytes || !text || n > 255 || 2 * n >= size)
        return 1;
    for (uint32_t i = 0; i < n; i++) {
        text[2 * i] = HEX[bytes[i] >> 4];
        text[2 * i + 1] = HEX[bytes[i] & 0x0F];
    }
    text[2 * n] = '\0';
    return 0;
}

mesh_gw_list_node *mesh_gw_list_create(void)
{
    mesh_gw_list_node *head = (mesh_gw_list_node *)mesh_gw_malloc(sizeof(mesh_gw_list_node));
    if (!head) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "Linked list mesh_gw_malloc failure\r\n");
        return nullptr;
    }
    head->data = nullptr;
    head->next = nullptr;
    return head;
}

void mesh_gw_list_append(mesh_gw_list_node *head, mesh_gw_list_node *node)
{
    if (!head || !node)
        return;
    mesh_gw_list_node *p = head;
    while (p->next)
        p = p->next;
    node->next = nullptr;
    p->next = node;
}

int mesh_gw_list_unlink(mesh_gw_list_node **first, mesh_gw_list_node *node, mesh_gw_list_unlink_cb cb)
{
    if (!first || !node)
        return 0;
    for (mesh_gw_list_node **pp = first; *pp; pp = &(*pp)->next) {
        if (*pp != node)
            continue;
        *pp = node->next;
        if (cb)
            cb(node->data, node);
        mesh_gw_free(node);
        return 1;
    }
    return 0;
}

int mesh_gw_list_delete(mesh_gw_list_node *head, mesh_gw_list_node *node)
{
    void *data = node ? node->data : nullptr;
    if (!head || !mesh_gw_list_unlink(&head->next, node, nullptr)) {
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "Cannot find node to delete\r\n");
        return 0;
    }
    mesh_gw_free(data);
    return 1;
}

void mesh_gw_list_destroy(mesh_gw_list_node *head)
{
    if (!head)
        return;
    while (head->next)
        mesh_gw_list_delete(head, head->next);
    mesh_gw_free(head);
}

uint32_t mesh_gw_list_count(const mesh_gw_list_node *head)
{
    uint32_t n = 0;
    for (const mesh_gw_list_node *p = head ? head->next : nullptr; p; p = p->next)
        n++;
    return n;
}

mesh_gw_list_node *mesh_gw_list_get(const mesh_gw_list_node *head, uint32_t i)
{
    for (mesh_gw_list_node *p = head ? head->next : nullptr; p; p = p->next, i--)
        if (i == 0)
            return p;
    return nullptr;
}

int mesh_gw_task_obj_create(uint32_t cmd_capacity, uint32_t cmd_elem_size, uint32_t rsp_capacity,
                            uint32_t rsp_elem_size, mesh_gw_task_obj *obj)
{
    if (!obj || (cmd_capacity == 0 && rsp_capacity == 0))
        return 0;
    if (cmd_capacity) {
        if (!mesh_gw_mq_create(cmd_capacity, cmd_elem_size, &obj->cmd_q))
            return 0;
        obj->cmd_capacity = cmd_capacity;
        obj->cmd_elem_size = cmd_elem_size;
    }
    if (rsp_capacity) {
        if (!mesh_gw_mq_create(rsp_capacity, rsp_elem_size, &obj->rsp_q))
            return 0;
        obj->rsp_capacity = rsp_capacity;
        obj->rsp_elem_size = rsp_elem_size;
    }
    return 1;
}

void mesh_gw_task_obj_enable_1(uint8_t value, mesh_gw_task_obj *obj)
{
    if (obj)
        obj->enable_1 = value;
}

void mesh_gw_task_obj_enable_2(uint8_t value, mesh_gw_task_obj *obj)
{
    if (obj)
        obj->enable_2 = value;
}

int mesh_gw_task_obj_register(mesh_gw_task_obj_reg *reg, mesh_gw_task_obj *obj)
{
    if (!reg || !obj || reg->count > 1)
        return 0;
    for (auto &s : reg->slot)
        if (!s) {
            s = obj;
            reg->count++;
            return 1;
        }
    return 1;
}

mesh_gw_task_obj_reg *mesh_gw_task_obj_registry(void)
{
    return &s_registry;
}
