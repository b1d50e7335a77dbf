// Inside the beacon side: the device entry, the module's lookups and state setter, the cloud
// calls and the receive cache as the other beacon files reach them.
#pragma once

#include <stdint.h>

#include <vector>

#include "kora_gw_beacon.h"
#include "kora_gw_beacon_protocol.h"
#include "smart_frame.h"

#define BEACON_PAIR_PACK_LEN 29
#define BEACON_PAIR_BUF_LEN (3 * BEACON_PAIR_PACK_LEN)
#define BEACON_ENC_DATA_LEN 200
#define BEACON_SN_MAX 0xFFFFFEu
// Pairing randoms of a v2 device's earlier pairings that its entry remembers.
#define BEACON_OLD_SRAND_MAX 4
// v1: pairings (the blocks of their three packets) a device's entry remembers.
#define BEACON_V1_PAIRS_MAX 4
#define BEACON_V1_BLOCK_LEN 16

// Join states.
enum {
    BEACON_INIT = 0,
    BEACON_PAIR,
    BEACON_RECV_PAIR_MSG,
    BEACON_REQ_DECODE_PAIR_MSG,
    BEACON_WAIT_PAIR_UPLOAD,
    BEACON_DECODE_PAIR_MSG_OK,
    BEACON_REQ_JOIN,
    BEACON_JOIN,
    BEACON_SEND_BEACON_KEY,
    BEACON_BEACON_KEY_RESP,
    BEACON_JOIN_NOTIFY,
    BEACON_JOIN_NOTIFY_RESP,
    BEACON_CHECK_SN,
    BEACON_JOIN_SUCCESS,
    BEACON_JOIN_FAIL,
};

typedef struct {
    uint8_t mac[6];
    int8_t rssi;
    char mac_str[13];
    uint8_t *pair_buf;
    uint32_t stat_flag;
    char *encrypted_data;
    char product_id[17];
    char version[11];
    char uuid[26];
    char beacon_srand[21];
} beacon_auth_key;

typedef struct beacon_dev_node {
    uint32_t stat;
    uint32_t stat_time;
    beacon_auth_key auth_key;
    uint16_t kind;
    char join_info[9];
    uint8_t flags;
    char key1[17];
    uint32_t sn;
    uint32_t grp_sn;
    uint8_t retry_cnt;
    uint16_t node_addr;
    uint32_t v2;
    // v2: the randoms (8 upper-case hex digits) of the device's pairings before the one in
    // beacon_srand, newest first; a joined device's request that carries one of these or its
    // join's own random is a copy of a request already taken.
    char old_srand[BEACON_OLD_SRAND_MAX][9];
    // The joined entry, kept aside while its device pairs anew; put back when that pairing fails,
    // dropped when it succeeds.
    struct beacon_dev_node *joined;
    // v2: answers to copies of a joined device's request: 1 a pair message is due, 2 sent at
    // answer_time.
    uint8_t answer;
    uint32_t answer_time;
    // v1: the encrypted blocks of the three packets of each pairing the device completed, newest
    // first (the one it joined with in front); a joined device's packet whose block is one of
    // these is a copy of a pairing already taken (its own repeat, or anyone's recording of it).
    uint8_t v1_pairs[BEACON_V1_PAIRS_MAX][3][BEACON_V1_BLOCK_LEN];
    uint8_t v1_pairs_num;
    // v1, a joined entry: the pairing packets heard in the open join window (bit i: packet i, in
    // slot i of pair_buf). A complete set that is not of a pairing taken pairs the device anew;
    // until then the entry serves as joined.
    uint8_t v1_heard;
    struct beacon_dev_node *next;
} beacon_dev_node;

// Beacon options of a bind request.
typedef struct {
    char beacon_srand[32];
    char flags[22];
    char join_info[18];
} beacon_bind_opt;

const char *kora_gw_beacon_stat_name(uint32_t stat);
uint32_t kora_gw_beacon_now(void);
// Due times of the receive processing and the device services' step (UINT32_MAX: none).
uint32_t kora_gw_beacon_rx_due_s(uint32_t now);
uint32_t kora_gw_beacon_svc_due_s(uint32_t now);
int kora_gw_beacon_inited(void);
// The cached gateway key (read without the module mutex once loaded): 0, or -6 not loaded yet.
int kora_gw_beacon_gw_key(uint8_t key[16]);
// Next 24-bit number after sn.
uint32_t kora_gw_beacon_sn_next(uint32_t sn);

// Cloud calls of one device (background jobs).
typedef void (*BEACON_PREBIND_CB)(const char *mac_str, const char *local_key, const char *node_addr, const char *uuid);
int get_auth_key_async(beacon_dev_node *dev);
int gw_beacon_dev_pre_bind_async(beacon_dev_node *dev, BEACON_PREBIND_CB cb);
int gw_beacon_dev_unbind_async(const char *id);
void gw_beacon_controller_pair_report(const char *id, const uint8_t *payload, uint32_t len);
void gw_beacon_controller_pair_check(const char *id, const uint8_t *payload, uint32_t len);

// A product id from the air (at most 8 characters): printable ASCII without quote or backslash.
bool kora_gw_beacon_pid_ok(const char *pid);

// JOIN_FAIL for the device's entry while it is in the given state (a pairing waiting for a cloud
// answer); always 0.
int kora_gw_beacon_pairing_fail(const char *id, uint32_t waiting);

// Binding of a device entry (bind type 2 v1, 3 v2) with its options.
int kora_gw_beacon_bind_entry(const beacon_dev_node *dev, const char *flags_text);

// Tests: the debug entry forgotten.
void kora_gw_beacon_debug_reset(void);

// Benchmarks: every queued frame taken off its entry unhandled, the entries kept (the manager's
// pass without the handlers).
void kora_gw_beacon_rx_drop_queued(void);

// Where DP reports of beacon devices go (null: the gateway's report API); tests record them.
typedef int (*BEACON_OBJ_REPORT)(const char *id, const obj_dp_data *dps, uint32_t cnt);
typedef int (*BEACON_RAW_REPORT)(const char *id, uint8_t dpid, const uint8_t *data, uint32_t len, uint32_t timeout,
                                 uint32_t retransmit);
void kora_gw_beacon_report_set(BEACON_OBJ_REPORT obj, BEACON_RAW_REPORT raw);

// The v1 add of a bound device for callers holding the receive cache mutex: its ping is handed
// back to go out once that mutex is released.
int kora_gw_beacon_add_device_held(const char *id, char *key_buf, uint32_t len, std::vector<beacon_v1_msg> *ping);
