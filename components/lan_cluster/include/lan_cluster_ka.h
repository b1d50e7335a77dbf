// Keep-alives: a normal gateway sends one to its master's UDP port 6667 after every election tick;
// the master notices nodes whose keep-alives lag behind its confirmations and confirms them one
// by one on UDP 6681.
#pragma once

#include "lan_cluster_base.h"

#include <stdint.h>

#define LAN_CLUSTER_KA_PORT 6667

// Keep-alive sender.
int lan_cluster_ka_init(void);
void lan_cluster_ka_set_node(const lan_cluster_node *own);
void lan_cluster_ka_set_seq(uint32_t ka_seq);
// -2 before init, else 0; nothing is scheduled while the device base is disabled.
int lan_cluster_ka_schedule(uint32_t master_ip, uint32_t delay_s);
// The keep-alive text as it is sent (128-byte buffer).
void lan_cluster_ka_msg(char buf[128]);

// The master's keep-alive tracking.
typedef int (*LAN_CLUSTER_CFM_SEND)(const char *text, uint32_t addr);
int lan_cluster_ka_master_init(void);
int lan_cluster_ka_master_on_recv(const char *id, uint32_t ka_seq);
void lan_cluster_ka_master_set_self(const lan_cluster_node *own, uint32_t cfm_seq);
int lan_cluster_ka_master_check_node(const char *id);
// The delayed send (the tracking's timer runs it): confirms every lagging node, pausing 100 ms
// after every 8th.
void lan_cluster_ka_master_delay_send(void);
// Where the confirmations go (tests); null restores lan_cluster_master_confirm_send.
void lan_cluster_ka_master_set_sender(LAN_CLUSTER_CFM_SEND send);
