// Named LAN extension commands: handlers registered by name that the LAN service calls for the
// extension command of that name.
#pragma once

#include <stdint.h>

typedef int (*LAN_EXT_PROTO_CB)(const char *data, char **err);

#define LAN_EXT_PROTO_NAME_MAX 32

// 0; -2 bad name or no handler; -3 no memory; -4 the name is registered already.
int kora_svc_lan_ext_proto_register(const char *name, LAN_EXT_PROTO_CB handler);
// The handler registered under name, or null.
LAN_EXT_PROTO_CB kora_svc_lan_ext_proto_find(const char *name);

// The LAN command an extension handler is running for: the client's socket, the frame's sequence
// and command, and its flag.
typedef struct {
    int sock;
    uint32_t seq;
    uint32_t cmd;
    int flag;
} LAN_EXT_CMD_PARAM_S;

// How the LAN service runs an extension command of a client: the handler registered under
// req_type is called with the command's data text while ctx is the current command of the calling
// thread. The handler's result; -6 when none is registered, -2 for a null argument.
int kora_svc_lan_ext_proto_dispatch(const LAN_EXT_CMD_PARAM_S *ctx, const char *req_type, const char *data,
                                    char **err);
// Copies the command the calling thread is handling, so that its handler answers the client that
// asked: 0; -1 outside a handler; -2 for a null output.
int kora_svc_lan_ext_cmd_param_get(LAN_EXT_CMD_PARAM_S *out);

// Sends one LAN frame (frame command fr_cmd, the data) to one client: the sender's result; -5378
// when the socket is not an active client (no sender).
int kora_svc_lan_send_by_socket(int sock, int unused1, uint32_t fr_cmd, int unused2, const uint8_t *data,
                                uint32_t len);
// The LAN service's sender to one client (null removes it).
typedef int (*LAN_SOCK_SEND_CB)(int sock, uint32_t fr_cmd, const uint8_t *data, uint32_t len);
void kora_svc_lan_set_socket_sender(LAN_SOCK_SEND_CB cb);
