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

// The frame types of the installer's tool: requests, and the notices the gateway sends.
enum : uint32_t {
    ENGR_FRM_DP_CMD = 7,
    ENGR_FRM_DP_QUERY = 10,
    ENGR_FRM_USER_BIND = 12,
    ENGR_FRM_DP_CMD_NEW = 13,
    ENGR_FRM_PERMIT_JOIN = 14,
    ENGR_FRM_WIFI_SET = 15,
    ENGR_FRM_DP_QUERY_NEW = 16,
    ENGR_FRM_SCENE_CMD = 17,
    ENGR_FRM_DP_QUERY_ID = 18,
    ENGR_FRM_COM_SCENE_EXEC = 19,
    ENGR_FRM_GROUP_OPER = 208,
    ENGR_FRM_GROUP_EXEC = 209,
    ENGR_FRM_DEV_ONLINE_STAT = 224,
    ENGR_FRM_LINKAGE_SYNC = 226,
    ENGR_FRM_GW_RESET_REPORT = 227,
    ENGR_FRM_DEV_UNBIND_REPORT = 228,
    ENGR_FRM_DEV_UPGRADE_QUERY = 229,
    ENGR_FRM_UPGRADE_START = 230,
    ENGR_FRM_UPGRADE_DATA = 231,
    FRM_USER_BIND_REQ_ENGR = 240,
    ENGR_FRM_DEV_LIST = 241,
    ENGR_FRM_DEV_DELETE = 242,
    ENGR_FRM_DEV_BIND_REPORT = 243,
    ENGR_FRM_SCENE_OPER = 244,
    ENGR_FRM_CLOUD_CONFIG = 245,
    ENGR_FRM_APP_CONFIG = 246,
    ENGR_FRM_APP_CONFIG_GET = 247,
    ENGR_FRM_SCENE_PANEL = 248,
    ENGR_FRM_GW_UNACTIVE = 249,
    ENGR_FRM_GW_UPGRADE_QUERY = 250,
    ENGR_FRM_IGNORED = 251,
    ENGR_FRM_CHANNEL_SET = 252,
    ENGR_FRM_CHANNEL_GET = 253,
    FRM_GET_KORA_LOG = 254,
};

cJSON *parse(const char *text) { return text ? cJSON_Parse(text) : nullptr; }

// A service that takes a tree over; an empty slot frees it and counts as a failed service (-4).
int hand_over(int (*svc)(cJSON *), cJSON *tree) { return svc ? svc(tree) : (cJSON_Delete(tree), -4); }

// One request being handled: where its answers go, its text and, for the types that read JSON,
// its tree (null when the text is no JSON; a handler that hands the tree on clears it).
struct engr_req {
    int s;
    uint32_t seq;
    uint32_t type;
    const char *text;
    uint32_t len;
    lan_engr_cbs cb;
    cJSON *tree;

    // An answer with return code 0, its data under the agent's key (an empty one carries none).
    void ok(const std::string &data = std::string()) const
    {
        __mlp_gw_tcp_send(s, seq, type, 0, (const uint8_t *)data.data(), (uint32_t)data.size(), 1);
    }
    // An answer with return code 1 and the error text: 1, the handler's "answered".
    int err(const char *e) const
    {
        __mlp_gw_tcp_send(s, seq, type, 1, (const uint8_t *)e, (uint32_t)strlen(e), 1);
        return 1;
    }
    cJSON *member(const char *name) const { return tree ? cJSON_GetObjectItem(tree, name) : nullptr; }
    int hand_tree_over(int (*svc)(cJSON *))
    {
        cJSON *t = tree;
        tree = nullptr;
        return hand_over(svc, t);
    }
    const char *text_or_empty() const { return text ? text : ""; }
};

// A handler: 0 when the work succeeded (a row with ROW_ACK is then answered with an empty
// ok), else nonzero once it has answered what the failure calls for (or chosen silence).
typedef int (*engr_handler)(engr_req &r);

