#include "device-table.h"

#include "pal_log.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

PAL_ZG_DEVICE_TABLE_S *s_table;
PAL_ZG_DEVICE_TABLE_S s_export[PAL_ZG_DT_SIZE];
bool s_fault_replace;

const uint8_t k_null_eui[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool null_eui(const uint8_t eui64[8])
{
    if (!eui64 || memcmp(eui64, k_null_eui, 8) == 0) {
        PR_DEBUG("Error: Eui64 is all 0xFF");
        return true;
    }
    return false;
}

void clear_entry(PAL_ZG_DEVICE_TABLE_S *e)
{
    e->node_id = 0xFFFF;
    memset(e->eui64, 0xFF, 8);
    e->state = 0;
    e->endpoint = 0;
    for (int c = 0; c < PAL_ZG_DT_CLUSTERS; c++)
        e->cluster_ids[c] = 0xFFFF;
    e->cluster_out_start = 0;
}

} // namespace

PAL_ZG_DEVICE_TABLE_S *kora_dt_table(void)
{
    if (!s_table) {
        s_table = (PAL_ZG_DEVICE_TABLE_S *)calloc(PAL_ZG_DT_SIZE, sizeof(PAL_ZG_DEVICE_TABLE_S));
        if (!s_table) {
            PR_ERR("deviceTable init is null, malloc error.");
            sleep(60);
            exit(1);
        }
        for (int i = 0; i < PAL_ZG_DT_SIZE; i++)
            clear_entry(&s_table[i]);
    }
    return s_table;
}

PAL_ZG_DEVICE_TABLE_S *emberAfDeviceTableFindDeviceTableEntry(uint16_t index)
{
    assert(index < PAL_ZG_DT_SIZE);
    return &kora_dt_table()[index];
}

uint16_t emberAfDeviceTableGetNodeIdFromIndex(uint16_t index)
{
    assert(index < PAL_ZG_DT_SIZE);
    return kora_dt_table()[index].node_id;
}

uint8_t emAfDeviceTableGetFirstEndpointFromIndex(uint16_t index)
{
    assert(index < PAL_ZG_DT_SIZE);
    return kora_dt_table()[index].endpoint;
}

uint16_t kora_dt_index_from_node_id_after(uint16_t node_id, uint16_t start)
{
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    for (uint16_t i = start; i < PAL_ZG_DT_SIZE; i++)
        if (t[i].node_id == node_id)
            return i;
    return DT_NULL_INDEX;
}

uint16_t kora_dt_index_from_node_id(uint16_t node_id) { return kora_dt_index_from_node_id_after(node_id, 0); }

uint16_t kora_dt_index_from_node_id_endpoint(uint16_t node_id, uint8_t endpoint)
{
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    for (uint16_t i = 0; i < PAL_ZG_DT_SIZE; i++)
        if (t[i].node_id == node_id && t[i].endpoint == endpoint)
            return i;
    return DT_NULL_INDEX;
}

uint16_t kora_dt_free_index(void) { return kora_dt_index_from_node_id(0xFFFF); }

bool kora_dt_match_eui64(const uint8_t a[8], const uint8_t b[8])
{
    if (memcmp(a, b, 8) == 0) {
        if (memcmp(a, k_null_eui, 8) == 0)
            PR_DEBUG("MatchEUI:  two null EUI");
        return true;
    }
    bool backwards = true;
    for (int i = 0; i < 8 && backwards; i++)
        backwards = a[i] == b[7 - i];
    if (backwards)
        PR_DEBUG("MATCH_EUI:  EUI matches backwards");
    return false;
}

uint16_t kora_dt_index_from_eui64_after(const uint8_t eui64[8], uint16_t start)
{
    if (null_eui(eui64))
        return DT_NULL_INDEX;
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    for (uint16_t i = start; i < PAL_ZG_DT_SIZE; i++)
        if (t[i].node_id != 0xFFFF && kora_dt_match_eui64(t[i].eui64, eui64))
            return i;
    return DT_NULL_INDEX;
}

uint16_t kora_dt_index_from_eui64_endpoint(const uint8_t eui64[8], uint8_t endpoint)
{
    for (uint16_t i = kora_dt_index_from_eui64_after(eui64, 0); i != DT_NULL_INDEX;
         i = kora_dt_index_from_eui64_after(eui64, (uint16_t)(i + 1)))
        if (kora_dt_table()[i].endpoint == endpoint)
            return i;
    return DT_NULL_INDEX;
}

uint16_t kora_dt_next_index_same_eui64(uint16_t index)
{
    if (index >= PAL_ZG_DT_SIZE - 1)
        return DT_NULL_INDEX;
    return kora_dt_index_from_eui64_after(kora_dt_table()[index].eui64, (uint16_t)(index + 1));
}

uint16_t kora_dt_node_id_from_eui64(const uint8_t eui64[8])
{
    uint16_t i = kora_dt_index_from_eui64_after(eui64, 0);
    return i == DT_NULL_INDEX ? 0xFFFF : kora_dt_table()[i].node_id;
}

bool kora_dt_eui64_from_node_id(uint16_t node_id, uint8_t eui64[8])
{
    uint16_t i = kora_dt_index_from_node_id(node_id);
    if (i == DT_NULL_INDEX || node_id == 0xFFFF)
        return false;
    memcpy(eui64, kora_dt_table()[i].eui64, 8);
    return true;
}

void clearDeviceTableIndex(uint16_t index)
{
    assert(index < PAL_ZG_DT_SIZE);
    clear_entry(&kora_dt_table()[index]);
}

