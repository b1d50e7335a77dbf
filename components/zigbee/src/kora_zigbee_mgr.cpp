// Zigbee service manager: host start, the type-3 callback set, the gateway events, the NCP MAC
// callbacks, and the cloud's channel, reboot and radio-parameter requests.
#include "kora_zigbee_mgr.h"
#include "kora_reliable.h"
#include "kora_reliable_trd_dev.h"

#include "kora_z3_core.h"
#include "kora_gw_host_device_join.h"
#include "kora_z3_codec.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_dev_status.h"
#include "kora_gw_subdev_weather_service.h"
#include "kora_z3_force_param.h"
#include "kora_z3_grp_scene.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_lqi.h"
#include "kora_z3_msg.h"
#include "kora_z3_nwk_services.h"
#include "kora_z3_ota.h"
#include "kora_z3_permit.h"
#include "kora_z3_radio.h"
#include "kora_z3_svc.h"
#include "kora_z3_upgrade.h"
#include "kora_z3_ver.h"
#include "zigbee_data_query.h"

#include "fault_replace.h"
#include "gw_http_report_meta.h"
#include "gw_msg_queue.h"
#include "kora_app_config.h"
#include "kora_engr_api.h"
#include "kora_gw_base_event.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_iot_func_mark.h"
#include "kora_iot_sdk_api.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;
zb_host_cfg s_cfg;              // the host's record (the host thread reads it at its start)
bool s_have_cfg = false;
bool s_srv_started = false; // host started and answered, callbacks and events registered
std::atomic<bool> s_beforehand{false};
pid_t s_child_pid = 0;
std::atomic<bool> s_channel_inited{false};
std::atomic<bool> s_ncp_ver_valid{false}; // the coordinator version passed the check
int (*s_host_main)(const zb_host_cfg *) = nullptr;

// Reset and upgrade notices that came before the service ran: the last of each kind, handed to
// the service when it starts (under s_mu).
bool s_notices_subscribed = false;
bool s_held_reset = false;
int s_held_reset_tp = 0;
bool s_held_upgrade = false;
ug_info s_held_fw;

// The pending NCP MAC of fault replacement.
std::mutex s_mac_mu;
bool s_mac_pending = false;
char s_mac[33];

int host_main(const zb_host_cfg *cfg)
{
    int (*m)(const zb_host_cfg *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        m = s_host_main;
    }
    return m ? m(cfg) : kora_gw_host_main(cfg);
}

int __zg_errno_cb(int err)
{
    PR_DEBUG("zigbee errno callback");
    kora_zigbee_zg_errno_handle(err);
    return 0;
}

void __zigbee_host_thrd_entry(void *arg)
{
    if (host_main((const zb_host_cfg *)arg) != 0) {
        PR_ERR("kora zigbee host main thread run error!!!");
        exit(1);
    }
}

void __zigbee_host_proc_fork(zb_host_cfg *cfg, uintptr_t *tid)
{
    pid_t pid = fork();
    if (pid < 0) {
        PR_ERR("ERROR:fork() failed!\n");
        exit(1);
    }
    if (pid == 0) {
        printf("this is child process, pid is %d\n", (int)getpid());
        host_main(cfg);
        printf("Error:child is exit.");
        _exit(1);
    }
    s_child_pid = pid;
    kora_z3_msg_pause(2000);
    if (tid)
        *tid = (uintptr_t)&s_child_pid;
    PR_DEBUG("this is father process, pid is %d\n", (int)getpid());
}

int __zigbee_srv_intf_multithread(zb_host_cfg *cfg, uintptr_t *tid)
{
    cfg->reserved1 = 0;
    cfg->zg_errno = __zg_errno_cb;
    THREAD_HANDLE th = nullptr;
    THREAD_CFG_T tc = {8192, 5, ZIGBEE_HOST_THRD_NAME};
    int r = pal_thread_create_and_start(&th, nullptr, nullptr, __zigbee_host_thrd_entry, cfg, &tc);
    if (r != 0) {
        PR_ERR("CreateAndStart err: %d", r);
        return r;
    }
    kora_z3_msg_pause(1000);
    if (tid)
        *tid = (uintptr_t)th;
    r = delay_queue_init();
    if (r != 0) {
        PR_ERR("delay_queue_init err: %d", r);
        return r;
    }
    r = slow_queue_init();
    if (r != 0) {
        PR_ERR("slow_queue_init err: %d", r);
        return r;
    }
    r = kora_z3_init();
    if (r != 0) {
        PR_ERR("kora_z3_init err: %d\r\n", r);
        return r;
    }
    return 0;
}

int __zigbee_srv_intf_multiprocess(zb_host_cfg *cfg, uintptr_t *tid)
{
    (void)cfg;
    // The child is forked only before the process starts other threads: a fork of the running
    // multi-threaded process could leave the child holding another thread's lock.
    if (!s_beforehand) {
        PR_ERR("process mode needs kora_zigbee_srv_start_beforehand");
        return -1;
    }
    if (tid)
        *tid = (uintptr_t)&s_child_pid;
    int r = delay_queue_init();
    if (r != 0) {
        PR_ERR("normal_queue_init fails %d", r);
        return r;
    }
    r = slow_queue_init();
    if (r != 0) {
        PR_ERR("slow_queue_init fails %d", r);
        return r;
    }
    r = kora_z3_init();
    if (r != 0) {
        PR_ERR("kora_z3_init err:%d \r\n", r);
        exit(1);
    }
    return 0;
}

