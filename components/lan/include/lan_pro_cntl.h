// LAN command table: handlers by LAN command number, called by the LAN service for that command.
#pragma once

// data: the command's plaintext; *err: a constant error text or none. The service answers with
// return code 1 and the error text when one is given; with return code 0 when the handler gave 0;
// not at all when it returned -5379 (it answers later) or failed without a text.
typedef int (*LAN_PRO_CNTL_CB)(const char *data, const char **err);

#define LAN_PRO_CNTL_SLOTS 10

// 0 (also when the same pair is registered already); -24 when the table is full.
int lan_pro_cntl_register_cb(int cmd, LAN_PRO_CNTL_CB handler);
// 0; -6 when no slot has the command.
int lan_pro_cntl_unregister_cb(int cmd);
// The handler that dispatch finds for cmd (the first slot), or null.
LAN_PRO_CNTL_CB lan_pro_cntl_find_cb(int cmd);
// Forgets every handler (tests).
void lan_pro_cntl_clear(void);

// Sends a JSON text as command 64 with return code 0 to every LAN client: the result of sending
// to all; -2 before the LAN service runs.
int kora_svc_lan_ext_proto_send(const char *text, unsigned len);
