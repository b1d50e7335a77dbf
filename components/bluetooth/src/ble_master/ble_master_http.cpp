// The cloud calls of the certificate handshake and the uuid lookup by MAC. Requests go out under
// the gateway's own device id; hex texts of the answers become heap buffers.
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <stdio.h>
#include <string.h>

#include "ble_master_advc.h"
#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "kora_gw_bt_hex.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

#define API_VER "1.0"
#define RAND_MAX_LEN 16
#define CLOUD_RAND_HEX 12
#define SUB_INFO_TEXT 32

static int post(const char *api, const char *body, cJSON **res)
{
    return gw_cloud_gw_post(api, API_VER, body, res);
}

// A hex member of the answer into a new buffer: 0, -9 when it is missing, or the decoder's code.
static int hex_member(const cJSON *res, const char *key, uint8_t **out, uint32_t *len)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(res, key);
    if (!cJSON_IsString(v) || !v->valuestring) {
        PR_ERR("CANT FIND KEY \"%s\"\n", key);
        return -9;
    }
    return kora_gw_bt_str_to_hex_alloc(v->valuestring, out, len);
}

// Two hex members into two buffers; on failure neither is handed out.
static int hex_pair(const cJSON *res, const char *k1, uint8_t **o1, uint32_t *l1, const char *k2, uint8_t **o2,
                    uint32_t *l2)
{
    int r = hex_member(res, k1, o1, l1);
    if (r != 0)
        return r;
    r = hex_member(res, k2, o2, l2);
    if (r != 0) {
        pal_free(*o1);
        *o1 = nullptr;
        *l1 = 0;
    }
    return r;
}

int kora_ble_http_server_cert_fetch(uint8_t **pub_key, uint32_t *pub_len, uint8_t **sign, uint32_t *sign_len)
{
    if (!pub_key || !pub_len || !sign || !sign_len)
        return -2;
    cJSON *res = nullptr;
    int r = post("kora.device.sec.servercert.fetch", nullptr, &res);
    if (r == 0)
        r = hex_pair(res, "publicKey", pub_key, pub_len, "caSignature", sign, sign_len);
    cJSON_Delete(res);
    return r;
}

int kora_ble_http_random_encrypt(const uint8_t *rand, uint32_t len, uint8_t **orig, uint32_t *orig_len,
                                 uint8_t **enc, uint32_t *enc_len)
{
    if (!rand || !orig || !orig_len || !enc || !enc_len)
        return -2;
    if (len > RAND_MAX_LEN) {
        PR_ERR("TRANSFER RANDOM TOO BIG");
        return -2;
    }
    char hex[2 * RAND_MAX_LEN + 1];
    kora_gw_bt_hex_to_str_upper(hex, rand, len);
    char body[sizeof(hex) + 16];
    snprintf(body, sizeof(body), "{\"random\":\"%s\"}", hex);
    cJSON *res = nullptr;
    int r = post("kora.device.sec.random.encrypt", body, &res);
    if (r == 0)
        r = hex_pair(res, "originalVal", orig, orig_len, "encryptedVal", enc, enc_len);
    cJSON_Delete(res);
    return r;
}

// The JSON object's text, or null ("qx_cJSON_CreateObject failed." when it cannot be made).
static char *print_obj(cJSON *o)
{
    char *t = o ? cJSON_PrintUnformatted(o) : nullptr;
    cJSON_Delete(o);
    return t;
}

