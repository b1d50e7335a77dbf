// The Zigbee transition: the translation engine's hooks in the Zigbee gateway core.
#include "gw_zigbee_transition.h"

#include "dp_eng_pid_table.h"
#include "gw_matter_engine.h"
#include "gw_matter_trans_file_mana.h"
#include "gw_sub_dev_table.h"
#include "gw_zigbee_transition_codec.h"
#include "kora_engr_api.h"
#include "kora_matter_eng_inf.h"
#include "kora_matter_file_map.h"
#include "kora_z3_codec.h"
#include "kora_z3_dp_report.h"
#include "kora_z3_grp_scene.h"
#include "kora_z3_hooks.h"
#include "kora_z3_uplink.h"
#include "matter_trans.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#define Z3_UDDD2_FAST_JOIN (1u << 30)

namespace {

// The device's Zigbee file key when its file is loaded: 0, else -1 (an unknown device logs).
int file_key_of(const char *dev_id, char *key, size_t size, const subdev_dev_if **out = nullptr)
{
    const subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_ERR("kora_iot_get_dev_if fail, %s", dev_id ? dev_id : "");
        return -1;
    }
    if (out)
        *out = dev;
    snprintf(key, size, "%s_%s_%d", dev->pk, dev->s_id, TRANS_FILE_PRO_ZIGBEE);
    return gw_matter_trans_file_exist(dev->pk, dev->s_id, TRANS_FILE_PRO_ZIGBEE) == 1 ? 0 : -1;
}

// The device's ProData parsed: 0 and *json (the caller deletes it), else -1.
int pro_data_of(const char *dev_id, cJSON **json, std::string *text = nullptr)
{
    char key[DP_ENGINE_FILE_KEY_LEN];
    if (file_key_of(dev_id, key, sizeof key) != 0)
        return -1;
    char *pd = nullptr;
    if (kora_dp_engine_get_pro_data(key, &pd) != 0 || !pd) {
        PR_ERR("dp_engine get zigbee pro data error.");
        return -1;
    }
    PR_DEBUG("dp_engine get zigbee pro_data :%s", pd);
    if (text)
        *text = pd;
    *json = cJSON_Parse(pd);
    pal_free(pd);
    if (!*json) {
        PR_ERR("Json is null.");
        return -1;
    }
    return 0;
}

bool num_of(const cJSON *o, const char *name, double *v)
{
    const cJSON *x = cJSON_GetObjectItemCaseSensitive(o, name);
    if (!cJSON_IsNumber(x)) {
        PR_ERR("qx_cJSON_GetObjectItem error,str:%s.", name);
        return false;
    }
    *v = x->valuedouble;
    return true;
}

// Walks "EPs": fn(element) per element; 0, -1 or -9.
template <class Fn> int eps_walk(const char *dev_id, Fn fn)
{
    cJSON *j = nullptr;
    if (pro_data_of(dev_id, &j) != 0)
        return -1;
    const cJSON *eps = cJSON_GetObjectItemCaseSensitive(j, "EPs");
    if (!cJSON_IsArray(eps)) {
        PR_ERR("qx_cJSON_GetObjectItem error,str:%s", "EPs");
        cJSON_Delete(j);
        return -9;
    }
    int n = cJSON_GetArraySize(eps);
    PR_DEBUG("eps table num:%d.", n);
    int r = 0;
    for (int i = 0; i < n && r == 0; i++) {
        const cJSON *e = cJSON_GetArrayItem(eps, i);
        if (!e) {
            PR_ERR("qx_cJSON_GetArrayItem error.");
            r = -9;
            break;
        }
        r = fn(e);
    }
    cJSON_Delete(j);
    return r;
}

