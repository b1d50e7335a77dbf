// Metadata reports of the gateway ("kora.device.meta.save" 1.0, body {"metas":"..."}).
// Values are plain JSON; gw_meta_body alone turns them into the text member "metas", escaped.
//  - meta report: a named whole object ({"pvu":1}), kept per name with its last value and sent
//    again whenever it is set;
//  - delayed meta: named members without braces ("protocolAttr":1), collected for 3 s and sent
//    merged in one object, at most 8 per call;
//  - capability meta: "gwCapability", reported once through the delayed meta.
#pragma once

#include <stdint.h>

#define GW_META_API "kora.device.meta.save"
#define GW_META_API_VER "1.0"
#define GW_META_MAX_TRY 5
#define GW_META_DELAY_MS 3000
#define GW_META_DELAY_NEXT_MS 1000
#define GW_META_DELAY_BATCH 8

// The body of a meta request: {"metas":"<metas>"}, with ", \"nodeIds\":\"<node_ids>\"" before the
// brace when node_ids (a JSON array text) is given; both texts escaped as string contents. Every
// meta request's body is built here. pal_free; null for no metas or no memory.
char *gw_meta_body(const char *metas, const char *node_ids);

int gw_http_report_meta_init(void);
// 0; -2 not initialised, or name or value missing or empty.
int gw_http_report_meta(const char *name, const char *value);

int gw_http_report_meta_delay_init(void);
// 0; -2 not initialised or missing arguments; -3 no memory.
int gw_http_report_meta_delay(const char *name, const char *fragment);

// Capability bits of the gateway (bit 8: commands to other gateways).
#define GW_CAP_MQ_CTRL 0x8
void gw_meta_cap_set(uint32_t bits);
uint32_t gw_meta_cap_get(void);
int gw_meta_cap_rept(void);
