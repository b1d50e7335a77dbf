// Sub-device commands of the cloud and of the LAN.
#include "subdev_mq.h"

#include "subdev_com_topo.h"

#include "base_event.h"
#include "gw_base.h"
#include "group_scene_serve.h"
#include "kora_gw_protocol_mgr.h"
#include "lan_pro_cntl.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_core.h"
#include "subdev_limit.h"
#include "thread_pool.h"

#include <string.h>
#include <strings.h>

namespace {

int answer_201(const char *text)
{
    return mqc_prot_data_rept(SUBDEV_MQ_PRO_ADD_ANSWER, text, 0, 0, nullptr, nullptr);
}

cJSON *data_of(cJSON *root) { return root ? cJSON_GetObjectItemCaseSensitive(root, "data") : nullptr; }

} // namespace

int subdev_mq_unbind(cJSON *root)
{
    PR_NOTICE("Rev Device Unbind Cmd");
    cJSON *cid = cJSON_GetObjectItemCaseSensitive(data_of(root), "cid");
    if (!cJSON_IsString(cid) || !cid->valuestring) {
        PR_ERR("cid null");
        return -1;
    }
    const char *id = cid->valuestring;
    cJSON *type = cJSON_GetObjectItemCaseSensitive(root, "type");
    if (cJSON_IsString(type) && type->valuestring && !strcasecmp(type->valuestring, "reset_factory")) {
        PR_NOTICE("sub_dev[%s] reset", id);
        char msg[27] = {0};
        msg[0] = 1;
        strncpy(msg + 1, id, 25);
        int r = gw_subdev_reset_async(msg);
        if (r != 0) {
            PR_ERR("gw_unregister err:%d", r);
            return -1;
        }
        return 0;
    }
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (cbs->dev_remove) {
        PR_NOTICE("Tell User To Del Dev:%s", id);
        cbs->dev_remove(id, 0);
    }
    int r = group_scene_serve_dev_del(id);
    if (r != 0)
        PR_ERR("group_scene_serve_dev_del err:%d", r);
    r = gw_subdev_unbind(id);
    if (r != 0)
        PR_ERR("unbind dev err:%d", r);
    return 0;
}

int subdev_mq_wakeup(cJSON *root)
{
    PR_NOTICE("Rev Device Wakeup Cmd");
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(data_of(root), "cacheDevs");
    if (!devs) {
        PR_ERR("para null");
        return -1;
    }
    if (!gw_base_get_infra_cbs()->dev_wakeup)
        return 0;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, devs)
    {
        subdev_node *n = nullptr;
        if (cJSON_IsString(e) && subdev_core_find_node(e->valuestring, &n) == 0)
            n->cache_flag = 1;
    }
    return 0;
}

int subdev_mq_add(cJSON *root)
{
    PR_NOTICE("Rev Device Add Cmd");
    cJSON *data = data_of(root);
    cJSON *type = cJSON_GetObjectItemCaseSensitive(data, "type");
    cJSON *tm = cJSON_GetObjectItemCaseSensitive(data, "time");
    if (!cJSON_IsNumber(type) || !cJSON_IsNumber(tm)) {
        PR_ERR("para null");
        return -1;
    }
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (!cbs->permit_join)
        return 0;
    uint8_t gpd = 0;
    int r = type->valueint < 0 || type->valueint > 255 ? -2 : gw_get_gpd_type((uint8_t)type->valueint, &gpd);
    if (r != 0) {
        PR_ERR("unknown type %d %d", type->valueint, r);
        return -1;
    }
    uint32_t t = tm->valuedouble > 0 ? (uint32_t)tm->valuedouble : 0;
    int permit = t != 0;
    if (permit && subdev_limit_is_cnt_over_max()) {
        PR_ERR("sub-devive cnt over max, cur:%d", (int)subdev_limit_get_dev_cnt());
        return answer_201("{\"type\":0,\"errorCode\":1}");
    }
    qx_publish_event(SUBDEV_EVT_GW_ADD_NOTIFY, &t);
    PR_NOTICE("Tell User To Add Device Type:%d Permit:%d Time:%u", gpd, permit, t);
    qx_publish_event(SUBDEV_EVT_GW_ADD_SUBDEV, root);
    if (cbs->permit_join(gpd, permit, (int)t) == 1) {
        r = answer_201("{\"type\":\"0\"}");
        if (r != 0) {
            PR_ERR("mqc_prot_data_rept err:%d", r);
            return -1;
        }
    }
    return 0;
}