// The value of name ("EPID" or "GIndx") of the elements listing the DP; the last one wins.
int dp_lookup(const char *dev_id, uint8_t dpid, const char *name, uint32_t *out, bool *found)
{
    *found = false;
    return eps_walk(dev_id, [&](const cJSON *e) {
        double v = 0;
        if (!num_of(e, name, &v))
            return -9;
        const cJSON *ids = cJSON_GetObjectItemCaseSensitive(e, "DPIDs");
        int n = cJSON_IsArray(ids) ? cJSON_GetArraySize(ids) : 0;
        if (n < 1) {
            PR_ERR("dpids_num is no correct");
            return -9;
        }
        for (int k = 0; k < n; k++) {
            double id = 0;
            if (!num_of(cJSON_GetArrayItem(ids, k), "ID", &id))
                return -9;
            if (id == dpid) {
                *out = (uint32_t)v;
                *found = true;
                break;
            }
        }
        return 0;
    });
}

void hex_copy(char *dst, const char *src)
{
    snprintf(dst, GW_ZT_VAL_LEN + 1, "%s", src);
}

// Parses one table of a ProData text: item(element, out item) per element; 0, -1 or -9.
template <class Item, class Fill>
int table_parse(const char *pro_data, const char *key, const char *count_line, const char *oom_line, Item **out,
                uint32_t *cnt, Fill fill)
{
    *out = nullptr;
    *cnt = 0;
    cJSON *j = pro_data ? cJSON_Parse(pro_data) : nullptr;
    if (!j) {
        PR_ERR("Json is null.");
        return -1;
    }
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(j, key);
    if (!cJSON_IsArray(t)) {
        PR_ERR("qx_cJSON_GetObjectItem error,str:%s", key);
        cJSON_Delete(j);
        return -9;
    }
    int n = cJSON_GetArraySize(t);
    PR_DEBUG(count_line, n);
    Item *items = n > 0 ? (Item *)pal_calloc((size_t)n, sizeof(Item)) : nullptr;
    if (n > 0 && !items) {
        PR_ERR("%s", oom_line);
        cJSON_Delete(j);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const cJSON *e = cJSON_GetArrayItem(t, i);
        int r = e ? fill(e, &items[i], i) : -9;
        if (!e)
            PR_ERR("qx_cJSON_GetArrayItem error.");
        if (r != 0) {
            pal_free(items);
            cJSON_Delete(j);
            return r;
        }
    }
    cJSON_Delete(j);
    *out = items;
    *cnt = (uint32_t)n;
    return 0;
}

bool text_val(const cJSON *e, char *out)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(e, "Val");
    if (!cJSON_IsString(v) || !v->valuestring) {
        PR_ERR("qx_cJSON_GetObjectItem error,str:%s.", "Val");
        return false;
    }
    hex_copy(out, v->valuestring);
    return true;
}

// The ProData text of a device given as its record (read as its id text).
int pro_text_of_dev(void *dev, std::string *text)
{
    const char *id = dev ? (const char *)dev : nullptr;
    cJSON *j = nullptr;
    int r = pro_data_of(id, &j, text);
    cJSON_Delete(j);
    return r;
}

// The core's uplink hands the payload beside the message.
int uplink_report(const z3_zcl_msg *msg, const uint8_t *data, uint32_t len)
{
    if (!msg)
        return -1;
    z3_zcl_msg m = *msg;
    m.data = (uint8_t *)data;
    m.data_len = (uint16_t)len;
    return gw_zigbee_transition_data_report(&m);
}

int dev_query_slot(const char *dev_id)
{
    uint8_t ep = 0;
    return gw_zigbee_transition_dev_query_ep(dev_id, &ep);
}

} // namespace