int kora_ble_http_dev_cert_validate(const char *uuid, uint32_t uuid_len, const uint8_t *cert, uint32_t cert_len,
                                    uint8_t **cloud_rand, uint32_t *rand_len)
{
    if (!uuid || !cloud_rand || !rand_len)
        return -2;
    char id[17] = {0};
    memcpy(id, uuid, uuid_len < 16 ? uuid_len : 16);
    char *b64 = nullptr;
    size_t blen = 0;
    if (cert && cert_len) {
        mbedtls_base64_encode(nullptr, 0, &blen, cert, cert_len);
        b64 = (char *)pal_malloc(blen + 1);
        if (!b64) {
            PR_ERR("Malloc err.");
            return -3;
        }
        if (mbedtls_base64_encode((unsigned char *)b64, blen + 1, &blen, cert, cert_len) != 0) {
            pal_free(b64);
            return -3;
        }
        b64[blen] = 0;
    }
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "uuid", id) || !cJSON_AddStringToObject(o, "devCert", b64 ? b64 : "")) {
        cJSON_Delete(o);
        pal_free(b64);
        PR_ERR("qx_cJSON_CreateObject failed.");
        return -7;
    }
    pal_free(b64);
    char *body = print_obj(o);
    if (!body) {
        PR_ERR("qx_cJSON_CreateObject failed.");
        return -7;
    }
    cJSON *res = nullptr;
    int r = post("kora.device.sec.devcert.validate", body, &res);
    cJSON_free(body);
    if (r == 0) {
        const char *t = cJSON_IsString(res) ? res->valuestring : nullptr;
        int n = t ? (int)strlen(t) : 0;
        if (n < CLOUD_RAND_HEX) {
            PR_ERR("Invalid len:%d", n);
            r = -8;
        } else if (!(*cloud_rand = (uint8_t *)pal_malloc(BLE_ADVC_RAND_LEN))) {
            PR_ERR("Malloc err.");
            r = -3;
        } else {
            kora_gw_bt_str_to_hex(*cloud_rand, t, BLE_ADVC_RAND_LEN);
            *rand_len = BLE_ADVC_RAND_LEN;
        }
    }
    cJSON_Delete(res);
    return r;
}

int kora_ble_http_dev_cert_ppk_validate(const char *uuid, uint32_t uuid_len, const uint8_t *cloud_rand,
                                        uint32_t rand_len, const uint8_t *enc_rand, uint32_t enc_len)
{
    if (!uuid || !cloud_rand || !enc_rand || rand_len > 16 || enc_len > 64)
        return -2;
    char id[17] = {0};
    memcpy(id, uuid, uuid_len < 16 ? uuid_len : 16);
    char rh[33], eh[129];
    kora_gw_bt_hex_to_str_upper(rh, cloud_rand, rand_len);
    kora_gw_bt_hex_to_str_upper(eh, enc_rand, enc_len);
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "uuid", id) || !cJSON_AddStringToObject(o, "random", rh) ||
        !cJSON_AddStringToObject(o, "encryptedRandom", eh)) {
        cJSON_Delete(o);
        PR_ERR("qx_cJSON_CreateObject failed.");
        return -7;
    }
    char *body = print_obj(o);
    if (!body) {
        PR_ERR("qx_cJSON_CreateObject failed.");
        return -7;
    }
    cJSON *res = nullptr;
    int r = post("kora.device.sec.devcert.ppk.validate", body, &res);
    cJSON_free(body);
    if (r == 0 && !cJSON_IsTrue(res)) {
        PR_ERR("param get error\n ");
        r = -2;
    }
    cJSON_Delete(res);
    return r;
}

int kora_ble_http_sub_info_get(const uint8_t mac[6], char *out)
{
    if (!mac || !out)
        return -2;
    const char *gw_id = get_gw_dev_id();
    uint8_t key[16] = {0};
    if (gw_id)
        memcpy(key, gw_id, strnlen(gw_id, 16));
    char mh[13];
    uni_bytes2hexstr_case(mh, mac, 6, 0);
    char text[SUB_INFO_TEXT + 1];
    snprintf(text, sizeof(text), "{\"mac\":\"%s\",\"mk\":\"00\"}", mh);
    PR_DEBUG("get uuid encrypt data %s", text);
    uint8_t enc[SUB_INFO_TEXT];
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int r = mbedtls_aes_setkey_enc(&ctx, key, 128);
    for (int off = 0; r == 0 && off < SUB_INFO_TEXT; off += 16)
        r = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, (const uint8_t *)text + off, enc + off);
    mbedtls_aes_free(&ctx);
    memset(key, 0, sizeof(key));
    if (r != 0)
        return -1;
    char eh[2 * SUB_INFO_TEXT + 1];
    uni_bytes2hexstr_case(eh, enc, SUB_INFO_TEXT, 0);
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "encryptData", eh)) {
        cJSON_Delete(o);
        PR_ERR("Malloc err.");
        return -3;
    }
    char *body = print_obj(o);
    if (!body) {
        PR_ERR("Malloc err.");
        return -3;
    }
    cJSON *res = nullptr;
    r = post("kora.device.sub.info", body, &res);
    cJSON_free(body);
    const cJSON *u = res ? cJSON_GetObjectItemCaseSensitive(res, "uuid") : nullptr;
    if (r == 0 && cJSON_IsString(u) && u->valuestring)
        snprintf(out, 17, "%.16s", u->valuestring); // at most 16 characters
    else
        r = -1; // no answer, or one without a uuid
    cJSON_Delete(res);
    return r;
}
