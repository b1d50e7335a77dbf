/*
 * Sets up the security of a new network and controls when and with which link key devices may
 * join. An opening sets policies and keys on the NCP, stores the seconds left and activates an
 * event; the event handler then sends permit-join commands in slices until the time is used up,
 * and closing cancels both. The trust-centre steps depend on the cached node id, so the cache is
 * refreshed before they run. Install codes are turned into keys by a CRC check followed by an AES
 * hash, without touching the NCP. Settings, remaining time and event are statics used without a
 * lock.
 */
#include "network-creator-security.h"

#include "af-main-host.h"
#include "af-send.h"
#include "ezsp-protocol.h"
#include "pal_log.h"

#include <mbedtls/aes.h>

#include <string.h>

namespace {

const char *const k_tag = "NWK Creator Security";

// The Zigbee specification's well-known keys: "ZigBeeAlliance09" and the distributed-security
// global link key.
const uint8_t k_default_tc_key[NCS_KEY_LEN] = {0x5A, 0x69, 0x67, 0x42, 0x65, 0x65, 0x41, 0x6C,
                                               0x6C, 0x69, 0x61, 0x6E, 0x63, 0x65, 0x30, 0x39};
const uint8_t k_default_distributed_key[NCS_KEY_LEN] = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
                                                        0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};
const uint8_t k_all_ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

ncs_settings s_settings;
// False until the settings are filled, either by ncs_settings_apply or by the first read through
// settings().
bool s_settings_ready = false;
bool s_safemode = false;
bool s_keep_on_timeout = true;
// Seconds of the current opening not yet handed to the NCP; the slice in progress is already
// subtracted.
uint16_t s_remaining = 0;
EmberEventControl s_open_event;
int s_task = -1;

// Fills in the defaults on first use, so readers need no earlier ncs_settings_apply. The reference
// points at the static itself, so a later apply changes what it shows.
const ncs_settings &settings(void)
{
    if (!s_settings_ready) {
        ncs_settings_default(&s_settings);
        s_settings_ready = true;
    }
    return s_settings;
}

// Separates two results: the return value tells whether the exchange worked, and *status carries
// the NCP's first response byte. *status is left unwritten when the exchange fails, and an empty
// response reads as 0.
int cmd(uint8_t id, const uint8_t *p, size_t len, uint8_t *status)
{
    uint8_t r[16];
    size_t n = 0;
    int st = ezsp_command(af_ezsp(), id, p, len, r, sizeof(r), &n);
    if (st != EZSP_SUCCESS)
        return st;
    *status = n ? r[0] : 0;
    return EZSP_SUCCESS;
}

// The EZSP status of the exchange, else the NCP's status.
int call(uint8_t id, const uint8_t *p, size_t len)
{
    uint8_t status = 0;
    int st = cmd(id, p, len, &status);
    return st != EZSP_SUCCESS ? st : status;
}

int config_set(uint8_t id, uint16_t v)
{
    // The value goes low byte first: 600 (0x0258) is sent as 0x58, 0x02.
    const uint8_t p[3] = {id, (uint8_t)v, (uint8_t)(v >> 8)};
    return call(EZSP_SET_CONFIGURATION_VALUE, p, sizeof(p));
}

int policy_set(uint8_t id, uint8_t decision)
{
    const uint8_t p[2] = {id, decision};
    return call(EZSP_SET_POLICY, p, sizeof(p));
}

// The command carries the EUI-64 in bytes 0 to 7 and the key in bytes 8 to 23. An EUI-64 of all
// 0xFF makes the key apply to joining devices in general rather than to one.
int add_transient_key(const uint8_t eui64[8], const uint8_t key[NCS_KEY_LEN])
{
    uint8_t p[8 + NCS_KEY_LEN];
    memcpy(p, eui64, 8);
    memcpy(p + 8, key, NCS_KEY_LEN);
    int st = call(EZSP_ADD_TRANSIENT_LINK_KEY, p, sizeof(p));
    memset(p, 0, sizeof(p));
    return st;
}

