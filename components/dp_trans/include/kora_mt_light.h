// Colour and scene texts of lights (built-in functions 6 to 19): the string DP's hexadecimal
// colour text (HSV "%04x%04x%04x", X-Y "%04x%04x", hue-saturation "%02x%02x") or scene text to and
// from the cluster payloads. Same calling form and ownership as kora_mt_trans_func.h.
#pragma once

#include "kora_matter_types.h"

#include <stdint.h>

#define LIGHT_SCENE_STEP_MAX 8
#define LIGHT_SCENE_STEP_CHARS 26
#define LIGHT_SCENE_TEXT_MAX (2 + LIGHT_SCENE_STEP_CHARS * LIGHT_SCENE_STEP_MAX) // 210
#define LIGHT_SCENE_PAYLOAD_MAX (2 + 8 * LIGHT_SCENE_STEP_MAX)                   // 66

int kora_light_hsv(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);        // 6
int kora_light_hs_v(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);       // 7
int kora_light_hs(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);         // 8
int kora_light_h(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);          // 9
int kora_light_s(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);          // 10
int kora_light_v(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);          // 11
int kora_light_v_standard(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt); // 12
int kora_light_private_situation(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt); // 13
int kora_light_xy(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);         // 14
int kora_light_x(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);          // 15
int kora_light_y(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);          // 16
int kora_light_new_hs(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);     // 17
int kora_light_new_h(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);      // 18
int kora_light_new_s(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);      // 19

// Packs a scene text (2 + 26 * n hexadecimal digits, 1 <= n <= 8) into out (at least 66 bytes);
// *out_len = 2 + 8 * n. 0 or -1.
int zip_DimmableLight_SceneStr(const char *str, uint8_t *out, uint32_t *out_len);

// Unpacks a scene payload (10, 18, ... 66 bytes) into out (at least 211 characters). 0 or -1
// (a field out of its range fails the whole payload).
int unzip_DimmableLight_SceneStr(const uint8_t *payload, uint32_t len, char *out);
