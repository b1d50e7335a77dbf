// Named LAN extension commands ("reqType" of command 64): handlers registered by name that the
// LAN service calls with the request's "data" item as text, and the context through which a
// handler answers later.
#pragma once

#include <stdint.h>

typedef int (*LAN_EXT_PROTO_CB)(const char *data, char **err);

// Names longer than this are stored cut to it.
#define LAN_EXT_PROTO_NAME_MAX 33

// 0; -2 bad name or no handler; -3 no memory; -4 the name is registered already.
int kora_svc_lan_ext_proto_register(const char *name, LAN_EXT_PROTO_CB handler);
// 0; -2 for a null name.
int kora_svc_lan_ext_proto_unregister(const char *name);
// The same in the form of the gateway base (kora_svc_lan_ext_proto_register).
typedef int (*GW_LAN_EXT_CMD_CB)(const char *data, char **err);
int gw_base_lan_reg_ext_cmd(const char *name, GW_LAN_EXT_CMD_CB handler);
// The handler registered under name, or null.
LAN_EXT_PROTO_CB kora_svc_lan_ext_proto_find(const char *name);

// Results of the LAN service that the extension handlers see.
#define LAN_ERR_NO_CLIENT (-5378) // the socket is not an active LAN client
#define LAN_EXT_ANSWERED (-5379)  // the handler has answered by itself; the service sends nothing

// Frame commands of the LAN service used by extension handlers.
#define LAN_FR_CMD_DATA 48 // data frames (files, log lines)
#define LAN_FR_CMD_EXT 64  // extension answers

// The context of the table command dispatched last: the client's socket, the request's sequence,
// its command and its data length.
typedef struct {
    int socket;
    uint32_t seq;
    uint32_t cmd;
    uint32_t len;
} LAN_EXT_CMD_CTX;

// Copies the context of the LAN command handled last: 0; -2 null out; -1 none handled yet.
int kora_svc_lan_ext_cmd_param_get(LAN_EXT_CMD_CTX *ctx);
// One extension command as the service handles it: ctx (when given) becomes the command handled
// last, then the handler of name runs with the data text. The handler's result; -6 when none is
// registered.
int kora_svc_lan_ext_proto_handle(const LAN_EXT_CMD_CTX *ctx, const char *name, const char *data, char **err);
// The command-64 handler: request text {"reqType": name, "data": ...}; *reply a constant error
// text or none. 0, -8 not JSON or no "reqType", -6 unknown name, or the handler's non-zero result.
int kora_svc_lan_reqtype_handle(const char *request, const char **reply);

// Sends one LAN frame (command cmd, return code flag, data of len bytes) to the session on
// socket: the send's result; LAN_ERR_NO_CLIENT when no valid session has that socket.
int kora_svc_lan_send_by_socket(int socket, int fr_type, uint32_t cmd, int flag, const uint8_t *data, uint32_t len);
// A replacement sender for kora_svc_lan_send_by_socket (an in-process tool or a test; null
// removes it and the sessions are used again).
typedef int (*LAN_SOCKET_SEND_CB)(int socket, uint32_t cmd, const uint8_t *data, uint32_t len);
void kora_svc_lan_set_socket_sender(LAN_SOCKET_SEND_CB cb);
