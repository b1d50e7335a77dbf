// The network-information files (zigbeeNetInfo.txt, zigbeeNetInfo_bak.txt, zigbee_net_valid_flag)
// are written by the host and read by both the host's restore and the gateway side's recovery of
// "lgw_nkey". Their key lines are read by this one decoder, which accepts the plain form of older
// files and the protected form the writer produces.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The network backup record (68 bytes, little-endian): the coordinator's network identity and
// security state, saved to the network-information files and used to re-form the same network.
typedef struct PAL_ZG_NWK_DATA_S {
    uint8_t node_id;             // the coordinator's, always 0
    uint8_t pad0;
    uint16_t pan_id;
    int8_t radio_tx_power;       // dBm
    uint8_t radio_channel;
    uint8_t ext_pan_id[8];       // least significant byte first
    uint8_t eui64[8];            // in the NCP's byte order
    uint8_t tc_link_key[16];     // "Global Key"
    uint8_t pad1[2];
    uint32_t global_fc;          // APS frame counter ("Global FC")
    uint8_t network_key[16];
    uint32_t network_fc;         // outgoing frame counter of the network key ("Network FC")
    uint8_t network_key_seq;
    uint8_t pad2[3];
} PAL_ZG_NWK_DATA_S;
static_assert(sizeof(PAL_ZG_NWK_DATA_S) == 68, "network backup record is 68 bytes");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, pan_id) == 2, "PAN id at 2");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, radio_tx_power) == 4, "power at 4");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, radio_channel) == 5, "channel at 5");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, ext_pan_id) == 6, "extended PAN id at 6");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, eui64) == 14, "EUI-64 at 14");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, tc_link_key) == 22, "link key at 22");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, global_fc) == 40, "global frame counter at 40");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, network_key) == 44, "network key at 44");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, network_fc) == 60, "network frame counter at 60");
static_assert(offsetof(PAL_ZG_NWK_DATA_S, network_key_seq) == 64, "sequence number at 64");

// Decodes the value of a key line ("Global Key: ..." or "Network Key: ..."). `after_colon` points
// at the character following the line's first colon; `backup_dir` is the directory of the files,
// where the storage key of the protected form is kept. Returns 0 with the 16 key bytes, or -1.
// Never logs the key.
int z3_nwk_info_key_decode(const char *backup_dir, const char *after_colon, uint8_t key[16]);

// Reads one copy of the network-information file as the host's restore reads it, key lines
// decoded under key_dir's storage key, and keeps nothing of it: 0 for a complete copy, 1 when it is
// cut short or a line cannot be read, -2 when it cannot be opened.
int z3_nwk_info_copy_check(const char *path, const char *key_dir);

// Name of the storage-key file kept beside the network-information files (16 random bytes, 0600).
#define Z3_NWK_INFO_KEY_FILE "zigbeeNetInfo.key"
// Tag that opens the protected form of a key line value.
#define Z3_NWK_INFO_KEY_TAG "GCM1:"

// Encodes a key in the protected form: "GCM1:" and the hexadecimal nonce (12 bytes), ciphertext (16)
// and authentication tag (16), AES-128-GCM under the storage key of backup_dir, which is made from
// the system's random source on first use. out needs Z3_NWK_INFO_KEY_TEXT_LEN + 1 bytes. 0 or -1.
#define Z3_NWK_INFO_KEY_TEXT_LEN (5 + 2 * (12 + 16 + 16))
int z3_nwk_info_key_encode(const char *backup_dir, const uint8_t key[16], char *out, size_t out_len);
