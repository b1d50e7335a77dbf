// The engineering LAN agent's extension commands: handlers registered by "reqType" for the
// maintenance tool, and texts sent to every engineering LAN client as extension frames.
#pragma once

#include <stdint.h>

#define GW_ENGR_APP_EXT_MAX 20
#define GW_ENGR_APP_EXT_NAME_MAX 31
#define GW_ENGR_APP_EXT_FRAME 34

typedef int (*GW_ENGR_APP_EXT_CB)(const char *text);

// 0; -2 for a bad name or handler, or when the table is full.
int gw_engr_app_ext_reqtype_register(const char *name, GW_ENGR_APP_EXT_CB handler);
// The handler registered under name, or null.
GW_ENGR_APP_EXT_CB gw_engr_app_ext_reqtype_find(const char *name);
// Sends the text to every engineering LAN client as extension frame 34: the sender's result; -2
// for a null text or without a link to the clients.
int gw_engr_app_ext_data_report(const char *text);
// The agent's sender to its clients (null removes it).
typedef int (*GW_ENGR_APP_SEND_CB)(uint32_t frame, const char *text, uint32_t len);
void gw_engr_app_set_clients_sender(GW_ENGR_APP_SEND_CB cb);
