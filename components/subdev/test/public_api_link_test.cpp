// The gateway layer's public API as an application sees it: this file includes only the public
// headers and calls every operation of the kit core, the SDK start and the sub-device API, so
// the binary links only when each of them is defined. The calls run only where they are safe
// without a started gateway (argument checks); the others are linked and not run.
#include "kora_iot_com_api.h"
#include "kora_iot_sdk_api.h"
#include "kora_iot_upgrade.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Every operation once; returns how many were called.
int call_every_operation()
{
    // Raised by the comma operator after each call, which works for any return type, void
    // included. A new operation needs its own line here and a higher total in the test.
    int n = 0;
    uint8_t b[16] = {};
    uint32_t l = sizeof b, w = 0;
    char *text = nullptr;
    char loc[IOT_LOCATION_INFO_LEN];
    // The pointers start as null and the structures zeroed, so that calls taking an address have a
    // valid place to write to.
    recv_obj_dp_cmd *obj = nullptr;
    recv_raw_dp_cmd *raw = nullptr;
    http_inf_session *s = nullptr;
    obj_dp_data dp = {};
    dt_body body = {};
    dt_body_v2 body2 = {};
    subdev_sigmesh_net_info net = {};
    subdev_sigmesh_nodes nodes = {};
    subdev_sigmesh_auth_key ak = {};
    subdev_sigmesh_dev_keys dk = {};
    uint16_t node = 0;
    int bound = 0;
    uint8_t hmac[32];
    // Kit core: upgrades.
    kora_iot_refuse_upgrade(nullptr, nullptr), n++;
    kora_iot_upgrade_detect_reset(0), n++;
    kora_iot_dev_upgd_progress_rept(0, nullptr, 0, 0), n++;
    kora_iot_dev_upgd_status_rept(nullptr, 0, 0), n++;
    kora_iot_reg_pre_ug_cb(nullptr), n++;
    // Data points.
    kora_iot_get_dp_cntl(nullptr, 1), n++;
    kora_iot_get_dp_prop(nullptr, 1), n++;
    kora_iot_reg_dp_rept_cb(nullptr), n++;
    kora_iot_reg_dp_cmd_cb(nullptr), n++;
    kora_iot_dp_get_from_cloud(nullptr, 0, &obj, &raw), n++;
    dev_report_dp_json_async_opt(nullptr, &dp, 1, nullptr), n++;
    dev_report_dp_json_async_ext(nullptr, &dp, 1), n++;
    dev_report_dp_json_async_force(nullptr, &dp, 1), n++;
    dev_report_dp_json_async_ext_force(nullptr, &dp, 1), n++;
    dev_report_dp_json_async_tp2(nullptr, &dp, 1), n++;
    dev_report_dp_json_async_ext_tp2(nullptr, &dp, 1), n++;
    dev_report_dp_raw_sync_opt(nullptr, 1, b, 1, nullptr, nullptr), n++;
    dev_report_dp_stat_sync_opt(nullptr, &dp, 1, nullptr), n++;
    dev_report_dp_stat_sync_extend(nullptr, &dp, 1, 3, 0), n++;
    // MQTT and media.
    kora_iot_reg_mqc_protocol(0, nullptr), n++;
    kora_iot_mqc_prot_data_rept(0, "{}", 1, 1, nullptr, nullptr), n++;
    kora_iot_mqc_disconnect(), n++;
    kora_iot_mqc_restart(), n++;
    kora_iot_mqc_get_keepalive(), n++;
    kora_iot_mqc_unsub_wakeup(), n++;
    kora_iot_mqc_subscribe("t"), n++;
    kora_iot_mqc_get_socket_fd(), n++;
    kora_iot_mqc_topic_pub("t", 0, "{}"), n++;
    // l starts at 16, the size of b, and is passed by address, so the next call gets whatever
    // length this one leaves.
    kora_iot_get_wakeup_data(b, &l), n++;
    kora_iot_get_heartbeat_data(b, &l), n++;
    kora_iot_send_custom_mqtt_msg(0, "{}"), n++;
    kora_iot_media_data_send(0, 0, b, 1), n++;
    kora_iot_media_data_rept(&body, 1), n++;
    kora_iot_media_data_rept_v2(&body2, 1), n++;
    kora_iot_custom_pub_sync(b, 1, "t", 0, 1), n++;
    kora_iot_custom_pub_async(b, 1, "t", 0, 1), n++;
    // Uploads, settings and raw HTTP.
    kora_iot_map_upload_buffer(0, b, 1, "m", 0), n++;
    kora_iot_map_upload_file(0, "/nonexistent", "m", 0), n++;
    kora_iot_map_upload_history(0, nullptr, 0, nullptr), n++;
    kora_iot_map_upload_extend(0, nullptr, 0, nullptr, nullptr), n++;
    // Must precede the free call, which takes the pointer that this one may fill in. If it stays
    // null, the free call answers -2, as call_the_checks() expects.
    kora_iot_get_custom_cfg(0, &text), n++;
    kora_iot_free_custom_cfg(text), n++;
    kora_iot_get_location_info(loc), n++;
    kora_iot_set_upgrade_cmd_allow(0), n++;
    kora_iot_set_log_ms(0), n++;
    kora_iot_set_tls_mode(2), n++;
    kora_iot_tls_load_ca(nullptr, b, 1), n++;
    // The three openers get the address of s, and the header, read and write calls use the session
    // it then holds. The free call comes last because the others need that session.
    kora_iot_httpc_raw_post("https://h/x", 1, &s), n++;
    kora_iot_httpc_raw_get("https://h/x", &s, 0, 0), n++;
    kora_iot_httpc_raw_put("https://h/x", 1, &s), n++;
    kora_iot_httpc_resp_header_get(s, &w, &w, &w), n++;
    kora_iot_httpc_resp_read(s, b, sizeof b), n++;
    kora_iot_httpc_req_write(s, b, 1, 0), n++;
    kora_iot_httpc_session_free(s), n++;
    kora_iot_put_cloud_config("{}"), n++;
    // SDK start.
    kora_iot_wired_wifi_entity_init(2, 0, 0, nullptr, nullptr, nullptr, nullptr, 0), n++;
    kora_iot_wired_entity_init(nullptr, nullptr, nullptr, nullptr, 0), n++;
    kora_iot_wifi_entity_init(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0), n++;
    kora_iot_send_raw_cmd_local(nullptr), n++;
    kora_iot_reg_dp_report_cb(nullptr), n++;
    kora_iot_reg_ncp_version_cb(nullptr), n++;
    kora_iot_permit_join(0, 0, 0), n++;
    kora_iot_reg_permit_stat_cb(nullptr), n++;
    kora_iot_set_gw_abi(0), n++;
    kora_iot_download_file("https://h/x", 0, nullptr, nullptr, 1024, hmac), n++;
    kora_iot_set_country_code_api(nullptr), n++;
    kora_iot_set_mqc_link_switch(0), n++;
    kora_iot_set_subdev_hb_cfg(0, 0), n++;
    // Sub-device API.
    kora_iot_set_dev_query_interval(0, 0), n++;
    kora_iot_set_dev_hb(nullptr, 0, 0), n++;
    // A declaration cannot be joined to n++ by a comma, hence the separate increment. The set is
    // created first because the next call adds to it.
    SUBDEV_OL_EXT_SET set = kora_iot_subdev_ol_ext_list_create();
    n++;
    kora_iot_subdev_ol_ext_list_add(nullptr, set), n++;
    kora_iot_subdev_ol_ext_data_reg(nullptr, 0, nullptr), n++;
    // The set, get and read calls share net, so the zeroed structure goes in first and the later
    // two may overwrite it.
    kora_iot_sigmesh_set_net_info(&net), n++;
    kora_iot_sigmesh_get_net_info(&net), n++;
    kora_iot_sigmesh_read_net_info(&net), n++;
    kora_iot_sigmesh_alloc_nodes(1, &nodes), n++;
    kora_iot_sigmesh_get_source_node(&node), n++;
    kora_iot_sigmesh_get_auth_key(nullptr, &ak), n++;
    kora_iot_sigmesh_get_auth_key_v2(nullptr, nullptr, &ak), n++;
    kora_iot_sigmesh_get_dev_keys(nullptr, &dk), n++;
    kora_iot_sigmesh_get_bind_stat(nullptr, nullptr, &bound), n++;
    kora_iot_sigmesh_rept_bind_stat(nullptr, 0), n++;
    kora_iot_sigmesh_rept_bind_stat_v2(nullptr, 0, nullptr), n++;
    return n;
}

