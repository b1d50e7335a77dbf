// Reliable transport, MCU versions: the MCU update engine is not in this build; a reported version
// is logged and taken.
#include "kora_z3_core.h"

#include "pal_log.h"

int kora_reliable_mcu_ver_report(subdev_dev_if *dev, const uint8_t *ver, int len)
{
    if (!dev || !ver || len < 3)
        return -2;
    PR_NOTICE("mcu ver of %s: %u.%u.%u", dev->id, ver[0], ver[1], ver[2]);
    return 0;
}

void kora_reliable_mcu_ota_reset(void) { PR_NOTICE("mcu ota reset"); }

void kora_reliable_mcu_ver_query(const char *dev_id) { PR_NOTICE("mcu ver query: %s", dev_id ? dev_id : ""); }