int __zigbee_srv_intf_init(zb_host_cfg *cfg, uintptr_t *tid)
{
    if (!cfg) {
        PR_ERR("%s is null!", "zb_host_cfg");
        return -2;
    }
    int r;
    if (cfg->thread_mode) {
        r = __zigbee_srv_intf_multithread(cfg, tid);
        if (r != 0)
            PR_ERR("call %s return %d", "__zigbee_srv_intf_multithread(zb_host_cfg, p_zb_tid)", r);
    } else {
        r = __zigbee_srv_intf_multiprocess(cfg, tid);
        if (r != 0)
            PR_ERR("call %s return %d", "__zigbee_srv_intf_multiprocess(zb_host_cfg, p_zb_tid)", r);
    }
    return r;
}

// ---- NCP MAC of fault replacement ----

void mac_now(char out[33])
{
    char a[17];
    kora_z3_core_get_address(a);
    snprintf(out, 33, "%s", a);
}

void __ncp_mac_update_set_cb(const char *mac)
{
    if (!mac) {
        PR_ERR("__ncp_mac_update_set_cb error: mac is NULL!");
        return;
    }
    PR_INFO("__ncp_mac_update_set_cb mac: %s", mac);
    kora_z3_set_ncp_mac(mac);
    std::lock_guard<std::mutex> g(s_mac_mu);
    s_mac_pending = true;
    memset(s_mac, 0, sizeof s_mac);
    strncpy(s_mac, mac, 32);
}

void __ncp_mac_update_get_cb(char **out)
{
    static char cur[33];
    char pending[33];
    bool is_pending;
    {
        std::lock_guard<std::mutex> g(s_mac_mu);
        is_pending = s_mac_pending;
        memcpy(pending, s_mac, sizeof pending);
    }
    mac_now(cur);
    if (is_pending && strncmp(pending, cur, 32) != 0) {
        PR_INFO("__ncp_mac_update_get_cb old mac: %s", cur);
        kora_z3_net_info_request();
        mac_now(cur);
        if (strncmp(pending, cur, 32) != 0) {
            kora_z3_msg_pause(1000);
            mac_now(cur);
        }
    }
    if (is_pending && strncmp(pending, cur, 32) == 0) {
        std::lock_guard<std::mutex> g(s_mac_mu);
        s_mac_pending = false;
    }
    if (out)
        *out = cur;
    PR_INFO("__ncp_mac_update_get_cb mac: %s", cur);
}

void __zigbee_func_mark_cb(int type, int value)
{
    if (type == 3)
        kora_z3_subdev_safemode_set(value == 1 ? 1 : 0);
}

// ---- Slots of the callback set ----

int __zigbee_dev_permit_join_cb(uint8_t tp, int permit, int timeout)
{
    PR_DEBUG("tp: %d timeout: %d", tp, timeout);
    int r = kora_z3_PermitJoin(tp, permit ? 1 : 0, timeout);
    if (r != 0) {
        PR_ERR("kora_z3_PermitJoin err:%d", r);
        return 0;
    }
    return 1;
}

void __zigbee_dev_del_cb(const char *dev_id, int type)
{
    (void)type; // the device is deleted with kind 0 whatever the protocol manager's kind
    if (!dev_id) {
        PR_ERR("invalid parm");
        return;
    }
    int r = kora_z3_dev_del(dev_id, 0);
    if (r != 0)
        PR_ERR("kora z3 dev del err:%d", r);
}

// Write Attributes of the Basic cluster: 0x8002 (boolean) = 1, the XM models' removal notice.
int kora_z3_xm_dev_del_notify(const subdev_dev_if *dev)
{
    if (((dev->uddd >> 16) & 0xF) != 0) {
        PR_WARN("Waring: don't susport qx profileid :0x%x.\n", (dev->uddd >> 16) & 0xF);
        return -1;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    kora_z3_id_to_eui(dev->id, m.eui64);
    uint8_t data[4] = {0x02, 0x80, 0x10, 0x01};
    m.profile_id = 0x0104;
    m.cluster_id = 0x0000;
    m.cmd_type = 1;
    m.cmd_id = 0x02;
    m.src_endpoint = 1;
    m.dst_endpoint = 1;
    m.data = data;
    m.data_len = sizeof data;
    int r = kora_z3_zcl_send(&m);
    if (r != 0)
        PR_ERR("msg send err");
    return r;
}

void __zigbee_dev_reset_cb(const char *dev_id, int type)
{
    PR_DEBUG("device reset:%s,reset type:%d", dev_id ? dev_id : "", type);
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_WARN("Don't found device dev_id:%s, in reset factory process", dev_id ? dev_id : "");
        return;
    }
    if ((dev->uddd >> 22) & 1) {
        PR_NOTICE("dev[%s] enter reset factory", dev_id);
        int r = kora_z3_dev_reset_factory(dev, type);
        if (r != 0)
            PR_ERR("dev reset failed :%d", r);
        return;
    }
    if (type != 0)
        return;
    PR_NOTICE("dev[%s] enter device del", dev_id);
    if (kora_z3_uddd_is_xm_model(dev->uddd) == 1)
        kora_z3_xm_dev_del_notify(dev);
    int r = kora_z3_dev_del(dev_id, 0);
    if (r != 0)
        PR_ERR("kora z3 dev del err:%d", r);
}

