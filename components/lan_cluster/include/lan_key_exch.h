// Key exchange of the cluster on TCP port 6682: the master (initiator) and a gateway (responder)
// agree a 16-byte session key for the LAN RPC between them, each proving it holds the gateway's
// local key. Frames: 55 AA, 00, type, length (payload + 34, big-endian), ret (big-endian), the
// payload under AES-128-ECB with the local key, HMAC-SHA256 of that ciphertext, AA 55.
#pragma once

#include <stdint.h>

#define LAN_KEY_EXCH_PORT 6682
#define LAN_KEY_EXCH_KEY_LEN 16
#define LAN_KEY_EXCH_RAND_LEN 16
#define LAN_KEY_EXCH_RX_MAX 128
#define LAN_KEY_EXCH_OVERHEAD 46 // head 2, reserved 1, type 1, length 4, ret 4, hmac 32, tail 2

#define LAN_KEY_EXCH_RAND_A 3 // initiator: randA
#define LAN_KEY_EXCH_RAND_B 4 // responder: randB, HMAC(key, randA)
#define LAN_KEY_EXCH_PROOF 5  // initiator: HMAC(key, randB)

#define LAN_KEY_EXCH_ROLE_A 0 // initiator
#define LAN_KEY_EXCH_ROLE_B 1 // responder

// Session states.
#define LAN_KEY_EXCH_A_INIT 0
#define LAN_KEY_EXCH_A_WAIT_B 2
#define LAN_KEY_EXCH_A_WAIT_CLOSE 3
#define LAN_KEY_EXCH_A_DONE 4
#define LAN_KEY_EXCH_A_FAIL 5
#define LAN_KEY_EXCH_B_WAIT_A 10
#define LAN_KEY_EXCH_B_WAIT_PROOF 11
#define LAN_KEY_EXCH_B_DONE 12
#define LAN_KEY_EXCH_B_FAIL 13

// Result kinds: 0 initial key (the local key), 1 in progress (the local key), 2 finished (err 0:
// the new session key; else the local key, to be used instead).
#define LAN_KEY_EXCH_KIND_INIT 0
#define LAN_KEY_EXCH_KIND_DOING 1
#define LAN_KEY_EXCH_KIND_DONE 2

#define LAN_KEY_EXCH_ERR_SEND (-14)
#define LAN_KEY_EXCH_ERR_FRAME (-15)

// (peer id: "" for the responder, kind, error, key, peer IPv4 address in host order or 0).
typedef void (*lan_key_exch_result_cb)(const char *peer_id, uint8_t kind, int err, const uint8_t *key,
                                       uint32_t peer_ip);

typedef struct {
    uint8_t state;
    uint8_t role;
    int sock;
    uint8_t key[LAN_KEY_EXCH_KEY_LEN];
    uint8_t rand_a[LAN_KEY_EXCH_RAND_LEN];
    uint8_t rand_b[LAN_KEY_EXCH_RAND_LEN];
    uint8_t rx[LAN_KEY_EXCH_RX_MAX];
    uint8_t session_key[LAN_KEY_EXCH_KEY_LEN];
} lan_key_exch_session;

// A zeroed session of that role on the socket under the key: 0; -2 null key or out; -3 no memory.
int lan_key_exch_session_alloc(uint8_t role, int sock, const uint8_t *key, lan_key_exch_session **out);
// Wipes and frees the session (its socket stays open).
void lan_key_exch_session_free(lan_key_exch_session *s);
// One frame of n payload bytes: 0; -14 when the send fails; the cipher's error.
int __send_frame(lan_key_exch_session *s, uint32_t ret, uint8_t type, const uint8_t *payload, uint32_t n);
// Draws randA and sends it (type 3): 0 and state 2; -2 null; the send's error (state kept).
int lan_key_exch_send_randA_msg(lan_key_exch_session *s);
// One receive, checked, decrypted and run through the state machine: 0; -2 null; -15 a receive
// or frame fault; -1 a type not expected now or a proof that did not match; the cipher's error.
int lan_key_exch_on_data_recv(lan_key_exch_session *s);
// The connection failed: in state 3 that is the responder's close after success (0, state 4);
// otherwise the session fails (-1). -2 null.
int lan_key_exch_on_conn_err(lan_key_exch_session *s);
// In state 4 or 12 the session key: 0; else -1; -2 null.
int lan_key_exch_get_session_key(const lan_key_exch_session *s, uint8_t *key);
// The session key both sides derive: AES-128-ECB(key, randA xor randB).
int lan_key_exch_derive(const uint8_t *key, const uint8_t *rand_a, const uint8_t *rand_b, uint8_t *out);

