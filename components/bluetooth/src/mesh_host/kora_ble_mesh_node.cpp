// Mesh node table: the entries the gateway believes the NCP's device database holds, and the
// operations that add a node's key to the NCP, make room in a full database and remove nodes.
// Everything here runs on the NCP host task.
#include "mesh_host/kora_ble_mesh_glue.h"
#include "kora_ble_mesh_host.h"
#include "mesh_host/kora_gecko_mesh_cmd.h"

#include "pal_log.h"
#include "uni_utilities.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr int DDB_FULL = 0x0C03;
constexpr uint8_t DDB_ELEMENTS = 8;

struct NodeEntry {
    uint8_t uuid[16];
    uint16_t addr;
    uint8_t elem_num;
};

uint32_t node_count;
uint8_t node_used[KORA_BLE_MESH_NODE_MAX];
NodeEntry node_entry[KORA_BLE_MESH_NODE_MAX];

// Entries whose address names no existing sub-device leave the NCP and the table.
void ddb_sweep()
{
    for (uint32_t i = 0; i < KORA_BLE_MESH_NODE_MAX; i++) {
        if (!node_used[i])
            continue;
        char id[8];
        snprintf(id, sizeof id, "%04X", node_entry[i].addr);
        if (kora_ble_mesh_glue_subdev_exists(id))
            continue;
        PR_INFO("delete dev[%04X]'s ddb", node_entry[i].addr);
        kora_gecko_cmd_mesh_prov_ddb_delete(node_entry[i].uuid);
        kora_gecko_cmd_mesh_test_clear_rpl_address(node_entry[i].addr);
        kora_ble_mesh_node_free(i);
    }
}

} // namespace

void kora_ble_mesh_node_table_reset(void)
{
    node_count = 0;
    memset(node_used, 0, sizeof node_used);
    memset(node_entry, 0, sizeof node_entry);
}

uint32_t kora_ble_mesh_node_count(void)
{
    return node_count;
}

void kora_ble_mesh_node_add(const uint8_t *uuid, uint16_t addr, uint8_t elem_num)
{
    if (!uuid) {
        PR_ERR("list is NULL!");
        return;
    }
    for (uint32_t i = 0; i < KORA_BLE_MESH_NODE_MAX; i++) {
        if (node_used[i])
            continue;
        node_used[i] = 1;
        node_count++;
        memcpy(node_entry[i].uuid, uuid, 16);
        node_entry[i].addr = addr;
        node_entry[i].elem_num = elem_num;
        return;
    }
    PR_ERR("mesh list is limited!");
}

void kora_ble_mesh_node_free(uint32_t slot)
{
    if (slot >= KORA_BLE_MESH_NODE_MAX || !node_used[slot])
        return;
    node_count--;
    node_used[slot] = 0;
    memset(&node_entry[slot], 0, sizeof node_entry[slot]);
}

int kora_ble_mesh_node_exists(uint16_t addr)
{
    // Free slots hold address 0 too, so address 0 is "there" while any slot is free.
    for (const NodeEntry &e : node_entry)
        if (e.addr == addr)
            return 1;
    return 0;
}

void kora_ble_mesh_host_ddb_add(const uint8_t *mac, const uint8_t dev_key[16], uint16_t addr)
{
    // The UUID only names the NCP's database entry; it is not the node's own UUID.
    uint8_t uuid[16];
    uint32_t off = 0;
    if (mac) {
        memcpy(uuid, mac, 6);
        off = 6;
    }
    uni_random_bytes(uuid + off, 16 - off);
    int rt = kora_gecko_cmd_mesh_prov_ddb_add(uuid, dev_key, addr, DDB_ELEMENTS);
    if (rt == DDB_FULL) {
        PR_WARN("mesh list is limited!start syncronizing");
        ddb_sweep();
    }
    kora_ble_mesh_node_add(uuid, addr, DDB_ELEMENTS);
}

void kora_ble_mesh_host_node_remove(uint16_t addr)
{
    for (uint32_t i = 0; i < KORA_BLE_MESH_NODE_MAX; i++) {
        if (!node_used[i] || node_entry[i].addr != addr)
            continue;
        if (kora_gecko_cmd_mesh_prov_ddb_get(node_entry[i].uuid, 16, nullptr, nullptr, nullptr, nullptr) != 0)
            continue; // the NCP no longer knows this entry; it stays
        PR_INFO("addr[0x%02x] is exists, delete!", addr);
        kora_gecko_cmd_mesh_prov_ddb_delete(node_entry[i].uuid);
        kora_gecko_cmd_mesh_test_clear_rpl_address(addr);
        kora_ble_mesh_node_free(i);
        return;
    }
}

int kora_ble_mesh_host_delete(uint16_t addr, const uint8_t dev_key[16])
{
    PR_INFO("mesh host delete.");
    if (!kora_ble_mesh_node_exists(addr))
        kora_ble_mesh_host_ddb_add(nullptr, dev_key, addr);
    kora_gecko_cmd_mesh_config_client_reset_node(addr, nullptr);
    kora_ble_mesh_host_node_remove(addr);
    return 0;
}

int kora_ble_mesh_host_delete_devkey(uint16_t addr)
{
    PR_INFO("mesh host delete devkey.");
    kora_ble_mesh_host_node_remove(addr);
    return 0;
}

void kora_ble_mesh_host_release_temp_addr(uint16_t addr)
{
    PR_INFO("del temp addr:%04x", addr);
    kora_gecko_cmd_mesh_test_clear_rpl_address(addr);
}

int kora_ble_mesh_host_subdev_unbind(void *data)
{
    PR_INFO("subdev_unbind evt");
    const char *id = data ? *(const char *const *)data : nullptr;
    if (!id) {
        PR_ERR("evt param is null");
        return -2;
    }
    unsigned short addr = 0;
    if (sscanf(id, "%hx", &addr) != 1)
        addr = 0;
    KORA_BLE_MESH_SUBDEV_S dev;
    if (kora_ble_mesh_glue_subdev_get(id, &dev) != 0) {
        PR_ERR("dev_id:%s not exist", id);
        return -952;
    }
    uint8_t key[16] = {0};
    if (strlen(dev.sm_dev_key) == 32)
        uni_hexstr2bytes(key, dev.sm_dev_key, 32);
    return kora_ble_mesh_glue_devkey_delete((uint16_t)addr, key);
}