int gw_zigbee_transition_read_table_parse(const char *pro_data, zg_read_table_item **out, uint32_t *cnt)
{
    return table_parse(pro_data, "RTable", "read table num:%d.", "report_table is null.", out, cnt,
                       [](const cJSON *e, zg_read_table_item *it, int i) {
                           double cid = 0, ep = 0, num = 0;
                           if (!num_of(e, "CID", &cid) || !num_of(e, "EPID", &ep) || !num_of(e, "Num", &num))
                               return -9;
                           const cJSON *aids = cJSON_GetObjectItemCaseSensitive(e, "AIDs");
                           if (!cJSON_IsArray(aids)) {
                               PR_ERR("qx_cJSON_GetObjectItem error,str:%s.", "AIDs");
                               return -9;
                           }
                           int real = cJSON_GetArraySize(aids);
                           if (real != (int)num || real > 21) {
                               PR_ERR("read table json is error!!! real_attrs_num[%d] != attrs_num[%d].", real, (int)num);
                               return -9;
                           }
                           it->c_id = (uint32_t)cid;
                           it->d_ep = (uint8_t)ep;
                           it->attrs_num = (uint8_t)real;
                           for (int k = 0; k < real; k++) {
                               const cJSON *a = cJSON_GetArrayItem(aids, k);
                               if (!cJSON_IsNumber(a)) {
                                   PR_ERR("qx_cJSON_GetArrayItem error.");
                                   return -9;
                               }
                               it->read_attr[k] = (uint16_t)a->valuedouble;
                               PR_DEBUG("read_table[%d]->read_attr: 0x%04X.", i, it->read_attr[k]);
                           }
                           PR_DEBUG("dp_engine zigbee attributes need read, num:%d.", real);
                           PR_DEBUG("read_table[%d]->c_id: 0x%08X.", i, (unsigned)it->c_id);
                           PR_DEBUG("read_table[%d]->d_ep: %d.", i, it->d_ep);
                           PR_DEBUG("read_table[%d]->attrs_num: %d.", i, it->attrs_num);
                           return 0;
                       });
}

int gw_zigbee_transition_write_table_parse(const char *pro_data, zg_write_table_item **out, uint32_t *cnt)
{
    return table_parse(pro_data, "WTable", "Write table num:%d.", "write_table is null.", out, cnt,
                       [](const cJSON *e, zg_write_table_item *it, int i) {
                           double cid = 0, ep = 0, aid = 0, type = 0;
                           if (!num_of(e, "CID", &cid) || !num_of(e, "EPID", &ep) || !num_of(e, "AID", &aid) ||
                               !num_of(e, "AType", &type) || !text_val(e, it->val))
                               return -9;
                           it->c_id = (uint32_t)cid;
                           it->d_ep = (uint8_t)ep;
                           it->a_id = (uint16_t)aid;
                           it->type = (uint8_t)type;
                           PR_DEBUG("write_table[%d]->d_ep: %d.", i, it->d_ep);
                           PR_DEBUG("write_table[%d]->c_id: 0x%08X.", i, (unsigned)it->c_id);
                           PR_DEBUG("write_table[%d]->a_id: 0x%04d.", i, it->a_id);
                           PR_DEBUG("write_table[%d]->type: %d.", i, it->type);
                           PR_DEBUG("write_table[%d]->val: %s.", i, it->val);
                           return 0;
                       });
}

int gw_zigbee_transition_rep_table_parse(const char *pro_data, zg_rep_table_item **out, uint32_t *cnt)
{
    return table_parse(pro_data, "CTable", "report table num:%d.", "report_table is null.", out, cnt,
                       [](const cJSON *e, zg_rep_table_item *it, int i) {
                           double ep = 0, cid = 0, aid = 0, mn = 0, mx = 0, type = 0;
                           if (!num_of(e, "EPID", &ep) || !num_of(e, "CID", &cid) || !num_of(e, "AID", &aid) ||
                               !num_of(e, "Min", &mn) || !num_of(e, "Max", &mx) || !num_of(e, "Type", &type) ||
                               !text_val(e, it->val))
                               return -9;
                           it->d_ep = (uint8_t)ep;
                           it->c_id = (uint32_t)cid;
                           it->a_id = (uint16_t)aid;
                           it->min = (uint16_t)mn;
                           it->max = (uint16_t)mx;
                           it->type = (uint8_t)type;
                           PR_DEBUG("rep_table[%d]->d_ep: %d.", i, it->d_ep);
                           PR_DEBUG("rep_table[%d]->c_id: 0x%08x.", i, (unsigned)it->c_id);
                           PR_DEBUG("rep_table[%d]->a_id: 0x%04x.", i, it->a_id);
                           PR_DEBUG("rep_table[%d]->min: %u.", i, it->min);
                           PR_DEBUG("rep_table[%d]->max: %u.", i, it->max);
                           PR_DEBUG("rep_table[%d]->type: %d.", i, it->type);
                           PR_DEBUG("rep_table[%d]->val: %s.", i, it->val);
                           return 0;
                       });
}