// What a row says of its type besides the handler.
enum : uint8_t {
    ROW_CLEAR = 1, // the payload comes as it is, not decrypted (own cipher, raw bytes or none)
    ROW_JSON = 2,  // the handler reads the text parsed as JSON
    ROW_ACK = 4,   // success is answered with an empty ok
};

struct engr_cmd_row {
    uint32_t type;
    uint8_t flags;
    engr_handler run;
};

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

std::string channel_text(int channel)
{
    char out[32];
    snprintf(out, sizeof out, "{\"channel\":%d}", channel);
    return out;
}

// 7, 13: a data-point command in the "3.3" data form; a hand-over failure goes unanswered.
int dp_cmd(engr_req &r)
{
    if (get_gw_ext_stat() == 3) {
        PR_ERR("gw is upgrade %d.Cannot handle", 3);
        return r.err("device is upgrading...");
    }
    char *text = nullptr;
    if (!r.cb.unpack || r.cb.unpack((const uint8_t *)r.text, r.len, &text) != 0)
        return r.err("parse data error");
    cJSON *tree = parse(text);
    pal_free(text);
    if (!tree || !cJSON_GetObjectItem(tree, "dps")) {
        cJSON_Delete(tree);
        return r.err("data format error");
    }
    int ret = hand_over(r.cb.dev_cmd_send, tree);
    if (ret != 0)
        PR_ERR("send_gw_dev_cmd error:%d", ret);
    return ret;
}

// 10, 16: the data points of "cid", or of the gateway itself.
int dp_query_dev(engr_req &r)
{
    if (!r.tree)
        return r.err("data format error");
    cJSON *cid = r.member("cid");
    DEV_CNTL_N_S *dev = cJSON_IsString(cid) ? get_dev_cntl(cid->valuestring) : get_gw_dev_cntl();
    if (!dev)
        return r.err("devid not found");
    char *out = r.cb.dp_json_get ? r.cb.dp_json_get(dev) : nullptr;
    if (!out)
        return r.err("json obj data unvalid");
    PR_DEBUG("Send Query To App:%s", out);
    r.ok(out);
    pal_free(out);
    return 0;
}

int user_bind_refused(engr_req &r) { return r.err("engineer mode cannot bind"); }

int permit_join(engr_req &r)
{
    cJSON *tp = r.member("type"), *tm = r.member("time");
    if (!cJSON_IsNumber(tp) || !cJSON_IsNumber(tm)) {
        PR_ERR("op_ret:%d frame_type:%u cjson format data error", -8, r.type);
        return r.err("data format error");
    }
    GW_PERMIT_JOIN_CB join = gw_base_get_infra_cbs()->permit_join;
    if (join && join((uint8_t)(tp->valueint + 3), tm->valueint ? 1 : 0, tm->valueint) != 1)
        return r.err("permit join set error");
    return 0;
}

int wifi_set(engr_req &r)
{
    cJSON *ssid = r.member("ssid"), *pw = r.member("passwd");
    if (!cJSON_IsString(ssid))
        return r.err("data format error");
    if (!r.cb.wifi_ap_set || r.cb.wifi_ap_set(ssid->valuestring, cJSON_IsString(pw) ? pw->valuestring : nullptr))
        return r.err("inner process failed");
    return 0;
}

int scene_cmd(engr_req &r)
{
    cJSON *sid = r.member("sid"), *gid = r.member("gid");
    PR_DEBUG("Rev SCENE CMD. Data:%s", r.text_or_empty());
    if (!cJSON_IsString(sid) || !cJSON_IsString(gid))
        return r.err("data format error");
    GW_SCENE_ACTION_CB act = gw_base_get_infra_cbs()->scene_action;
    if (act && act(2, "FFFFFFFFFFFFFFFF", gid->valuestring, sid->valuestring) != 0) {
        PR_ERR("scene execute fails");
        PR_ERR("recv scene exec error");
        return r.err("scene execute error");
    }
    return 0;
}

// 18: the service reports the chosen data points itself.
int dp_query_id(engr_req &r)
{
    PR_DEBUG("Rev Query Dp Data:%s", r.text_or_empty());
    if (!r.tree)
        return r.err("data format error");
    int ret = r.cb.dp_query ? r.cb.dp_query(r.member("cid"), r.member("dpId")) : -4;
    if (ret != 0) {
        PR_ERR("sf_respone_obj_dp_query error:%d", ret);
        return r.err("query dp failed");
    }
    return 0;
}

