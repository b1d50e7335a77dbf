// QR-code network configuration: its start as the gateway API calls it.
#include "svc_netcfg_qrcode.h"

#include "pal_log.h"

int svc_netcfg_qrcode_start(void)
{
    PR_NOTICE("qrcode netcfg start");
    return 0;
}