int gw_zigbee_transition_get_grp_indexs(const char *dev_id, uint8_t ep, uint8_t *idx, uint32_t *cnt)
{
    if (!idx || !cnt)
        return -2;
    uint32_t n = 0;
    int r = eps_walk(dev_id, [&](const cJSON *e) {
        double id = 0, gi = 0;
        if (!num_of(e, "EPID", &id) || !num_of(e, "GIndx", &gi))
            return -9;
        if (((uint32_t)id & 0xFF) == ep)
            idx[n++] = (uint8_t)gi;
        return 0;
    });
    if (r != 0) {
        PR_DEBUG("dp_engine Get grpindex fail.");
        return r;
    }
    *cnt = n;
    PR_DEBUG("dp_engine Get grpindex success, indexs_cnt:%d.", (int)n);
    return 0;
}

int gw_zigbee_transition_get_grp_eps(const char *dev_id, uint8_t *eps, uint32_t *cnt)
{
    if (!eps || !cnt)
        return -2;
    uint32_t n = 0;
    int r = eps_walk(dev_id, [&](const cJSON *e) {
        double id = 0;
        if (!num_of(e, "EPID", &id))
            return -9;
        uint8_t ep = (uint8_t)id;
        for (uint32_t k = 0; k < n; k++)
            if (eps[k] == ep)
                return 0;
        eps[n++] = ep;
        return 0;
    });
    if (r != 0) {
        PR_DEBUG("dp_engine Get eps fail.");
        return r;
    }
    *cnt = n;
    PR_DEBUG("dp_engine Get eps success, ep_cnt:%d.", (int)n);
    return 0;
}

int gw_zigbee_transition_get_dp_ep(const char *dev_id, uint8_t dpid, uint8_t *ep)
{
    if (!ep)
        return -2;
    uint32_t v = 0;
    bool found = false;
    int r = dp_lookup(dev_id, dpid, "EPID", &v, &found);
    if (r != 0) {
        PR_DEBUG("dp_engine Get ep by dpid fail, dpid:%d", dpid);
        return r;
    }
    if (found) {
        *ep = (uint8_t)v;
        PR_DEBUG("dp_engine Get ep by dpid success, dpid:%d ep:%d", dpid, *ep);
    }
    return 0;
}

int gw_zigbee_transition_get_dp_grp_index(const char *dev_id, uint8_t dpid, uint32_t *idx)
{
    if (!idx)
        return -2;
    bool found = false;
    int r = dp_lookup(dev_id, dpid, "GIndx", idx, &found);
    if (r != 0 || !found) {
        PR_DEBUG("dp_engine Get grp_index by dpid fail, dpid:%d", dpid);
        return r != 0 ? r : -1;
    }
    PR_DEBUG("dp_engine Get grp_index by dpid success, dpid:%d ep:%d", dpid, (int)*idx);
    return 0;
}

int gw_zigbee_transition_is_fast_join(const char *dev_id, int *flag)
{
    const subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_ERR("kora_iot_get_dev_if fail, %s", dev_id ? dev_id : "");
        return -1;
    }
    if (flag)
        *flag = (dev->uddd2 & Z3_UDDD2_FAST_JOIN) ? 1 : 0;
    return 0;
}

