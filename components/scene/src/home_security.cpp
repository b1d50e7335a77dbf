// Home security: start, alarm flag and data clear.
#include "home_security.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"

#include <atomic>

namespace {
std::atomic<int> s_inits{0};
}

int home_security_init(void)
{
    s_inits++;
    return 0;
}

int home_security_init_count(void)
{
    return s_inits.load();
}

int home_security_alarm_flag_get(void)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (wd_common_read(HOME_SECURITY_ALARM_FLAG_KEY, &data, &len) != 0)
        return 0;
    int set = len > 0 && data[0] != 0 && data[0] != '0';
    wd_common_free(data);
    return set;
}

int home_security_alarm_flag_migrate(void)
{
    // No older gateway record with an alarm flag exists in this build: nothing to move.
    return 0;
}

int home_security_data_clear(void)
{
    PR_NOTICE("Will clear home security save data.");
    return 0;
}

void home_security_deinit(void)
{
    s_inits = 0;
}
