// The engineering mode's side of the engineering LAN agent.
#include "gw_engineer_lan.h"
#include "gw_engineer.h"
#include "gw_engineer_files.h"
#include "gw_netcfg_upper.h"
#include "engr_dp_report.h"
#include "engr_smart_frame.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <cjson/cJSON.h>

#include "app_agent_engr.h"
#include "com_protocol.h"
#include "gw_cntl.h"
#include "gw_engineer_files.h"
#include "gw_engr_app.h"
#include "gw_netcfg_upper.h"
#include "group_scene_cmd.h"
#include "kora_svc_lan.h"
#include "kora_wifi_link.h"
#include "lan_cluster_node.h"
#include "lan_dev_base_local_key.h"
#include "lan_cluster_master_core.h"
#include "lan_cluster_upper_cbs.h"
#include "lan_scene_linkage.h"
#include "scene_linkage_storage.h"
#include "lan_engr_cbs.h"
#include "lpv33_frame.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wifi.h"
#include "pkl_root.h"
#include "ws_db_gw.h"
#include "smart_frame.h"

namespace {

std::atomic<uint32_t> s_seq{0};

// The agent hands the report block's leading word, its message number, as the frame's sequence.
int lan_pack(const char *text, uint32_t number, uint8_t **out, uint32_t *out_len)
{
    return lpv33_frame_serialize(LPV33_SRC_LAN, text, 0, number, out, out_len);
}

int lan_unpack(const uint8_t *data, uint32_t len, char **out)
{
    return lpv33_frame_parse(LPV33_SRC_LAN, data, len, out);
}

int dev_cmd_send(cJSON *tree)
{
    sf_dp_cmd_desc d = {0, tree};
    int r = smart_frame_engr_dev_cmd_send(&d);
    if (r != 0)
        cJSON_Delete(tree);
    return r;
}

int stat_set(int stat) { return util_engr_stat_set(stat); }

int linkage_check(int mode, const cJSON *data, const char **err)
{
    return engr_linkage_sync_check((uint8_t)mode, data, err);
}

// The group scenes take the command over once it is queued; a refused one stays the caller's.
int grp_sce_post(int (*post)(const grp_sce_cmd_req *), cJSON *tree)
{
    grp_sce_cmd_req req = {GRP_SCE_SRC_LAN, tree};
    int r = post(&req);
    if (r != 0)
        cJSON_Delete(tree);
    return r;
}

int group_post(cJSON *tree) { return grp_sce_post(send_grp_oper_cmd, tree); }
int scene_post(cJSON *tree) { return grp_sce_post(send_scene_oper_cmd, tree); }

int channel_get(int *ch) { return engr_zigbee_channel_get(ch); }

int slot_call(int (*f)(int), int v) { return f ? f(v) : 0; }

int channel_set(int ch)
{
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    return slot_call(cbs ? cbs->zig_set_channel : nullptr, ch);
}

int log_path(char *out, int cap)
{
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    return cbs && cbs->local_log_path ? cbs->local_log_path(out, cap) : -4;
}

// The agent's upgrade record is the upgrade service's ug_info (firmware type byte first).
int gw_lan_ug(const void *info)
{
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    return cbs && cbs->gw_lan_ug ? cbs->gw_lan_ug((const ug_info *)info) : -4;
}

int dev_lan_ug(const char *dev_id, const void *info)
{
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    return cbs && cbs->dev_lan_ug ? cbs->dev_lan_ug(dev_id, (const ug_info *)info) : -4;
}

int config_sync(void)
{
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    if (cbs && cbs->cfg_sync)
        return cbs->cfg_sync();
    PR_NOTICE("user default way to sync config file");
    return engr_config_files_sync();
}

int finished(void)
{
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    return cbs && cbs->finished ? cbs->finished() : 0;
}

} // namespace

int com_protocol_engr_pack(uint8_t cmd, const char *text, uint32_t flags, uint32_t protocol, uint8_t **out,
                           uint32_t *out_len)
{
    (void)flags;
    return lpv33_frame_serialize(cmd, text, protocol, s_seq.fetch_add(1) + 1, out, out_len);
}

int com_protocol_engr_unpack(uint8_t cmd, const uint8_t *data, uint32_t len, char **out)
{
    return lpv33_frame_parse(cmd, data, len, out);
}

const char *util_engr_path_get(void) { return gw_engineer_folder_get(); }

int engr_zigbee_channel_get(int *channel)
{
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    if (!cbs || !cbs->zig_get_channel)
        return 0;
    int r = cbs->zig_get_channel(channel);
    if (r != 0)
        PR_ERR("get channel error");
    return r;
}

int engr_zigbee_channel_set(const char *text, uint32_t len)
{
    cJSON *t = text ? cJSON_ParseWithLength(text, len) : nullptr;
    cJSON *ch = t ? cJSON_GetObjectItem(t, "channel") : nullptr;
    if (!cJSON_IsNumber(ch)) {
        PR_ERR("data format error");
        cJSON_Delete(t);
        return -2;
    }
    int r = channel_set(ch->valueint);
    if (r != 0)
        PR_ERR("set channel error");
    cJSON_Delete(t);
    return r;
}

int util_engr_stat_set(int stat)
{
    gw_engineer_active_set((uint8_t)stat);
    return 0;
}

int kora_wifi_user_ap_set(const char *ssid, const char *passwd)
{
    if (!ssid || !ssid[0])
        return -2;
    GW_WORK_STAT_MAG_S wsm = *kora_iot_get_gw_wsm();
    snprintf(wsm.ssid, sizeof wsm.ssid, "%s", ssid);
    snprintf(wsm.passwd, sizeof wsm.passwd, "%s", passwd ? passwd : "");
    wsm.nc_tp = 6;
    set_gw_wsm(&wsm);
    int r = wd_gw_wsm_write(&wsm);
    memset(wsm.passwd, 0, sizeof wsm.passwd);
    if (r != 0) {
        PR_ERR("wd_gw_wsm_write err:%d", r);
        return r;
    }
    PR_NOTICE("station set to ssid %s", ssid); // the password stays out of the log
    return pal_wifi_station_connect(ssid, passwd ? passwd : "");
}