int __zigbee_dev_bind_ifm_cb(const char *dev_id, int result)
{
    if (!dev_id) {
        PR_ERR("invalid parm");
        return -2;
    }
    // A child of a bridging device (father id, "-v-", its address): the father hears the binding's
    // result; an id whose father is unknown ends here.
    if (strlen(dev_id) > 19) {
        int r = kora_reliable_trd_dev_bind_result(dev_id, result);
        if (r != 0)
            return r;
    }
    if (result == 0)
        return kora_z3_bind_success_inform(dev_id);
    return 0;
}

int __zigbee_dev_obj_dp_cb(const recv_obj_dp_cmd *cmd)
{
    void *p = (void *)cmd;
    kora_z3_DevDataDown(cmd ? cmd->cid : nullptr, &p, 1);
    PR_DEBUG("dev obj dp.");
    return 0;
}

int __zigbee_dev_raw_dp_cb(const recv_raw_dp_cmd *cmd)
{
    void *p = (void *)cmd;
    kora_z3_DevDataDown(cmd ? cmd->cid : nullptr, &p, 0);
    PR_DEBUG("dev raw dp.");
    return 0;
}

int __zigbee_dev_dp_query_cb(const recv_dp_query *query)
{
    PR_DEBUG("Rev DP Query Cmd\r\n");
    return kora_z3_dp_query(query);
}

int __zigbee_dev_hb_query_cb(const char *dev_id) { return kora_z3_dev_heart_query(dev_id); }

int __zigbee_dev_upgrade_cb(const char *dev_id, const void *fw) { return kora_z3_dev_upgrade(dev_id, fw); }

int __zigbee_dev_wakeup_cb(const char *dev_id, int seconds)
{
    PR_DEBUG("wake up dev:%s , for %d s.", dev_id ? dev_id : "", seconds);
    return kora_z3_dev_wakeup(dev_id);
}

int __zigbee_grp_action_cb(int action, const char *dev_id, const char *grp_id)
{
    PR_DEBUG("action:%d dev_id:%s grp_id:%s", action, dev_id ? dev_id : "", grp_id ? grp_id : "");
    if (action != 0 && action != 1) {
        PR_ERR("value err");
        return -2;
    }
    if (!dev_id || !grp_id) {
        PR_ERR("invalid parm");
        return -2;
    }
    // Ids above 9999 go by the device's group indexes, the others wait for the device's answer.
    const bool by_index = strtol(grp_id, nullptr, 10) > 9999;
    int r;
    if (action == 0)
        r = by_index ? kora_z3_dev_grp_add(dev_id, grp_id) : kora_z3_dev_sce_grp_add(dev_id, grp_id);
    else
        r = by_index ? kora_z3_dev_grp_del(dev_id, grp_id) : kora_z3_dev_sce_grp_del(dev_id, grp_id);
    if (r != 0) // the group-scene command logs its refused devices once, with their count
        PR_DEBUG("action<%d> err:%d", action, r);
    return r;
}

int __zigbee_sce_action_cb(int action, const char *dev_id, const char *grp_id, const char *sce_id)
{
    PR_DEBUG("action:%d dev_id:%s grp_id:%s sce_id:%s", action, dev_id ? dev_id : "", grp_id ? grp_id : "",
             sce_id ? sce_id : "");
    if (action < 0 || action > 2) {
        PR_ERR("value err");
        return -2;
    }
    if (!grp_id || !sce_id || (action != 2 && !dev_id)) {
        PR_ERR("invalid parm");
        return -2;
    }
    int r;
    if (action == 0)
        r = gw_adapter_sce_add(dev_id, grp_id, sce_id);
    else if (action == 1)
        r = gw_adapter_sce_del(dev_id, grp_id, sce_id);
    else // the callers run a scene with action 2: Recall Scene to every device
        r = kora_z3_sce_recall(grp_id, sce_id);
    if (r != 0) // the group-scene command logs its refused devices once, with their count
        PR_DEBUG("action<%d> err:%d", action, r);
    return r;
}

void __zigbee_dev_online_stat_cb(const char *dev_id, const void *online)
{
    (void)online;
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
        return;
    }
    // A bridging father's state (profile kind 2, bit 7 clear) goes to each of its bound children.
    if (((dev->uddd >> 16) & 0xF) == 2 && !((dev->uddd >> 7) & 1)) {
        const int stat = online ? *(const int *)online : 0;
        PR_DEBUG("dev_id:%s, stat:%d", dev_id, stat);
        kora_reliable_trd_dev_father_online(dev_id, stat);
    }
}

// ---- Events ----

