// Engineering-mode DP reports: every report of the gateway's report path is taken over by a
// pre-handle, verified against the device's DP records, stored as the current values, filtered to
// the changes (or the values that must always go) and sent to the engineering LAN tools.
#pragma once

#include "smart_frame.h"

#include <stdint.h>

#define ENGR_FILTER_OBJ 0
#define ENGR_FILTER_RAW 1
#define ENGR_FILTER_STAT 2

// The pre-handle: -3591 once handled (the report path then answers 0 without its cloud path), -2
// without data or for an unknown type, else the engineering report's failure.
int engr_dp_rept_pre_handle(const dp_rept_cb_data *d);

// The report core: verifies and stores the DPs of the text, then (lan 1) sends the changed ones
// as {"dps":...[,"cid"][,"type":"query"]}: 0 (also when nothing changed or lan is 0), -2, -6 no
// such device, -910 a sub-device that is not bound, or the verification's or sending's code.
int engr_sf_dp_report_core(const char *dev_id, int lan, int query, int filter, const char *dps, int force,
                           int retrans);
int engr_sf_obj_dp_report(const char *dev_id, const char *dps, int force);
int engr_sf_obj_dp_query_report(const char *dev_id, const char *dps, int force);
int engr_sf_raw_dp_report_sync(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len, uint32_t timeout,
                               int retrans);
// The raw report with the report's time text, which the LAN report does not carry: the same
// result as engr_sf_raw_dp_report_sync.
int sf_raw_dp_report_sync_with_time(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len,
                                    uint32_t timeout, int retrans, const char *time_str);
int engr_sf_stat_dp_report_sync(const char *dev_id, const char *dps, const char *time_str, uint32_t timeout,
                                int retrans);
// Verifies and filters every DP of the text: 0 with the text to send in *out (pal_free) or none,
// -7 a text that is not JSON, -1 a print failure.
int engr_sf_dps_verify_filter(DEV_CNTL_N_S *dev, int filter, const char *dps, int force, char **out);
// The current values of the device for a LAN query (a new text, pal_free), or null when none.
char *engr_sf_pack_local_obj_data(DEV_CNTL_N_S *dev, uint32_t max_len, int add_dev_id, int *all_packed,
                                  int reset, int include_confirmed);
// Sets pv_stat of the text's DPs: 0, -8 a text that is not JSON.
int engr_sf_dp_stat_set_by_json(const char *dev_id, const char *dps, uint8_t stat, int time_flag);
// After a failed LAN wrapping: pv_stat 1 (retransfer) or 0, and the DP sync restarted except for
// raw reports.
void engr_sf_rept_fail_mark(const char *dev_id, int filter, const char *dps, int retrans);
// The DP sync of every device (the sync timer message's work, which engineering mode does not
// start): the current values packed and verified again, nothing sent. 0.
int engr_sf_dp_sync_task(void);
// The gateway's DPs of the ids given (none: all) fetched from the cloud ("kora.device.dev.dp.get")
// into a new object command record (pal_free; none without object DPs) and a raw one: 0 (also when
// the answer did not unpack), -2 ids missing for a count, or the request's or call's code.
struct recv_obj_dp_cmd;
struct recv_raw_dp_cmd;
int engr_sf_dp_get_from_cloud(const uint8_t *dpid, uint32_t cnt, struct recv_obj_dp_cmd **obj,
                              struct recv_raw_dp_cmd **raw);
