// Gateway MQTT frame codec: cloud envelopes with the receiving gateway's version and key.
#include "gw_mq_frame.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include "com_protocol.h"
#include "com_protocol_priv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

constexpr size_t V20_GW_ID_MAX = 25;

// Texts of the "2.0" signature.
struct v20_sign_in {
    const char *hex;   // H
    const char *gw_id; // I, at most 25 characters used
    int32_t protocol;
    uint32_t t;
    const char *key; // K, at most 16 characters used
};

// A JSON number as the unsigned 32-bit value it was written from.
uint32_t json_u32(double d) {
    if (d >= 0 && d <= 4294967295.0) return (uint32_t)d;
    if (d < 0 && d >= -2147483648.0) return (uint32_t)(int32_t)d;
    return 0;
}

// G of the "2.0" form into out (33 bytes); -3 without memory.
int v20_sign(const v20_sign_in &in, char out[33]) {
    // The protocol text in the signature is the protocol printed into a 2-byte buffer: only its
    // first character (the first digit, "4" for 403). The peers of this form are gateways of this
    // system that sign the same way, so the text is kept.
    char proto[2];
    snprintf(proto, sizeof proto, "%d", in.protocol);
    size_t id_len = strnlen(in.gw_id, V20_GW_ID_MAX);
    size_t key_len = strnlen(in.key, COM_KEY_LEN);
    size_t size = strlen(in.hex) + id_len + key_len + 80;
    char *text = (char *)pal_malloc(size);
    if (!text) return -3;
    int n = snprintf(text, size, "data=%s||gwId=%.*s||protocol=%s||pv=2.0||t=%u||%.*s", in.hex, (int)id_len,
                     in.gw_id, proto, in.t, (int)key_len, in.key);
    com_md5_hex((const uint8_t *)text, (size_t)n, out);
    pal_free(text);
    return 0;
}

// The printed tree in a pal_malloc copy; null without memory.
char *print_json(cJSON *root) {
    char *printed = root ? cJSON_PrintUnformatted(root) : nullptr;
    if (!printed) return nullptr;
    char *copy = mm_strdup(printed);
    cJSON_free(printed);
    return copy;
}

bool add_raw_u32(cJSON *root, const char *name, uint32_t v) {
    char num[12];
    snprintf(num, sizeof num, "%u", v);
    return cJSON_AddRawToObject(root, name, num) != nullptr;
}

bool add_raw_i32(cJSON *root, const char *name, int32_t v) {
    char num[12];
    snprintf(num, sizeof num, "%d", v);
    return cJSON_AddRawToObject(root, name, num) != nullptr;
}

} // namespace

char *gw_mq_frame_bin_to_hex(const uint8_t *bin, uint32_t len) {
    char *hex = (char *)pal_malloc((size_t)len * 2 + 1);
    if (!hex) return nullptr;
    uni_bytes2hexstr_case(hex, bin, bin ? len : 0, 1);
    return hex;
}