int __zigbee_local_data_reset(void)
{
    kora_z3_local_data_clear();
    return kora_z3_host_msg_send(HOST_MSG_RESET_FACTORY, nullptr, 0);
}

// Deletes every bound device with kind 1; the ids are taken first, the registry changes under
// the deletes.
void delete_all_devices(void)
{
    PR_INFO("gateway delete all devices start.");
    uint32_t n = kora_iot_get_subdev_num();
    char(*ids)[33] = n ? (char(*)[33])pal_malloc(n * 33) : nullptr;
    uint32_t cnt = 0;
    subdev_node *cur = nullptr;
    for (subdev_dev_if *d = kora_iot_dev_traversal(&cur); d && ids && cnt < n; d = kora_iot_dev_traversal(&cur))
        snprintf(ids[cnt++], 33, "%s", d->id);
    for (uint32_t i = 0; i < cnt; i++) {
        PR_DEBUG("delete:%s.", ids[i]);
        kora_z3_dev_del(ids[i], 1);
    }
    pal_free(ids);
    __zigbee_local_data_reset();
    kora_z3_msg_pause(1000);
    PR_INFO("gateway delete all devices end.");
}

int reset_notice(void *data)
{
    if (!data)
        return 0;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_srv_started) {
            s_held_reset = true;
            s_held_reset_tp = *(const int *)data;
            PR_NOTICE("reset notice %d kept until the zigbee service runs", s_held_reset_tp);
            return 0;
        }
    }
    return __gw_evt_cb_reset_all_dev(data);
}

int upgrade_notice(void *data)
{
    if (!data)
        return -2;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_srv_started) {
            s_held_upgrade = true;
            memcpy(&s_held_fw, data, sizeof s_held_fw);
            PR_NOTICE("upgrade notice tp:%d kept until the zigbee service runs", s_held_fw.tp);
            return 0;
        }
    }
    return __gw_evt_cb_upgrade(data);
}

// From the service's first start request on, reset and upgrade notices are heard: kept while the
// host starts, run once it answered.
void notices_subscribe(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_notices_subscribed)
            return;
        s_notices_subscribed = true;
    }
    int s = gw_event_subscribe(GW_EVT_RESET_STAT, ZIGBEE_MGR_EVT_DESC, reset_notice, SUBSCRIBE_TYPE_EMERGENCY);
    if (s != 0)
        PR_ERR("call %s return %d", "gw_event_subscribe(GW_EVT_RESET_STAT, \"zigbee_mgr\", __gw_evt_cb_reset_all_dev, 1)", s);
    s = gw_event_subscribe(GW_EVT_CTL_UPGRADE, ZIGBEE_MGR_EVT_DESC, upgrade_notice, SUBSCRIBE_TYPE_NORMAL);
    if (s != 0)
        PR_ERR("call %s return %d", "gw_event_subscribe(GW_EVT_CTL_UPGRADE, \"zigbee_mgr\", __gw_evt_cb_upgrade, 0)", s);
}

// The notices kept before the start, handed to the running service.
void notices_release(void)
{
    bool reset, upgrade;
    int tp;
    ug_info fw;
    {
        std::lock_guard<std::mutex> g(s_mu);
        reset = s_held_reset;
        tp = s_held_reset_tp;
        upgrade = s_held_upgrade;
        fw = s_held_fw;
        s_held_reset = s_held_upgrade = false;
    }
    if (reset) {
        PR_NOTICE("reset notice %d kept before the start handed over", tp);
        __gw_evt_cb_reset_all_dev(&tp);
    }
    if (upgrade) {
        PR_NOTICE("upgrade notice tp:%d kept before the start handed over", fw.tp);
        __gw_evt_cb_upgrade(&fw);
    }
}

} // namespace

int __gw_evt_cb_active_stat(void *data)
{
    if (!data)
        return -2;
    uint8_t st = *(const uint8_t *)data;
    PR_DEBUG("gw status changed to %d \r\n", st);
    if (st == 1) {
        kora_z3_gw_info_post_start();
        // Activated outside engineering mode: the gateway is no engineering device.
        if (!gw_mgr_get_engr_mode())
            kora_iot_set_engineer_dev_flag(0);
    } else if (st == 3) {
        kora_z3_gw_info_post_start();
        kora_z3_tx_power_by_country();
    }
    return 0;
}

int __gw_evt_cb_mgr_net_stat(void *data)
{
    if (!data)
        return -2;
    uint32_t old = kora_z3_get_nw_stat();
    __gw_evt_cb_net_stat(data);
    uint32_t now = *(const uint32_t *)data;
    PR_DEBUG("network status is:%d old_nw_stat:%d", now, old);
    if (now == 1 || old == 1)
        kora_send_reliable_net_stat_all();
    if (now == 1)
        kora_z3_encrypt_sync_restart(60);
    return 0;
}

int __gw_evt_cb_srv_start(void *data)
{
    (void)data;
    return kora_zigbee_srv_start();
}

int __gw_evt_cb_reset_all_dev(void *data)
{
    if (!data)
        return 0;
    int tp = *(const int *)data;
    if (tp == 0 || tp == 3 || tp == 4)
        delete_all_devices();
    if (tp == 0 || tp == 1 || tp == 3)
        kora_zigbee_delete_zig_channel();
    else if (tp == 4)
        __zigbee_app_channel_reset();
    return 0;
}