int scene_exec(engr_req &r)
{
    cJSON *id = r.member("sceneId");
    PR_DEBUG("Rev ENGR_FRM_COM_SCENE_EXEC Cmd %s", r.text_or_empty());
    if (!cJSON_IsString(id))
        return r.err("data format error");
    if (r.cb.scene_exe_by_id)
        r.cb.scene_exe_by_id(id->valuestring);
    return 0;
}

// 208, 244: posted to the group-scene service, whose result comes later as a notice.
int oper_post(engr_req &r, int (*post)(cJSON *), const char *svc, const char *fail)
{
    if (!r.tree)
        return r.err("data format error");
    int ret = r.hand_tree_over(post);
    if (ret != 0) {
        PR_ERR("%s error:%d", svc, ret);
        return r.err(fail);
    }
    return 0;
}

int group_oper(engr_req &r)
{
    PR_DEBUG("Rev Grp Oper Cmd");
    return oper_post(r, r.cb.group_post, "sf_send_grp_oper_cmd", "group oper failed");
}

int scene_oper(engr_req &r)
{
    PR_DEBUG("Rev Scene Oper Cmd");
    return oper_post(r, r.cb.scene_post, "sf_send_scene_oper_cmd", "scene oper failed");
}

// 209: a group's data-point command; a hand-over failure goes unanswered.
int group_exec(engr_req &r)
{
    PR_DEBUG("Rev Grp Exec Cmd");
    if (!r.member("dps"))
        return r.err("data format error");
    PR_DEBUG("Rev Grp Cmd. Send to User");
    return r.hand_tree_over(r.cb.dev_cmd_send);
}

void append_ids(std::string &t, char **ids, int n)
{
    for (int i = 0; i < n; i++) {
        t += std::string(i ? "," : "") + "\"" + ids[i] + "\"";
        pal_free(ids[i]);
    }
}

int online_list(engr_req &r)
{
    char **on = nullptr, **off = nullptr;
    int non = 0, noff = 0;
    if (!r.cb.online_list || r.cb.online_list(&on, &non, &off, &noff) != 0)
        return r.err("get subdev online status fails");
    if (non == 0 && noff == 0) {
        pal_free(on);
        pal_free(off);
        return r.err("online_dev and offline_dev is null");
    }
    std::string t = "{\"online\":[";
    append_ids(t, on, non);
    t += "], \"offline\":[";
    append_ids(t, off, noff);
    t += "]}";
    pal_free(on);
    pal_free(off);
    PR_DEBUG("data len:%u, data:%s", (unsigned)t.size(), t.c_str());
    r.ok(t);
    return 0;
}

int linkage_sync(engr_req &r)
{
    if (!r.tree)
        return r.err("data format error");
    const char *e = nullptr;
    int ret = r.cb.linkage_sync_check ? r.cb.linkage_sync_check(0, r.tree, &e) : -4;
    if (ret != 0) {
        PR_ERR("error result: %s", e ? e : "unknow error");
        return r.err(e ? e : "unknow error");
    }
    return 0;
}

// The upgrade commands and the log download answer in the upgrade module.
int dev_upgrade_query(engr_req &r) { return engr_lan_dev_upgrade_query(r.s, r.seq, r.type, r.text); }
int upgrade_start(engr_req &r) { return __lan_dev_upgrade(r.s, r.seq, r.type, r.text); }
int upgrade_data(engr_req &r) { return engr_lan_upgrade_data_recv(r.s, r.seq, r.type, (const uint8_t *)r.text, r.len); }
int gw_upgrade_query(engr_req &r) { return engr_lan_gw_upgrade_query(r.s, r.seq, r.type, r.text); }
int log_request(engr_req &r) { return engr_lan_log_request(r.s, r.seq, r.type); }

