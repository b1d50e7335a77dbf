// app::Cloud: the panel application's adapter to the gateway layer ("cloud").
//
// Its constructor starts the gateway layer (cloud_main) and ends the process when that fails; it
// then registers the message task "z8task_koraSdkCbRecv" (100 ms), through which other threads hand
// the gateway layer's events to the panel's tick thread, and starts the thread that keeps the
// gateway log /tmp/kora.log bounded. The adapter also supplies the gateway layer's callbacks into
// the panel: the activation state and the log-upload file names.
#pragma once

#include "kora_devos_utils.h"
#include "kora_iot_api.h"
#include "kora_svc_upgrade.h"
#include "subdev_core.h"
#include "nubra_md.h"
#include "pal_sw_timer.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <stdint.h>

struct quarn_timer;

namespace app {

#define CLOUD_TASK_NAME "z8task_koraSdkCbRecv"
#define CLOUD_TASK_PERIOD_MS 100
#define CLOUD_APP_CONFIG_FILE "/appconfigs/config_pro.json"
#define CLOUD_APP_VERSION "1.2.4"
#define CLOUD_GW_LOG_FILE "/tmp/kora.log"
#define CLOUD_LOG_ARCHIVE "/tmp/kora_log.tar.gz"
#define CLOUD_LOG_SIZE_LIMIT 10000000L
#define CLOUD_LOG_CHECK_S 60
#define CLOUD_HMI_ID_PREFIX_LEN 22
#define CLOUD_ZIGBEE_NCP_VERSION "1.0.0"
#define CLOUD_OTA_PACKAGE "/tmp/upgrade/upgrade.tar.gz"
// The firmware download in progress; renamed to CLOUD_OTA_PACKAGE once the image was checked.
#define CLOUD_OTA_DOWNLOAD "/tmp/upgrade/upgrade.tar.gz.dl"
#define CLOUD_PANEL_LOG_FILE "/customer/log/quarn.log"
#define CLOUD_PANEL_PRO_DIR "/customer/pro"
#define CLOUD_FACTORY_RESET_FLAG "/customer/hw_setting/factoryreset_flag"
// The factory identity: {"uuid": ..., "authkey": ..., "psk_key": ..., "ap_key_seed": ...} (psk_key and
// ap_key_seed, the SoftAP port 7001 key seed of at most 8 characters, may be absent).
#define CLOUD_IDENTITY_FILE "/appconfigs/gw_identity.json"

class Cloud : public nubra::MD {
public:
    // Starts the gateway layer; on failure logs "kora-sdk 启动失败!!" and aborts.
    Cloud();
    ~Cloud() override = default;

    // Countdown timers of the local switches "lswitch_1" to "lswitch_3". None is created in this
    // system: the timer operations on a null record do nothing.
    quarn_timer *lswitch_timer[3] = {nullptr, nullptr, nullptr};

    const int hmi_id_prefix_len = 22;
    const long log_size_limit = CLOUD_LOG_SIZE_LIMIT;

