// The engineering LAN agent's command processor: what the gateway does with each request of the
// installer's tool, and the notices it sends every tool.
#include "app_agent_engr.h"
#include "kora_lan_engr.h"
#include "lan_engr_cbs.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <cjson/cJSON.h>

#include "dev_cntl.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "uf_file.h"

namespace {

#define ENGR_PATH_MAX 160

void ok(int s, uint32_t seq, uint32_t type, const std::string &text = std::string(), int encrypt = 1)
{
    __mlp_gw_tcp_send(s, seq, type, 0, (const uint8_t *)text.data(), (uint32_t)text.size(), encrypt);
}

void err(int s, uint32_t seq, uint32_t type, const char *text)
{
    __mlp_gw_tcp_send(s, seq, type, 1, (const uint8_t *)text, (uint32_t)strlen(text), 1);
}

// The engineering folder's file name; false when there is no folder or the path is too long.
bool engr_file(const lan_engr_cbs &cb, const char *name, char *out)
{
    const char *dir = cb.path_get ? cb.path_get() : nullptr;
    if (!dir)
        return false;
    int n = snprintf(out, ENGR_PATH_MAX, "%s%s", dir, name);
    return n > 0 && n < ENGR_PATH_MAX;
}

// The engineering files hold the installer's configuration: readable by the gateway only, and
// replaced whole, so that a power cut during the write leaves the old file or the new one.
int file_write(const char *path, const char *text, uint32_t len)
{
    return uf_file_replace(path, (const uint8_t *)text, len);
}

int engineer_stat_set(const lan_engr_cbs &cb)
{
    int r = wd_common_write("engineer_stat", (const uint8_t *)"1", 2);
    if (r != 0) {
        PR_ERR("wd_common_write ret:%d", r);
        return r;
    }
    if (cb.config_sync)
        return cb.config_sync();
    PR_NOTICE("user default way to sync config file");
    return cb.config_sync_default ? cb.config_sync_default() : -4;
}

cJSON *parse(const char *text) { return text ? cJSON_Parse(text) : nullptr; }

void dp_cmd(const lan_engr_cbs &cb, int s, uint32_t seq, uint32_t type, const char *data, uint32_t len)
{
    if (get_gw_ext_stat() == 3) {
        PR_ERR("gw is upgrade %d.Cannot handle", 3);
        return err(s, seq, type, "device is upgrading...");
    }
    char *text = nullptr;
    if (!cb.unpack || cb.unpack((const uint8_t *)data, len, &text) != 0)
        return err(s, seq, type, "parse data error");
    cJSON *tree = parse(text);
    pal_free(text);
    if (!tree || !cJSON_GetObjectItem(tree, "dps")) {
        cJSON_Delete(tree);
        return err(s, seq, type, "data format error");
    }
    int r = cb.dev_cmd_send ? cb.dev_cmd_send(tree) : (cJSON_Delete(tree), -4);
    if (r != 0) {
        PR_ERR("send_gw_dev_cmd error:%d", r);
        return;
    }
    ok(s, seq, type, std::string(), 0);
}

void dp_query_dev(const lan_engr_cbs &cb, int s, uint32_t seq, uint32_t type, const char *text)
{
    cJSON *t = parse(text);
    if (!t)
        return err(s, seq, type, "data format error");
    cJSON *cid = cJSON_GetObjectItem(t, "cid");
    DEV_CNTL_N_S *dev = cJSON_IsString(cid) ? get_dev_cntl(cid->valuestring) : get_gw_dev_cntl();
    cJSON_Delete(t);
    if (!dev)
        return err(s, seq, type, "devid not found");
    char *out = cb.dp_json_get ? cb.dp_json_get(dev) : nullptr;
    if (!out)
        return err(s, seq, type, "json obj data unvalid");
    PR_DEBUG("Send Query To App:%s", out);
    ok(s, seq, type, out);
    pal_free(out);
}

struct list_buf {
    std::string text;
    int n;
};

void product_cb(const char *id, const char *pid, int bound, void *arg)
{
    list_buf *b = (list_buf *)arg;
    if (!bound)
        return;
    b->text += std::string(b->n ? "," : "") + "{\"cid\":\"" + id + "\",\"pid\":\"" + (pid ? pid : "") + "\"}";
    b->n++;
}

void product_list(const lan_engr_cbs &cb, int s, uint32_t seq, uint32_t type)
{
    list_buf b = {"{\"products\":[", 0};
    if (cb.dev_walk)
        cb.dev_walk(product_cb, &b);
    b.text += "]}";
    PR_DEBUG("data:%s", b.text.c_str());
    ok(s, seq, type, b.text);
}

void online_list(const lan_engr_cbs &cb, int s, uint32_t seq, uint32_t type)
{
    char **on = nullptr, **off = nullptr;
    int non = 0, noff = 0;
    if (!cb.online_list || cb.online_list(&on, &non, &off, &noff) != 0)
        return err(s, seq, type, "get subdev online status fails");
    if (non == 0 && noff == 0) {
        pal_free(on);
        pal_free(off);
        return err(s, seq, type, "online_dev and offline_dev is null");
    }
    std::string t = "{\"online\":[";
    for (int i = 0; i < non; i++) {
        t += std::string(i ? "," : "") + "\"" + on[i] + "\"";
        pal_free(on[i]);
    }
    t += "], \"offline\":[";
    for (int i = 0; i < noff; i++) {
        t += std::string(i ? "," : "") + "\"" + off[i] + "\"";
        pal_free(off[i]);
    }
    t += "]}";
    pal_free(on);
    pal_free(off);
    PR_DEBUG("data len:%u, data:%s", (unsigned)t.size(), t.c_str());
    ok(s, seq, type, t);
}

void user_bind(const lan_engr_cbs &cb, int s, uint32_t seq, uint32_t type, const char *text, uint32_t len)
{
    PR_NOTICE("FRM_USER_BIND_REQ_ENGR");
    engr_gw_process_status_notify(0);
    cJSON *t = parse(text);
    bool have = t && cJSON_GetObjectItem(t, "products");
    cJSON_Delete(t);
    if (!have) {
        PR_ERR("Json Parse Fails %s", "<request>");
        err(s, seq, type, "Json Parse Fails");
        engr_gw_process_status_notify(3);
        return;
    }
    engr_gw_process_status_notify(1);
    int r = cb.sub_dev_list_save ? cb.sub_dev_list_save(text, len) : -4;
    if (r != 0)
        PR_ERR("gw_engineer_add_sub_dev_to_list error:%d", r);
    if (r == 0) {
        r = cb.gw_cntl_init_local ? cb.gw_cntl_init_local() : -4;
        if (r != 0)
            PR_ERR("engr_gw_cntl_init_local error:%d", r);
    }
    if (r != 0) {
        PR_ERR("op_ret:%d frame_type:%u cjson format data error", r, type);
        err(s, seq, type, "inner process failed");
        engr_gw_process_status_notify(3);
        return;
    }
    if (cb.stat_set)
        cb.stat_set(2);
    int channel = 0;
    if (cb.channel_get)
        cb.channel_get(&channel);
    char out[32];
    snprintf(out, sizeof out, "{\"channel\":%d}", channel);
    PR_DEBUG("result:%s", out);
    // The reply goes out under the local key: the activation state is 2 from here on.
    ok(s, seq, type, out);
    engr_gw_process_status_notify(2);
}

void gw_unactive_req(const lan_engr_cbs &cb, int s, uint32_t seq, uint32_t type)
{
    // Only a tool that has shown it holds the key in force may unactivate the gateway.
    if (!engr_lan_socket_trusted(s)) {
        PR_ERR("gw_unactive refused: no request of this connection decrypted");
        return err(s, seq, type, "gw unactive failed");
    }
    int r = cb.gw_unactive ? cb.gw_unactive(2) : -4;
    if (r != 0) {
        PR_ERR("gw_unactive error:%d", r);
        return err(s, seq, type, "gw unactive failed");
    }
    get_gw_cntl()->gw_wsm.stat = 1;
    pal_system_sleep(500);
    ok(s, seq, type);
}

} // namespace

