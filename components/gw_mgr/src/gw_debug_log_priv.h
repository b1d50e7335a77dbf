// Inner parts of the gateway debug log, for the tests.
#pragma once

// The handler record of name, or null; the caller holds the module mutex.
struct gw_debug_log_hdl;
struct gw_debug_log_hdl *gw_debug_log_find(const char *name);

// The body of an upload, {"type":"gw_debug_log","data":<text>} (freed with cJSON_free), or null.
char *gw_debug_log_make_body(const char *text);