int __gw_evt_cb_upgrade(void *data)
{
    if (!data)
        return -2;
    // The event carries the firmware record, its type in the first byte: 3 is the coordinator's.
    const ug_info *fw = (const ug_info *)data;
    if (fw->tp == Z3_UG_TP_NCP) {
        int r = kora_z3_ncp_upgrade(fw);
        if (r != 0)
            PR_ERR("kora_z3_ncp_upgrade err:%d", r);
    }
    return 0;
}

void kora_zigbee_mgr_cbs_get(gw_protocol_dev_cbs *cbs)
{
    memset(cbs, 0, sizeof *cbs);
    cbs->permit_join = __zigbee_dev_permit_join_cb;
    cbs->dev_remove = __zigbee_dev_del_cb;
    cbs->dev_reset = __zigbee_dev_reset_cb;
    cbs->dev_bind = __zigbee_dev_bind_ifm_cb;
    cbs->obj_dp_cmd = __zigbee_dev_obj_dp_cb;
    cbs->raw_dp_cmd = __zigbee_dev_raw_dp_cb;
    cbs->dp_query = __zigbee_dev_dp_query_cb;
    cbs->dev_hb_query = __zigbee_dev_hb_query_cb;
    cbs->dev_upgrade = __zigbee_dev_upgrade_cb;
    cbs->dev_wakeup = __zigbee_dev_wakeup_cb;
    cbs->group_action = __zigbee_grp_action_cb;
    cbs->scene_action = __zigbee_sce_action_cb;
    cbs->dev_online = __zigbee_dev_online_stat_cb;
}

int kora_zigbee_srv_create_host_cfg(zb_host_cfg *cfg, const char *dev_name, int cts, int thread_mode)
{
    if (!cfg) {
        PR_ERR("__kora_gw_host_parameters_create invalid parameters");
        return 0;
    }
    memset(cfg, 0, sizeof *cfg);
    const KORA_APP_CONFIG_S *ac = kora_app_config_get();
    snprintf(cfg->dev_name, sizeof cfg->dev_name, "%s", dev_name ? dev_name : "");
    snprintf(cfg->storage_dir, sizeof cfg->storage_dir, "%s", ac && ac->storage_path ? ac->storage_path : "");
    snprintf(cfg->backup_dir, sizeof cfg->backup_dir, "%s", ac && ac->backup_path ? ac->backup_path : "");
    snprintf(cfg->bin_dir, sizeof cfg->bin_dir, "%s", ac && ac->bin_path ? ac->bin_path : "");
    snprintf(cfg->tmp_dir, sizeof cfg->tmp_dir, "%s", ac && ac->cache_path ? ac->cache_path : "");
    LOG_LEVEL lv;
    if (pal_log_get_level(&lv) == 0) {
        cfg->log_level = (uint8_t)lv;
    } else {
        PR_WARN("set host log level to QX_DEAULT_LOG_LEVEL");
        cfg->log_level = 4;
    }
    cfg->cts = cts ? 1 : 0;
    cfg->thread_mode = thread_mode ? 1 : 0;
    return 0;
}

int kora_zigbee_srv_start_beforehand(zb_host_cfg *cfg, uintptr_t *tid)
{
    PR_INFO("start zb service beforehand");
    if (!cfg || s_beforehand.exchange(true))
        return 0;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_cfg = *cfg;
        s_have_cfg = true;
    }
    __zigbee_host_proc_fork(&s_cfg, tid);
    return 0;
}