// The bind's list saved, then the gateway set up from the engineering data: 0 or the failing code.
int bind_list_take(const engr_req &r)
{
    int ret = r.cb.sub_dev_list_save ? r.cb.sub_dev_list_save(r.text, r.len) : -4;
    if (ret != 0) {
        PR_ERR("gw_engineer_add_sub_dev_to_list error:%d", ret);
        return ret;
    }
    ret = r.cb.gw_cntl_init_local ? r.cb.gw_cntl_init_local() : -4;
    if (ret != 0)
        PR_ERR("engr_gw_cntl_init_local error:%d", ret);
    return ret;
}

// 240: the installer's sub-device list; the gateway is then set up locally (state 2), so the
// reply already goes out under the local key.
int user_bind(engr_req &r)
{
    PR_NOTICE("FRM_USER_BIND_REQ_ENGR");
    engr_gw_process_status_notify(0);
    if (!r.member("products")) {
        PR_ERR("Json Parse Fails %s", "<request>");
        r.err("Json Parse Fails");
        engr_gw_process_status_notify(3);
        return 1;
    }
    engr_gw_process_status_notify(1);
    int ret = bind_list_take(r);
    if (ret != 0) {
        PR_ERR("op_ret:%d frame_type:%u cjson format data error", ret, r.type);
        r.err("inner process failed");
        engr_gw_process_status_notify(3);
        return 1;
    }
    if (r.cb.stat_set)
        r.cb.stat_set(2);
    int channel = 0;
    if (r.cb.channel_get)
        r.cb.channel_get(&channel);
    std::string out = channel_text(channel);
    PR_DEBUG("result:%s", out.c_str());
    r.ok(out);
    engr_gw_process_status_notify(2);
    return 0;
}

void product_cb(const char *id, const char *pid, int bound, void *arg)
{
    std::string *t = (std::string *)arg;
    if (!bound)
        return;
    if (t->back() == '}')
        *t += ",";
    *t += std::string("{\"cid\":\"") + id + "\",\"pid\":\"" + (pid ? pid : "") + "\"}";
}

int product_list(engr_req &r)
{
    std::string t = "{\"products\":[";
    if (r.cb.dev_walk)
        r.cb.dev_walk(product_cb, &t);
    t += "]}";
    PR_DEBUG("data:%s", t.c_str());
    r.ok(t);
    return 0;
}

// 242: the request is echoed whether or not the device existed and its unbind succeeded.
int dev_delete(engr_req &r)
{
    cJSON *cid = r.member("cid");
    if (!cJSON_IsString(cid)) {
        PR_ERR("error result: %s, data: %s", "data format error", "<request>");
        return r.err("data format error");
    }
    PR_NOTICE("delete cid:%s", cid->valuestring);
    if (!get_dev_cntl(cid->valuestring)) {
        PR_ERR("dev id %s can't be found", cid->valuestring);
    } else {
        if (gw_base_get_infra_cbs()->dev_remove)
            gw_base_get_infra_cbs()->dev_remove(cid->valuestring, 0);
        int ret = r.cb.dev_remove ? r.cb.dev_remove(cid->valuestring) : -4;
        if (ret != 0)
            PR_ERR("gw_unbind_device_inner err:%d", ret);
    }
    r.ok(std::string(r.text, r.len));
    return 0;
}

// The request text into a file of the engineering folder: 0, or 1 once the failure is answered.
int config_store(engr_req &r, const char *name, const char *fail)
{
    char path[ENGR_PATH_MAX];
    if (!engr_file(r.cb, name, path) || file_write(path, r.text_or_empty(), r.len) != 0)
        return r.err(fail);
    return 0;
}

// 245: the last step of the engineering: answered before the engineering mode is told.
int cloud_config(engr_req &r)
{
    if (config_store(r, "cloud.config", "download cloud config error") != 0)
        return 1;
    if (engineer_stat_set(r.cb) != 0)
        return r.err("sync config error");
    r.ok();
    PR_NOTICE("notify user the end of engineer");
    if (r.cb.finished)
        r.cb.finished();
    return 0;
}