int gw_zigbee_transition_dev_query_ep(const char *dev_id, uint8_t *ep)
{
    char key[DP_ENGINE_FILE_KEY_LEN];
    const subdev_dev_if *dev = nullptr;
    int fr = file_key_of(dev_id, key, sizeof key, &dev);
    if (dev && (dev->uddd2 & Z3_UDDD2_FAST_JOIN))
        return -1;
    if (fr != 0 || !ep)
        return -1;
    mt_des *des = nullptr;
    int r = kora_dp_eng_get_z3_des(key, &des);
    if (r != 0)
        return r;
    uint16_t best = 0xFFFF;
    for (uint8_t i = 0; i < des->ep_num; i++)
        if (des->eps[i].EPID < best)
            best = des->eps[i].EPID;
    *ep = best == 0xFFFF ? 255 : (uint8_t)best;
    kora_dp_eng_mt_des_free(des);
    return 0;
}

int gw_zigbee_transition_dev_join_by_model(const char *, const char *) { return -1; }

int gw_zigbee_transition_dev_file_bind(void *dev)
{
    return dp_engine_dev_file_bind(dev ? (const char *)dev : nullptr, TRANS_FILE_PRO_ZIGBEE);
}

int gw_zigbee_transition_dev_del(const char *dev_id)
{
    if (gw_mgr_get_engr_mode() == 1) {
        PR_NOTICE("dp_engine engineer_mode not del file. %s", dev_id ? dev_id : "");
        return 0;
    }
    return kora_dp_eng_del_device(dev_id, TRANS_FILE_PRO_ZIGBEE);
}

int gw_zigbee_transition_dev_data_down(const char *dev_id, void **cmd, uint8_t kind)
{
    char key[DP_ENGINE_FILE_KEY_LEN];
    if (!cmd || !*cmd || file_key_of(dev_id, key, sizeof key) != 0)
        return -1;
    matter_frame_list *list = matter_frame_list_new(GW_ZT_FRAMES_MAX);
    if (!list)
        return -3;
    const uint8_t dtt = ((const uint8_t *)*cmd)[1];
    uint32_t gi = 0;
    // The command records share cmd_tp, dtt_tp and cid; the sender reads those, mb_id by kind.
    recv_obj_dp_cmd head;
    memset(&head, 0, sizeof head);
    if (kind == 1) {
        const recv_obj_dp_cmd *c = (const recv_obj_dp_cmd *)*cmd;
        if (kora_dp_eng_obj_dp_to_frames_down(key, c, list) != 0) {
            PR_ERR("dp trans fail.");
            matter_frame_list_free(list);
            return -1;
        }
        if (dtt == DTT_SCT_MNC)
            for (uint32_t i = 0; i < c->dps_cnt; i++)
                gw_zigbee_transition_get_dp_grp_index(dev_id, c->dps[i].dpid, &gi);
        head = *c;
    } else if (kind == 0) {
        const recv_raw_dp_cmd *c = (const recv_raw_dp_cmd *)*cmd;
        if (kora_dp_eng_raw_dp_to_frames_down(key, c, list) != 0) {
            PR_ERR("dp_engine raw_dp trans fail");
            matter_frame_list_free(list);
            return -1;
        }
        if (dtt == DTT_SCT_MNC)
            gw_zigbee_transition_get_dp_grp_index(dev_id, c->dpid, &gi);
        head.cmd_tp = c->cmd_tp;
        head.dtt_tp = c->dtt_tp;
        head.cid = c->cid;
        head.mb_id = c->mb_id;
    }
    for (uint32_t i = 0; i < list->matter_frame_num; i++)
        GW_ZT_FRAME_SET_GRP_INDEX(list->frames[i], gi);
    kora_dp_eng_frames_filter_com(list, 2);
    if (list->matter_frame_num == 0) {
        matter_frame_list_free(list);
        return -1;
    }
    if (!head.cid)
        head.cid = (char *)dev_id;
    uint8_t marks[GW_ZT_EP_MARKS_MAX];
    uint32_t mark_cnt = 0;
    for (uint32_t i = 0; i < list->matter_frame_num; i++)
        gw_zigbee_transition_frame_send(&head, list->frames[i], marks, &mark_cnt, kind);
    if (dtt == DTT_SCT_SCENE && (kind == 0 || kind == 1)) {
        PR_DEBUG("DTT_SCT_SCENE ctrl add to ep_mark. cnt:%d", (int)mark_cnt);
        int r = __update_sce_list(dev_id, mark_cnt, marks);
        if (r != 0)
            PR_ERR("__update_sce_list err:%d", r);
    }
    matter_frame_list_free(list);
    return 0;
}

