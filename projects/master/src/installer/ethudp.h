// Installer discovery service.
//
// In installer work mode with the Ethernet carrier up, an installer's tool finds the panel over UDP:
// the panel listens on port 3341 (also as a member of the multicast group 239.7.8.9), answers every
// datagram with a 63-byte description of itself and remembers the sender. The same socket later
// carries the 18-byte OTA result frame to that sender.
//
// Installer frame (result and test frames), 18 bytes:
//   AA 55 | length 18 (LE u16) | "SRCU" | EA | 6 x 00 | code | 00 00
// Discovery reply, 63 bytes (zero where not listed):
//   0-1 request 0-1 | 2-3 63 (LE u16) | 4-7 request 4-7 | 8 request 8 | 19-22 eth0 netmask |
//   23-26 default gateway | 27 13 | 28 13 | 29-34 eth0 MAC | 35-39 "1.2.4" | 56 4 | 57 0 |
//   58-59 03 02 | 60 1
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#define ETHUDP_PORT 3341
#define ETHUDP_GROUP "239.7.8.9"
#define ETHUDP_REQ_LEN 28
#define ETHUDP_REPLY_LEN 63
#define ETHUDP_FRAME_LEN 18
#define ETHUDP_APP_VERSION "1.2.4"
#define ETHUDP_RETRY_S 5

// Codes of the installer frame.
#define OTA_RESULT_RECEIVED 0  // the package arrived over TFTP
#define OTA_RESULT_LOWER 1     // "engr_version" sorts lower than the running version
#define OTA_RESULT_NOT_LOWER 2 // it does not
#define ETHUDP_TEST_CODE 5     // the test frame sent at start

// Where the test frame goes. The settings file {"test_ip": "a.b.c.d", "test_port": n} replaces the
// defaults when present (read at each start of the service).
#define ETHUDP_SETTINGS_FILE "/appconfigs/installer.json"
#define ETHUDP_TEST_IP_DEFAULT "192.168.38.101"
#define ETHUDP_TEST_PORT_DEFAULT ETHUDP_PORT

// Opens the socket (retrying every 5 s until it succeeds; the caller waits), starts the receiver
// thread and sends the test frame. Returns 0. A second call while the service runs does nothing.
int ethudp_server_start(void);

// Sends the result frame with code to the last sender of a discovery datagram.
void report_ota_result(int code);

// Sends the test frame (code 5) to the test target.
void test_udp_data(void);

// Send the 63-byte reply / an 18-byte frame on the service's socket; 0 or -1.
int ethudp_send_ack(const uint8_t *reply, const struct sockaddr_in *to);
int ethudp_send_to(const uint8_t *frame, const struct sockaddr_in *to);

// Network facts of the wired interface, "eth0" on the board (network byte order in the results); 0
// or -1.
int eth0_get_ip(struct in_addr *ip);
int eth0_get_netmask(struct in_addr *mask);
// The gateway of the first IPv4 default route of the main table (0.0.0.0 for a route without one),
// read with a route dump over netlink; 0, or -1 on a socket failure or without a default route.
int get_default_gateway(struct in_addr *gateway);

// ---- frame codec (no I/O) ----

// The 18-byte installer frame carrying code.
void ethudp_build_frame(uint8_t code, uint8_t *out);

// The 63-byte discovery reply to the 28-byte request buffer req (zero-filled past the datagram).
// mac is the 18-byte buffer of quarn_get_mac_raw: six raw bytes when mac_ok, else the 17-character
// fall-back text, which fills bytes 29-45 before the version is written over 35-39.
void ethudp_build_reply(const uint8_t *req, uint32_t netmask_be, uint32_t gateway_be, const char *mac,
                        bool mac_ok, uint8_t *out);

// True when a datagram of len bytes (its real length) starting with head is a discovery reply of a
// panel. Such a datagram is never answered, so two panels (or a panel and its own test target)
// cannot keep replying to each other.
bool ethudp_is_reply(const uint8_t *head, size_t head_len, size_t len);

// The remembered sender; false while no datagram has arrived.
bool ethudp_last_sender(struct sockaddr_in *out);
