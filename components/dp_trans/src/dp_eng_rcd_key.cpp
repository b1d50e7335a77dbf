// Record keys of the engine's record tables.
#include "dp_eng_rcd_key.h"

#include <mbedtls/md5.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

int dp_eng_rcd_key_md5(const char *text, char out[DP_ENG_RCD_KEY_LEN + 1])
{
    if (!text || !out)
        return -2;
    uint8_t d[16];
    if (mbedtls_md5_ret((const uint8_t *)text, strlen(text), d) != 0)
        return -1;
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02X", d[i]);
    memcpy(out, hex, DP_ENG_RCD_KEY_LEN);
    out[DP_ENG_RCD_KEY_LEN] = 0;
    return 0;
}

int dp_eng_rcd_key_of(const char *text, char out[DP_ENG_RCD_KEY_LEN + 1])
{
    if (!text || !out)
        return -2;
    if (strlen(text) <= DP_ENG_RCD_KEY_LEN) {
        snprintf(out, DP_ENG_RCD_KEY_LEN + 1, "%s", text);
        return 0;
    }
    return dp_eng_rcd_key_md5(text, out);
}
