// Installer TFTP server (RFC 1350, write requests only).
//
// The installer's tool writes configuration files and the OTA package to the panel. The server
// listens on UDP port 69 and serves each write request on a thread of its own with a fresh socket.
// The file name only chooses one of two fixed targets; it is never used as a path. Every file is
// received into a temporary file of its own, made afresh (O_EXCL, never through a link) in a folder
// of this service (not a link, owned by this user, writable by no one else): a whole configuration
// file then replaces the old one, a whole, well-formed package is moved to
// /tmp/upgrade/upgrade.tar.gz, "ota_download_flag" is set and the installer gets OTA result 0 over
// the discovery socket. A transfer that ends early leaves the old configuration file as it was.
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

// TFTP error codes sent to the client.
#define TFTP_ERR_DISK_FULL 3 // "Disk full or allocation exceeded"

// Fixed targets and their folders (logical paths). ETHTFTP_PKG_TARGET is where a package is
// received; it stays there when it is refused.
#define ETHTFTP_CFG_DIR "/customer"
#define ETHTFTP_CFG_TARGET "/customer/1"
#define ETHTFTP_CFG_TEMP "/customer/1.part"
#define ETHTFTP_PKG_DIR "/tmp/upgrade"
#define ETHTFTP_PKG_TARGET "/tmp/upgrade/upgrade.tar.gz.part"
#define ETHTFTP_PKG_FINAL "/tmp/upgrade/upgrade.tar.gz"

// Bounds of an OTA package: its size as received, and the bytes its tar stream may unpack to.
#define ETHTFTP_PKG_MAX (64LL * 1024 * 1024)
#define ETHTFTP_PKG_UNPACKED_MAX (512LL * 1024 * 1024)

// Bound of a configuration file. The installer's settings file (ETHUDP_SETTINGS_FILE) may set
// another with {"tftp_cfg_max": bytes}, read when the server starts.
#define ETHTFTP_CFG_MAX_DEFAULT (8LL * 1024 * 1024)
#define ETHTFTP_CFG_MAX_KEY "tftp_cfg_max"

// What a write request's file name asks for.
typedef enum {
    ETHTFTP_REFUSED = 0,
    ETHTFTP_CONFIG,  // ".mod_cfg", ".dev_name", ".mod_bin", ".gw_bin" -> /customer/1
    ETHTFTP_PACKAGE, // ".tar.gz" -> /tmp/upgrade.tar.gz
    ETHTFTP_EVENT,   // ".event" -> /customer/1
} ethtftp_kind;

// Reads the settings, starts the server thread (detached) and prints "tftp init success". Returns 0.
// A second call does nothing.
int ethtftp_server_start(void);

// flag 0: OTA result 0 (package received). flag non-zero: result 1 when "engr_version" sorts lower
// than the running version "1.2.4" byte by byte, else 2. Sent with report_ota_result. Returns 0.
int report_ota_result_by_db(int flag);

// Sends ACK block to client; bytes sent or -1.
int tftp_send_ack(int fd, uint16_t block, const struct sockaddr_in *client);
// Sends an ERROR packet with code and message to client; bytes sent or -1.
int tftp_send_error(int fd, uint16_t code, const char *message, const struct sockaddr_in *client);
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

// The bound of a configuration file in force.
long long ethtftp_cfg_max(void);

// 0 when the file (logical path, never opened through a link) is a well-formed gzip-compressed
// tar of bounded size: a gzip stream whose CRC and length check out, holding a tar archive of at
// least one entry that reads to its end, every entry a file, folder or link under a relative name
// without "..", no link leading out of the archive's folder (uni_tar.h). -1 otherwise, with the
// reason printed.
int ethtftp_check_package(const char *logical_path);