// Only these run in the test: their checks answer before any module is reached.
int call_the_checks()
{
    // Each comparison adds 1 or 0, so the total is 12 only if every call returns -2. One call that
    // returned 0 would give 11, which tells how many failed but not which.
    int n = 0;
    // The third argument is 20 here and 0 in call_every_operation(), so the two lists are not
    // interchangeable: the expected -2 goes with 20. The same holds for the second argument of the
    // status report on the next line.
    n += kora_iot_dev_upgd_progress_rept(0, nullptr, 20, 0) == -2;
    n += kora_iot_dev_upgd_status_rept(nullptr, 20, 0) == -2;
    n += kora_iot_map_upload_history(0, nullptr, 0, nullptr) == -2;
    n += kora_iot_map_upload_extend(0, nullptr, 0, nullptr, nullptr) == -2;
    // Unlike the C library's free(), a null pointer is an error here and not a silent no-op.
    n += kora_iot_free_custom_cfg(nullptr) == -2;
    n += kora_iot_get_location_info(nullptr) == -2;
    n += kora_iot_send_raw_cmd_local(nullptr) == -2;
    n += kora_iot_reg_dp_report_cb(nullptr) == -2;
    n += kora_iot_reg_ncp_version_cb(nullptr) == -2;
    // This is an SDK start call. It may stay in this list only as long as null arguments make it
    // return before it starts anything; otherwise the test would bring up a gateway.
    n += kora_iot_wired_entity_init(nullptr, nullptr, nullptr, nullptr, 0) == -2;
    n += kora_iot_sigmesh_get_net_info(nullptr) == -2;
    n += kora_iot_sigmesh_get_source_node(nullptr) == -2;
    return n;
}

// Most of the work is done at link time: an operation declared in a public header but defined
// nowhere breaks the build of this binary before a test can run.
TEST(PublicApiLink, EveryOperationIsDefined)
{
    // Never true under CTest: the calls are there for the linker.
    if (getenv("PANEL_PUBLIC_API_CALL_ALL")) {
        // The condition is read at run time, so the compiler must keep the call and the linker
        // must resolve each symbol in it; a constant false would let both go. Setting the variable
        // to an empty value also enables the calls. The total is 5 upgrade, 14 data-point, 17 MQTT
        // and media, 19 upload, settings and HTTP, 13 start and 16 sub-device operations.
        EXPECT_EQ(call_every_operation(), 84);
    }
    // Has to match the number of lines in call_the_checks(), so adding a check means raising it.
    EXPECT_EQ(call_the_checks(), 12);
}

} // namespace