int engr_gw_process_status_notify(int status)
{
    ENGR_GW_PROCESS_CB cb = engr_gw_process_cb_get();
    if (cb)
        cb(status);
    return 0;
}

int engr_lan_cmd_run(int s, uint32_t seq, uint32_t type, const char *text, uint32_t len)
{
    lan_engr_cbs cb = lan_engr_cbs_get();
    cJSON *t = nullptr;
    switch (type) {
    case 7:
    case 13:
        dp_cmd(cb, s, seq, type, text, len);
        return 1;
    case 10:
    case 16:
        dp_query_dev(cb, s, seq, type, text);
        return 1;
    case 12:
        err(s, seq, type, "engineer mode cannot bind");
        return 1;
    case 14: {
        t = parse(text);
        cJSON *tp = t ? cJSON_GetObjectItem(t, "type") : nullptr, *tm = t ? cJSON_GetObjectItem(t, "time") : nullptr;
        if (!cJSON_IsNumber(tp) || !cJSON_IsNumber(tm)) {
            PR_ERR("op_ret:%d frame_type:%u cjson format data error", -8, type);
            err(s, seq, type, "data format error");
        } else if (gw_base_get_infra_cbs()->permit_join &&
                   gw_base_get_infra_cbs()->permit_join((uint8_t)(tp->valueint + 3), tm->valueint ? 1 : 0,
                                                        tm->valueint) != 1) {
            err(s, seq, type, "permit join set error");
        } else {
            ok(s, seq, type, std::string(), 0);
        }
        break;
    }
    case 15: {
        t = parse(text);
        cJSON *ssid = t ? cJSON_GetObjectItem(t, "ssid") : nullptr, *pw = t ? cJSON_GetObjectItem(t, "passwd") : nullptr;
        if (!cJSON_IsString(ssid))
            err(s, seq, type, "data format error");
        else if (!cb.wifi_ap_set || cb.wifi_ap_set(ssid->valuestring, cJSON_IsString(pw) ? pw->valuestring : nullptr))
            err(s, seq, type, "inner process failed");
        else
            ok(s, seq, type, std::string(), 0);
        break;
    }
    case 17: {
        t = parse(text);
        cJSON *sid = t ? cJSON_GetObjectItem(t, "sid") : nullptr, *gid = t ? cJSON_GetObjectItem(t, "gid") : nullptr;
        PR_DEBUG("Rev SCENE CMD. Data:%s", text ? text : "");
        if (!cJSON_IsString(sid) || !cJSON_IsString(gid)) {
            err(s, seq, type, "data format error");
        } else if (gw_base_get_infra_cbs()->scene_action &&
                   gw_base_get_infra_cbs()->scene_action(2, "FFFFFFFFFFFFFFFF", gid->valuestring,
                                                         sid->valuestring) != 0) {
            PR_ERR("scene execute fails");
            PR_ERR("recv scene exec error");
            err(s, seq, type, "scene execute error");
        } else {
            ok(s, seq, type, std::string(), 0);
        }
        break;
    }
    case 18: {
        PR_DEBUG("Rev Query Dp Data:%s", text ? text : "");
        t = parse(text);
        int r = !t ? -8 : cb.dp_query ? cb.dp_query(cJSON_GetObjectItem(t, "cid"), cJSON_GetObjectItem(t, "dpId")) : -4;
        if (!t)
            err(s, seq, type, "data format error");
        else if (r != 0) {
            PR_ERR("sf_respone_obj_dp_query error:%d", r);
            err(s, seq, type, "query dp failed");
        } else
            ok(s, seq, type, std::string(), 0);
        break;
    }
    case 19: {
        t = parse(text);
        cJSON *id = t ? cJSON_GetObjectItem(t, "sceneId") : nullptr;
        PR_DEBUG("Rev ENGR_FRM_COM_SCENE_EXEC Cmd %s", text ? text : "");
        if (!cJSON_IsString(id))
            err(s, seq, type, "data format error");
        else {
            if (cb.scene_exe_by_id)
                cb.scene_exe_by_id(id->valuestring);
            ok(s, seq, type, std::string(), 0);
        }
        break;
    }
    case 208:
    case 244: {
        PR_DEBUG(type == 208 ? "Rev Grp Oper Cmd" : "Rev Scene Oper Cmd");
        t = parse(text);
        if (!t)
            return err(s, seq, type, "data format error"), 1;
        int (*post)(cJSON *) = type == 208 ? cb.group_post : cb.scene_post;
        int r = post ? post(t) : (cJSON_Delete(t), -4);
        t = nullptr;
        if (r != 0) {
            PR_ERR(type == 208 ? "sf_send_grp_oper_cmd error:%d" : "sf_send_scene_oper_cmd error:%d", r);
            err(s, seq, type, type == 208 ? "group oper failed" : "scene oper failed");
        }
        break;
    }
    case 209: {
        PR_DEBUG("Rev Grp Exec Cmd");
        t = parse(text);
        if (!t || !cJSON_GetObjectItem(t, "dps")) {
            err(s, seq, type, "data format error");
            break;
        }
        PR_DEBUG("Rev Grp Cmd. Send to User");
        int r = cb.dev_cmd_send ? cb.dev_cmd_send(t) : (cJSON_Delete(t), -4);
        t = nullptr;
        if (r == 0)
            ok(s, seq, type);
        break;
    }
    case 224:
        online_list(cb, s, seq, type);
        return 1;
    case 226: {
        t = parse(text);
        const char *e = nullptr;
        int r = !t ? -8 : cb.linkage_sync_check ? cb.linkage_sync_check(0, t, &e) : -4;
        if (!t)
            err(s, seq, type, "data format error");
        else if (r != 0) {
            PR_ERR("error result: %s", e ? e : "unknow error");
            err(s, seq, type, e ? e : "unknow error");
        } else
            ok(s, seq, type);
        break;
    }
    case 229:
        engr_lan_dev_upgrade_query(s, seq, type, text);
        return 1;
    case 230:
        __lan_dev_upgrade(s, seq, type, text);
        return 1;
    case 231:
        engr_lan_upgrade_data_recv(s, seq, type, (const uint8_t *)text, len);
        return 1;
    case 250:
        engr_lan_gw_upgrade_query(s, seq, type, text);
        return 1;
    case 240:
        user_bind(cb, s, seq, type, text, len);
        return 1;
    case 241:
        product_list(cb, s, seq, type);
        return 1;
    case 242: {
        t = parse(text);
        cJSON *cid = t ? cJSON_GetObjectItem(t, "cid") : nullptr;
        if (!cJSON_IsString(cid)) {
            PR_ERR("error result: %s, data: %s", "data format error", "<request>");
            err(s, seq, type, "data format error");
            break;
        }
        PR_NOTICE("delete cid:%s", cid->valuestring);
        if (!get_dev_cntl(cid->valuestring)) {
            PR_ERR("dev id %s can't be found", cid->valuestring);
        } else {
            if (gw_base_get_infra_cbs()->dev_remove)
                gw_base_get_infra_cbs()->dev_remove(cid->valuestring, 0);
            int r = cb.dev_remove ? cb.dev_remove(cid->valuestring) : -4;
            if (r != 0)
                PR_ERR("gw_unbind_device_inner err:%d", r);
        }
        ok(s, seq, type, std::string(text, len));
        break;
    }
    case 245:
    case 246: {
        char path[ENGR_PATH_MAX];
        bool cloud = type == 245;
        if (!engr_file(cb, cloud ? "cloud.config" : "app.config", path) || file_write(path, text ? text : "", len) != 0) {
            err(s, seq, type, cloud ? "download cloud config error" : "download app config error");
            break;
        }
        if (cloud && engineer_stat_set(cb) != 0) {
            err(s, seq, type, "sync config error");
            break;
        }
        ok(s, seq, type);
        if (cloud) {
            PR_NOTICE("notify user the end of engineer");
            if (cb.finished)
                cb.finished();
        }
        break;
    }
    case 247: {
        char path[ENGR_PATH_MAX];
        std::string body;
        FILE *f = engr_file(cb, "app.config", path) ? fopen(pkl_path_s(path).c_str(), "rb") : nullptr;
        if (!f) {
            err(s, seq, type, "read config error");
            break;
        }
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            body.append(buf, n);
        fclose(f);
        ok(s, seq, type, body);
        break;
    }
    case 248: {
        t = parse(text);
        cJSON *cid = t ? cJSON_GetObjectItem(t, "cid") : nullptr;
        if (!cJSON_IsString(cid)) {
            err(s, seq, type, "{\"cid\":\"xxxxxx\",\"reason\":\"Json Parse Fails\"}");
            break;
        }
        std::string id = cid->valuestring;
        int r = cb.scene_panel_send ? cb.scene_panel_send(t) : (cJSON_Delete(t), -4);
        t = nullptr;
        if (r != 0) {
            PR_ERR("sf_send_scene_panel_cmd error:%d", r);
            err(s, seq, type, ("{\"cid\":\"" + id + "\",\"reason\":\"set panel cmd error\"}").c_str());
        }
        break;
    }
    case 249:
        gw_unactive_req(cb, s, seq, type);
        return 1;
    case 251:
        return 1;
    case 252: {
        t = parse(text);
        cJSON *ch = t ? cJSON_GetObjectItem(t, "channel") : nullptr;
        int r = !cJSON_IsNumber(ch) ? -2 : cb.channel_set ? cb.channel_set(ch->valueint) : 0;
        if (r != 0)
            err(s, seq, type, "set channel error");
        else
            ok(s, seq, type);
        break;
    }
    case 253: {
        int channel = 0;
        int r = cb.channel_get ? cb.channel_get(&channel) : 0;
        if (r != 0) {
            PR_ERR("get channel error:%d", r);
            err(s, seq, type, "get channel error");
        } else {
            char out[32];
            snprintf(out, sizeof out, "{\"channel\":%d}", channel);
            ok(s, seq, type, out);
        }
        return 1;
    }
    case 254:
        engr_lan_log_request(s, seq, type);
        return 1;
    default:
        return 0;
    }
    cJSON_Delete(t);
    return 1;
}

int engr_lan_sub_dev_bind_report(const char *cid, const char *pid)
{
    if (!cid || !pid)
        return -2;
    char buf[128];
    snprintf(buf, sizeof buf, "{\"products\":[{\"cid\":\"%s\",\"pid\":\"%s\"}]}", cid, pid);
    PR_DEBUG("data:%s", buf);
    return engr_lan_data_report_cb(243, 0, buf, (uint32_t)strlen(buf));
}

int engr_lan_sub_dev_unbind_report(const char *cid)
{
    if (!cid)
        return -2;
    char buf[128];
    snprintf(buf, sizeof buf, "{\"cid\":\"%s\"}", cid);
    PR_DEBUG("data:%s", buf);
    return engr_lan_data_report_cb(228, 0, buf, (uint32_t)strlen(buf));
}

int engr_lan_gw_reset_report(void)
{
    char buf[128];
    snprintf(buf, sizeof buf, "{\"cid\":\"%s\"}", get_gw_cntl()->gw_if.id);
    PR_DEBUG("data:%s", buf);
    return engr_lan_data_report_cb(227, 0, buf, (uint32_t)strlen(buf));
}