    // One check of the log-bounding thread (it sleeps 60 s before each). The thread keeps
    // `retry` across checks: a failed open or lock makes the next check try again whatever the size.
    void log_truncate_check(bool *retry);
    // Arms the cyclic 60 s timer of the gateway layer's clock whose ticks the thread waits for. 0 or -1.
    int log_truncate_timer_start();
    SEM_HANDLE log_tick = nullptr;
    TIMER_ID log_timer = nullptr;
};

// Start-up of the gateway layer: 0, or the non-zero result of the failed step.
int cloud_main();
// Reads the factory identity file into the identity block: 0; -6 no file, -8 not valid (the block
// is left as it was). Logs the uuid only.
int cloud_identity_load();
// The table through which the device OS reaches the other services (filled by cloud_main).
const KORA_DEVOS_EXT_OPS_S *cloud_devos_ops();

// Gateway callbacks of the start-up: the link states (logged), reboot (never returns), reset
// (never returns for the types 0 to 3; else the status of the panel log's removal).
void __gw_net_stat_cb(int online);
void __gw_wired_stat_cb(int state);
void __gw_wifi_stat_cb(int state);
[[noreturn]] void __gw_reboot_cb();
int __gw_reset_cb(int type);

// Gateway firmware notice (an ug_info): downloads the package to /tmp/upgrade/upgrade.tar.gz. A
// notice of the version whose package is there and checked is declined (1): nothing is fetched.
int cloud_gw_upgrade_cb(const void *fw);
// At start: removes a firmware download that an earlier run left unfinished.
void cloud_ota_clean_start();
// Chunk and end handlers of that download (pri_data: the download slot).
int __dev_ota_data(const ug_info *fw, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
                   uint32_t *left, void *pri_data);
int __dev_ota_notify(const ug_info *fw, int result, void *pri_data);
// Permit-join notice of the Zigbee service: mirrors it in "open_network_fg" of "dc_cfg".
int cloud_permit_join_cb(int permit, int timeout);
bool cloud_set_open_network_fg(bool permit);
int cloud_gw_unactive();
int cloud_gw_unregister();
int cloud_noop_cb();

// The decimal digits of an HMI id from its 24th character on, as one number; 0 for an id of at
// most 22 characters, without digits, or with more digits than a DP id can have.
int cloud_dpid_from_hmiID(const char *hmi_id);
// The first bound sub-device whose (non-empty) virtual id occurs in the HMI id, or null.
subdev_dev_if *get_nid_by_hmiID(Cloud *cloud, const char *hmi_id);
int IsProDev(Cloud *cloud, const char *hmi_id);
// The DP of a changed panel item for a sub-device of type tp 1 to 7 (hmi_dpid: the HMI id's DP id,
// value: the item's integer value): 0 with the DP id, its type (PROP_BOOL or PROP_VALUE) and value;
// -1 when no DP is defined for that type and item.
int cloud_subdev_dp_map(int tp, const char *item, int hmi_dpid, int value, int *dpid, uint8_t *type, int *out);
// Sends the changed item (an object whose first member is the item) as a local DP command to the
// bound sub-device the HMI id names: the engine's result; -2 no DP for the type and item; -6 no
// such device (the command is dropped); -3 without memory.
int pro_set_subDev(Cloud *cloud, const char *hmi_id, int tp, const cJSON *item);
// Diagnostics: log every bound sub-device; log the fixed test sub-device (CLOUD_TEST_SUBDEV_ID)
// and the id found under its virtual id; send that device DP 1, 2 and 3 = true as a local command.
#define CLOUD_TEST_SUBDEV_ID "00124b0000000001"
void test_subdev_list();
void test_subdev_info();
int test_subdev_ctrl();
// Runs the stored tap-to-run scene with that id: its result; -6 when no stored rule has the id.
int pro_triggle_scene_2ty(Cloud *cloud, const char *scene_id);
// Posts to "z8task_koraSdkCbRecv" (the task copies what it keeps).
void cloud_post_items(const char *name, cJSON *payload); // takes the payload
void cloud_post_gw_reboot();
void cloud_post_gw_reset();
void cloud_post_save_ssid(const char *ssid);
int cloud_post_online_status(bool online);

// Handler of "z8task_koraSdkCbRecv" (tick thread): dispatches one message by its "name" and
// deletes it. Returns 0.
uint32_t stTask_koraSdkCbRecv(void *user, cJSON *msg);

// Activation-state notice of the gateway layer: records the activation in "dc_cfg" and posts
// {"en_bojour": activated} to "protask_enableBonjour".
void cloud_active_stat_cb(GW_STATUS_E status);

// The "workmode" item of "dc_cfg" (true: engineering work mode); false without "dc_cfg".
bool cloud_is_engr_workmode();

// Body of the thread that keeps /tmp/kora.log at most log_size_limit bytes (argument: the Cloud).
void *pthread_quarn_log_truncate(void *cloud);

// Log-upload callbacks of the gateway layer: each builds the log archive (quarn_log_pack) and, on
// success, writes "/tmp/kora_log.tar.gz" into buf (at most size bytes with the NUL) and returns 0;
// -1 when the archive cannot be built (buf unchanged).
int __log_upg_get_name_cb(char *buf, int size);
void __log_upg_fin_cb();
int __gw_local_log_path_cb(char *buf, int size);
int __engr_local_log_path_cb(char *buf, int size);

} // namespace app