int gw_zigbee_transition_data_report(const z3_zcl_msg *msg)
{
    if (!msg)
        return -1;
    if (msg->cluster_id == GW_ZT_CLUSTER_SCENES) {
        PR_DEBUG("dp engine dont support clusterID:0x%04X", msg->cluster_id);
        return -1;
    }
    char id[17];
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", msg->eui64[7 - i]);
    char key[DP_ENGINE_FILE_KEY_LEN];
    if (file_key_of(id, key, sizeof key) != 0)
        return -1;
    matter_frame_list *list = matter_frame_list_new(1);
    matter_frame *f = (matter_frame *)pal_calloc(1, sizeof(matter_frame));
    if (!list || !f) {
        pal_free(f);
        matter_frame_list_free(list);
        return -3;
    }
    if (gw_zigbee_transition_report_to_frame(msg, f) != 0) {
        PR_ERR("dp_trans_enigne prepare zigbee report fail.");
        matter_frame_free(f);
        matter_frame_list_free(list);
        return -1;
    }
    size_t n = strlen(id);
    f->dev_id = (char *)pal_malloc(n + 1);
    if (f->dev_id)
        memcpy(f->dev_id, id, n + 1);
    list->frames[0] = f;
    list->matter_frame_num = 1;
    obj_dp_data *obj = nullptr;
    uint32_t obj_cnt = 0, raw_cnt = 0;
    mt_raw_dp_record *raws[GW_ZT_RAW_DPS_MAX] = {nullptr};
    char *json = nullptr;
    uint32_t json_len = 0;
    int r = kora_dp_eng_frames_to_dps_up(key, list, &obj, &obj_cnt, raws, &raw_cnt, GW_ZT_RAW_DPS_MAX, &json,
                                         &json_len);
    matter_frame_list_free(list);
    pal_free(json);
    if (r != 0) {
        PR_ERR("dp_trans_engine zcl_to_dp fail.");
        matter_obj_dps_free(obj, obj_cnt);
        for (uint32_t i = 0; i < raw_cnt; i++)
            matter_raw_dp_record_free(raws[i]);
        return -1;
    }
    r = obj_cnt || raw_cnt ? 0 : -1;
    if (obj_cnt) {
        z3_zcl_msg copy = *msg;
        kora_z3_zcl_query_type_get(&copy, msg->data, msg->data_len);
        r = kora_z3_dev_dp_report(id, obj, (int)obj_cnt, (int)copy.read_mode);
    }
    for (uint32_t i = 0; i < raw_cnt; i++)
        if (raws[i])
            kora_z3_dev_dp_report_sync(id, raws[i]->dpid, raws[i]->data, (int)raws[i]->len, 0);
    matter_obj_dps_free(obj, obj_cnt);
    for (uint32_t i = 0; i < raw_cnt; i++)
        matter_raw_dp_record_free(raws[i]);
    return r;
}

int gw_zigbee_transition_read_table_send(void *dev)
{
    std::string pd;
    if (pro_text_of_dev(dev, &pd) != 0)
        return -1;
    zg_read_table_item *t = nullptr;
    uint32_t n = 0;
    int r = gw_zigbee_transition_read_table_parse(pd.c_str(), &t, &n);
    if (r != 0) {
        PR_ERR("_DP_ENGINE_parse_read_table_data error.");
        PR_ERR("Get zigbee pro_data fail, ret:%d.", r);
        return r;
    }
    for (uint32_t i = 0; i < n; i++)
        gw_zigbee_transition_read_attr_send((const char *)dev, t[i].c_id, t[i].d_ep, t[i].read_attr, t[i].attrs_num);
    pal_free(t);
    return 0;
}

