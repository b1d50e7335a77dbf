// The stored-record entries of the gateway API: the key-value store's records by key, the stored
// description and the codec of flat records of typed fields, each with its null checks.
#include "kora_iot_wd_api.h"

#include "ws_db_gw.h"

int iot_wd_common_write(const char *key, const uint8_t *data, uint32_t len)
{
    if (!key || !data)
        return -2;
    return wd_common_write(key, data, len);
}

int iot_wd_common_read(const char *key, uint8_t **data, uint32_t *len)
{
    if (!key || !data || !len)
        return -2;
    return wd_common_read(key, data, len);
}

int iot_wd_common_free(void *data)
{
    if (!data)
        return -2;
    return wd_common_free(data);
}

int iot_wd_common_delete(const char *key)
{
    if (!key)
        return -2;
    return wd_common_delete(key);
}

int kora_iot_read_gw_desc(GW_DESC_IF_S *di)
{
    if (!di)
        return -2;
    return wd_gw_desc_if_read(di);
}

int kora_iot_wd_serialize(const wd_field_desc *fields, uint32_t cnt, char **out, uint32_t *out_len)
{
    if (!fields || !out || !out_len)
        return -2;
    return wd_utils_serialize(fields, cnt, out, out_len);
}

int kora_iot_wd_serialize_free(char *text)
{
    if (!text)
        return -2;
    return wd_utils_free(text);
}

int kora_iot_wd_deserialize(const char *text, wd_field_desc *fields, uint32_t cnt)
{
    if (!text || !fields)
        return -2;
    return wd_utils_deserialize(text, fields, cnt);
}
