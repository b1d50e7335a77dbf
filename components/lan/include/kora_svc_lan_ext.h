// Named LAN extension commands: handlers registered by name that the LAN service calls for the
// extension command of that name.
#pragma once

typedef int (*LAN_EXT_PROTO_CB)(const char *data, char **err);

#define LAN_EXT_PROTO_NAME_MAX 32

// 0; -2 bad name or no handler; -3 no memory; -4 the name is registered already.
int kora_svc_lan_ext_proto_register(const char *name, LAN_EXT_PROTO_CB handler);
// The same in the form of the gateway base (kora_svc_lan_ext_proto_register).
typedef int (*GW_LAN_EXT_CMD_CB)(const char *data, char **err);
int gw_base_lan_reg_ext_cmd(const char *name, GW_LAN_EXT_CMD_CB handler);
// The handler registered under name, or null.
LAN_EXT_PROTO_CB kora_svc_lan_ext_proto_find(const char *name);

#include <stdint.h>

// Results of the LAN service that the extension handlers see.
#define LAN_ERR_NO_CLIENT (-5378) // the socket is not an active LAN client
#define LAN_EXT_ANSWERED (-5379)  // the handler has answered by itself; the service sends nothing

// Frame commands of the LAN service used by extension handlers.
#define LAN_FR_CMD_DATA 48 // data frames (files, log lines)
#define LAN_FR_CMD_EXT 64  // extension answers

// The context of a LAN command: the client's socket, its sequence, the frame command, a flag.
typedef struct {
    int socket;
    uint32_t seq;
    uint32_t cmd;
    int flag;
} LAN_EXT_CMD_CTX;

// Copies the context of the LAN command handled last: 0; -2 null out; -1 none handled yet.
int kora_svc_lan_ext_cmd_param_get(LAN_EXT_CMD_CTX *ctx);
// The LAN service's handling of one extension command: ctx becomes the command handled last, then
// the handler of name runs with the data text. The handler's result; -6 when none is registered.
int kora_svc_lan_ext_proto_handle(const LAN_EXT_CMD_CTX *ctx, const char *name, const char *data, char **err);

// Sends one LAN frame (frame command cmd, data of len bytes) to the client on socket:
// the sender's result; LAN_ERR_NO_CLIENT when the socket is not an active client.
int kora_svc_lan_send_by_socket(int socket, int fr_type, uint32_t cmd, int flag, const uint8_t *data, uint32_t len);
// The LAN service's frame sender to one client socket (null removes it; without one no socket is
// an active client).
typedef int (*LAN_SOCKET_SEND_CB)(int socket, uint32_t cmd, const uint8_t *data, uint32_t len);
void kora_svc_lan_set_socket_sender(LAN_SOCKET_SEND_CB cb);