int util_engr_sub_dev_list_save(const char *text, uint32_t len)
{
    return gw_engineer_add_sub_dev_to_list(text, len);
}

int util_engr_app_config_read(const char *path, char **out)
{
    if (!path || !out)
        return -1;
    FILE *f = fopen(pkl_path_s(path).c_str(), "rb");
    if (!f)
        return -2;
    std::string body;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        body.append(buf, n);
    fclose(f);
    char *t = (char *)malloc(body.size() + 1);
    if (!t)
        return -3;
    memcpy(t, body.c_str(), body.size() + 1);
    *out = t;
    return 0;
}

int smart_frame_engr_dev_cmd_send(sf_dp_cmd_desc *req)
{
    return req ? engr_smart_frame_send_cmd(req) : -2;
}

char *smart_frame_engr_dp_json_get(DEV_CNTL_N_S *dev)
{
    return dev ? engr_sf_pack_local_obj_data(dev, (uint32_t)-1, 1, nullptr, 1, 1) : nullptr;
}

int smart_frame_engr_dp_query(const cJSON *cid, const cJSON *dp_id)
{
    return sf_respone_obj_dp_query(0, cid, dp_id);
}

int smart_frame_engr_scene_panel_send(cJSON *tree)
{
    if (!tree)
        return -2;
    sf_dp_cmd_desc d = {0, tree};
    int r = sf_send_scene_panel_cmd(&d);
    if (r != 0)
        cJSON_Delete(tree);
    return r;
}

void engr_lan_gw_node_report(const char (*ids)[26], uint32_t num)
{
    PR_DEBUG("node report num[%u]", num);
    if (num && !ids)
        return;
    std::string list;
    uint32_t n = 0;
    for (uint32_t i = 0; i < num; i++) {
        std::string id(ids[i], strnlen(ids[i], 26));
        if (!lan_cluster_id_valid(id.c_str())) // only ids as the LAN carries them go into the text
            continue;
        list += std::string(n++ ? "," : "") + "\"" + id + "\"";
    }
    std::string t = "{\"reqType\":\"eng_lan_gw_node\",\"data\":{\"num\":" + std::to_string(n) + ",\"slaver_node\":[" +
                    list + "]}}";
    if (engr_sdk_lan_ext_cmd_report(t.c_str()) != 0)
        PR_ERR("engr_sdk_lan_ext_cmd_report error");
}

void gw_engineer_lan_cbs_register(void)
{
    lan_engr_cbs cbs = {};
    cbs.unpack = lan_unpack;
    cbs.pack = lan_pack;
    cbs.dev_cmd_send = dev_cmd_send;
    cbs.dp_json_get = smart_frame_engr_dp_json_get;
    cbs.dp_query = smart_frame_engr_dp_query;
    cbs.scene_panel_send = smart_frame_engr_scene_panel_send;
    cbs.linkage_sync_check = linkage_check;
    cbs.wifi_ap_set = kora_wifi_user_ap_set;
    cbs.path_get = util_engr_path_get;
    cbs.stat_set = stat_set;
    cbs.sub_dev_list_save = util_engr_sub_dev_list_save;
    cbs.config_sync = config_sync;
    cbs.config_sync_default = engr_config_files_sync;
    cbs.finished = finished;
    cbs.channel_set = channel_set;
    cbs.channel_get = channel_get;
    cbs.log_path = log_path;
    cbs.gw_lan_ug = gw_lan_ug;
    cbs.dev_lan_ug = dev_lan_ug;
    cbs.group_post = group_post;
    cbs.scene_post = scene_post;
    lan_engr_cbs_register(&cbs);
}

int gw_engineer_pre_proc(void)
{
    // Outside engineering mode the LAN control service stays.
    if (gw_engineer_svc_started() != 2)
        return 0;
    int rt = __engr_gw_desc_version_sync();
    if (rt != 0)
        return rt;
    rt = netcfg_engr_subdev_cbs_init(engr_gw_get_schema);
    if (rt != 0) {
        PR_ERR("engineer_subdev_cbs_init error:%d", rt);
        return rt;
    }
    rt = engineer_group_scene_cbs_init();
    if (rt != 0) {
        PR_ERR("engineer_group_scene_cbs_init error:%d", rt);
        return rt;
    }
    gw_engineer_lan_cbs_register();
    lan_cluster_upper_cbs cl = {};
    cl.linkage_sync_check = engr_linkage_sync_check;
    lan_cluster_upper_cbs_register(&cl);
    static bool node_report_reg = false;
    if (!node_report_reg) {
        node_report_reg = true;
        lan_cluster_node_info_reg_list_cb(
            [](const char (*ids)[26], int num) { engr_lan_gw_node_report(ids, num > 0 ? (uint32_t)num : 0); });
    }
    kora_svc_lan_disable();
    rt = engr_lan_pro_cntl_init();
    if (rt != 0) {
        PR_ERR("engr_lan_pro_cntl_init error:%d", rt);
        return rt;
    }
    rt = engr_sdk_lan_ext_cmd_init();
    if (rt != 0) {
        PR_ERR("engr_sdk_lan_ext_cmd_init error:%d", rt);
        return rt;
    }
    if (kora_iot_get_gw_wsm()->stat == 2)
        gw_engineer_active_set(2); // activated locally at an earlier engineering start
    PR_DEBUG("enter success_proc");
    return 0;
}