bool joined(void)
{
    // The state is read from a cache, so it is refreshed first to avoid judging by an old value.
    af_refresh_network_cache();
    return af_main_host_state_get()->network_state == 2;
}

// Reads the cached node id without refreshing it; callers run joined() or
// af_refresh_network_cache() first.
bool trust_center(void) { return af_main_host_state_get()->node_id == 0x0000; }

// The rejoin policy steps of every opening.
void open_policies(void)
{
    config_set(0x38, 0); // trust-centre rejoins with the well-known key: no time-out
    policy_set(9, 1);    // trust-centre rejoins with the well-known key: allowed
}

// Sends no permit-join itself: activating the event makes openNetworkEventHandler send the first
// one. The remaining time must be set before that, because the handler takes its slice from it. A
// new opening replaces the time left of an earlier one.
void open_for(uint16_t seconds)
{
    s_remaining = seconds;
    config_set(0x36, seconds); // transient key time-out
    emberEventControlSetActive(&s_open_event);
}

int random16(uint16_t *v)
{
    uint8_t r[8];
    size_t n = 0;
    int st = ezsp_command(af_ezsp(), 0x49, nullptr, 0, r, sizeof(r), &n);
    if (st != EZSP_SUCCESS)
        return st;
    if (n < 3 || r[0] != 0)
        return n ? r[0] : 1;
    *v = (uint16_t)(r[1] | (r[2] << 8));
    return 0;
}

// Eight draws of 16 bits fill the 16 bytes. A failed draw returns at once and leaves the key
// partly filled, so callers must not use it on a non-zero result.
int random_key(uint8_t key[NCS_KEY_LEN])
{
    for (int i = 0; i < NCS_KEY_LEN; i += 2) {
        uint16_t v = 0;
        int st = random16(&v);
        if (st)
            return st;
        key[i] = (uint8_t)v;
        key[i + 1] = (uint8_t)(v >> 8);
    }
    return 0;
}

} // namespace

void ncs_settings_default(ncs_settings *s)
{
    memset(s, 0, sizeof(*s));
    memcpy(s->tc_link_key, k_default_tc_key, NCS_KEY_LEN);
    memcpy(s->distributed_key, k_default_distributed_key, NCS_KEY_LEN);
}

void ncs_settings_apply(const ncs_settings *s)
{
    if (s)
        s_settings = *s;
    else
        ncs_settings_default(&s_settings);
    s_settings_ready = true;
}

void ncs_settings_copy(ncs_settings *out) { *out = settings(); }

void ncs_set_safemode(bool on) { s_safemode = on; }
void ncs_set_keep_on_timeout(bool keep) { s_keep_on_timeout = keep; }

bool ncs_keep_on_timeout(void) { return s_keep_on_timeout; }

void nwkCreatorSecurityNetworkUp(uint8_t status)
{
    if (status != 0x90)
        return;
    af_refresh_network_cache();
    if (!trust_center())
        return;
    policy_set(5, 0x51); // trust-centre key requests: allow, send the current key
    uint8_t r[16];
    size_t n = 0;
    const uint8_t id = 0x0A; // extended security bitmask
    if (ezsp_command(af_ezsp(), 0xAA, &id, 1, r, sizeof(r), &n) != EZSP_SUCCESS || n < 4 || r[0] != 0)
        return;
    // The current mask is read back and one bit is added, so bits set when the network was formed
    // survive: 0x0010 becomes 0x0110 and is written as 0x10, 0x01.
    uint16_t ext = (uint16_t)((r[2] | (r[3] << 8)) | 0x0100); // network leave requests not allowed
    const uint8_t v[4] = {0x0A, 2, (uint8_t)ext, (uint8_t)(ext >> 8)};
    call(0xAB, v, sizeof(v));
}