int gw_zigbee_transition_write_table_send(void *dev)
{
    std::string pd;
    if (pro_text_of_dev(dev, &pd) != 0)
        return -1;
    zg_write_table_item *t = nullptr;
    uint32_t n = 0;
    int r = gw_zigbee_transition_write_table_parse(pd.c_str(), &t, &n);
    if (r != 0) {
        PR_ERR(" _parse_write_table_json error.");
        PR_ERR("Get zigbee pro_data fail, ret:%d.", r);
        return r;
    }
    for (uint32_t i = 0; i < n; i++)
        gw_zigbee_transition_write_attr_send((const char *)dev, t[i].d_ep, t[i].c_id, t[i].a_id, t[i].type, t[i].val);
    pal_free(t);
    return 0;
}

int gw_zigbee_transition_rep_cfg_send(void *dev)
{
    std::string pd;
    if (pro_text_of_dev(dev, &pd) != 0)
        return -1;
    zg_rep_table_item *t = nullptr;
    uint32_t n = 0;
    int r = gw_zigbee_transition_rep_table_parse(pd.c_str(), &t, &n);
    if (r != 0) {
        PR_ERR("_parse_cfg_rep_table_json error.");
        PR_ERR("Get zigbee pro_data fail, ret:%d.", r);
        return r;
    }
    PR_DEBUG("Get zigbee pro_data success, report_table_name:%d.", (int)n);
    for (uint32_t i = 0; i < n; i++)
        gw_zigbee_transition_cfg_report_send((const char *)dev, t[i].d_ep, t[i].c_id, t[i].a_id, t[i].min, t[i].max,
                                             t[i].type, t[i].val);
    pal_free(t);
    return 0;
}

// A timing mark of the transition's steps: nothing is measured on this build.
void gw_zigbee_transition_trace(const char *text) { (void)text; }

int gw_zigbee_transition_clean_all(void)
{
    PR_NOTICE("dp_engine clean all");
    dp_engine_clean_all();
    return dp_eng_pid_table_clear();
}

int gw_zigbee_transition_engr_process_cb(int status)
{
    if (status == 2) {
        gw_matter_trans_file_clean();
        dp_eng_pid_table_clear();
    }
    return 0;
}

int gw_zigbee_transition_init(void)
{
    gw_sub_dev_table_init(1);
    const Z3_PID_OPERATURE pid = dp_eng_pid_get_by_manu_model;
    kora_z3_lua_mgr_set_pid_operature(&pid);
    z3_lua_mgr_ops ops = {};
    ops.get_grp_indexs = gw_zigbee_transition_get_grp_indexs;
    ops.get_grp_eps = gw_zigbee_transition_get_grp_eps;
    ops.get_dp_eps = gw_zigbee_transition_get_dp_ep;
    ops.is_handled = gw_zigbee_transition_is_fast_join;
    ops.dev_query = dev_query_slot;
    ops.dev_join = gw_zigbee_transition_dev_join_by_model;
    ops.dev_config = gw_zigbee_transition_dev_file_bind;
    ops.dev_del = gw_zigbee_transition_dev_del;
    ops.data_down = gw_zigbee_transition_dev_data_down;
    ops.data_report = gw_zigbee_transition_data_report;
    ops.config_step_a = gw_zigbee_transition_write_table_send;
    ops.config_step_b = gw_zigbee_transition_read_table_send;
    ops.config_step_c = gw_zigbee_transition_rep_cfg_send;
    ops.local_data_clear = gw_zigbee_transition_clean_all;
    kora_z3_lua_mgr_set_lua_operature(&ops);
    gw_zigbee_transition_engr_reg();
    z3_uplink_ops up = kora_z3_uplink_get_ops();
    up.lua_data_report = uplink_report;
    kora_z3_uplink_set_ops(&up);
    return 0;
}
