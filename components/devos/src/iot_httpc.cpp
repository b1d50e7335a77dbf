// Cloud HTTP API client entry. The signed request form needs the activation record and the cloud
// endpoints, which the device service does not provide yet: every request answers "not ready".
#include "iot_httpc.h"

int iot_httpc_common_post(const char *api, const char *ver, const char *ext, const char *dev_id,
                          const char *body, const char *param, char **result)
{
    (void)ext;
    (void)param;
    if (result)
        *result = nullptr;
    if (!api || !ver || !dev_id || !body)
        return -2;
    return IOT_HTTPC_ERR_NOT_READY;
}
