// The Bluetooth log sequences: "bt_lqi" (a device's link quality) and "bt_dev" (device events).
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "kora_gw_bt_api.h"
#include "log_seq.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#define SEQ_INT 1
#define SEQ_TEXT 4

void kora_gw_bt_lqi_report(const char *id, int8_t lqi)
{
    if (!id)
        return;
    PR_DEBUG("bt dev:%s lqi report.", id);
    subdev_dev_if *d = kora_iot_get_dev_if(id);
    if (!d)
        return;
    char mac[13] = {0};
    for (int i = 0; i < 12 && d->sm_mac[i]; i++)
        mac[i] = (char)tolower((unsigned char)d->sm_mac[i]);
    char text[64];
    snprintf(text, sizeof(text), "%s_%s", mac, id);
    log_seq_record("bt_lqi", 0, SEQ_INT, (intptr_t)uni_time_get_posix());
    log_seq_record("bt_lqi", 1, SEQ_TEXT, (intptr_t)text);
    log_seq_record("bt_lqi", 2, SEQ_INT, lqi);
    log_seq_record_report_str("bt_lqi", 3, SEQ_TEXT, "bt_gw");
}

void kora_gw_bt_dev_log_report(const uint8_t *dev_mac6, uint8_t kind, int32_t code, int32_t result)
{
    if (kind)
        log_seq_record("bt_dev", 9, SEQ_INT, kind);
    if (result)
        log_seq_record("bt_dev", 2, SEQ_INT, result);
    char text[33] = {0};
    if (dev_mac6) {
        snprintf(text, sizeof(text), "%d | 0:%02x%02x%02x%02x%02x%02x", (int)code, dev_mac6[0], dev_mac6[1],
                 dev_mac6[2], dev_mac6[3], dev_mac6[4], dev_mac6[5]);
        log_seq_record_report_str("bt_dev", 1, SEQ_TEXT, text);
    }
    PR_DEBUG("kora_gw_bt_dev_log_report %s %d %d\r\n", text, kind, (int)result);
}
