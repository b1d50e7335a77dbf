// The product's small JSON settings files under /appconfigs: read whole and checked member by
// member, every refusal logged with the file's and the member's names.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

// The parsed file (the caller deletes it): 0, -6 no file, -9 too large or not a JSON object.
int gw_mgr_settings_read(const char *path, cJSON **root);
// An optional whole-number member within [lo, hi] into *out (left alone when absent): 0, or -9 for
// any other value.
int gw_mgr_settings_uint(const cJSON *root, const char *path, const char *name, double lo, double hi, uint32_t *out);
