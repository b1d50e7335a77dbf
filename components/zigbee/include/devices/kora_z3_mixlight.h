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

// ---- Light scene strings ----
// Light scene text: two scene digits, then 1-8 units of 26 hexadecimal digits (fields A B C, then
// D E F G H of four digits). Packed: scene byte, the mode-bit byte, 8 bytes per unit.
// Packs the text into out (zeroed by the caller, at least 66 bytes): 0 with *out_len, or -1.
int __zip_DimmableLight_SceneStr(const char *str, uint8_t *out, uint32_t *out_len);
// One unit of 26 digits into 8 bytes; the unit's mode (field C) in *mode. 0 or -1.
int kora_z3_light_scene_unit_encode(const char *unit, uint8_t out[8], uint8_t *mode);
// 8 packed bytes and the unit's mode bit into 26 lower-case digits (no terminator); -1 when a field
// is out of its range.
int kora_z3_light_scene_unit_decode(const uint8_t in[8], uint8_t flag, char out[26]);
// A packed light scene (10-66 bytes, 2 + 8 n) into its text; out zeroed, at least 211 bytes.
int kora_z3_light_scene_unzip(const uint8_t *in, uint32_t len, char *out);
// Single-colour scene text (4 + 10 n digits, at most 104) into the bytes its digit pairs spell
// (2 + 5 n, at most 52): 0 with *out_len, or -1.
int SingleColorSceneStr(const char *str, uint8_t *out, uint32_t *out_len);
// A packed single-colour scene (7-52 bytes, 2 + 5 n) as lower-case digit pairs; out at least 105 bytes.
int kora_z3_single_color_scene_unzip(const uint8_t *in, uint32_t cnt, char *out);
