// Firmware download of the gateway itself.
#include "kora_iot_upgrade.h"

int kora_iot_upgrade_gw(const ug_info *fw, UG_DATA_CB data_cb, UG_FINISH_CB notify_cb, void *pri_data,
                        uint32_t report, uint32_t buf_size)
{
    if (!fw || !data_cb || !notify_cb)
        return -2;
    return kora_svc_upgrade_dev_start(nullptr, fw, data_cb, pri_data, notify_cb, report,
                                      buf_size ? buf_size : UG_BUF_SIZE_DEF);
}