int kora_zigbee_srv_init(zb_host_cfg *cfg, uintptr_t *tid)
{
    if (!cfg) {
        PR_ERR("%s is null!", "zb_host_cfg");
        return -2;
    }
    // The host runs once per process: a later call only keeps the new record.
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_srv_started) {
            s_cfg = *cfg;
            return 0;
        }
    }
    kora_zigbee_force_param_init();
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_cfg = *cfg;
        s_have_cfg = true;
    }
    notices_subscribe();
    // The host calls up into the interview from its first poll on: its table is filled first.
    KORA_GW_HOST_CORE_HOOKS_S hooks = {};
    kora_gw_host_join_core_hooks_fill(&hooks);
    kora_gw_host_set_core_hooks(&hooks);
    // The host reads its own copy of the record, which lives as long as the process.
    int r = __zigbee_srv_intf_init(&s_cfg, tid);
    if (r != 0) {
        PR_ERR("call %s return %d", "__zigbee_srv_intf_init(zb_host_cfg, p_zb_tid)", r);
        return r;
    }
    gw_protocol_dev_cbs zigbee_cbs;
    kora_zigbee_mgr_cbs_get(&zigbee_cbs);
    r = kora_subdev_zigbee_type_reg(&zigbee_cbs);
    if (r != 0) {
        PR_ERR("call %s return %d", "kora_subdev_zigbee_type_reg(&zigbee_cbs)", r);
        return r;
    }
    if (kora_z3_get_msg_init_end() != 1)
        return -5;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_srv_started = true;
    }
    struct {
        const char *name;
        EVENT_SUBSCRIBE_CB cb;
        uint8_t type;
        const char *text;
    } evts[] = {
        {GW_EVT_ACTIVE_STAT, __gw_evt_cb_active_stat, SUBSCRIBE_TYPE_NORMAL,
         "gw_event_subscribe(GW_EVT_ACTIVE_STAT, \"zigbee_mgr\", __gw_evt_cb_active_stat, 0)"},
        {GW_EVT_NET_STAT, __gw_evt_cb_mgr_net_stat, SUBSCRIBE_TYPE_NORMAL,
         "gw_event_subscribe(GW_EVT_NET_STAT, \"zigbee_mgr\", __gw_evt_cb_net_stat, 0)"},
        {GW_EVT_SUB_RUN, __gw_evt_cb_srv_start, SUBSCRIBE_TYPE_NORMAL,
         "gw_event_subscribe(GW_EVT_SUB_RUN, \"zigbee_mgr\", __gw_evt_cb_srv_start, 0)"},
    };
    for (auto &e : evts) {
        int s = gw_event_subscribe(e.name, ZIGBEE_MGR_EVT_DESC, e.cb, e.type);
        if (s != 0)
            PR_ERR("call %s return %d", e.text, s);
    }
    notices_release();
    int a = kora_gw_dev_protocol_attr_set(2);
    if (a != 0)
        PR_ERR("call %s return %d", "kora_gw_dev_protocol_attr_set(GW_PROTOCOL_ATTR_ZIGBEE_DEV)", a);
    fault_replace_ncp_mac_cbs_register(__ncp_mac_update_get_cb, __ncp_mac_update_set_cb);
    kora_gw_func_mark_init();
    kora_iot_func_mark_cb_register(__zigbee_func_mark_cb);
    int mark = 0;
    r = kora_iot_func_mark_get(3, &mark);
    if (r == 0)
        kora_z3_subdev_safemode_set(mark == 1 ? 1 : 0);
    return r;
}

const zb_host_cfg *kora_zigbee_srv_get_host_cfg(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_have_cfg ? &s_cfg : nullptr;
}

int kora_zigbee_srv_reg_zg_errno_cb(void (*cb)(int err))
{
    if (!cb) {
        PR_ERR("Invalid param");
        return -2;
    }
    return kora_zigbee_mgr_reg_errno_cb(cb);
}

int kora_zigbee_srv_set_ops(const z3_mgr_ops *ops)
{
    if (!ops) {
        PR_ERR("ops is null");
        return -2;
    }
    return kora_zigbee_mgr_reg_ops(ops);
}

int kora_zigbee_srv_ncp_ver_set(const char *ver, const char *min_ver)
{
    int r = kora_z3_coo_ver_verify(ver, min_ver);
    s_ncp_ver_valid = r == 0;
    return r;
}

int kora_zigbee_srv_ncp_ver_valid(void) { return s_ncp_ver_valid ? 1 : 0; }

int kora_zigbee_srv_get_ncp_ver(char *ver)
{
    if (!ver) {
        PR_ERR("invalid parm");
        return -2;
    }
    while (kora_z3_getZigbeeVer(ver) != 0) {
        PR_WARN("kora_z3_getZigbeeVer err");
        kora_z3_msg_pause(500);
    }
    return 0;
}

int kora_zigbee_srv_zg_errno_notify(int err)
{
    __zg_errno_cb(err);
    return 0;
}

int kora_zigbee_srv_start(void)
{
    int r = kora_z3_network_init();
    if (r != 0) {
        PR_ERR("kora_z3_network_init err:%d \r\n", r);
        return r;
    }
    r = kora_z3_encrypt_service_start();
    if (r != 0) {
        PR_ERR("kora_encrypt_init err:%d \r\n", r);
        return r;
    }
    r = kora_reliable_trd_init();
    if (r != 0)
        PR_ERR("kora_reliable_trd_init err:%d", r); // children then stay bound when their father goes
    // The network-ready services: timers, heartbeat classes, the status-query cycle; they mark
    // the network ready, which lets joined devices' frames through.
    if (kora_z3_network_services_start() != 0) {
        PR_ERR("kora_iot_reg_get_nw_stat_cb err:%d \r\n", -1);
        return -1;
    }
    if (!gw_mgr_get_engr_mode()) {
        r = kora_z3_lqi_init();
        if (r != 0) {
            PR_ERR("kora_iot_reg_get_nw_stat_cb err:%d \r\n", r);
            return r;
        }
    }
    // Devices' weather requests are answered from the network's start on (80 cached nodes).
    r = kora_zigbee_weather_start();
    if (r != 0) {
        PR_ERR("kora_iot_reg_get_nw_stat_cb err:%d \r\n", r);
        return r;
    }
    r = __set_zigbee_channel_init();
    if (r != 0) {
        PR_ERR("__set_zigbee_channel_init err:%d", r);
        return r;
    }
    mqc_ng_reg_ext_proto("subdev_reboot", __mqc_obj_handle_subdev_reboot_req);
    return 0;
}

