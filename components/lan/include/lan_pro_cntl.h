// LAN command table: handlers by LAN command number, called by the LAN service for that command.
#pragma once

// data: the command's data text; *err: a constant error text or none. The service answers the peer
// with the error text when one is given, with a plain success answer for 0, else not at all.
typedef int (*LAN_PRO_CNTL_CB)(const char *data, const char **err);

#define LAN_PRO_CNTL_SLOTS 10

// 0; -24 when the table is full; registering the same pair twice is accepted.
int lan_pro_cntl_register_cb(int cmd, LAN_PRO_CNTL_CB handler);
// The handler of cmd, or null.
LAN_PRO_CNTL_CB lan_pro_cntl_find_cb(int cmd);
// Forgets every handler (tests).
void lan_pro_cntl_clear(void);

// Sends a JSON text as command 64 to every LAN client: 0; -2 before the LAN service runs or
// without a link to the clients.
int kora_svc_lan_ext_proto_send(const char *text, unsigned len);
// The LAN service's sender to its clients (null removes it).
typedef int (*LAN_CLIENTS_SEND_CB)(int cmd, const char *text, unsigned len);
void kora_svc_lan_set_clients_sender(LAN_CLIENTS_SEND_CB cb);