int subdev_mq_topo(cJSON *root)
{
    char *text = root ? cJSON_PrintUnformatted(root) : nullptr;
    if (!text) {
        PR_ERR("json null.");
        return -1;
    }
    int r = com_topo_upd(text, (unsigned)strlen(text) + 1);
    cJSON_free(text);
    if (r != 0)
        PR_ERR("com_topo_upd err:%d", r);
    return r;
}

int subdev_mq_app_cmd(cJSON *root)
{
    PR_NOTICE("rev mq cmd 28.");
    cJSON *data = data_of(root);
    cJSON *code = cJSON_GetObjectItemCaseSensitive(data, "code");
    cJSON *inner = cJSON_GetObjectItemCaseSensitive(data, "data");
    if (!data || !cJSON_IsNumber(code) || !inner) {
        PR_ERR("para null");
        return -1;
    }
    char *text = cJSON_PrintUnformatted(inner);
    if (!text) {
        PR_ERR("json null");
        return -1;
    }
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (code->valueint == 100 && cbs->ble_cloud_data)
        cbs->ble_cloud_data(text);
    cJSON_free(text);
    return 0;
}

int __lan_cmd_handler_add_sub_dev(const char *data, const char **err)
{
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (!cbs->permit_join)
        return -1;
    PR_NOTICE("__lan_cmd_handler_add_sub_dev Data:%s", data ? data : "");
    cJSON *root = data ? cJSON_Parse(data) : nullptr;
    if (!root) {
        PR_ERR("Json err");
        if (err)
            *err = "data format error";
        return -8;
    }
    int ret = 0;
    cJSON *type = cJSON_GetObjectItemCaseSensitive(root, "type");
    cJSON *tm = cJSON_GetObjectItemCaseSensitive(root, "time");
    uint8_t gpd = 0;
    if (!cJSON_IsNumber(type) || !cJSON_IsNumber(tm)) {
        if (err)
            *err = "data format error";
        ret = -8;
    } else if (type->valueint < 0 || type->valueint > 255 || gw_get_gpd_type((uint8_t)type->valueint, &gpd) != 0) {
        PR_ERR("gw_get_gpd_type: unknown type %d", type->valueint);
        if (err)
            *err = "unknown type";
        ret = -8;
    } else {
        uint32_t t = tm->valuedouble > 0 ? (uint32_t)tm->valuedouble : 0;
        if (cbs->permit_join(gpd, t != 0, (int)t) != 1) {
            if (err)
                *err = "permit join set error";
            ret = -1;
        }
    }
    cJSON_Delete(root);
    return ret;
}


int subdev_mq_reg(void)
{
    static int done = 0; // the protocol table keeps its entries for the life of the process
    if (done)
        return 0;
    static const struct {
        int pro;
        MQ_PRO_HANDLE_CB cb;
    } tab[] = {{SUBDEV_MQ_PRO_UNBIND, subdev_mq_unbind},
               {SUBDEV_MQ_PRO_WAKEUP, subdev_mq_wakeup},
               {SUBDEV_MQ_PRO_ADD, subdev_mq_add},
               {SUBDEV_MQ_PRO_TOPO, subdev_mq_topo},
               {SUBDEV_MQ_PRO_APP_CMD, subdev_mq_app_cmd}};
    for (auto &e : tab) {
        int r = mqc_app_reg_proto_handler(e.pro, e.cb);
        if (r != 0) {
            PR_ERR("mqc_app_reg_proto_handler %d err:%d", e.pro, r);
            return r;
        }
    }
    done = 1;
    return 0;
}

int subdev_lan_cmd_reg(void)
{
    if (lan_pro_cntl_find_cb(SUBDEV_LAN_CMD_ADD) == __lan_cmd_handler_add_sub_dev)
        return 0;
    int r = lan_pro_cntl_register_cb(SUBDEV_LAN_CMD_ADD, __lan_cmd_handler_add_sub_dev);
    if (r != 0)
        PR_ERR("lan_pro_cntl_register_cb %d", r);
    return r;
}