void nwkCreatorSecurityKeyVerification(const uint8_t eui64[8], uint8_t status)
{
    // This address stands for the shared joining key, not for a device, so there is nobody to
    // remove.
    if (memcmp(eui64, k_all_ff, 8) == 0)
        return;
    if (status != 0x33 && !(status == 0x32 && !s_keep_on_timeout))
        return;
    // 0xFFFF makes ncs_send_leave look the node up, and the id it finds comes back for the log
    // line.
    uint16_t node = 0xFFFF;
    uint8_t st = ncs_send_leave(eui64, &node);
    PR_NOTICE("%s: Remove node 0x%2X for failed key verification: 0x%X", k_tag, node, st);
}

uint8_t ncs_send_leave(const uint8_t eui64[8], uint16_t *node)
{
    // A caller that already knows the node id saves the lookup. If the lookup fails the id stays
    // 0xFFFF and nothing is sent.
    if (*node == 0xFFFF) {
        uint8_t r[8];
        size_t n = 0;
        if (ezsp_command(af_ezsp(), EZSP_LOOKUP_NODE_ID_BY_EUI64, eui64, 8, r, sizeof(r), &n) == EZSP_SUCCESS &&
            n >= 2)
            *node = (uint16_t)(r[0] | (r[1] << 8));
    }
    if (*node == 0xFFFF)
        return 3; // no such node
    // Mgmt_Leave_req: sequence, the device's EUI-64, leave flags 0.
    uint8_t req[10] = {0};
    memcpy(req + 1, eui64, 8);
    ember_aps_frame aps = {0x0000, 0x0034, 0, 0, 0x0140, 0, 0};
    return af_send(EMBER_OUTGOING_DIRECT, *node, &aps, 0, req, sizeof(req), AF_DEFAULT_RADIUS);
}

// Works bit by bit from the least significant end, hence the right shifts. Empty input gives 0,
// and the nine ASCII digits "123456789" give 0x906E.
uint16_t ncs_crc16_x25(const uint8_t *data, size_t len)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
    }
    return (uint16_t)(crc ^ 0xFFFF);
}

int ncs_aes_mmo_hash(const uint8_t *data, size_t len, uint8_t out[NCS_KEY_LEN])
{
    // Padding: 0x80, zeros, then the bit length big-endian in the last 2 bytes (or 4 bytes and two
    // zero bytes at 2^16 bits and more).
    const bool long_form = len * 8 >= 0x10000;
    // Reserving the 0x80 byte and the length field before rounding up can add a block: 13 bytes
    // need 13 + 1 + 2 = 16, one block, while 14 bytes need 17 and so take two. The long form
    // starts at 8,192 bytes.
    const size_t tail = long_form ? 6 : 2;
    size_t total = len + 1 + tail;
    total = (total + 15) / 16 * 16;
    uint8_t h[NCS_KEY_LEN] = {0};
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = 0;
    // Each round encrypts a 16-byte block with the previous hash as the key, then XORs the block
    // into the result to get the next hash. The first key is all zeros. An AES failure ends the
    // loop.
    for (size_t off = 0; off < total && rc == 0; off += 16) {
        uint8_t m[16];
        for (size_t i = 0; i < 16; i++) {
            size_t at = off + i;
            uint8_t v = 0;
            if (at < len)
                v = data[at];
            else if (at == len)
                v = 0x80;
            m[i] = v;
        }
        // Only the final block carries the length, and the rounding above keeps its place clear of
        // data and the 0x80 byte. An 18-byte install code has 144 bits, so the block ends in 0x00,
        // 0x90.
        if (off + 16 == total) {
            uint64_t bits = (uint64_t)len * 8;
            if (long_form) {
                m[10] = (uint8_t)(bits >> 24);
                m[11] = (uint8_t)(bits >> 16);
                m[12] = (uint8_t)(bits >> 8);
                m[13] = (uint8_t)bits;
                m[14] = m[15] = 0;
            } else {
                m[14] = (uint8_t)(bits >> 8);
                m[15] = (uint8_t)bits;
            }
        }
        uint8_t e[16];
        // The key schedule has to be rebuilt for each block because h changes every round.
        rc = mbedtls_aes_setkey_enc(&aes, h, 128);
        if (rc == 0)
            rc = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, m, e);
        for (int i = 0; i < 16 && rc == 0; i++)
            h[i] = (uint8_t)(e[i] ^ m[i]);
        memset(m, 0, sizeof(m));
    }
    mbedtls_aes_free(&aes);
    // The output is written only after every block succeeded, so a failure leaves the caller's
    // buffer as it was.
    if (rc == 0)
        memcpy(out, h, NCS_KEY_LEN);
    memset(h, 0, sizeof(h));
    return rc;
}