int gw_mq_frame_hex_to_bin(const char *hex, uint8_t **out, uint32_t *out_len) {
    if (!hex || !out || !out_len) return -2;
    size_t n = strlen(hex);
    uint32_t len = (uint32_t)((n + 1) / 2);
    uint8_t *bin = (uint8_t *)pal_malloc(len ? len : 1);
    if (!bin) return -3;
    for (size_t i = 0; i < n; i += 2) {
        uint8_t lo = i + 1 < n ? uni_hex_value(hex[i + 1]) : 0;
        bin[i / 2] = (uint8_t)(uni_hex_value(hex[i]) << 4 | lo);
    }
    *out = bin;
    *out_len = len;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// "2.0".

int gw_mq_frame_pack_v20(const char *data, int32_t protocol, const char *gw_id, const char *key, uint8_t **out,
                         int32_t *out_len) {
    if (out) *out = nullptr;
    if (!data || !gw_id || !key || !out || !out_len) {
        PR_ERR("%s null", !data ? "data" : !gw_id ? "gw_id" : !key ? "key" : "out");
        return -2;
    }
    uint8_t k[COM_KEY_LEN];
    com_key16(key, k);
    uint8_t *cipher = nullptr;
    uint32_t clen = 0;
    int ret = com_aes128_ecb_encode((const uint8_t *)data, (uint32_t)strlen(data), k, &cipher, &clen);
    if (ret != 0) {
        PR_ERR("aes128 ecb encode failed");
        return ret;
    }
    char *hex = gw_mq_frame_bin_to_hex(cipher, clen);
    pal_free(cipher);
    if (!hex) return -3;
    PR_TRACE("aes_encode_data_len = %u", clen);

    char id[V20_GW_ID_MAX + 1] = {0};
    memcpy(id, gw_id, strnlen(gw_id, V20_GW_ID_MAX));
    uint32_t t = uni_time_get_posix();
    char sign[33];
    ret = v20_sign({hex, id, protocol, t, key}, sign);
    char *text = nullptr;
    if (ret == 0) {
        cJSON *root = cJSON_CreateObject();
        bool ok = root && cJSON_AddStringToObject(root, "data", hex) && cJSON_AddStringToObject(root, "gwId", id) &&
                  add_raw_i32(root, "protocol", protocol) && cJSON_AddStringToObject(root, "pv", "2.0") &&
                  cJSON_AddStringToObject(root, "sign", sign) && add_raw_u32(root, "t", t);
        text = ok ? print_json(root) : nullptr;
        cJSON_Delete(root);
        if (!text) ret = -3;
    }
    pal_free(hex);
    if (ret != 0) {
        PR_ERR("Malloc Fails %d", ret);
        return ret;
    }
    *out = (uint8_t *)text;
    *out_len = (int32_t)strlen(text);
    PR_TRACE("pack final len = %d", *out_len);
    return 0;
}

int gw_mq_frame_unpack_v20(const uint8_t *data, int32_t len, const char *key, char **out) {
    if (out) *out = nullptr;
    if (!data || !key || !out || len < 0) {
        PR_ERR("%s null", !data ? "data" : !key ? "key" : "out");
        return -2;
    }
    PR_TRACE("input data len = %d", len);
    cJSON *root = cJSON_ParseWithLength((const char *)data, (size_t)len);
    if (!root) {
        PR_ERR("json parse error");
        return -6;
    }
    int ret = 0;
    uint8_t *plain = nullptr;
    char *text = nullptr;
    cJSON *res = nullptr;
    const cJSON *hex = cJSON_GetObjectItemCaseSensitive(root, "data");
    const cJSON *gw_id = cJSON_GetObjectItemCaseSensitive(root, "gwId");
    const cJSON *proto = cJSON_GetObjectItemCaseSensitive(root, "protocol");
    const cJSON *sign = cJSON_GetObjectItemCaseSensitive(root, "sign");
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(root, "t");
    uint8_t *cipher = nullptr;
    uint32_t clen = 0;
    uint32_t last = 0;
    char want[33];

    if (!cJSON_IsString(hex)) {
        PR_ERR("data parse error");
        ret = -6;
        goto exit;
    }
    ret = gw_mq_frame_hex_to_bin(hex->valuestring, &cipher, &clen);
    if (ret == 0) {
        uint8_t k[COM_KEY_LEN];
        com_key16(key, k);
        ret = com_aes128_ecb_decode(cipher, clen, k, &plain);
        pal_free(cipher);
    }
    if (ret != 0) {
        PR_ERR("aes128 ecb decode failed, src byte_len = %u", clen);
        goto exit;
    }
    // The signature covers every member but "sign"; a frame without one of them cannot be checked.
    if (!cJSON_IsString(gw_id) || !cJSON_IsNumber(proto) || !cJSON_IsNumber(t) || !cJSON_IsString(sign)) {
        PR_ERR("sign member missing");
        ret = -1;
        goto exit;
    }
    ret = v20_sign({hex->valuestring, gw_id->valuestring, proto->valueint, json_u32(t->valuedouble), key}, want);
    if (ret != 0) goto exit;
    if (strcmp(want, sign->valuestring) != 0) {
        PR_ERR("sign check not match");
        ret = -1;
        goto exit;
    }
    for (last = clen; last > 0 && plain[last - 1] != '}'; last--) {
    }
    if (last == 0) {
        PR_ERR("gwId:%s find last } fails %u", gw_id->valuestring, clen);
        ret = -1;
        goto exit;
    }
    plain[last] = '\0';
    res = cJSON_CreateObject();
    if (!res || !cJSON_AddRawToObject(res, "data", (const char *)plain) ||
        !cJSON_AddStringToObject(res, "gwId", gw_id->valuestring) || !add_raw_i32(res, "protocol", proto->valueint) ||
        !cJSON_AddStringToObject(res, "sign", sign->valuestring) ||
        !add_raw_u32(res, "t", json_u32(t->valuedouble)) || !(text = print_json(res))) {
        ret = -3;
        goto exit;
    }
    PR_TRACE("final out_data len: %u", (unsigned)strlen(text));
    *out = text;

exit:
    cJSON_Delete(res);
    cJSON_Delete(root);
    pal_free(plain);
    return ret;
}

// ---------------------------------------------------------------------------------------------
// "2.1" to "2.3".

int gw_mq_frame_pack_v21(const char *data, const char *extra, int32_t protocol, uint32_t seq, const char *key,
                         uint8_t **out, int32_t *out_len) {
    return com_protocol_pack_v21_ext(DP_CMD_MQ, "2.1", data, extra, protocol, seq, key, out, out_len);
}

int gw_mq_frame_pack_v22(const char *data, const char *extra, int32_t protocol, uint32_t seq, const char *key,
                         uint8_t **out, int32_t *out_len) {
    return com_protocol_pack_v22_ext(DP_CMD_MQ, "2.2", data, extra, protocol, seq, 0, key, out, out_len);
}

int gw_mq_frame_pack_v23(const char *data, const char *extra, int32_t protocol, uint32_t seq, const char *key,
                         uint8_t **out, int32_t *out_len) {
    return com_protocol_pack_v23_ext(DP_CMD_MQ, "2.3", data, extra, protocol, seq, key, out, out_len);
}

int gw_mq_frame_unpack_v21(const uint8_t *data, int32_t len, const char *key, char **out) {
    return com_protocol_parse_v21(DP_CMD_MQ, "2.1", data, len, key, out);
}

int gw_mq_frame_unpack_v22(const uint8_t *data, int32_t len, const char *key, char **out) {
    return com_protocol_parse_v22(DP_CMD_MQ, "2.2", data, len, key, out);
}

int gw_mq_frame_unpack_v23(const uint8_t *data, int32_t len, const char *key, char **out) {
    return com_protocol_parse_v23_ext(DP_CMD_MQ, data, len, key, 0, out);
}

// ---------------------------------------------------------------------------------------------
// Version switch.

int gw_mq_frame_pack(uint8_t target, const char *ver, const char *data, const char *extra, int32_t protocol,
                     uint32_t seq, const char *gw_id, const char *key, uint8_t **out, int32_t *out_len) {
    if (out) *out = nullptr;
    if (!data || !out || !out_len || !key || !ver) {
        PR_ERR("%s null", !data ? "data" : !key ? "key" : !ver ? "ver" : "out");
        return -2;
    }
    if (target != DP_CMD_MQ) {
        PR_ERR("Invlaid Cmd:%d", target);
        return -1;
    }
    if (strcmp(ver, "2.0") == 0) {
        PR_TRACE("Data To MQTT AND V=2.0");
        return gw_mq_frame_pack_v20(data, protocol, gw_id, key, out, out_len);
    }
    if (strcmp(ver, "2.1") == 0) {
        PR_TRACE("Data To MQTT AND V=2.1");
        return gw_mq_frame_pack_v21(data, extra, protocol, seq, key, out, out_len);
    }
    if (strcmp(ver, "2.2") == 0) {
        PR_TRACE("Data To MQTT AND V=2.2");
        return gw_mq_frame_pack_v22(data, extra, protocol, seq, key, out, out_len);
    }
    if (strcmp(ver, "2.3") == 0) {
        PR_TRACE("Data To MQTT AND V=2.3");
        return gw_mq_frame_pack_v23(data, extra, protocol, seq, key, out, out_len);
    }
    PR_ERR("Data To MQTT But No Match Parse %s", ver);
    return -1;
}

int gw_mq_frame_unpack(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                       char **out) {
    if (out) *out = nullptr;
    if (!data || !key || !out || !ver) {
        PR_ERR("%s null", !data ? "data" : !key ? "key" : !ver ? "ver" : "out");
        return -2;
    }
    if (target != DP_CMD_MQ) {
        PR_ERR("Invlaid Cmd:%d", target);
        return -1;
    }
    if (strcmp(ver, "2.0") == 0) return gw_mq_frame_unpack_v20(data, len, key, out);
    if (strcmp(ver, "2.1") == 0) return gw_mq_frame_unpack_v21(data, len, key, out);
    if (strcmp(ver, "2.2") == 0) return gw_mq_frame_unpack_v22(data, len, key, out);
    if (strcmp(ver, "2.3") == 0) return gw_mq_frame_unpack_v23(data, len, key, out);
    PR_ERR("Data From MQTT But No Match Parse %s", ver);
    return -1;
}
