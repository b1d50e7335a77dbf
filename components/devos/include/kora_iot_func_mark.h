// Ability marks: six hardware-ability settings pushed by the cloud's dynamic configuration
// ("senior.ability"), kept in memory and in "gw_sensor_ablity", handed to registered listeners.
#pragma once

#define FUNC_MARK_NUM 6
#define FUNC_MARK_CB_MAX 5
#define EVENT_SENIOR_ABILITY "senior.ability"

typedef void (*KORA_IOT_FUNC_MARK_CB)(int type, int value);

void kora_gw_func_mark_init(void);
int kora_iot_func_mark_cb_register(KORA_IOT_FUNC_MARK_CB cb);
int kora_iot_func_mark_get(int type, int *value);
int kora_gw_func_mark_ability_cb(void *ability); // cJSON object or null
int kora_gw_func_mark_reset_cb(void *type);      // pointer to the reset type