uint8_t emAfInstallCodeToKey(const uint8_t *code, uint8_t len, uint8_t key[NCS_KEY_LEN])
{
    // The accepted lengths include the CRC, so the code proper is 6, 8, 12 or 16 bytes. This check
    // also keeps len - 2 below from going negative.
    if (!code || !key || (len != 8 && len != 10 && len != 14 && len != 18))
        return NCS_IC_BAD_LENGTH;
    uint16_t crc = ncs_crc16_x25(code, len - 2u);
    if (code[len - 2] != (uint8_t)crc || code[len - 1] != (uint8_t)(crc >> 8))
        return NCS_IC_BAD_CRC;
    // The hash runs over all len bytes, the two CRC bytes included; hashing the code alone would
    // give a different key.
    return ncs_aes_mmo_hash(code, len, key) == 0 ? NCS_IC_OK : NCS_IC_HASH_FAILED;
}

int ncs_init(void)
{
    // The table is static so that it outlives this call, and the pair of nulls marks its end.
    static const EmberEventData events[] = {{&s_open_event, openNetworkEventHandler}, {nullptr, nullptr}};
    emberEventControlSetInactive(&s_open_event);
    s_remaining = 0;
    s_task = emberTaskInit(events);
    return s_task;
}

uint16_t ncs_remaining_s(void) { return s_remaining; }
EmberEventControl *ncs_open_event(void) { return &s_open_event; }

int nwkCreatorSecurityStart(bool centralized)
{
    // EmberInitialSecurityState: bitmask u16, preconfigured key, network key, sequence number,
    // preconfigured trust-centre EUI-64.
    uint16_t bitmask = 0x1B04;
    uint16_t extended = 0x0010;
    // Offsets in the state: bitmask 0, preconfigured key 2, network key 18, sequence number 34,
    // EUI-64 35, 43 bytes in total. The last two fields stay zero.
    uint8_t p[2 + 16 + 16 + 1 + 8] = {0};
    int st = 0;
    if (centralized) {
        // A centralized network gets a fresh random preconfigured key, and its masks become 0x1B84
        // and 0x0110. A distributed one uses the configured shared key with 0x1B06 and 0x0010.
        // From here on a non-zero st skips the remaining steps and is returned.
        st = random_key(p + 2);
        bitmask |= 0x0084;
        extended |= 0x0100;
    } else {
        memcpy(p + 2, settings().distributed_key, NCS_KEY_LEN);
        bitmask = 0x1B06;
    }
    if (st == 0)
        st = random_key(p + 18);
    if (st == 0) {
        p[0] = (uint8_t)bitmask;
        p[1] = (uint8_t)(bitmask >> 8);
        st = call(0x68, p, sizeof(p));
    }
    memset(p, 0, sizeof(p));
    if (st == 0) {
        const uint8_t v[4] = {0x0A, 2, (uint8_t)extended, (uint8_t)(extended >> 8)};
        st = call(0xAB, v, sizeof(v));
    }
    PR_NOTICE("%s: %s: 0x%X", k_tag, "Start", st);
    return st;
}

