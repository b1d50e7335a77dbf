// Engineering LAN agent: in engineering mode, the installer's tool's server on TCP port 6668
// (3.x frames with AES-128-ECB payloads), its presence broadcast on UDP port 6667, an extension
// command table, and the reports to every connected tool. It replaces the LAN control service,
// which the engineering mode switches off first.
#pragma once

#include <stdint.h>

#define ENGR_LAN_ERR_NO_CLIENT (-940)
#define ENGR_LAN_CLIENT_MAX 10
#define ENGR_LAN_EXT_MAX 5

// An extension command: request text, out reply text (kept by the handler, not freed).
typedef int (*ENGR_LAN_EXT_CB)(const char *data, const char **reply);

// Starts the agent: 0 (also when started already), -3 without memory, or the failing step's code.
int engr_lan_pro_cntl_init(void);
// Stops it. 0.
int engr_lan_pro_cntl_uninit(void);
// 0; -24 when the five slots are taken; -1 before the start.
int engr_lan_pro_cntl_register_cb(uint32_t cmd, ENGR_LAN_EXT_CB handler);
// 0; -6 when no slot holds the command; -1 before the start.
int engr_lan_pro_cntl_unregister_cb(uint32_t cmd);

// The bytes a connection may hold queued for its client: frames wait there, whole and in the order
// they were sent, while the client's socket takes them; the agent's threads never wait for one
// client. A frame that would take the queue beyond this is not sent and the client is marked
// faulty (a warning names the frame); a frame larger than this is taken only by an empty queue.
#define ENGR_LAN_OUTQ_MAX 131072u

// One reply frame (3.x with return code) to a client; the data encrypted with the agent's key when
// encrypt is set: 0 when it went out or waits whole in the connection's queue, -925 faulty client,
// -14 failed connection or full queue, -1 no memory, or the cipher's code. What the socket does
// not take at once goes out as the client reads; the connection fails (the client marked faulty,
// its queued frames dropped with a warning naming them) on a socket error or when the client takes
// nothing more for 5 s.
int __mlp_gw_tcp_send(int socket, uint32_t seq, uint32_t type, uint32_t ret, const uint8_t *data, uint32_t len,
                      int encrypt);
// The data unencrypted in packets of 1024 bytes (count and number in each), each queued as above,
// 300 ms apart: 0, -925, -14 or -1.
int __mlp_gw_tcp_large_send(int socket, uint32_t seq, uint32_t type, uint32_t ret, const uint8_t *data, uint32_t len);

// The text as one encrypted frame (seq 0) to every client: 0, or -940 without a client.
int engr_lan_data_report_cb(uint32_t type, uint32_t ret, const char *text, uint32_t len);
// Hands a reference-counted report block (its data: u32 message number, which becomes the frame's
// sequence word, u32 text length, then the zero-terminated report text) to the message module for
// every client: its result, or -940 without a client.
int engr_lan_data_report_post(void *blk, uint32_t len);

int engr_lan_socket_num_get(void);
int engr_lan_valid_socket_num_get(void);
// Copies up to max client sockets into out: how many.
int engr_lan_socket_list_get(int *out, int max);
// The client's fault flag; 1 when the socket is not in the table.
int engr_lan_socket_status_get(int socket);
void engr_lan_socket_set_fault(int socket);

// Marks the connection as one whose request decrypted under the key in force; 1 while that holds.
void engr_lan_socket_trust(int socket);
int engr_lan_socket_trusted(int socket);

// One request frame (any type but the heartbeat): the payload decrypted where the type carries
// an encrypted one, then handled; types without a handler of their own go to the extension table.
void engr_lan_frame_process(int socket, uint32_t seq, uint32_t type, const uint8_t *data, uint32_t len);
// The agent's key for command payloads: the local key once activated, else app key 3.
const uint8_t *engr_lan_key(void);
// One presence broadcast.
void engr_lan_udp_broadcast(void);

// The largest app configuration (246) the agent stores, in bytes: the installer's settings text,
// kept beside the other engineering files in the board's small data partition and sent back whole
// by 247. A larger one is answered "download app config error" and the stored file stays as it was.
#define ENGR_APP_CONFIG_MAX 65536u

// The command processor: 1 when the type has a handler of its own (it has answered), else 0.
int engr_lan_cmd_run(int socket, uint32_t seq, uint32_t type, const char *text, uint32_t len);
// 1 when a request of the type carries a payload encrypted with the agent's key (also for the
// types of the extension table); 0 for those whose payload is taken as it comes.
int engr_lan_cmd_payload_encrypted(uint32_t type);

// LAN firmware upgrade and log download.
typedef int (*ENGR_UG_DATA_CB)(const void *info, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
                               uint32_t *left, void *user);
typedef void (*ENGR_UG_RESULT_CB)(const void *info, int status, void *user);
// Allocates the upgrade context and its timer (at the agent's start): 0, -3, -1.
int engr_lan_upgrade_init(void);
int engr_lan_upgrading(void);
int engr_lan_dev_upgrade_query(int socket, uint32_t seq, uint32_t type, const char *text);
int engr_lan_gw_upgrade_query(int socket, uint32_t seq, uint32_t type, const char *text);
int __lan_dev_upgrade(int socket, uint32_t seq, uint32_t type, const char *text);
int engr_lan_upgrade_data_recv(int socket, uint32_t seq, uint32_t type, const uint8_t *data, uint32_t len);
// dev_id null or empty: the gateway. info: an ug_info. 0; -2 missing info or callback; -1 before the start.
int engr_lan_upgrade_download_start(const char *dev_id, const void *info, ENGR_UG_DATA_CB data_cb, void *user,
                                    ENGR_UG_RESULT_CB result_cb, uint32_t progress, uint32_t max_chunk);
int engr_lan_upgrade_progress_report(uint32_t percent, const char *dev_id, uint32_t unused);
int engr_lan_sub_dev_ver_update(const char *dev_id, const char *ver);
void gw_lan_upgrade_func(int status);
// Frame 254: the log file to the requester as 1024-byte packets, then deleted (a pool thread).
int engr_lan_log_request(int socket, uint32_t seq, uint32_t type);

// The engineering AP configuration listener on UDP port 6669 (nothing in the system starts it):
// finish (ssid, password or null, token) → 0 accepts and ends the listener.
typedef int (*ENGR_AP_FINISH_CB)(const char *ssid, const char *passwd, const char *token);
int engr_lan_ap_udp_listen_start(ENGR_AP_FINISH_CB finish);
int engr_lan_ap_udp_listen_stop(void);