// The responder, once per process: listens on port 6682 (on a PC only in a network namespace of
// its own) and reports through cb; the initial result (kind 0, the own local key) at once. Results
// of an exchange (kinds 1 and 2) are reported only for a peer at the current master's address.
// An exchange from any other peer is refused before it starts: the connection is closed unanswered,
// so the initiator counts it failed.
// 0 (also without a listening socket: a later call tries again); -2 null arguments; -3 no
// memory; the listen server's registration error.
int lan_key_exch_nodeB_init(lan_key_exch_result_cb cb, const uint8_t *local_key);
// A later try of a start that found the port taken, without a log line when it is still taken:
// 1 when the responder listens (now or already; the callback then had its kind-0 report), 0 while
// the port is taken, or the start's error.
int lan_key_exch_nodeB_retry(lan_key_exch_result_cb cb, const uint8_t *local_key);
// 1 while the responder listens.
int lan_key_exch_nodeB_listening(void);
// A listening TCP socket on any address and port: the socket, or -1 create, -2 reuse, -3 bind,
// -5 listen.
int __setup_tcp_serv_socket(uint16_t port);

// The initiator (the master's side): one thread "lan_key_exch" runs every peer's exchange, at
// most 8 at once, each within 30 s, a failed one retried three times.
#define LAN_KEY_EXCH_DOING_MAX 8
#define LAN_KEY_EXCH_TIMEOUT_S 30
#define LAN_KEY_EXCH_ERR_ADDR (-1)
#define LAN_KEY_EXCH_ERR_TIMEOUT (-20)

// Peer states.
#define LAN_KEY_EXCH_PEER_NEW 0
#define LAN_KEY_EXCH_PEER_CONNECTING 1
#define LAN_KEY_EXCH_PEER_EXCHANGING 2
#define LAN_KEY_EXCH_PEER_DELETE 3
#define LAN_KEY_EXCH_PEER_DONE 4
#define LAN_KEY_EXCH_PEER_RETRY 5
#define LAN_KEY_EXCH_PEER_GIVEN_UP 6

// Starts the thread once: 0, or the mutex's or thread's error.
int lan_key_exch_nodeA_init(void);
// A peer (id of the node record) under its local key: kind 0 reported at once unless the same
// key is already there. 0; -2 null arguments; -3 no memory.
int lan_key_exch_add_peer_node(const char *id, const uint8_t *key, lan_key_exch_result_cb cb);
// Drops the peer (its connection closed at the next pass, nothing reported). 0.
int lan_key_exch_nodeA_del_peer_node(const char *id);
int lan_key_exch_nodeA_del_all_peer_node(void);
// A fresh exchange: 0 (also while one runs or a retry waits); -2 no such peer; -1 retries used up.
int lan_key_exch_nodeA_retry_peer(const char *id);
// The peer follows this master now (its keep-alive came): a failed exchange runs again at once,
// since one refused before the peer knew its master would otherwise wait for its retry delay, or
// rest once given up. A pending retry goes at once (its retry count kept), as does a record still
// waiting to connect; a given-up line starts over, once until the next add or retry from outside.
// 0 when an exchange was brought forward; 1 when there was nothing to do (no failure, or the one
// start-over used); -2 no such peer or before the start.
int lan_key_exch_nodeA_retry_failed(const char *id);
// The peer started again (it came back with a new sequence number): a fresh line at once, its
// retry count 0, whatever became of the one before (done, a retry pending, given up, or an exchange
// under way with the peer's previous run, which is closed unreported). Kind 0 is reported first.
// 0; -2 no such peer or before the start; -3 no memory.
int lan_key_exch_nodeA_restart_peer(const char *id);
// 0 when the peer's exchange is done, else -2.
int lan_key_exch_nodeA_peer_is_done(const char *id);
// The peer's local key: 0; -2 no such peer.
int lan_key_exch_nodeA_get_peer_key(const char *id, uint8_t *key);
// The live record's state: the state, or -2.
int lan_key_exch_nodeA_peer_state(const char *id);
