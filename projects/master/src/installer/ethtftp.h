// Installer TFTP server (RFC 1350, write requests only).
//
// The installer's tool writes configuration files and the OTA package to the panel. The server
// listens on UDP port 69 and serves each write request on a thread of its own with a fresh socket.
// The file name only chooses one of two fixed targets; it is never used as a path. A complete,
// well-formed package is moved to /tmp/upgrade/upgrade.tar.gz, "ota_download_flag" is set and the
// installer gets OTA result 0 over the discovery socket.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#define TFTP_PORT 69
#define TFTP_PKT_MAX 516   // opcode, block number and 512 data bytes
#define TFTP_BLOCK_MAX 512
#define TFTP_NAME_MAX 500  // name buffer: at most 499 characters and the terminator
#define TFTP_TIMEOUT_S 9   // a transfer waits this long for each packet

// RFC 1350 opcodes.
#define TFTP_RRQ 1
#define TFTP_WRQ 2
#define TFTP_DATA 3
#define TFTP_ACK 4
#define TFTP_ERROR 5

// Fixed targets (logical paths).
#define ETHTFTP_CFG_TARGET "/customer/1"
#define ETHTFTP_PKG_TARGET "/tmp/upgrade.tar.gz"
#define ETHTFTP_PKG_DIR "/tmp/upgrade"
#define ETHTFTP_PKG_FINAL "/tmp/upgrade/upgrade.tar.gz"

// Bounds of an OTA package: its size as received, and the bytes its tar stream may unpack to.
#define ETHTFTP_PKG_MAX (64LL * 1024 * 1024)
#define ETHTFTP_PKG_UNPACKED_MAX (512LL * 1024 * 1024)

// What a write request's file name asks for.
typedef enum {
    ETHTFTP_REFUSED = 0,
    ETHTFTP_CONFIG,  // ".mod_cfg", ".dev_name", ".mod_bin", ".gw_bin" -> /customer/1
    ETHTFTP_PACKAGE, // ".tar.gz" -> /tmp/upgrade.tar.gz
    ETHTFTP_EVENT,   // ".event" -> /customer/1
} ethtftp_kind;

// Starts the server thread (detached) and prints "tftp init success". Returns 0. A second call does
// nothing.
int ethtftp_server_start(void);

// flag 0: OTA result 0 (package received). flag non-zero: result 1 when "engr_version" sorts lower
// than the running version "1.2.4" byte by byte, else 2. Sent with report_ota_result. Returns 0.
int report_ota_result_by_db(int flag);

// Sends ACK block to client; bytes sent or -1.
int tftp_send_ack(int fd, uint16_t block, const struct sockaddr_in *client);
// Receives up to 516 bytes; bytes, 0 for a longer (malformed) datagram, or -1.
int tftp_recv(int fd, uint8_t *buf, struct sockaddr_in *from, socklen_t *from_len);

// ---- packet codec and target table (no I/O) ----

// The file name of a write request of len bytes into name (TFTP_NAME_MAX bytes). 0, or -1 for a
// packet that is not a WRQ, has no NUL-terminated name inside it, an empty name, or a name that
// does not fit the buffer.
int tftp_parse_wrq(const uint8_t *pkt, size_t len, char *name);

// The kind of file a name asks for and its logical target (null when refused). A name that carries
// both a configuration suffix and ".tar.gz" is refused.
ethtftp_kind ethtftp_target_of(const char *name, const char **target);

// 0 when the file (logical path) is a well-formed gzip-compressed tar of bounded size: a gzip stream
// whose CRC and length check out, holding a tar archive of at least one entry that reads to its
// end. -1 otherwise, with the reason printed.
int ethtftp_check_package(const char *logical_path);
