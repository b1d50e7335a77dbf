// Public wrappers of the gateway layer that the panel application calls.
#include "kora_iot_api.h"

GW_CNTL_S *kora_iot_get_gw_cntl(void)
{
    return get_gw_cntl();
}

int kora_iot_get_gw_nw_status(void)
{
    return get_gw_nw_status();
}

int kora_iot_wifi_gw_unregister(void)
{
    // The gateway's Wi-Fi API is not initialised: there is no work queue to take the request.
    return -1;
}
