// Record table of the DP sync-transfer rules, and the table helpers both DP rule modules share.
#include "subdev_dp_sync_transfer.h"
#include "subdev_sto_dp_rule.h"

#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"

#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {
std::mutex s_open_mu;
std::set<std::string> s_open; // tables opened by this process
} // namespace

int dp_rule_db_open(const char *table, uint32_t size)
{
    std::lock_guard<std::mutex> g(s_open_mu);
    if (s_open.count(table))
        return 0;
    RCD_DB_OPT_S opt = {1, 0};
    int r = rcd_db_create_ext(table, size, &opt);
    if (r == RCD_ERR_ALREADY_OPEN)
        r = 0;
    if (r != 0)
        PR_ERR("rcd_db_create_ext %s fail %d.", table, r);
    else
        s_open.insert(table);
    return r;
}

void dp_rule_db_forget(const char *table)
{
    std::lock_guard<std::mutex> g(s_open_mu);
    s_open.erase(table);
}

int dp_rule_db_write(const char *table, uint32_t size, const char *key, const uint8_t *data, uint32_t len)
{
    if (!key || !data || !len) {
        PR_ERR("param is invalid");
        return -2;
    }
    int r = dp_rule_db_open(table, size);
    if (r == 0)
        r = rcd_entry_kv_write(table, key, data, len);
    if (r != 0)
        PR_ERR("rcd_entry_kv_write %s fail %d.", key, r);
    return r;
}

int dp_rule_db_read(const char *table, uint32_t size, const char *key, uint8_t **data, uint32_t *len)
{
    if (!key || !data || !len) {
        PR_ERR("param is invalid");
        return -2;
    }
    int r = dp_rule_db_open(table, size);
    if (r == 0)
        r = rcd_entry_kv_read(table, key, data, len);
    if (r != 0)
        PR_DEBUG("rcd_entry_kv_read fails %s %d", key, r);
    return r;
}

int dp_rule_db_delete(const char *table, uint32_t size, const char *key)
{
    if (!key) {
        PR_ERR("input is null");
        return -2;
    }
    int r = dp_rule_db_open(table, size);
    if (r == 0)
        r = rcd_entry_kv_delete(table, key);
    return r;
}

int dp_rule_db_traverse(const char *table, uint32_t size, DP_RULE_TRAVE_CB cb, void *param)
{
    if (!cb) {
        PR_ERR("%s is null!", "trave_all_cb");
        return -2;
    }
    int r = dp_rule_db_open(table, size);
    if (r != 0)
        return r;
    uint32_t num = 0;
    r = rcd_entry_num_get(table, &num);
    if (r != 0)
        return r;
    PR_DEBUG("rule num is %u", num);
    if (!num)
        return 0;
    std::vector<std::string> keys;
    if (rcd_entry_lseek(table, 0, 0) == 0) {
        for (uint32_t i = 0; i < num; i++) {
            char *key = nullptr;
            uint8_t *data = nullptr;
            uint32_t len = 0;
            int rr = i == 0 ? rcd_entry_read_with_key(table, &key, &data, &len)
                            : rcd_entry_read_next_with_key(table, &key, &data, &len);
            if (rr != 0) {
                PR_ERR("rcd_entry_read_next_with_key  fail %d.", rr);
                break;
            }
            if (key && key[0])
                keys.emplace_back(key);
            pal_free(key);
            pal_free(data);
        }
    }
    int idx = 0;
    for (const std::string &k : keys) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        if (rcd_entry_kv_read(table, k.c_str(), &data, &len) != 0)
            break;
        std::string text(data ? (const char *)data : "", data ? strnlen((const char *)data, len) : 0);
        pal_free(data);
        if (text.empty()) {
            PR_NOTICE("get rule: %s failed, skip", k.c_str());
            continue;
        }
        PR_DEBUG("Index:%d rule id:%s", idx++, k.c_str());
        if (cb(k.c_str(), text.c_str(), param) != 0)
            break;
    }
    return 0;
}

void dp_rule_db_drop(const char *table)
{
    rcd_db_drop(table);
    dp_rule_db_forget(table);
}

#define TBL GW_DB_RCD_FILE_NAME_DP_SYNC_TRANSFER, DP_SYNC_TRANSFER_DB_SIZE

int gw_dp_sync_transfer_db_sto_init(void) { return dp_rule_db_open(TBL); }
int gw_dp_sync_transfer_db_write(const char *key, const uint8_t *data, uint32_t len)
{
    return dp_rule_db_write(TBL, key, data, len);
}
int gw_dp_sync_transfer_db_read(const char *key, uint8_t **data, uint32_t *len)
{
    return dp_rule_db_read(TBL, key, data, len);
}
int gw_dp_sync_transfer_db_delete(const char *key) { return dp_rule_db_delete(TBL, key); }
int gw_dp_sync_transfer_db_traverse(DP_SYNC_TRAVE_CB cb, void *param) { return dp_rule_db_traverse(TBL, cb, param); }
void gw_dp_sync_transfer_db_uninit(void) { dp_rule_db_drop(GW_DB_RCD_FILE_NAME_DP_SYNC_TRANSFER); }
