// The 12-hour version check of the translation files of every product in use.
#pragma once

#define DP_ENGINE_CHECK_PERIOD_MS 43200000u
#define DP_ENGINE_CHECK_MAX_PRODUCTS 200
#define DP_ENGINE_CHECK_EVENT "dpE.f.check"

#ifdef __cplusplus
extern "C" {
#endif

int gw_matter_check_task_init(int enable_zigbee, int enable_matter);
int gw_matter_check_task_start_once(void);
// One check of the bound devices of record type tp for pro_type (what each expiry runs).
int gw_matter_check_all_file(int tp, int pro_type);

#ifdef __cplusplus
}
#endif
