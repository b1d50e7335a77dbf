// Key-value wrappers of the online log service.
#include "svc_online_log.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"

int svc_online_log_db_write(const char *key, const uint8_t *data, uint32_t len)
{
    int ret = wd_common_write(key, data, len);
    if (ret != 0)
        PR_ERR("ret:%d", ret);
    return ret;
}

int svc_online_log_db_read(const char *key, uint8_t **data, uint32_t *len)
{
    int ret = wd_common_read(key, data, len);
    if (ret != 0)
        PR_ERR("ret:%d", ret);
    return ret;
}

int svc_online_log_db_free(uint8_t *data)
{
    int ret = wd_common_free(data);
    if (ret != 0)
        PR_ERR("ret:%d", ret);
    return ret;
}
