// Master confirmations on UDP 6681: 3.x frames (command 19) under frame key 2 whose payload is the
// node record JSON with its NUL, received on the listen server's thread and sent by broadcast (the
// election's confirmation every 5 s) or to one address (a lagging node).
#pragma once

#include <stdint.h>

#define LAN_MST_CFM_PORT 6681

typedef void (*LAN_MST_CFM_RECV_CB)(uint32_t sender, const char *text);
typedef int (*LAN_MST_CFM_FILTER_CB)(uint32_t sender, const char *text);

// 0 (also when done already); -3 no memory; the socket's or listen server's code.
int lan_cluster_master_confirm_init(void);
// 0; -2 without a network link; -5 a socket or send error; the encryption's code. Nothing is sent
// (0) while the listen server is disabled.
int lan_cluster_master_confirm_broadcast(const char *text);
int lan_cluster_master_confirm_send(const char *text, uint32_t addr);
void lan_cluster_master_confirm_reg_recv_cb(LAN_MST_CFM_RECV_CB cb);
void lan_cluster_master_confirm_reg_filter_cb(LAN_MST_CFM_FILTER_CB cb);
// The read path of one datagram (the listen server's read handler calls it).
void lan_cluster_master_confirm_on_datagram(uint32_t sender, const uint8_t *data, uint32_t len);
