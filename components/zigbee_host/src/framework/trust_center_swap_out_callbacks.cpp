#include "trust_center_swap_out_callbacks.h"

#include "af-main-host.h"
#include "ezsp-frames.h"
#include "ezsp-protocol.h"
#include "pal_log.h"
#include "pal_zigbee_host.h"

#include <string.h>

namespace {

#define KEY_TYPE_TC_LINK 0x01
#define KEY_TYPE_CURRENT_NETWORK 0x03
#define VALUE_NWK_FRAME_COUNTER 0x23
#define VALUE_APS_FRAME_COUNTER 0x24
#define SECURITY_BITMASK 0x1B84

PAL_ZG_NWK_DATA_S s_rec;

// Clears key material from a stack buffer (a plain memset of a dead buffer may be dropped).
void wipe(void *p, size_t n)
{
    volatile uint8_t *v = (volatile uint8_t *)p;
    while (n--)
        *v++ = 0;
}

// One EZSP command; the response's bytes in rsp. The EmberStatus of its first byte, or 0xFF.
uint8_t run(uint8_t id, const uint8_t *params, size_t len, uint8_t *rsp, size_t cap, size_t *n)
{
    size_t got = 0;
    int st = ezsp_command(af_ezsp(), id, params, len, rsp, cap, &got);
    if (n)
        *n = got;
    if (st != 0 || got < 1)
        return 0xFF;
    return rsp[0];
}

typedef struct {
    uint8_t key[16];
    uint32_t outgoing_fc;
    uint8_t seq;
} key_info;

bool get_key(uint8_t type, key_info *k)
{
    uint8_t rsp[40];
    size_t n = 0;
    if (run(EZSP_GET_KEY, &type, 1, rsp, sizeof(rsp), &n) != 0 || n < 37)
        return false;
    // bitmask u16, type, key, outgoing and incoming counters, sequence, partner
    memcpy(k->key, rsp + 4, 16);
    memcpy(&k->outgoing_fc, rsp + 20, 4);
    k->seq = rsp[28];
    wipe(rsp, sizeof(rsp));
    return true;
}

uint8_t set_value_u32(uint8_t id, uint32_t v)
{
    uint8_t p[6] = {id, 4, (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    uint8_t rsp[4];
    return run(EZSP_SET_VALUE, p, sizeof(p), rsp, sizeof(rsp), nullptr);
}

bool zero8(const uint8_t *b)
{
    static const uint8_t z[8] = {0};
    return memcmp(b, z, 8) == 0;
}

} // namespace

PAL_ZG_NWK_DATA_S *kora_tc_backup_record(void) { return &s_rec; }
void kora_tc_backup_reset(void) { memset(&s_rec, 0, sizeof(s_rec)); }

int kora_tc_frame_counter_advance(uint32_t stored, uint32_t ncp, uint32_t *out)
{
    uint32_t fc = ncp > stored ? ncp : stored;
    uint32_t inc = (fc >> 24) == 0xFF ? 0x00010000u : 0x01000000u;
    if (fc > 0xFFFFFFFFu - inc) {
        PR_ERR("network frame counter 0x%08x cannot advance, restore refused", fc);
        return -1;
    }
    *out = (fc + inc) & 0xFFFF0000u;
    return 0;
}

int kora_custom_frame_set_eui64(const uint8_t eui64[8])
{
    uint8_t p[11] = {10, 0x02, 0x08};
    memcpy(p + 3, eui64, 8);
    PR_DEBUG("Custom cmd: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x ", p[1], p[2], p[3], p[4], p[5], p[6],
             p[7], p[8], p[9], p[10]);
    uint8_t rsp[40];
    size_t n = 0;
    run(EZSP_CUSTOM_FRAME, p, sizeof(p), rsp, sizeof(rsp), &n);
    // status, then the reply as a length-prefixed block: it must be 3 bytes, the third its status
    if (n < 2 || rsp[1] != 3 || n < 5) {
        PR_DEBUG("ezspCustomFrame error.");
        return -1;
    }
    PR_DEBUG("ezspCustomFrame cmd:%d status:%02x.", 2, rsp[4]);
    return 0;
}

int saveCurrentNodeInformation(void)
{
    uint8_t rsp[24];
    size_t n = 0;
    if (run(EZSP_GET_NETWORK_PARAMETERS, nullptr, 0, rsp, sizeof(rsp), &n) != 0 || n < 22) {
        PR_DEBUG("Failed to retrieve node information to save.");
        return -1;
    }
    const uint8_t *p = rsp + 2; // status, node type, then the parameters
    memcpy(s_rec.ext_pan_id, p, 8);
    s_rec.pan_id = (uint16_t)(p[8] | (p[9] << 8));
    s_rec.radio_tx_power = (int8_t)p[10];
    s_rec.radio_channel = p[11];
    s_rec.node_id = 0;
    uint8_t node[2] = {0, 0}, e[12];
    if (run(EZSP_LOOKUP_EUI64_BY_NODE_ID, node, 2, e, sizeof(e), &n) != 0 || n < 9 || zero8(e + 1)) {
        PR_DEBUG("eui64 is 0.");
        return -1;
    }
    memcpy(s_rec.eui64, e + 1, 8);
    return 0;
}

void kora_tc_save_security_data(void)
{
    key_info k;
    if (!get_key(KEY_TYPE_CURRENT_NETWORK, &k))
        return;
    memcpy(s_rec.network_key, k.key, 16);
    s_rec.network_key_seq = k.seq;
    s_rec.network_fc = k.outgoing_fc;
    if (get_key(KEY_TYPE_TC_LINK, &k))
        memcpy(s_rec.tc_link_key, k.key, 16);
    wipe(&k, sizeof(k));
    s_rec.global_fc = 0xFFFFFFFFu;
    PR_DEBUG("networkFC: 0x%x", s_rec.network_fc);
}

int kora_saveTcBackupToFile(void)
{
    const PAL_ZG_HOST_OPERATE_CBS_S *cbs = pal_zigbee_host_get_operate_cbs();
    if (!cbs->nwk_info_save)
        return 0;
    PAL_ZG_NWK_DATA_S copy;
    memset(&copy, 0, sizeof(copy));
    copy = s_rec;
    int rc = cbs->nwk_info_save(&copy);
    wipe(&copy, sizeof(copy));
    return rc;
}

int kora_loadRestoreDataFromFile(void)
{
    const PAL_ZG_HOST_OPERATE_CBS_S *cbs = pal_zigbee_host_get_operate_cbs();
    if (!cbs->nwk_info_restore)
        return 0;
    PAL_ZG_NWK_DATA_S *loaded = nullptr;
    if (cbs->nwk_info_restore(&loaded) != 0 || !loaded)
        return -1;
    memset(&s_rec, 0, sizeof(s_rec));
    s_rec.node_id = loaded->node_id;
    s_rec.pan_id = loaded->pan_id;
    s_rec.radio_tx_power = loaded->radio_tx_power;
    s_rec.radio_channel = loaded->radio_channel;
    memcpy(s_rec.ext_pan_id, loaded->ext_pan_id, 8);
    memcpy(s_rec.eui64, loaded->eui64, 8);
    memcpy(s_rec.tc_link_key, loaded->tc_link_key, 16);
    memcpy(s_rec.network_key, loaded->network_key, 16);
    s_rec.global_fc = loaded->global_fc;
    s_rec.network_fc = loaded->network_fc;
    s_rec.network_key_seq = loaded->network_key_seq;
    if (cbs->nwk_info_free)
        cbs->nwk_info_free(loaded);
    return 0;
}

void kora_tc_import_backup_and_form(void)
{
    uint8_t rsp[8];
    if (run(EZSP_NETWORK_STATE, nullptr, 0, rsp, sizeof(rsp), nullptr) != 0) {
        PR_DEBUG("Cannot import TC data while network is up.");
        return;
    }
    PR_DEBUG("Setting security information.");
    uint8_t sec[43];
    memset(sec, 0, sizeof(sec));
    sec[0] = (uint8_t)SECURITY_BITMASK;
    sec[1] = (uint8_t)(SECURITY_BITMASK >> 8);
    memcpy(sec + 2, s_rec.tc_link_key, 16);
    memcpy(sec + 18, s_rec.network_key, 16);
    sec[34] = s_rec.network_key_seq;
    PR_DEBUG("Setting node information and network parameters.");
    uint8_t par[20];
    memset(par, 0, sizeof(par));
    memcpy(par, s_rec.ext_pan_id, 8);
    par[8] = (uint8_t)s_rec.pan_id;
    par[9] = (uint8_t)(s_rec.pan_id >> 8);
    par[10] = (uint8_t)s_rec.radio_tx_power;
    par[11] = s_rec.radio_channel;
    par[12] = 0; // MAC association
    PR_DEBUG("Starting network security state.");
    uint8_t st = run(EZSP_SET_INITIAL_SECURITY_STATE, sec, sizeof(sec), rsp, sizeof(rsp), nullptr);
    wipe(sec, sizeof(sec));
    if (st == 0)
        PR_DEBUG("Successfully initialized network security state.");
    else
        PR_DEBUG("Failed to form network. Error: 0x%x", st);
    PR_DEBUG("EUI64 : %02x%02x%02x%02x%02x%02x%02x%02x", s_rec.eui64[7], s_rec.eui64[6], s_rec.eui64[5],
             s_rec.eui64[4], s_rec.eui64[3], s_rec.eui64[2], s_rec.eui64[1], s_rec.eui64[0]);
    if (!zero8(s_rec.eui64))
        kora_custom_frame_set_eui64(s_rec.eui64);
    else
        PR_DEBUG("Invalid eui.");
    PR_DEBUG("####FILE networkFC:0x%04x", s_rec.network_fc);
    st = set_value_u32(VALUE_NWK_FRAME_COUNTER, s_rec.network_fc);
    if (st == 0)
        PR_DEBUG("Successfully set the network frame counter.");
    else
        PR_DEBUG("Failed to set network frame counter. Error: 0x%X", st);
    st = set_value_u32(VALUE_APS_FRAME_COUNTER, s_rec.global_fc);
    if (st == 0)
        PR_DEBUG("Successfully set the global frame counter. globalFC:%x", s_rec.global_fc);
    else
        PR_DEBUG("Failed to set global frame counter. Error: 0x%X", st);
    PR_DEBUG("form network channel %d pan 0x%04x", s_rec.radio_channel, s_rec.pan_id);
    st = run(EZSP_FORM_NETWORK, par, sizeof(par), rsp, sizeof(rsp), nullptr);
    if (st == 0)
        PR_DEBUG("Successfully formed network with given params.");
    else
        PR_DEBUG("Failed to form network. Error: 0x%x", st);
}

int kora_tc_backup_store(void)
{
    PR_DEBUG("Storing node information and security data.");
    if (saveCurrentNodeInformation() != 0) {
        PR_DEBUG("saveCurrentNodeInformation failed.");
        return -1;
    }
    kora_tc_save_security_data();
    PR_DEBUG("Placing data in file");
    int rc = kora_saveTcBackupToFile();
    if (rc != 0)
        PR_DEBUG("Error:kora_saveTcBackupToFile.");
    return rc;
}

int kora_tc_backup_time_save(void)
{
    PR_DEBUG("time save net info.");
    int rc = kora_loadRestoreDataFromFile();
    if (rc != 0) {
        PR_DEBUG("Error:Get key EMBER_CURRENT_NETWORK_KEY:%d.", rc);
        return rc;
    }
    key_info k;
    if (!get_key(KEY_TYPE_CURRENT_NETWORK, &k)) {
        PR_DEBUG("Error:kora_saveTcBackupToFile.");
        return 0;
    }
    wipe(k.key, sizeof(k.key));
    PR_DEBUG("keyStruct.outgoingFrameCounter:0x%08x.", k.outgoing_fc);
    s_rec.network_fc = k.outgoing_fc & 0xFFFF0000u;
    rc = kora_saveTcBackupToFile();
    if (rc != 0)
        PR_DEBUG("Error:kora_saveTcBackupToFile.");
    else
        PR_DEBUG("Success:kora_saveTcBackupToFile.networkFC:0x%08x.", s_rec.network_fc);
    return rc;
}

int kora_restoreTcFromBackup(void)
{
    PR_DEBUG("Restoring zigbee network info backup from file.");
    int rc = kora_loadRestoreDataFromFile();
    if (rc != 0) {
        PR_DEBUG("Error:kora_loadRestoreDataFromFile:%d.", rc);
        return rc;
    }
    // Only an NCP without a network is restored: one that holds a network (up or coming up) keeps
    // it, and its frame counter is not advanced for nothing.
    uint8_t state[4];
    uint8_t ns = run(EZSP_NETWORK_STATE, nullptr, 0, state, sizeof(state), nullptr);
    if (ns != 0) {
        PR_NOTICE("NCP network state %u: the backup is not restored", ns);
        return 1;
    }
    PR_DEBUG("Attempting to restore trust center from backup.");
    key_info k;
    uint32_t ncp = 0;
    if (get_key(KEY_TYPE_CURRENT_NETWORK, &k))
        ncp = k.outgoing_fc;
    wipe(&k, sizeof(k));
    PR_DEBUG("####FILE networkFC:0x%04x, NCP networkFC:0x%04x.", s_rec.network_fc, ncp);
    uint32_t fc;
    if (kora_tc_frame_counter_advance(s_rec.network_fc, ncp, &fc) != 0)
        return -1;
    s_rec.network_fc = fc;
    PR_DEBUG("@@@@FILE networkFC:0x%04x, NCP networkFC:0x%04x.", s_rec.network_fc, ncp);
    rc = kora_saveTcBackupToFile();
    if (rc != 0)
        PR_DEBUG("Error:kora_saveTcBackupToFile.");
    else
        PR_DEBUG("Success:kora_saveTcBackupToFile.networkFC:0x%04x.", s_rec.network_fc);
    kora_tc_import_backup_and_form();
    PR_DEBUG("Success:kora_restoreTcFromBackup.");
    return rc;
}