int kora_zigbee_srv_net_start(void) { return kora_zigbee_srv_start(); }

int kora_zigbee_srv_active_stat(uint8_t status) { return __gw_evt_cb_active_stat(&status); }

int kora_zigbee_srv_net_stat(uint32_t status) { return __gw_evt_cb_mgr_net_stat(&status); }

void kora_zigbee_srv_set_host_main_for_test(int (*m)(const zb_host_cfg *cfg))
{
    std::lock_guard<std::mutex> g(s_mu);
    s_host_main = m;
}

// ---- Cloud extension requests ----

int kora_zigbee_read_zig_channel(int *channel)
{
    if (!channel)
        return -2;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = wd_common_read(Z3_APP_CHANNEL_KEY, &data, &len);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    if (len > 4) {
        PR_ERR("read save zigbee channel len err:%d", (int)len);
        pal_free(data);
        return -1;
    }
    uint32_t v = 0;
    memcpy(&v, data, len); // a little-endian uint32
    pal_free(data);
    if (v < 11 || v > 26) {
        PR_ERR("read save zigbee channel ret err:%d", (int)v);
        return -1;
    }
    *channel = (int)v;
    PR_DEBUG("read app set zigbee channel:%d.", *channel);
    return 0;
}

int kora_zigbee_write_zig_channel(int channel)
{
    PR_DEBUG("write app set zigbee channel:%d.", channel);
    uint32_t v = (uint32_t)channel;
    return wd_common_write(Z3_APP_CHANNEL_KEY, (const uint8_t *)&v, sizeof v);
}

int kora_zigbee_delete_zig_channel(void)
{
    PR_DEBUG("kora_zigbee_delete_zig_channel");
    return wd_common_delete(Z3_APP_CHANNEL_KEY);
}

int __zigbee_app_channel_reset(void)
{
    int ch = 0;
    int r = kora_zigbee_read_zig_channel(&ch);
    if (r != 0)
        return r;
    kora_zigbee_delete_zig_channel();
    uint32_t bind = 0, unbind = 0;
    gw_subdev_get_dev_num(&bind, &unbind);
    if (bind || unbind) {
        PR_NOTICE("subdev already exist, bind_num:%d,unbind_num:%d.", (int)bind, (int)unbind);
        return 0;
    }
    kora_z3_NetInit_random();
    return 0;
}

namespace {

int __zigbee_channel_change(int channel)
{
    int r = kora_z3_NetInit_by_channel((uint8_t)channel);
    if (r != 0) {
        PR_ERR("create zigbee net err:%d", r);
        return r;
    }
    for (int i = 0; i < ZIGBEE_CHANNEL_POLLS; i++) {
        uint8_t now = 0;
        kora_z3_get_channel(&now);
        if (now == channel) {
            kora_zigbee_write_zig_channel(channel);
            PR_DEBUG("mq set zigbee channel succ, new_channel:%d", channel);
            return 0;
        }
        kora_z3_msg_pause(1000);
    }
    PR_ERR("mq set zigbee channel fail, retry_cnt:%d", ZIGBEE_CHANNEL_POLLS);
    return -1;
}

int __zigbee_channel_rept(const char *tid, int channel, int ret)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        PR_ERR("ret:%d", -7);
        return -7;
    }
    cJSON_AddStringToObject(root, "reqType", "set_zig_channel");
    cJSON_AddStringToObject(root, "tId", tid);
    cJSON_AddNumberToObject(root, "channel", channel);
    cJSON_AddNumberToObject(root, "retCode", ret);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        PR_ERR("ret:%d", -7);
        return -7;
    }
    PR_DEBUG("mqc rept buf:%s", text);
    int r = mqc_app_ext_proto_data_rept(text, 1);
    if (r != 0)
        PR_ERR("ret:%d", r);
    cJSON_free(text);
    return r;
}

} // namespace

int __set_zigbee_channel_init(void)
{
    if (s_channel_inited) {
        PR_DEBUG("set zig channel already init");
        return 0;
    }
    int r = mqc_app_reg_ext_proto("set_zig_channel", __mqc_set_zig_channel_req_cb);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    gw_http_report_meta("setZigChannel", "{\"setZigChannel\":true}");
    s_channel_inited = true;
    PR_DEBUG("__set_zigbee_channel_init succ");
    return 0;
}

int __mqc_set_zig_channel_req_cb(cJSON *root)
{
    cJSON *rt = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "reqType") : nullptr;
    cJSON *tid = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "tId") : nullptr;
    cJSON *ch = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "channel") : nullptr;
    if (!cJSON_IsString(rt) || !cJSON_IsString(tid) || !cJSON_IsNumber(ch)) {
        PR_ERR("cJSON is parse error.");
        return -8;
    }
    if (strcmp(rt->valuestring, "set_zig_channel") != 0) {
        PR_ERR("not set zigchannel");
        return -8;
    }
    // A channel outside the int range (or not whole) is out of range like 27.
    const double d = ch->valuedouble;
    const int channel = (d >= 0 && d <= 255 && d == (int)d) ? (int)d : -1;
    int ret;
    if (channel <= 10 || channel > 26) {
        PR_ERR("zigbee channel:%d error", channel);
        ret = ZIG_CHANNEL_RET_OUT_OF_RANGE;
    } else {
        uint32_t bind = 0, unbind = 0;
        gw_subdev_get_dev_num(&bind, &unbind);
        if (bind || unbind) {
            PR_ERR("gw subdev list not null, bind_num:%d, unbind_num:%d", (int)bind, (int)unbind);
            ret = ZIG_CHANNEL_RET_SUBDEV_EXIST;
        } else {
            ret = __zigbee_channel_change(channel) == 0 ? ZIG_CHANNEL_RET_OK : ZIG_CHANNEL_RET_MOVE_FAIL;
        }
    }
    __zigbee_channel_rept(tid->valuestring, ch->valueint, ret);
    return 0;
}

