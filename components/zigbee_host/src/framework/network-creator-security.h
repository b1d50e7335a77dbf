// The trust centre's security: the initial security state of a new network, network opening with
// a shared or a per-device transient link key, the open-network event that keeps the network open
// in permit-join periods of at most 254 s, removal of devices whose key verification failed,
// and the install-code to link-key conversion (CRC-16/X-25, AES-MMO).
#pragma once

#include "af-event.h"

#include <stddef.h>
#include <stdint.h>

#define NCS_KEY_LEN 16
#define NCS_PERMIT_MAX 254
#define NCS_REARM_MS (254u * 1024u)
#define NCS_DEVICE_OPEN_S 180

// Install-code conversion results.
#define NCS_IC_OK 0x00
#define NCS_IC_BAD_LENGTH 0x02
#define NCS_IC_BAD_CRC 0xBD
#define NCS_IC_HASH_FAILED 0x01

// Keys of the installation. The trust-centre link key and the distributed-security key default to
// the Zigbee protocol's well-known keys; the safe-mode join key has no built-in value.
typedef struct {
    uint8_t tc_link_key[NCS_KEY_LEN];
    uint8_t distributed_key[NCS_KEY_LEN];
    uint8_t safemode_key[NCS_KEY_LEN];
    bool safemode_key_set;
} ncs_settings;

void ncs_settings_default(ncs_settings *s);
// Takes a copy of s (null: the defaults).
void ncs_settings_apply(const ncs_settings *s);
// A copy of the settings in force.
void ncs_settings_copy(ncs_settings *out);
// Sub-device safe mode: openings use the safe-mode join key (refused while it is not set).
void ncs_set_safemode(bool on);

// CRC-16/X-25 over data (init 0xFFFF, reflected 0x8408, final XOR 0xFFFF).
uint16_t ncs_crc16_x25(const uint8_t *data, size_t len);
// Zigbee AES-MMO hash of data into out (16 bytes); 0, or the AES failure.
int ncs_aes_mmo_hash(const uint8_t *data, size_t len, uint8_t out[NCS_KEY_LEN]);
// Install code with its 2-byte CRC (low byte first), len 8, 10, 14 or 18, into its link key.
// NCS_IC_OK, NCS_IC_BAD_LENGTH, NCS_IC_BAD_CRC or NCS_IC_HASH_FAILED.
uint8_t emAfInstallCodeToKey(const uint8_t *code, uint8_t len, uint8_t key[NCS_KEY_LEN]);

// Network forming: centralized (true) or distributed. The EZSP status.
int nwkCreatorSecurityStart(bool centralized);
// Stack status fan-out: on network up (0x90) as trust centre, key requests are answered with the
// current key and network leave requests are not allowed.
void nwkCreatorSecurityNetworkUp(uint8_t status);
// Key verification result of a partner (EUI-64 least significant byte first): a failure (0x33)
// sends the partner a Mgmt_Leave; a time-out (0x32) keeps it while keep-on-time-out is on.
void nwkCreatorSecurityKeyVerification(const uint8_t eui64[8], uint8_t status);
void ncs_set_keep_on_timeout(bool keep);
bool ncs_keep_on_timeout(void);
// A Mgmt_Leave_req to the partner (EUI-64 least significant byte first) at *node, or at the node
// the NCP knows for the EUI-64 when *node is 0xFFFF (*node then gets it). The send status; 3 when
// no node is known.
uint8_t ncs_send_leave(const uint8_t eui64[8], uint16_t *node);
// Openings: 0, 1 when not joined (or safe mode without its key), or the EZSP status.
int nwkCreatorSecurityOpenWithInstallCodes(uint16_t seconds);
int nwkCreatorSecurityOpenNetwork(uint16_t seconds);
int nwkCreatorSecurityOpenForDevice(const uint8_t eui64[8], const uint8_t key[NCS_KEY_LEN]);
// Closing: the event is stopped and the remaining time cleared, then joining closes.
int nwkCreatorSecurityClose(void);
void openNetworkEventHandler(void);

// Registers the open-network event: once at start, and again after af_event_reset.
int ncs_init(void);
uint16_t ncs_remaining_s(void);
EmberEventControl *ncs_open_event(void);
