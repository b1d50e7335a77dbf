// Record table of the DP subscribe rules.
#include "subdev_dp_subscribe.h"
#include "subdev_sto_dp_rule.h"

#define TBL GW_DB_RCD_FILE_NAME_DP_SUBSCRIBE, DP_SUBSCRIBE_DB_SIZE

int gw_dp_subscscribe_db_write(const char *key, const uint8_t *data, uint32_t len)
{
    return dp_rule_db_write(TBL, key, data, len);
}
int gw_dp_subscscribe_db_read(const char *key, uint8_t **data, uint32_t *len) { return dp_rule_db_read(TBL, key, data, len); }
int gw_dp_subscscribe_db_delete(const char *key) { return dp_rule_db_delete(TBL, key); }
int gw_dp_subscscribe_db_traverse(DP_SUBSCRIBE_TRAVE_CB cb, void *param) { return dp_rule_db_traverse(TBL, cb, param); }
void gw_dp_subscscribe_db_uninit(void) { dp_rule_db_drop(GW_DB_RCD_FILE_NAME_DP_SUBSCRIBE); }
