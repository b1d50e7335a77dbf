// The LAN control service's records, shared by its service, frame processing and broadcast files.
#pragma once

#include <stdint.h>

#include <atomic>

#include "kora_svc_lan.h"
#include "lan_crypto.h"
#include "pal_system.h"
#include "pal_sw_timer.h"
#include "pal_thread.h"

struct cJSON;
struct netmgr_link;

#define LAN_TCP_PORT 6668
#define LAN_UDP_PORT 6667
#define LAN_FRAME_MIN 50
// A frame that continues beyond the bytes received must be shorter than this.
#define LAN_FRAME_SPLIT_MAX 4096
#define LAN_SESSION_KEY_LEN 16
#define LAN_RAND_LEN 16
#define LAN_IDLE_MAX_S 2591999u
// A client that has not finished its handshake within this time of its connection is closed, and
// while the table is full the oldest such client gives its place to a new one: idle connections
// cannot hold every slot. Counted from the connection (a client that sends nothing is closed too)
// in milliseconds, so that a handshake finished within the limit is never cut short.
#define LAN_HS_TIMEOUT_MS 5000u

#define LAN_CMD_HS_A 3
#define LAN_CMD_HS_B 4
#define LAN_CMD_HS_C 5
#define LAN_CMD_CTRL 7
#define LAN_CMD_REPORT 8
#define LAN_CMD_HEARTBEAT 9
#define LAN_CMD_QUERY 10
#define LAN_CMD_ACTIVATE 12
#define LAN_CMD_CTRL_NEW 13
#define LAN_CMD_QUERY_NEW 16
#define LAN_CMD_QUERY_DP 18
#define LAN_CMD_BCAST 19
#define LAN_CMD_EXT 64
#define LAN_CMD_APP 66

#define LAN_ERR_SEND (-5377)
#define LAN_ERR_NO_CLIENT_ (-5378)
#define LAN_ERR_FAULTY (-925)

typedef struct {
    uint32_t in_use;
    std::atomic<uint32_t> faulty;
    int sock;
    uint32_t last_act;
    uint64_t conn_ms; // the gateway clock's milliseconds at the connection
    uint32_t conn_no; // order of the connection among all accepted
    uint32_t last_rx_seq;
    std::atomic<uint32_t> next_tx_seq;
    // The handshake's values and the agreed key live in the slot, so that a session closed by
    // another thread leaves nothing freed under the service's thread.
    uint8_t have_a, have_b, have_key;
    // proved: a frame of this client passed its key check; established: the handshake is finished
    // (the session key agreed, or on a gateway that is not activated a frame under its preset key).
    uint8_t proved, established;
    uint8_t rand_a[LAN_RAND_LEN];
    uint8_t rand_b[LAN_RAND_LEN];
    uint8_t key[LAN_SESSION_KEY_LEN];
    // Bytes of a frame still arriving: frames split across TCP segments are completed here.
    uint8_t *rx; // rx_cap bytes, allocated with the table
    uint32_t rx_fill;
} lan_session;

typedef struct {
    int bcast_when_full;
    uint32_t client_num;
    uint32_t period_s;
    uint32_t buf_size;
    uint32_t idle_s;
    uint32_t seq_tolerance;
    int quiet;
    netmgr_link *link;
    KORA_SVC_LAN_CLOSED_CB closed_cbs[LAN_CLOSED_CB_MAX];
    int closed_cb_num;
    cJSON *bcast_fields;
    char *bcast_text;
    std::atomic<int> enabled;
} lan_options;

typedef struct {
    int srv_fd;
    std::atomic<int> restart;
    uint32_t session_num;
    lan_session *sessions;
    MUTEX_HANDLE mutex;
    THREAD_HANDLE thread;
    std::atomic<int> udp_fd;
    TIMER_ID timer;
    char last_ip[48];
    char srv_ip[48]; // the address the TCP server was bound to (empty: any)
    std::atomic<int> udp_reset;
    std::atomic<int> act_ongoing;
    uint32_t rx_cap;
    uint32_t client_num; // sessions in the table
    uint32_t conn_count; // connections accepted, numbering conn_no
} lan_pro_cntl_s;

extern lan_options g_lan_opt;
extern std::atomic<lan_pro_cntl_s *> g_lan;

uint32_t lan_now_s(void);
// 1 when the gateway's working state is activated (stat 2).
int lan_gw_activated(void);
// The link address text (48 bytes): 0, -9 without one.
int lan_link_ip(char ip[48]);

void lan_session_close(lan_pro_cntl_s *c, lan_session *s);
void lan_session_set_fault(lan_session *s);
// Closes the faulty sessions and those idle or without a handshake for too long, at now_ms on the
// gateway's clock (uni_time_get_uptime_ms; lan_now_s is its seconds).
void lan_session_timeout_check(lan_pro_cntl_s *c, uint64_t now_ms);
// Sessions whose handshake is finished.
uint32_t lan_session_established_num(lan_pro_cntl_s *c);
int lan_frame_send(lan_session *s, uint32_t cmd, uint32_t ret, const uint8_t *data, uint32_t len);
int lan_send_to_all_keyed(uint32_t cmd, uint32_t ret, const uint8_t *data, uint32_t len, int keyed_only);

// Frame processing: the key of a frame to or from the session (null: refused).
const uint8_t *lan_key_for_send(const lan_session *s, uint32_t cmd);
// Intake of one complete frame: 1 consumed, 0 dropped (bad tag), -1 stopped (session closed).
int lan_frame_intake(lan_pro_cntl_s *c, lan_session *s, const uint8_t *frame, uint32_t len);
void lan_preset_key_derive(void);
void lan_session_secrets_free(lan_session *s);
int lan_ext_cmd_register(void);
struct LAN_EXT_CMD_CTX_;


void lan_bcast_tick(lan_pro_cntl_s *c);
