// The LAN_SECURITY topic: home-security mode and alarm changes shared with the home's gateways.
#pragma once

#include <stdint.h>

// LAN records of the mode and the alarm state.
typedef struct {
    char mode[33];
    char sid[33];
    int32_t delay;
    uint32_t trig_time; // UTC seconds of the change on the sending gateway
} lan_security_mode_data;

typedef struct {
    int32_t alarm; // 0 or 1
    int32_t delay;
} lan_security_alarm_data;

typedef struct {
    int (*mode_cb)(const lan_security_mode_data *rec);
    int (*alarm_cb)(const lan_security_alarm_data *rec);
} lan_security_cbs;

typedef struct {
    int32_t type; // 0 mode, 1 alarm
    void *data;
} lan_security_msg;

// Registers the topic once: 0; -2 for a null pair or member; the registration's error.
int lan_security_pub_sub_init(const lan_security_cbs *cbs);
// Publishes a mode or alarm change: the publish result; -2 before the start or for null.
int lan_security_mode_set(const lan_security_mode_data *rec);
int lan_alarm_state_set(const lan_security_alarm_data *rec);
// The topic's text of a message (freed with pal_free), its texts JSON-escaped in a buffer sized
// to the text. 0, -2, -3.
int lan_security_serialize(const lan_security_msg *msg, char **out);
// A message from a text, in one block freed with pal_free. 0, -2 (bad type), -3, -8 (not JSON),
// -9 (a member missing or of the wrong type).
int lan_security_unserialize(const char *text, lan_security_msg **out);
// Hands a received message to the mode or alarm callback: its result, or -2.
int lan_security_recv(const lan_security_msg *msg);
// The last text published on the topic by this gateway ("" when none): 0, -2 for a null buffer.
int lan_security_last_text(char *buf, uint32_t size);
// Forgets the registration (tests).
void lan_security_pub_sub_deinit(void);
