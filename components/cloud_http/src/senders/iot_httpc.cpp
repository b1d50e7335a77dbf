// Cloud HTTP API senders of the gateway API.
#include "iot_httpc.h"

#include "gw_cntl.h"
#include "kora_tls.h"
#include "uni_utilities.h"

namespace {

// Hands the answer tree on as text.
int tree_to_text(int rt, cJSON *tree, char **result)
{
    if (result)
        *result = nullptr;
    if (rt == 0 && result && tree) {
        char *text = cJSON_PrintUnformatted(tree);
        *result = text ? mm_strdup(text) : nullptr;
        cJSON_free(text);
        if (!*result)
            rt = -3;
    }
    cJSON_Delete(tree);
    return rt;
}

} // namespace

int iot_httpc_common_post_inplace(const char *api, const char *ver, const char *dev_id, char *json,
                                  uint32_t buf_size, cJSON **result)
{
    kora_tls_set_cert_loaded(1);
    return iot_httpc_api_post_inplace(api, ver, nullptr, dev_id, json, buf_size, nullptr, result);
}

int iot_httpc_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id,
                          const char *json, const char *other, cJSON **result)
{
    kora_tls_set_cert_loaded(1);
    return iot_httpc_api_post(api, ver, uuid, dev_id, json, other, result);
}

int iot_httpc_gw_common_post(const char *api, const char *ver, const char *json, const char *other,
                             cJSON **result)
{
    kora_tls_set_cert_loaded(1);
    return iot_httpc_api_post(api, ver, nullptr, get_gw_dev_id(), json, other, result);
}

int iot_httpc_common_post_text(const char *api, const char *ver, const char *uuid, const char *dev_id,
                               const char *json, char **result)
{
    cJSON *tree = nullptr;
    int rt = iot_httpc_common_post(api, ver, uuid, dev_id, json, nullptr, result ? &tree : nullptr);
    return tree_to_text(rt, tree, result);
}

int iot_httpc_gw_common_post_text(const char *api, const char *ver, const char *json, char **result)
{
    cJSON *tree = nullptr;
    int rt = iot_httpc_gw_common_post(api, ver, json, nullptr, result ? &tree : nullptr);
    return tree_to_text(rt, tree, result);
}
