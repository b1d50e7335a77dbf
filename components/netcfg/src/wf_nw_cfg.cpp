// The EZ sniffer method's registration.
#include "wf_nw_cfg.h"

#include "pal_log.h"

int wf_nw_cfg_register(uint8_t start_mode)
{
    int rt = netcfg_module_register(start_mode == 4 ? NETCFG_TP_EZ_CONCUR : NETCFG_TP_EZ, wf_nw_cfg_method_start,
                                    wf_nw_cfg_method_stop);
    if (rt != 0)
        PR_ERR("netcfg module regist fail:%d", rt);
    return rt;
}

// The sniffer driver and its decoders are not part of this build yet: the start answers "not
// supported" (the family preparations of the registry still run).
int wf_nw_cfg_method_start(NETCFG_FINISH_CB, uintptr_t, uint32_t type)
{
    PR_NOTICE("smart cfg start type:%d", type);
    return -4;
}

int wf_nw_cfg_method_stop(uint32_t type)
{
    PR_NOTICE("smart cfg stop type:%d", type);
    return 0;
}
