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

