// Helpers shared by the packet files of the MQTT codec.
#pragma once

#include "mqtt_packet.h"

// Length of the fixed header (first byte and length bytes) of a packet that lies wholly within
// len bytes, with its remaining length in *rem_len; MQTT_ERR_MALFORMED otherwise.
int mqtt_packet_header_len(const uint8_t *buf, uint32_t len, uint32_t *rem_len);
// Sends a whole packet: len when all of it went out, the send's negative result, or -1.
int mqtt_send_packet(mqtt_broker_handle *h, const uint8_t *data, uint32_t len);
// A heap packet with its fixed header written; *pos is the offset behind it, *total its size.
uint8_t *mqtt_alloc_packet(uint8_t type, uint32_t rem_len, uint32_t *pos, uint32_t *total);
// Writes a length-prefixed text; the bytes written.
uint32_t mqtt_put_str(uint8_t *out, const char *text, uint32_t len);