void kora_dt_delete_device(uint16_t index)
{
    assert(index < PAL_ZG_DT_SIZE);
    uint8_t eui[8];
    memcpy(eui, kora_dt_table()[index].eui64, 8);
    clearDeviceTableIndex(index);
    if (memcmp(eui, k_null_eui, 8) == 0)
        return;
    for (uint16_t i = kora_dt_index_from_eui64_after(eui, index); i != DT_NULL_INDEX;
         i = kora_dt_index_from_eui64_after(eui, i))
        clearDeviceTableIndex(i);
}

void kora_dt_set_node_id(uint16_t node_id, uint16_t new_node_id)
{
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    for (int i = 0; i < PAL_ZG_DT_SIZE; i++)
        if (t[i].node_id == node_id)
            t[i].node_id = new_node_id;
}

void kora_dt_set_state(uint16_t start, uint8_t state)
{
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    if (start >= PAL_ZG_DT_SIZE)
        return;
    uint16_t node = t[start].node_id;
    for (uint16_t i = start; i < PAL_ZG_DT_SIZE; i++)
        if (t[i].node_id == node)
            t[i].state = state;
}

int kora_dt_node_id_changed(uint16_t new_node_id, const uint8_t eui64[8])
{
    uint16_t first = kora_dt_index_from_eui64_after(eui64, 0);
    if (first == DT_NULL_INDEX)
        return 1;
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    uint16_t old = t[first].node_id;
    bool changed = false;
    for (uint16_t i = first; i != DT_NULL_INDEX; i = kora_dt_index_from_eui64_after(eui64, (uint16_t)(i + 1))) {
        if (t[i].node_id != new_node_id) {
            t[i].node_id = new_node_id;
            changed = true;
        }
    }
    if (changed) {
        kora_dt_save();
        char text[17];
        for (int i = 0; i < 8; i++)
            snprintf(text + 2 * i, 3, "%02x", eui64[7 - i]);
        PR_DEBUG("Dev:%s nodeId change:old:0x%04x, new:0x%04x\n", text, old, new_node_id);
    }
    return 0;
}

void kora_dt_clear_all(void)
{
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    for (int i = 0; i < PAL_ZG_DT_SIZE; i++)
        clear_entry(&t[i]);
    kora_dt_save();
}

uint16_t kora_dt_export(PAL_ZG_DEVICE_TABLE_S *out, uint16_t cap)
{
    if (!out || cap == 0) {
        PR_ERR("ERROR:  device table ectype parameters error");
        return 0;
    }
    memset(out, 0xFF, sizeof(PAL_ZG_DEVICE_TABLE_S) * cap);
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    uint16_t n = 0;
    for (int i = 0; i < PAL_ZG_DT_SIZE; i++) {
        if (t[i].node_id == 0xFFFF)
            continue;
        if (n == cap) {
            PR_ERR("ERROR: device table ectype table full %d", cap);
            break;
        }
        out[n++] = t[i];
    }
    return n;
}

void kora_dt_import(const PAL_ZG_DEVICE_TABLE_S *items, uint16_t count)
{
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    for (int i = 0; i < PAL_ZG_DT_SIZE; i++)
        clear_entry(&t[i]);
    if (!items)
        return;
    if (count > PAL_ZG_DT_SIZE)
        count = PAL_ZG_DT_SIZE;
    memcpy(t, items, sizeof(PAL_ZG_DEVICE_TABLE_S) * count);
}

void kora_dt_save(void)
{
    const PAL_ZG_HOST_OPERATE_CBS_S *cbs = pal_zigbee_host_get_operate_cbs();
    uint16_t n = kora_dt_export(s_export, PAL_ZG_DT_SIZE);
    if (cbs->device_table_save)
        cbs->device_table_save(s_export, n);
}

void kora_dt_load(void)
{
    const PAL_ZG_HOST_OPERATE_CBS_S *cbs = pal_zigbee_host_get_operate_cbs();
    if (!cbs->device_table_load)
        return;
    kora_dt_import(nullptr, 0);
    PAL_ZG_DEVICE_TABLE_S *items = nullptr;
    uint16_t n = cbs->device_table_load(&items);
    if (n && items) {
        kora_dt_import(items, n);
        PR_DEBUG("device tabel load number %d", n);
    }
    if (items && cbs->device_table_free)
        cbs->device_table_free(items);
}

uint16_t kora_dt_count(void)
{
    uint16_t n = 0;
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    for (int i = 0; i < PAL_ZG_DT_SIZE; i++)
        n += t[i].node_id != 0xFFFF;
    return n;
}

void kora_dt_network_down(uint8_t status, uint8_t network_state)
{
    PR_DEBUG("%d %d", status, network_state);
    if (status != 0x91 || network_state != 0)
        return;
    PR_DEBUG("DeviceTable: Clear State");
    if (s_fault_replace) {
        PR_DEBUG("Fault replacing, don't clear dev table.");
        s_fault_replace = false;
        return;
    }
    PR_DEBUG("Will clear dev table.");
    kora_dt_clear_all();
}

void kora_dt_fault_replace_set(bool on) { s_fault_replace = on; }
bool kora_dt_fault_replace_get(void) { return s_fault_replace; }

void kora_dt_print(void)
{
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    uint16_t last = 0xFFFF;
    for (int i = 0; i < PAL_ZG_DT_SIZE; i++) {
        const PAL_ZG_DEVICE_TABLE_S *e = &t[i];
        if (e->node_id == 0xFFFF || e->node_id == last)
            continue;
        last = e->node_id;
        PR_DEBUG("Device: %04X -> %02X%02X%02X%02X%02X%02X%02X%02X\n", e->node_id, e->eui64[7], e->eui64[6],
                 e->eui64[5], e->eui64[4], e->eui64[3], e->eui64[2], e->eui64[1], e->eui64[0]);
        PR_DEBUG("deviceId 0x%04X, endpoint %d\n", e->device_id, e->endpoint);
    }
}
