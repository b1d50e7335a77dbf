// Mix-light scenes of the ceiling lights: the raw DP compressed for the light, and the store of each
// light's last raw DP so that the uplink can report it again when the light announces the scene.
#pragma once

#include <stdint.h>

// Compresses the raw DP into out (at most limit bytes): the compressed length, -1 for bad
// arguments, -22 when a count is out of range or the data does not fit.
int zip_MixLight_SceneStr(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t limit);
// Keeps a copy of the raw DP under the device id (replacing the one before): 0, -1 bad arguments,
// -3 without memory, or the container's error.
int kora_z3_ceilinglight_save_mixlight(const char *dev_id, const uint8_t *data, uint32_t len);
// A new copy (pal_free) of the device's record: 16-bit length little-endian, then the raw DP.
// 0, -6 when the device has none, -2 for bad arguments or before the first save.
int ceilinglight_get_mixlight(const char *dev_id, uint8_t **record);