// 246: a text beyond the bound is refused before anything is written.
int app_config(engr_req &r)
{
    if (r.len > ENGR_APP_CONFIG_MAX) {
        PR_ERR("app config of %u bytes refused: at most %u", r.len, ENGR_APP_CONFIG_MAX);
        return r.err("download app config error");
    }
    return config_store(r, "app.config", "download app config error");
}

int app_config_get(engr_req &r)
{
    char path[ENGR_PATH_MAX];
    FILE *f = engr_file(r.cb, "app.config", path) ? fopen(pkl_path_s(path).c_str(), "rb") : nullptr;
    if (!f)
        return r.err("read config error");
    std::string body;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        body.append(buf, n);
    fclose(f);
    r.ok(body);
    return 0;
}

// 248: handed to the scene panel service, whose result comes later as a notice.
int scene_panel(engr_req &r)
{
    cJSON *cid = r.member("cid");
    if (!cJSON_IsString(cid))
        return r.err("{\"cid\":\"xxxxxx\",\"reason\":\"Json Parse Fails\"}");
    std::string id = cid->valuestring;
    int ret = r.hand_tree_over(r.cb.scene_panel_send);
    if (ret != 0) {
        PR_ERR("sf_send_scene_panel_cmd error:%d", ret);
        return r.err(("{\"cid\":\"" + id + "\",\"reason\":\"set panel cmd error\"}").c_str());
    }
    return 0;
}

int gw_unactive_req(engr_req &r)
{
    // Only a tool that has shown it holds the key in force may unactivate the gateway.
    if (!engr_lan_socket_trusted(r.s)) {
        PR_ERR("gw_unactive refused: no request of this connection decrypted");
        return r.err("gw unactive failed");
    }
    int ret = r.cb.gw_unactive ? r.cb.gw_unactive(2) : -4;
    if (ret != 0) {
        PR_ERR("gw_unactive error:%d", ret);
        return r.err("gw unactive failed");
    }
    get_gw_cntl()->gw_wsm.stat = 1;
    pal_system_sleep(500);
    return 0;
}

int ignored(engr_req &) { return 0; }

// 252, 253: no channel callback counts as success.
int channel_set(engr_req &r)
{
    cJSON *ch = r.member("channel");
    int ret = !cJSON_IsNumber(ch) ? -2 : r.cb.channel_set ? r.cb.channel_set(ch->valueint) : 0;
    return ret != 0 ? r.err("set channel error") : 0;
}

int channel_get(engr_req &r)
{
    int channel = 0;
    int ret = r.cb.channel_get ? r.cb.channel_get(&channel) : 0;
    if (ret != 0) {
        PR_ERR("get channel error:%d", ret);
        return r.err("get channel error");
    }
    r.ok(channel_text(channel));
    return 0;
}