// Adds no transient key, unlike the two other openings: it just sets the rejoin policies and
// starts the timed window.
int nwkCreatorSecurityOpenWithInstallCodes(uint16_t seconds)
{
    if (!joined()) {
        PR_NOTICE("emberAfNetworkState() = %d.\n", af_main_host_state_get()->network_state);
        return 1;
    }
    open_policies();
    PR_DEBUG("IC openNetworkEventControl.status = %d\ttaskid:%d\t.uTimeVal=%ds", s_open_event.status, s_task, seconds);
    open_for(seconds);
    PR_DEBUG("IC openNetworkEventControl.status = %d\ttaskid:%d\t.uTimeVal=%ds", s_open_event.status, s_task, seconds);
    return 0;
}

int nwkCreatorSecurityOpenNetwork(uint16_t seconds)
{
    if (!joined()) {
        PR_NOTICE("emberAfNetworkState() = %d.\n", af_main_host_state_get()->network_state);
        return 1;
    }
    open_policies();
    // Only the trust centre installs the shared joining key; another joined node goes straight to
    // opening.
    if (trust_center()) {
        const uint8_t *key = settings().tc_link_key;
        if (s_safemode) {
            // Without a safe-mode key the function returns before the event is armed, so it does
            // not fall back to the ordinary key. The rejoin policies have been set by then.
            if (!settings().safemode_key_set) {
                PR_ERR("%s: safe-mode join key not set, network not opened", k_tag);
                return 1;
            }
            key = settings().safemode_key;
        }
        int st = add_transient_key(k_all_ff, key);
        if (st)
            return st;
    }
    PR_DEBUG("openNetworkEventControl.status = %d.", s_open_event.status);
    open_for(seconds);
    PR_DEBUG("openNetworkEventControl.status = %d.", s_open_event.status);
    return 0;
}

int nwkCreatorSecurityOpenForDevice(const uint8_t eui64[8], const uint8_t key[NCS_KEY_LEN])
{
    if (!joined()) {
        PR_NOTICE("emberAfNetworkState() = %d.\n", af_main_host_state_get()->network_state);
        return 1;
    }
    if (trust_center()) {
        // Clearing comes first so that a shared key left by an earlier opening does not stay
        // usable during this device's window. The new key must follow it, or it would be wiped as
        // well.
        int st = call(EZSP_CLEAR_TRANSIENT_LINK_KEYS, nullptr, 0);
        if (st == 0)
            st = add_transient_key(eui64, key);
        if (st)
            return st;
    }
    open_for(NCS_DEVICE_OPEN_S);
    return 0;
}

int nwkCreatorSecurityClose(void)
{
    // A closed network stays closed: the armed event would reopen it otherwise.
    emberEventControlSetInactive(&s_open_event);
    s_remaining = 0;
    const uint8_t p[1] = {0};
    return call(EZSP_PERMIT_JOINING, p, sizeof(p));
}

void openNetworkEventHandler(void)
{
    // An event left active would run again on the next pass; it is armed again below only if time
    // remains.
    emberEventControlSetInactive(&s_open_event);
    if (!joined())
        return;
    uint8_t duration;
    // An opening of 600 s runs as 254 s with 346 left, then 254 s with 92 left, then 92 s with no
    // further event. The slice stays below 255, which permit-join takes as open without limit.
    if (s_remaining <= NCS_PERMIT_MAX) {
        duration = (uint8_t)s_remaining;
        s_remaining = 0;
    } else {
        duration = NCS_PERMIT_MAX;
        s_remaining = (uint16_t)(s_remaining - NCS_PERMIT_MAX);
        emberEventControlSetDelayMS(&s_open_event, NCS_REARM_MS);
    }
    policy_set(0, 1); // trust-centre joins: allow preconfigured key joins
    const uint8_t p[1] = {duration};
    int st = call(EZSP_PERMIT_JOINING, p, sizeof(p));
    PR_NOTICE("%s: %s: 0x%X", k_tag, "Open network", st);
}
