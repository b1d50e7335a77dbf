/*
 * Carries events of the gateway layer into the panel. Events arrive as JSON messages at
 * stTask_koraSdkCbRecv, which picks a handler by the "name" member and deletes the message
 * afterwards, so handlers only borrow it. Their results go to the data stores "dc" and "dc_cfg",
 * to the switch timers or to the UI queue. The direct callbacks, such as cloud_active_stat_cb,
 * write "dc_cfg" without passing through that task. Stores are looked up by name at each use, and
 * a missing one makes the operation do nothing or report failure. The Cloud constructor registers
 * the task once the gateway layer has started.
 */
#include "cloud.h"

#include "data_center.h"
#include "kora_app_config.h"
#include "kora_iot_base_api.h"
#include "kora_iot_com.h"
#include "nubra_assert.h"
#include "pal_log.h"
#include "quarn_ipc.h"
#include "quarn_log.h"
#include "quarn_log_file.h"
#include "quarn_utilities.h"
#include "pkl_cmd.h"
#include "stTask.h"
#include "xipc.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

namespace app {

namespace {

// The cast is unchecked, so the name must be that of a Data_center; an unknown name's null passes
// through for the caller to test.
Data_center *find_dc(const char *name)
{
    return static_cast<Data_center *>(nubra::MD::get(name));
}

// "cloud_dev_report": the message, renamed "wr", goes as unformatted text to the UI link's reader
// through the System V queue. The reader owns and frees the copy.
void cloud_dev_report(cJSON *msg)
{
    cJSON *wr = cJSON_CreateString("wr");
    // On success the message owns the new item. On failure, for instance when there is no "name"
    // to replace, it is still ours to delete; deleting null does nothing.
    if (!wr || !cJSON_ReplaceItemInObject(msg, "name", wr)) {
        cJSON_Delete(wr);
        return;
    }
    char *text = cJSON_PrintUnformatted(msg);
    if (!text)
        return;
    size_t len = strlen(text);
    // The copy has no terminating NUL, so the reader must go by the length field. It comes from
    // malloc because the reader frees it, while the cJSON text is released here.
    char *copy = len ? static_cast<char *>(malloc(len)) : nullptr;
    if (copy) {
        memcpy(copy, text, len);
        quarn_ipc_msg m;
        memset(&m, 0, sizeof(m));
        m.type = QUARN_IPC_MSG_TYPE_UI;
        m.text = copy;
        m.extra = nullptr;
        m.length = (int)len;
        m.reserved = 0;
        // Ownership passes to the reader only with a successful send; after a failed one the copy
        // must be freed here.
        if (quarn_ipc_msgq_send(&m) != 0) {
            QUARN_LOG_E("cloud_dev_report lost: queue full");
            free(copy);
        }
    }
    cJSON_free(text);
}

// "local_dev_obj_cmd": data points of the panel's own switches, from the cloud.
void local_dev_obj_cmd(Cloud *cloud, const cJSON *msg)
{
    Data_center *dc = find_dc("dc");
    if (!cloud || !dc)
        return;
    const cJSON *items = cJSON_GetObjectItem(msg, "items_dat");
    const cJSON *dp;
    // A message without "items_dat" gives a null list, over which the loop runs zero times. A
    // malformed entry is skipped and the rest are still handled.
    cJSON_ArrayForEach(dp, items)
    {
        const cJSON *dpid = cJSON_GetObjectItem(dp, "dpid");
        const cJSON *dpty = cJSON_GetObjectItem(dp, "dpty");
        const cJSON *dpval = cJSON_GetObjectItem(dp, "dpval");
        if (!cJSON_IsNumber(dpid) || !cJSON_IsNumber(dpty))
            continue;
        // Type 0 sets a switch, and any value but true counts as off. Type 1 with DP 101 to 103 is
        // a countdown in seconds for one of the three timers.
        if (dpty->valueint == 0) {
            const char *item = Data_center::get_localDev_nm_by_dpid(dpid->valueint);
            if (!item) {
                QUARN_LOG_W("dp %d is no local item", dpid->valueint);
                continue;
            }
            if (!dc->z8_dbRam_writeItem(dc->const_db_table_switch, item,
                                        cJSON_CreateBool(cJSON_IsTrue(dpval)), DAS_CLOUD, true))
                QUARN_LOG_E("write [%s] failed", item);
        } else if (dpty->valueint == 1 && dpid->valueint >= 101 && dpid->valueint <= 103) {
            // The limit keeps the milliseconds within 32 bits: 4294967 * 1000 is 4294967000, just
            // under 4294967295.
            if (!cJSON_IsNumber(dpval) || dpval->valuedouble < 0 || dpval->valuedouble > 4294967.0)
                continue;
            // The cast comes before the multiplication, so fractions of a second are dropped: 1.9
            // becomes 1000 ms.
            uint32_t ms = (uint32_t)dpval->valuedouble * 1000u;
            quarn_timer_start(cloud->lswitch_timer[dpid->valueint - 101], ms, ms);
        }
    }
}

// "cloud_active_stat_cb_handler": the activation, recorded without the Bonjour post.
void active_stat_handler(const cJSON *msg)
{
    Data_center *dc_cfg = find_dc("dc_cfg");
    if (!nubra::MD::get("cloud") || !dc_cfg)
        return;
    // Engineering and normal mode keep separate activation items, so the mode at the time of the
    // message decides which one changes.
    const char *item = dc_cfg->read_cfgWorkmode() ? dc_cfg->item_engineer_gw_active
                                                  : dc_cfg->item_normal_gw_active;
    // A missing or non-boolean "isActived" counts as false and is recorded as not active.
    bool on = cJSON_IsTrue(cJSON_GetObjectItem(msg, "isActived"));
    if (!dc_cfg->z8_dbRam_writeItem(dc_cfg->const_db_table_cfg, item, cJSON_CreateBool(on), DAS_CLOUD,
                                    true))
        QUARN_LOG_E("write [%s] failed", item);
}

// "master_upgrade_cb": the package at "url" fetched over HTTPS (the server's certificate verified)
// by the curl tool, run without a shell with the URL as one argument. The message carries no
// digest, so the download does not mark a package ready for installation.
void master_upgrade(const cJSON *msg)
{
    const cJSON *url = cJSON_GetObjectItem(msg, "url");
    if (!cJSON_IsString(url) || !url->valuestring[0])
        return;
    // With -f an HTTP error makes curl exit non-zero and not store the error page as the package.
    // "=https" permits no other protocol, and --url takes the next argument as the URL even if it
    // begins with a dash. The list must end in a null pointer.
    const char *argv[] = {"curl", "-sSf", "--proto", "=https", "--create-dirs", "-o", CLOUD_OTA_PACKAGE,
                          "--url", url->valuestring, nullptr};
    // A signed URL's query is a credential: the line shows the URL without it.
    std::string shown(url->valuestring);
    // Without a '?' find returns npos, and substr then keeps the whole URL.
    shown = shown.substr(0, shown.find('?'));
    QUARN_LOG_D("get flag upgrade start curl -sSf --proto =https --create-dirs -o %s --url %s", CLOUD_OTA_PACKAGE,
                shown.c_str());
    // The tool writes over the package: a flag an earlier checked download set no longer holds.
    if (Data_center *dc_cfg = find_dc("dc_cfg"))
        dc_cfg->z8_dbRam_writeItem(dc_cfg->const_db_table_cfg, dc_cfg->item_ota_download, cJSON_CreateFalse(),
                                   (DataActiveSrc_E)0, true);
    int st = pkl_run_argv(argv);
    // -1 means the tool could not be run and is no wait status, so it is tested before the WIF
    // macros are applied.
    if (st == -1) {
        QUARN_LOG_E("system error!");
        return;
    }
    QUARN_LOG_D("exit status value = ");
    if (WIFSIGNALED(st)) {
        QUARN_LOG_D("exit status = %d", WTERMSIG(st));
        return;
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        QUARN_LOG_D("run shell script fail, script exit code: %d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        return;
    }
    QUARN_LOG_D("run shell script successfully.");
}

// A local switch changed on the UI link: its cloud countdown stops.
void stop_lswitch_countdown(int index)
{
    // A missing object, or one of another class, gives null here, and the call then does nothing.
    // Index 0 stands for "lswitch_1".
    Cloud *cloud = dynamic_cast<Cloud *>(nubra::MD::get("cloud"));
    if (cloud && index >= 0 && index < 3 && cloud->lswitch_timer[index])
        quarn_timer_stop(cloud->lswitch_timer[index], 1);
}

} // namespace

Cloud::Cloud()
{
    // The hook is a plain function without an object; it finds the Cloud by name whenever it is
    // called.
    xipc::Xipc::set_switch_countdown_stop(stop_lswitch_countdown);
    if (cloud_main() != 0) {
        QUARN_LOG_E("kora-sdk 启动失败!!");
        // Negating a string literal gives false, so the assertion fires whenever it is reached and
        // its text appears in the message.
        NUBRA_ASSERT(!"kora-sdk start");
    }
    stTask_reg(CLOUD_TASK_NAME, CLOUD_TASK_PERIOD_MS, stTask_koraSdkCbRecv, this);
    pthread_t th;
    // The timer comes first because the thread waits for its ticks; if it fails, no thread is
    // created. The thread is detached and keeps using this object, so the Cloud must outlive it.
    if (log_truncate_timer_start() == 0 && pthread_create(&th, nullptr, pthread_quarn_log_truncate, this) == 0) {
        pthread_setname_np(th, "log_truncate");
        pthread_detach(th);
    } else {
        QUARN_LOG_E("log truncate thread not started");
    }
    QUARN_LOG_W("pro init over");
}

bool cloud_is_engr_workmode()
{
    Data_center *dc_cfg = find_dc("dc_cfg");
    return dc_cfg && dc_cfg->read_cfgWorkmode();
}

uint32_t stTask_koraSdkCbRecv(void *, cJSON *msg)
{
    if (!msg)
        return 0;
    // This may be null; only the switch handler uses it, and it checks for that.
    Cloud *cloud = static_cast<Cloud *>(nubra::MD::get("cloud"));
    const cJSON *name = cJSON_GetObjectItem(msg, "name");
    if (!cJSON_IsString(name)) {
        QUARN_LOG_E("input err");
        // The message belongs to this function on every path, so no handler may delete it or keep
        // pointers into it.
        cJSON_Delete(msg);
        return 0;
    }
    const char *nm = name->valuestring;
    QUARN_LOG_D("recv qxsdk [%s]", nm);
    if (strcmp(nm, "local_dev_obj_cmd") == 0) {
        local_dev_obj_cmd(cloud, msg);
    } else if (strcmp(nm, "cloud_dev_report") == 0) {
        // Renaming the message deletes its old "name" item, so neither name nor nm may be read
        // after this call.
        cloud_dev_report(msg);
    } else if (strcmp(nm, "cloud_active_stat_cb_handler") == 0) {
        active_stat_handler(msg);
    } else if (strcmp(nm, "gw_online_status_changed") == 0) {
        QUARN_LOG_D("online status changed : %s",
                    cJSON_IsTrue(cJSON_GetObjectItem(msg, "online")) ? "online" : "offline");
    } else if (strcmp(nm, "master_upgrade_cb") == 0) {
        master_upgrade(msg);
    } else if (strcmp(nm, "cloud_save_ssid") == 0) {
        const cJSON *ssid = cJSON_GetObjectItem(msg, "ssid");
        Data_center *dc = find_dc("dc");
        // The string is copied into a new item, because the message that holds it is deleted
        // below. The error is logged only when a write was tried and failed.
        if (dc && cJSON_IsString(ssid) &&
            !dc->z8_dbRam_writeItem("cloud", "ssid", cJSON_CreateString(ssid->valuestring), DAS_CLOUD, true))
            QUARN_LOG_E("write [%s] failed", "ssid");
    }
    // "gw_reboot_cb", "gw_reset_cb", "master_active_stat_cb", "local_dev_raw_cmd_cb" and unknown
    // names: nothing.
    cJSON_Delete(msg);
    return 0;
}

void cloud_active_stat_cb(GW_STATUS_E status)
{
    QUARN_LOG_W("gw active stat [%d]", (int)status);
    Data_center *dc_cfg = find_dc("dc_cfg");
    if (!dc_cfg)
        return;
    // Any other state neither changes the stored activation nor posts a message.
    if (status != GW_STAT_UNACTIVE && status != GW_STAT_ACTIVED)
        return;
    bool active = status == GW_STAT_ACTIVED;
    const char *item = dc_cfg->read_cfgWorkmode() ? dc_cfg->item_engineer_gw_active
                                                  : dc_cfg->item_normal_gw_active;
    if (!dc_cfg->z8_dbRam_writeItem(dc_cfg->const_db_table_cfg, item, cJSON_CreateBool(active),
                                    DAS_CLOUD, true))
        QUARN_LOG_E("write [%s] failed", item);
    cJSON *m = cJSON_CreateObject();
    cJSON_AddBoolToObject(m, "en_bojour", active);
    stTask_post_msg("protask_enableBonjour", m, 0);
    // The post does not take the object over, so it is deleted here.
    cJSON_Delete(m);
}

// The timeout is only logged; this function starts no timer to close the network again. A missing
// "dc_cfg" or a failed write is reported as -1.
int cloud_permit_join_cb(int permit, int timeout)
{
    QUARN_LOG_W("kora_user_iot_permit_join permitt: %d   timeout=%d", permit, timeout);
    return cloud_set_open_network_fg(permit != 0) ? 0 : -1;
}

bool cloud_set_open_network_fg(bool permit)
{
    Data_center *dc_cfg = find_dc("dc_cfg");
    // The && returns false without a write when "dc_cfg" is not there.
    return dc_cfg && dc_cfg->z8_dbRam_writeItem(dc_cfg->const_db_table_cfg, "open_network_fg",
                                                cJSON_CreateBool(permit), (DataActiveSrc_E)0, false);
}

int cloud_gw_unactive()
{
    return kora_iot_wifi_gw_unactive();
}

int cloud_gw_unregister()
{
    return kora_iot_wifi_gw_unregister();
}

int cloud_noop_cb()
{
    return 0;
}

} // namespace app