// Every type with a handler of its own; the others go to the extension table.
const engr_cmd_row kRows[] = {
    {ENGR_FRM_DP_CMD, ROW_CLEAR | ROW_ACK, dp_cmd},
    {ENGR_FRM_DP_QUERY, ROW_JSON, dp_query_dev},
    {ENGR_FRM_USER_BIND, 0, user_bind_refused},
    {ENGR_FRM_DP_CMD_NEW, ROW_CLEAR | ROW_ACK, dp_cmd},
    {ENGR_FRM_PERMIT_JOIN, ROW_JSON | ROW_ACK, permit_join},
    {ENGR_FRM_WIFI_SET, ROW_JSON | ROW_ACK, wifi_set},
    {ENGR_FRM_DP_QUERY_NEW, ROW_JSON, dp_query_dev},
    {ENGR_FRM_SCENE_CMD, ROW_JSON | ROW_ACK, scene_cmd},
    {ENGR_FRM_DP_QUERY_ID, ROW_JSON | ROW_ACK, dp_query_id},
    {ENGR_FRM_COM_SCENE_EXEC, ROW_JSON | ROW_ACK, scene_exec},
    {ENGR_FRM_GROUP_OPER, ROW_JSON, group_oper},
    {ENGR_FRM_GROUP_EXEC, ROW_JSON | ROW_ACK, group_exec},
    {ENGR_FRM_DEV_ONLINE_STAT, ROW_CLEAR, online_list},
    {ENGR_FRM_LINKAGE_SYNC, ROW_JSON | ROW_ACK, linkage_sync},
    {ENGR_FRM_DEV_UPGRADE_QUERY, 0, dev_upgrade_query},
    {ENGR_FRM_UPGRADE_START, 0, upgrade_start},
    {ENGR_FRM_UPGRADE_DATA, ROW_CLEAR, upgrade_data},
    {FRM_USER_BIND_REQ_ENGR, ROW_JSON, user_bind},
    {ENGR_FRM_DEV_LIST, ROW_CLEAR, product_list},
    {ENGR_FRM_DEV_DELETE, ROW_JSON, dev_delete},
    {ENGR_FRM_SCENE_OPER, ROW_JSON, scene_oper},
    {ENGR_FRM_CLOUD_CONFIG, 0, cloud_config},
    {ENGR_FRM_APP_CONFIG, ROW_ACK, app_config},
    {ENGR_FRM_APP_CONFIG_GET, ROW_CLEAR, app_config_get},
    {ENGR_FRM_SCENE_PANEL, ROW_JSON, scene_panel},
    {ENGR_FRM_GW_UNACTIVE, ROW_CLEAR | ROW_ACK, gw_unactive_req},
    {ENGR_FRM_GW_UPGRADE_QUERY, 0, gw_upgrade_query},
    {ENGR_FRM_IGNORED, 0, ignored},
    {ENGR_FRM_CHANNEL_SET, ROW_JSON | ROW_ACK, channel_set},
    {ENGR_FRM_CHANNEL_GET, ROW_CLEAR, channel_get},
    {FRM_GET_KORA_LOG, ROW_CLEAR, log_request},
};

const engr_cmd_row *row_find(uint32_t type)
{
    for (const engr_cmd_row &row : kRows)
        if (row.type == type)
            return &row;
    return nullptr;
}

} // namespace

int engr_gw_process_status_notify(int status)
{
    ENGR_GW_PROCESS_CB cb = engr_gw_process_cb_get();
    if (cb)
        cb(status);
    return 0;
}

int engr_lan_cmd_payload_encrypted(uint32_t type)
{
    const engr_cmd_row *row = row_find(type);
    return !row || !(row->flags & ROW_CLEAR);
}

int engr_lan_cmd_run(int s, uint32_t seq, uint32_t type, const char *text, uint32_t len)
{
    const engr_cmd_row *row = row_find(type);
    if (!row)
        return 0;
    engr_req r = {s, seq, type, text, len, lan_engr_cbs_get(), nullptr};
    if (row->flags & ROW_JSON)
        r.tree = parse(text);
    if (row->run(r) == 0 && (row->flags & ROW_ACK))
        r.ok();
    cJSON_Delete(r.tree);
    return 1;
}

int engr_lan_sub_dev_bind_report(const char *cid, const char *pid)
{
    if (!cid || !pid)
        return -2;
    char buf[128];
    snprintf(buf, sizeof buf, "{\"products\":[{\"cid\":\"%s\",\"pid\":\"%s\"}]}", cid, pid);
    PR_DEBUG("data:%s", buf);
    return engr_lan_data_report_cb(ENGR_FRM_DEV_BIND_REPORT, 0, buf, (uint32_t)strlen(buf));
}

int engr_lan_sub_dev_unbind_report(const char *cid)
{
    if (!cid)
        return -2;
    char buf[128];
    snprintf(buf, sizeof buf, "{\"cid\":\"%s\"}", cid);
    PR_DEBUG("data:%s", buf);
    return engr_lan_data_report_cb(ENGR_FRM_DEV_UNBIND_REPORT, 0, buf, (uint32_t)strlen(buf));
}

int engr_lan_gw_reset_report(void)
{
    char buf[128];
    snprintf(buf, sizeof buf, "{\"cid\":\"%s\"}", get_gw_cntl()->gw_if.id);
    PR_DEBUG("data:%s", buf);
    return engr_lan_data_report_cb(ENGR_FRM_GW_RESET_REPORT, 0, buf, (uint32_t)strlen(buf));
}
