// The LAN_SECURITY topic: home-security mode and alarm changes shared with the home's gateways.
#pragma once

#include "home_security.h"

#include <stdint.h>

typedef struct {
    int (*mode_cb)(const lan_security_mode_data *rec);
    int (*alarm_cb)(const lan_security_alarm_data *rec);
} lan_security_cbs;

typedef struct {
    int32_t type; // 0 mode, 1 alarm
    void *data;
} lan_security_msg;

int lan_security_pub_sub_init(const lan_security_cbs *cbs);
int lan_security_mode_set(const lan_security_mode_data *rec);
int lan_alarm_state_set(const lan_security_alarm_data *rec);
// The topic's text of a message (freed with pal_free). 0, -2, -3.
int lan_security_serialize(const lan_security_msg *msg, char **out);
// A message from a text, in one block freed with pal_free. 0, -2, -3, -8, -9.
int lan_security_unserialize(const char *text, lan_security_msg **out);
int lan_security_recv(const lan_security_msg *msg);
// The last text published on the topic by this gateway ("" when none).
int lan_security_last_text(char *buf, uint32_t size);