int __mqc_obj_handle_subdev_reboot_req(cJSON *root)
{
    if (!cJSON_IsObject(root)) {
        PR_ERR("cJSON is parse error.");
        return -8;
    }
    cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    cJSON *zb = cJSON_GetObjectItemCaseSensitive(data, "zigbee");
    if (!cJSON_IsObject(zb))
        return 0;
    cJSON *num = cJSON_GetObjectItemCaseSensitive(zb, "num");
    if (!cJSON_IsNumber(num)) {
        PR_ERR("cJSON is parse error.");
        return -8;
    }
    if (num->valuedouble > 8) {
        PR_ERR("__mqc_obj_handle_subdev_reboot_req too many mac. %d", num->valueint);
        return -1;
    }
    cJSON *mac = cJSON_GetObjectItemCaseSensitive(zb, "mac");
    if (!cJSON_IsArray(mac)) {
        PR_ERR("cJSON is parse error.");
        return -8;
    }
    const char *ids[8];
    uint8_t cnt = 0;
    int want = num->valuedouble > 0 ? num->valueint : 0;
    for (int i = 0; i < want; i++) {
        cJSON *e = cJSON_GetArrayItem(mac, i);
        if (!e)
            break;
        // Entries that are not texts count as empty ones (skipped by the sender).
        ids[cnt++] = cJSON_IsString(e) ? e->valuestring : "";
    }
    // The sender skips every entry that is not 16 hexadecimal digits and sends nothing without one.
    return kora_z3_subdev_reboot(ids, cnt);
}

namespace {

// The forced radio parameters: the CCA level (message 0x2012, not stored), the transmit power
// (kept in "zb_force_param" across restarts and sent to the host) and the channel (0: the stored
// "zig_channel_key"), changed live with up to 3 tries.
int kora_z3_force_cca_set(int level) { return kora_z3_set_cca_level((uint8_t)level); }

// Numbers that do not fit the byte the host takes are refused before they could wrap into a
// valid power or channel.
int kora_z3_force_tx_power_set(int power)
{
    if (power < INT8_MIN || power > INT8_MAX) {
        PR_ERR("Tx Power invaild.");
        return -1;
    }
    return kora_z3_set_force_tx_power_kept((uint8_t)(int8_t)power);
}

int kora_z3_force_channel_set(int channel, int flash_set)
{
    if (channel < 0 || channel > UINT8_MAX) {
        PR_ERR("channel param is invalid, force channel set failed.");
        return -1;
    }
    return kora_z3_force_channel((uint8_t)channel, (uint8_t)(flash_set != 0));
}

} // namespace

int kora_zigbee_force_param_init(void)
{
    // The stored forced power is loaded here; the country setting of the network start sends it.
    int r = kora_z3_force_param_init();
    if (r != 0)
        PR_ERR("kora_z3_force_param_init fail. %d", r);
    r = mqc_ng_reg_ext_proto("zigbee_param_set", __mqc_zigbee_param_set_cb);
    if (r != 0)
        PR_ERR("kora_z3_force_param_init mqtt55 init fail, %d", r);
    return 0;
}

int __mqc_zigbee_param_set_cb(cJSON *root)
{
    if (!cJSON_IsObject(root)) {
        PR_ERR("cJSON is parse error.");
        return -8;
    }
    cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    int r = 0;
    cJSON *cca = cJSON_GetObjectItemCaseSensitive(data, "cca_level");
    if (cJSON_IsNumber(cca)) {
        PR_DEBUG("mqtt55 set cca_level %d", cca->valueint);
        r = kora_z3_force_cca_set(cca->valueint);
    }
    cJSON *tx = cJSON_GetObjectItemCaseSensitive(data, "tx_power");
    if (cJSON_IsNumber(tx)) {
        PR_DEBUG("mqtt55 set tx_power %d", tx->valueint);
        r = kora_z3_force_tx_power_set(tx->valueint);
    }
    cJSON *cf = cJSON_GetObjectItemCaseSensitive(data, "channel_force");
    cJSON *fs = cJSON_GetObjectItemCaseSensitive(data, "channel_flash_set");
    if (cJSON_IsNumber(cf) && cJSON_IsNumber(fs)) {
        PR_DEBUG("mqtt55 set channel_force %d, channel_flash_set %d", cf->valueint, fs->valueint);
        return kora_z3_force_channel_set(cf->valueint, fs->valueint);
    }
    return r;
}
