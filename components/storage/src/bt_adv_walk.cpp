// Walkers of Bluetooth LE advertising data (AD structures of the scan reports).
#include "bt_adv_walk.h"

#include <pthread.h>
#include <string.h>

namespace {

BT_ADV_SCAN_DATA_CB s_scan_cb = nullptr;
pthread_mutex_t s_manu_lock = PTHREAD_MUTEX_INITIALIZER;
uint8_t s_manu[BT_ADV_MANU_LEN]; // last manufacturer payload passed on

BT_ADV_SCAN_DATA_CB scan_cb() { return __atomic_load_n(&s_scan_cb, __ATOMIC_ACQUIRE); }

// One step of the report walk: at *cur a length byte; the structure is usable when it has a type
// byte, ends within the first 31 bytes and within the data. *cur moves to the next structure.
bool next_struct(const BT_ADV_REPORT_S *r, int *cur, uint8_t *type, const uint8_t **body, int *body_len)
{
    int at = *cur;
    int len = r->data[at];
    at++;
    *cur = at + len;
    if (len < 2 || at + len > BT_ADV_LEGACY_MAX || at + len > r->data_len)
        return false;
    *type = r->data[at];
    *body = r->data + at + 1;
    *body_len = len - 1;
    return true;
}

} // namespace

void bt_adv_set_scan_data_cb(BT_ADV_SCAN_DATA_CB cb) { __atomic_store_n(&s_scan_cb, cb, __ATOMIC_RELEASE); }

void bt_adv_reset(void)
{
    pthread_mutex_lock(&s_manu_lock);
    memset(s_manu, 0, sizeof(s_manu));
    pthread_mutex_unlock(&s_manu_lock);
}

int bt_adv_name_match(const uint8_t *data, uint16_t len, const char *name)
{
    if (!data || !name || len == 0)
        return 0;
    if (len > BT_ADV_MATCH_DATA_MAX || strlen(name) > BT_ADV_MATCH_NAME_MAX)
        return 0;
    uint8_t work[BT_ADV_MATCH_DATA_MAX] = {0};
    memcpy(work, data, len);
    char found[BT_ADV_MATCH_NAME_MAX + 1] = {0};
    for (uint32_t pos = 0; pos < len; pos += (uint32_t)work[pos] + 1) {
        uint8_t l = work[pos];
        if (l == 0 || pos + 1 >= sizeof(work) || work[pos + 1] != BT_AD_TYPE_COMPLETE_NAME)
            continue;
        uint32_t n = (uint32_t)l - 1;
        if (n > BT_ADV_MATCH_NAME_MAX) // a longer name is not the wanted one
            return 0;
        uint32_t avail = (uint32_t)sizeof(work) - (pos + 2);
        memcpy(found, work + pos + 2, n < avail ? n : avail);
        return strcmp(found, name) == 0 ? 1 : 0;
    }
    return 0;
}

int bt_adv_get_name(const BT_ADV_REPORT_S *report, char *name, size_t name_size)
{
    if (!report || !report->data || !name || name_size == 0)
        return -1;
    int cur = 0;
    while (cur < report->data_len) {
        uint8_t type;
        const uint8_t *body;
        int n;
        if (!next_struct(report, &cur, &type, &body, &n) || type != BT_AD_TYPE_COMPLETE_NAME)
            continue;
        size_t copy = (size_t)n < name_size - 1 ? (size_t)n : name_size - 1;
        memcpy(name, body, copy);
        name[copy] = 0;
        return 0;
    }
    return -1;
}

int bt_adv_report_parse(const BT_ADV_REPORT_S *report)
{
    if (!report || !report->data)
        return 0;
    uint8_t addr[6];
    for (int i = 0; i < 6; i++)
        addr[i] = report->addr[5 - i];
    int ret = 0;
    int cur = 0;
    while (cur < report->data_len) {
        uint8_t type;
        const uint8_t *body;
        int n;
        if (!next_struct(report, &cur, &type, &body, &n))
            continue;
        uint8_t work[BT_ADV_LEGACY_MAX + 1];
        memcpy(work, body, (size_t)n); // n <= 29
        BT_ADV_SCAN_DATA_CB cb = scan_cb();
        switch (type) {
        case BT_AD_TYPE_UUID16_INCOMPLETE:
            // Exactly the gateway's UUID, read first byte high as the walker always has.
            if (n != 2 || ((work[0] << 8) | work[1]) != 0x50FD)
                return ret;
            break;
        case BT_AD_TYPE_SERVICE_DATA:
            if (n < 2 || work[0] != (BT_ADV_GW_UUID & 0xFF) || work[1] != (BT_ADV_GW_UUID >> 8))
                return ret;
            if (cb)
                ret = cb(work + 2, (uint8_t)(n - 2), addr, BT_AD_TYPE_SERVICE_DATA);
            break;
        case BT_AD_TYPE_MANUFACTURER: {
            if (n != BT_ADV_MANU_LEN)
                return ret;
            pthread_mutex_lock(&s_manu_lock);
            bool same = memcmp(s_manu, work, BT_ADV_MANU_LEN) == 0;
            if (!same)
                memcpy(s_manu, work, BT_ADV_MANU_LEN);
            pthread_mutex_unlock(&s_manu_lock);
            if (same)
                return 0;
            return cb ? cb(work, BT_ADV_MANU_LEN, addr, BT_AD_TYPE_MANUFACTURER) : ret;
        }
        default:
            break;
        }
    }
    return ret;
}
