// The public home-security operations: each passes to the home-security module.
#include "kora_iot_home_security.h"

#include "gw_cntl.h"
#include "pal_log.h"

int kora_iot_home_security_alarm_flag_get(void) { return home_security_alarm_flag_get() ? 1 : 0; }

int kora_iot_home_security_alarm_flag_set(int value)
{
    int r = home_security_alarm_flag_set(value);
    if (r != 0)
        PR_ERR("wd_common_write fails %s %d", "gw_alarm_flag", r);
    return r;
}

int kora_iot_home_security_alarm_status_set(int status) { return home_secruity_set_alarm_status(status, 1); }

int kora_iot_home_security_alarm_status_set_src(int status, uint8_t source)
{
    return home_secruity_set_alarm_status(status, source);
}

int kora_iot_home_security_cbs_register(const home_security_cbs *cbs) { return home_security_cbs_register(cbs); }

int kora_iot_home_security_json_set(const char *mode, const char *gw_id, const char *time_json)
{
    if (!mode && !time_json)
        return -2;
    return home_security_json_set(mode, gw_id ? gw_id : get_gw_dev_id(), time_json);
}

int kora_iot_home_security_net_mode_set(int mode) { return home_security_net_mode_set(mode); }
