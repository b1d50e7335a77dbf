// Parsing a translation file into its MATTER_DP_T record, and the release and deep copies of the
// record's parts.
#include "kora_matter_file_map.h"
#include "kora_mt_trans_func.h"
#include "matter_json.h"

#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

#define PARSE_BAD_DATA (-9)
#define DES_LIST_MAX 255 // the description's counts are 8-bit

static bool is_text_type(int t) { return t >= 12 && t <= 19; }

// ---- release ----

void mt_des_attr_list_free(mt_des_attr *attrs, uint32_t num)
{
    if (attrs == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < num; i++) {
        if (is_text_type(attrs[i].AType) && attrs[i].dft.text != nullptr) {
            pal_free(attrs[i].dft.text->text);
            pal_free(attrs[i].dft.text);
        }
    }
    pal_free(attrs);
}

void mt_des_cmd_list_free(mt_des_cmd *cmds, uint32_t num)
{
    if (cmds == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < num; i++) {
        pal_free(cmds[i].fmt);
    }
    pal_free(cmds);
}

static void clusters_free(mt_des_cluster *cl, uint32_t num)
{
    if (cl == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < num; i++) {
        mt_des_attr_list_free(cl[i].attrs, cl[i].attr_num);
        mt_des_cmd_list_free(cl[i].icmds, cl[i].icmd_num);
        mt_des_cmd_list_free(cl[i].ocmds, cl[i].ocmd_num);
    }
    pal_free(cl);
}

void mt_des_eps_free(mt_des_ep *eps, uint32_t num)
{
    if (eps == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < num; i++) {
        clusters_free(eps[i].clusters, eps[i].cluster_num);
    }
    pal_free(eps);
}

void kora_dp_eng_mt_des_free(mt_des *des)
{
    if (des == nullptr) {
        return;
    }
    mt_des_eps_free(des->eps, des->ep_num);
    pal_free(des->basic);
    pal_free(des);
}

void kora_dp_eng_subscribe_list_free(subscribe_list *list)
{
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->num && i < MATTER_SUBSCRIBE_MAX; i++) {
        pal_free(list->node[i]);
    }
    pal_free(list);
}

static void trans_list_free(trans_list *l)
{
    for (uint32_t i = 0; i < l->num; i++) {
        pal_free(l->node[i]);
        l->node[i] = nullptr;
    }
    l->num = 0;
}

static void record_free(MATTER_DP_T *r)
{
    trans_list_free(&r->down_list);
    trans_list_free(&r->up_list);
    kora_dp_eng_mt_des_free(r->des);
    kora_dp_eng_subscribe_list_free(r->sub_list);
    pal_free(r->pro_data);
    pal_free(r->rd_table);
    pal_free(r);
}

void kora_dp_eng_file_node_free(MATTER_DP_T *node)
{
    if (node == nullptr) {
        return;
    }
    if (__atomic_sub_fetch(&node->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        record_free(node);
    }
}

// ---- transition nodes ----

static bool act_allowed(uint32_t stype, uint32_t act)
{
    switch (stype) {
    case MATTER_STYPE_COMMAND: return act == 1 || act == 2;
    case MATTER_STYPE_ATTRIBUTE: return act >= 3 && act <= 6;
    default: return act == 6 || act == 7;
    }
}

#define NODE_NUM(obj, key, dst)                                                                    \
    do {                                                                                           \
        const cJSON *it_ = mj_num(obj, key);                                                       \
        if (it_ == nullptr) {                                                                      \
            PR_ERR("dp_engine Json parsing failure %s", key);                                      \
            return -1;                                                                             \
        }                                                                                          \
        dst = mj_u32(it_);                                                                         \
    } while (0)

// The "T" of a format with exactly one element (an attribute's value type), else 0.
static uint32_t fmt_single_type(const char *fmt)
{
    cJSON *j = cJSON_Parse(fmt);
    uint32_t t = 0;
    if (cJSON_IsArray(j) && cJSON_GetArraySize(j) == 1) {
        const cJSON *it = mj_num(cJSON_GetArrayItem(j, 0), "T");
        if (it != nullptr) {
            t = mj_u32(it);
        }
    }
    cJSON_Delete(j);
    return t;
}

// The sum of the "L" values of a format (0 when an element lacks a numeric "L" or the sum is not
// a payload length).
static uint32_t fmt_total_len(const char *fmt)
{
    cJSON *j = cJSON_Parse(fmt);
    int64_t sum = 0;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, j)
    {
        const cJSON *l = mj_num(el, "L");
        if (l == nullptr) {
            sum = 0;
            break;
        }
        sum += mj_i32(l);
        if (sum < 0 || sum > UINT16_MAX) {
            sum = 0;
            break;
        }
    }
    cJSON_Delete(j);
    return (uint32_t)sum;
}

static int parse_node(const cJSON *el, transition_node *n)
{
    const cJSON *cl = mj_obj(el, "Cluster");
    if (cl == nullptr) {
        PR_ERR("dp_engine Json parsing failure");
        return -1;
    }
    uint32_t v = 0;
    NODE_NUM(cl, "EPID", v);
    n->EPID = (uint16_t)v;
    NODE_NUM(cl, "CID", n->CID);
    NODE_NUM(cl, "SType", v);
    if (v < 1 || v > 3) {
        PR_ERR("dp_engine transition node not support this type:%d.", (int)v);
        return -1;
    }
    n->SType = (uint8_t)v;
    NODE_NUM(cl, "SID", n->SID);
    NODE_NUM(cl, "Act", n->Act);
    if (!act_allowed(n->SType, n->Act)) {
        PR_ERR("dp_engine Json parsing failure %d", n->SType);
        return -1;
    }
    NODE_NUM(cl, "MType", n->cluster_mtype);
    if (n->cluster_mtype != 1) {
        PR_ERR("dp_engine Json parsing failure %d", 1);
        return -1;
    }
    NODE_NUM(cl, "MName", n->cluster_mname);

    const cJSON *dp = mj_obj(el, "DP");
    if (dp == nullptr) {
        PR_ERR("dp_engine Json parsing failure %s", "DP");
        return -1;
    }
    NODE_NUM(dp, "DPID", n->DPID);
    NODE_NUM(dp, "DPType", n->DPType);
    NODE_NUM(dp, "MType", n->dp_mtype);
    if (n->dp_mtype != 1) {
        PR_ERR("dp_engine Json parsing failure %d", 1);
        return -1;
    }
    NODE_NUM(dp, "MName", n->dp_mname);

    const cJSON *exp = cJSON_GetObjectItem(el, "Exp");
    if (exp != nullptr) {
        if (!cJSON_IsObject(exp)) {
            return -1;
        }
        NODE_NUM(exp, "EType", n->expand_type);
        const char *data = mj_str(exp, "Data");
        if (data == nullptr) {
            PR_ERR("dp_engine Json parsing failure %s", "Data");
            return -1;
        }
        if (n->expand_type < 1 || n->expand_type > 6) {
            PR_ERR("dp_engine not support this expand_type:%d.", (int)n->expand_type);
            return -1;
        }
        mj_copy_cut(n->expand_data, sizeof(n->expand_data), data);
    }

    const char *fmt = mj_str(cl, "MFmt");
    if (fmt == nullptr) {
        PR_ERR("dp_engine Json parsing failure %s", "MFmt");
        return -1;
    }
    mj_copy_cut(n->MFmt, sizeof(n->MFmt), fmt);
    // Frames and the numeric functions read the format at every call: it is parsed here once.
    n->MFmt_parsed = mt_param_fmt_parse_quiet(n->MFmt, &n->MFmt_params) == 0;
    n->MFmt_single_type = fmt_single_type(n->MFmt);
    n->MFmt_total_len = fmt_total_len(n->MFmt);
    snprintf(n->key, sizeof(n->key), "%04X_%08X_%08X", n->EPID, n->CID, n->SID);
    return 0;
}

// DPs find their rules by DP id and frames by (EPID, CID, SID): each slot chains its nodes in list
// order.
static void rule_index_build(trans_list *l)
{
    memset(l->key_head, 0, sizeof(l->key_head));
    memset(l->dp_head, 0, sizeof(l->dp_head));
    for (uint32_t i = l->num; i-- > 0;) {
        l->dp_next[i] = l->dp_head[l->dpid[i] & 255];
        l->dp_head[l->dpid[i] & 255] = (uint8_t)(i + 1);
        uint32_t slot = mt_trans_key_slot(l->ep[i], l->cid[i], l->sid[i]);
        l->key_next[i] = l->key_head[slot];
        l->key_head[slot] = (uint8_t)(i + 1);
    }
}

// Gives the parsed formats of a list their text ids: one new id per distinct text, shared by the
// nodes of that text. Ids come from one process-wide count, so no two loads ever share one.
static void fmt_ids_assign(trans_list *l)
{
    static uint64_t s_last_id;
    for (uint32_t i = 0; i < l->num; i++) {
        transition_node *n = l->node[i];
        if (!n->MFmt_parsed) {
            continue;
        }
        n->MFmt_params.text_id = 0;
        for (uint32_t j = 0; j < i; j++) {
            const transition_node *e = l->node[j];
            if (e->MFmt_parsed && strcmp(e->MFmt, n->MFmt) == 0) {
                n->MFmt_params.text_id = e->MFmt_params.text_id;
                break;
            }
        }
        if (n->MFmt_params.text_id == 0) {
            n->MFmt_params.text_id = __atomic_add_fetch(&s_last_id, 1, __ATOMIC_RELAXED);
        }
    }
}

static int parse_cluster_dp(const cJSON *arr, MATTER_DP_T *r)
{
    int count = cJSON_GetArraySize(arr);
    PR_DEBUG("dp_engine file trans node num:%d.", count);
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, arr)
    {
        const cJSON *direct = mj_num(el, "Direct");
        if (direct == nullptr) {
            PR_ERR("dp_engine transition json element error, next one.");
            return -1;
        }
        uint32_t d = mj_u32(direct);
        if (d != 1 && d != 2) {
            continue;
        }
        trans_list *l = d == 1 ? &r->down_list : &r->up_list;
        if (l->num >= MATTER_TRANS_LIST_MAX) {
            PR_ERR("dp_engine %s list holds %d nodes at most", d == 1 ? "down" : "up", MATTER_TRANS_LIST_MAX);
            return PARSE_BAD_DATA;
        }
        transition_node *n = (transition_node *)pal_calloc(1, sizeof(*n));
        if (n == nullptr) {
            PR_ERR("Malloc fail");
            return -3;
        }
        if (parse_node(el, n) != 0) {
            pal_free(n);
            PR_ERR(d == 1 ? "dp_engine prepare down transition_node fail" : "dp_engine prepare up transition_node fail");
            return -1;
        }
        l->dpid[l->num] = n->DPID;
        l->sid[l->num] = n->SID;
        l->cid[l->num] = n->CID;
        l->ep[l->num] = n->EPID;
        l->node[l->num++] = n;
    }
    if (r->down_list.num == 0 && r->up_list.num == 0) {
        PR_ERR("dp_engine file has no transition node");
        return PARSE_BAD_DATA;
    }
    rule_index_build(&r->down_list);
    rule_index_build(&r->up_list);
    fmt_ids_assign(&r->down_list);
    fmt_ids_assign(&r->up_list);
    return 0;
}

// ---- description ----

static int parse_attr_default(const cJSON *dft, mt_des_attr *a)
{
    if (cJSON_IsNumber(dft) || cJSON_IsBool(dft)) {
        uint32_t v = cJSON_IsNumber(dft) ? mj_u32(dft) : (cJSON_IsTrue(dft) ? 1 : 0);
        switch (a->AType) {
        case 0:
        case 4: a->dft.u8 = (uint8_t)v; return 0;
        case 1:
        case 5: a->dft.u16 = (uint16_t)v; return 0;
        case 2:
        case 6: a->dft.u32 = v; return 0;
        default:
            PR_ERR("dp_engine mt_des prepare cluster attribute fail, attr_type not support %d", a->AType);
            return -1;
        }
    }
    if (cJSON_IsString(dft)) {
        if (a->AType != 12 && a->AType != 16) {
            return 0; // a text default is kept for the text types only
        }
        size_t len = strlen(dft->valuestring);
        mt_des_text *t = (mt_des_text *)pal_calloc(1, sizeof(*t));
        char *buf = (char *)pal_malloc(len + 1);
        if (t == nullptr || buf == nullptr) {
            pal_free(t);
            pal_free(buf);
            PR_ERR("Malloc fail");
            return -1;
        }
        memcpy(buf, dft->valuestring, len + 1);
        t->len = (uint32_t)len;
        t->text = buf;
        a->dft.text = t;
        return 0;
    }
    PR_ERR("dp_engine mt_des prepare cluster attribute fail, %s", "Adft");
    return -1;
}

static int parse_attrs(const cJSON *arr, mt_des_cluster *c)
{
    int n = cJSON_GetArraySize(arr);
    if (n == 0) {
        return 0;
    }
    if (n > DES_LIST_MAX) {
        PR_ERR("dp_engine mt_des prepare cluster attribute fail, %s", "AIDs");
        return -1;
    }
    mt_des_attr *attrs = (mt_des_attr *)pal_calloc((size_t)n, sizeof(*attrs));
    if (attrs == nullptr) {
        PR_ERR("Malloc fail");
        return -1;
    }
    int i = 0;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, arr)
    {
        mt_des_attr *a = &attrs[i];
        a->AType = -1;
        const cJSON *aid = cJSON_IsObject(el) ? mj_num(el, "AID") : nullptr;
        if (aid == nullptr) {
            PR_ERR("dp_engine mt_des prepare cluster attribute fail, %s", "AID");
            mt_des_attr_list_free(attrs, (uint32_t)i);
            return -1;
        }
        a->AID = mj_u32(aid);
        const cJSON *at = mj_num(el, "AType");
        if (at != nullptr) {
            a->AType = (int8_t)(uint8_t)mj_u32(at);
            const cJSON *dft = cJSON_GetObjectItem(el, "Adft");
            if (dft == nullptr) {
                PR_ERR("dp_engine mt_des prepare cluster attribute fail, %s", "Adft");
                a->AType = -1;
                mt_des_attr_list_free(attrs, (uint32_t)i);
                return -1;
            }
            if (parse_attr_default(dft, a) != 0) {
                mt_des_attr_list_free(attrs, (uint32_t)i); // the failed attribute owns nothing
                return -1;
            }
        }
        i++;
    }
    c->attrs = attrs;
    c->attr_num = (uint8_t)n;
    return 0;
}

static int parse_cmd_fmt(const char *text, mt_des_cmd *cmd)
{
    cJSON *fmt = cJSON_Parse(text);
    if (fmt == nullptr) {
        PR_ERR("dp_engine mt_des prepare cluster command fmt json parse fail");
        return -1;
    }
    int n = cJSON_IsArray(fmt) ? cJSON_GetArraySize(fmt) : 0;
    if (n <= 0 || n > DES_LIST_MAX) {
        PR_ERR("dp_engine mt_des prepare cluster command fmt format error. array_size = %d", n);
        cJSON_Delete(fmt);
        return -1;
    }
    mt_des_fmt_entry *e = (mt_des_fmt_entry *)pal_calloc((size_t)n, sizeof(*e));
    if (e == nullptr) {
        PR_ERR("Malloc fail");
        cJSON_Delete(fmt);
        return -1;
    }
    int i = 0;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, fmt)
    {
        const cJSON *t = cJSON_IsObject(el) ? mj_num(el, "T") : nullptr;
        if (t == nullptr) {
            PR_ERR("dp_engine mt_des prepare cluster command fmt format error, T");
            break;
        }
        const cJSON *l = mj_num(el, "L");
        if (l == nullptr) {
            PR_ERR("dp_engine mt_des prepare cluster command fmt format error, L");
            break;
        }
        e[i].T = (uint8_t)mj_u32(t);
        e[i].L = (uint8_t)mj_u32(l);
        i++;
    }
    cJSON_Delete(fmt);
    if (i != n) {
        pal_free(e);
        return -1;
    }
    cmd->fmt = e;
    cmd->fmt_num = (uint8_t)n;
    return 0;
}

static int parse_cmds(const cJSON *arr, mt_des_cmd **out, uint8_t *out_num)
{
    int n = cJSON_GetArraySize(arr);
    if (n == 0) {
        return 0;
    }
    if (n > DES_LIST_MAX) {
        PR_ERR("dp_engine mt_des prepare cluster command fail. get member fail");
        return -1;
    }
    mt_des_cmd *cmds = (mt_des_cmd *)pal_calloc((size_t)n, sizeof(*cmds));
    if (cmds == nullptr) {
        PR_ERR("Malloc fail");
        return -1;
    }
    int i = 0;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, arr)
    {
        const cJSON *id = cJSON_IsObject(el) ? mj_num(el, "CmdID") : nullptr;
        const char *fmt = id != nullptr ? mj_str(el, "MFmt") : nullptr;
        if (fmt == nullptr) {
            PR_ERR("dp_engine mt_des prepare cluster command fail. get member fail");
            mt_des_cmd_list_free(cmds, (uint32_t)i);
            return -1;
        }
        cmds[i].CmdID = mj_u32(id);
        if (parse_cmd_fmt(fmt, &cmds[i]) != 0) {
            mt_des_cmd_list_free(cmds, (uint32_t)i);
            return -1;
        }
        i++;
    }
    *out = cmds;
    *out_num = (uint8_t)n;
    return 0;
}

static int parse_clusters(const cJSON *arr, mt_des_ep *ep)
{
    int n = cJSON_GetArraySize(arr);
    if (n <= 0 || n > DES_LIST_MAX) {
        PR_ERR("dp_engine mt_des prepare cluster fail, cluster_num == %d", n);
        return -1;
    }
    mt_des_cluster *cl = (mt_des_cluster *)pal_calloc((size_t)n, sizeof(*cl));
    if (cl == nullptr) {
        PR_ERR("Malloc fail");
        return -1;
    }
    int i = 0;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, arr)
    {
        if (!cJSON_IsObject(el)) {
            PR_ERR("dp_engine mt_des prepare cluster get cluster_element fail");
            clusters_free(cl, (uint32_t)i);
            return -1;
        }
        static const char *const keys[] = {"CID", "CType", "FMap"};
        const cJSON *v[3];
        for (int k = 0; k < 3; k++) {
            v[k] = mj_num(el, keys[k]);
            if (v[k] == nullptr) {
                PR_ERR("dp_engine mt_des prepare cluster fail, %s", keys[k]);
                clusters_free(cl, (uint32_t)i);
                return -1;
            }
        }
        mt_des_cluster *c = &cl[i];
        c->CID = mj_u32(v[0]);
        c->CType = (uint8_t)mj_u32(v[1]);
        c->FMap = mj_u32(v[2]);
        const cJSON *attrs = mj_arr(el, "AIDs");
        if (attrs != nullptr && parse_attrs(attrs, c) != 0) {
            PR_ERR("dp_engine mt_des cluster 0x%08X attributes left out", c->CID);
        }
        const cJSON *ic = mj_arr(el, "ICmds");
        if (ic != nullptr && parse_cmds(ic, &c->icmds, &c->icmd_num) != 0) {
            PR_ERR("dp_engine mt_des cluster 0x%08X in-commands left out", c->CID);
        }
        const cJSON *oc = mj_arr(el, "OCmds");
        if (oc != nullptr && parse_cmds(oc, &c->ocmds, &c->ocmd_num) != 0) {
            PR_ERR("dp_engine mt_des cluster 0x%08X out-commands left out", c->CID);
        }
        i++;
    }
    ep->clusters = cl;
    ep->cluster_num = (uint8_t)n;
    return 0;
}

static int parse_des(const cJSON *obj, mt_des **out)
{
    const char *basic = mj_str(obj, "Basic");
    if (basic == nullptr) {
        PR_ERR("dp_engine prepare mt description fail. %s", "Basic");
        return -1;
    }
    mt_des *des = (mt_des *)pal_calloc(1, sizeof(*des));
    size_t blen = strlen(basic);
    char *b = (char *)pal_malloc(blen + 1);
    if (des == nullptr || b == nullptr) {
        pal_free(des);
        pal_free(b);
        PR_ERR("Malloc fail");
        return -3;
    }
    memcpy(b, basic, blen + 1);
    des->basic = b;
    const cJSON *eps = mj_arr(obj, "EPs");
    if (eps != nullptr) {
        int n = cJSON_GetArraySize(eps);
        if (n <= 0 || n > DES_LIST_MAX) {
            PR_ERR("dp_engine prepare mt description fail. %s", "EPs");
            kora_dp_eng_mt_des_free(des);
            return -1;
        }
        des->eps = (mt_des_ep *)pal_calloc((size_t)n, sizeof(mt_des_ep));
        if (des->eps == nullptr) {
            PR_ERR("Malloc fail");
            kora_dp_eng_mt_des_free(des);
            return -3;
        }
        const cJSON *el = nullptr;
        cJSON_ArrayForEach(el, eps)
        {
            if (!cJSON_IsObject(el)) {
                PR_ERR("dp_engine prepare mt description fail. array_element is not a json obj.");
                kora_dp_eng_mt_des_free(des);
                return -1;
            }
            const cJSON *epid = mj_num(el, "EPID");
            const cJSON *devid = mj_num(el, "MTDevID");
            const cJSON *cids = mj_arr(el, "CIDs");
            const char *missing = epid == nullptr ? "EPID" : devid == nullptr ? "MTDevID" : cids == nullptr ? "CIDs" : nullptr;
            if (missing != nullptr) {
                PR_ERR("dp_engine prepare mt description fail. %s", missing);
                kora_dp_eng_mt_des_free(des);
                return -1;
            }
            mt_des_ep *ep = &des->eps[des->ep_num];
            ep->EPID = (uint16_t)mj_u32(epid);
            ep->MTDevID = (uint16_t)mj_u32(devid);
            if (parse_clusters(cids, ep) != 0) {
                kora_dp_eng_mt_des_free(des);
                return -1;
            }
            des->ep_num++;
        }
    }
    *out = des;
    return 0;
}

// ---- subscriptions ----

static int parse_slist(const cJSON *arr, subscribe_list **out)
{
    int n = cJSON_GetArraySize(arr);
    if (n == 0) {
        PR_ERR("dp_engine subscribe_list list_num is empty.");
        return -1;
    }
    if (n > MATTER_SUBSCRIBE_MAX) {
        PR_ERR("dp_engine Prepare subscribe_list fail. %d groups, %d at most", n, MATTER_SUBSCRIBE_MAX);
        return PARSE_BAD_DATA;
    }
    PR_DEBUG("dp_engine subscribe_list member_num:%ld.", (long)n);
    subscribe_list *list = (subscribe_list *)pal_calloc(1, sizeof(*list));
    if (list == nullptr) {
        PR_ERR("Malloc fail");
        return -3;
    }
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, arr)
    {
        static const char *const keys[] = {"Cnt", "Min", "Max", "SType"};
        const cJSON *v[4] = {};
        const char *bad = cJSON_IsObject(el) ? nullptr : "element";
        for (int k = 0; bad == nullptr && k < 4; k++) {
            v[k] = mj_num(el, keys[k]);
            if (v[k] == nullptr) {
                bad = keys[k];
            }
        }
        const cJSON *mem = bad == nullptr ? mj_arr(el, "Member") : nullptr;
        if (bad == nullptr && mem == nullptr) {
            bad = "Member";
        }
        uint32_t stype = bad == nullptr ? mj_u32(v[3]) : 0;
        if (bad == nullptr && stype != 2 && stype != 3) {
            bad = "SType";
        }
        int cnt = bad == nullptr ? mj_i32(v[0]) : 0;
        if (bad == nullptr && (cnt < 0 || cnt != cJSON_GetArraySize(mem))) {
            bad = "Cnt";
        }
        subscribe_node *sn = nullptr;
        if (bad == nullptr) {
            sn = (subscribe_node *)pal_calloc(1, sizeof(*sn) + (size_t)cnt * sizeof(subscribe_member));
            if (sn == nullptr) {
                bad = "Malloc";
            }
        }
        if (sn != nullptr) {
            sn->member_num = (uint32_t)cnt;
            sn->Min = (uint16_t)mj_u32(v[1]);
            sn->Max = (uint16_t)mj_u32(v[2]);
            sn->SType = (uint8_t)stype;
            int i = 0;
            const cJSON *m = nullptr;
            cJSON_ArrayForEach(m, mem)
            {
                const cJSON *e = cJSON_IsObject(m) ? mj_num(m, "EPID") : nullptr;
                const cJSON *c = e != nullptr ? mj_num(m, "CID") : nullptr;
                const cJSON *s = c != nullptr ? mj_num(m, "SID") : nullptr;
                if (s == nullptr) {
                    bad = "Member";
                    break;
                }
                sn->member[i].EPID = (uint16_t)mj_u32(e);
                sn->member[i].CID = mj_u32(c);
                sn->member[i].SID = mj_u32(s);
                i++;
            }
            if (bad != nullptr) {
                pal_free(sn);
            } else {
                list->node[list->num++] = sn;
            }
        }
        if (bad != nullptr) {
            PR_ERR("dp_engine Prepare subscribe_list fail. %s", bad);
            kora_dp_eng_subscribe_list_free(list);
            return -1;
        }
    }
    *out = list;
    return 0;
}

// ---- read table ----

static int parse_read_table(const cJSON *file, read_table **out)
{
    const cJSON *num = mj_num(file, "MTRTNum");
    if (num == nullptr) {
        PR_DEBUG("dp_engine json_file without %s.", "MTRTNum");
        return 0;
    }
    if (!(num->valuedouble >= 1)) {
        PR_DEBUG("dp_engine json_file real_read_table %d.", mj_i32(num));
        return 0;
    }
    const cJSON *rt = mj_arr(file, "MTRT");
    if (rt == nullptr) {
        PR_DEBUG("dp_engine json_file without %s.", "MTRT");
        return 0;
    }
    uint32_t limit = num->valuedouble >= 4294967295.0 ? UINT32_MAX : mj_u32(num);
    if (cJSON_GetArraySize(rt) == 0) {
        PR_ERR("dp_engine json_file read_table is empty.");
        return PARSE_BAD_DATA;
    }
    // First pass: check every element and count the attributes.
    uint32_t total = 0;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, rt)
    {
        if (!cJSON_IsObject(el)) {
            PR_ERR("dp_engine json_file read_table element is not an object.");
            return PARSE_BAD_DATA;
        }
        static const char *const keys[] = {"EPID", "CID"};
        for (const char *k : keys) {
            if (mj_num(el, k) == nullptr) {
                PR_ERR("dp_engine json_file read_table without %s.", k);
                return PARSE_BAD_DATA;
            }
        }
        const cJSON *aids = mj_arr(el, "AIDs");
        if (aids == nullptr) {
            PR_ERR("dp_engine json_file read_table without %s.", "AIDs");
            return PARSE_BAD_DATA;
        }
        int n = cJSON_GetArraySize(aids);
        if (n == 0) {
            PR_ERR("dp_engine json_file read_table one_attr_list_num is empty.");
            return PARSE_BAD_DATA;
        }
        const cJSON *a = nullptr;
        cJSON_ArrayForEach(a, aids)
        {
            if (!cJSON_IsObject(a) || mj_num(a, "AID") == nullptr || mj_num(a, "AType") == nullptr ||
                mj_str(a, "AName") == nullptr) {
                PR_ERR("dp_engine json_file read_table attribute without AID, AType or AName.");
                return PARSE_BAD_DATA;
            }
        }
        total += (uint32_t)n;
        if (total > limit) {
            PR_ERR("dp_engine json_file read_table holds more than %u attributes.", limit);
            return PARSE_BAD_DATA;
        }
    }
    read_table *t = (read_table *)pal_calloc(1, sizeof(*t) + total * sizeof(read_table_entry));
    if (t == nullptr) {
        PR_ERR("Malloc fail");
        return -3;
    }
    cJSON_ArrayForEach(el, rt)
    {
        uint16_t ep = (uint16_t)mj_u32(mj_num(el, "EPID"));
        uint32_t cid = mj_u32(mj_num(el, "CID"));
        const cJSON *a = nullptr;
        cJSON_ArrayForEach(a, mj_arr(el, "AIDs"))
        {
            read_table_entry *e = &t->entry[t->num++];
            e->EPID = ep;
            e->CID = cid;
            e->AID = mj_u32(mj_num(a, "AID"));
            e->AType = (uint8_t)mj_u32(mj_num(a, "AType"));
            mj_copy_cut(e->AName, sizeof(e->AName), mj_str(a, "AName"));
        }
    }
    *out = t;
    return 0;
}

// ---- the whole file ----

int kora_matter_file_to_struct(const cJSON *file, MATTER_DP_T **out)
{
    if (file == nullptr || out == nullptr) {
        PR_ERR("Invalid param.");
        return -2;
    }
    MATTER_DP_T *r = (MATTER_DP_T *)pal_calloc(1, sizeof(*r));
    if (r == nullptr) {
        PR_ERR("Malloc MATTER_DP_T fail.");
        return -3;
    }
    r->refs = 1;
    r->power_source = 255;

    static const char *const num_keys[] = {"VID", "MPID"};
    for (const char *k : num_keys) {
        const cJSON *it = mj_num(file, k);
        if (it == nullptr) {
            PR_ERR("qx_cJSON_GetObjectItem error,str: %s.", k);
            record_free(r);
            return PARSE_BAD_DATA;
        }
        (k[0] == 'V' ? r->VID : r->MPID) = (uint16_t)mj_u32(it);
    }
    struct {
        const char *key;
        char *dst;
        size_t cap;
    } texts[] = {{"KPID", r->KPID, sizeof(r->KPID)}, {"FVer", r->FVer, sizeof(r->FVer)}};
    for (auto &t : texts) {
        const char *s = mj_str(file, t.key);
        if (s == nullptr) {
            PR_ERR("qx_cJSON_GetObjectItem error,str: %s.", t.key);
            record_free(r);
            return PARSE_BAD_DATA;
        }
        mj_copy_cut(t.dst, t.cap, s);
    }
    const cJSON *ps = mj_num(file, "PS");
    if (ps != nullptr) {
        r->power_source = (uint8_t)mj_u32(ps);
    }
    const char *ever = mj_str(file, "EVer");
    if (ever == nullptr) {
        PR_ERR("qx_cJSON_GetObjectItem error,str: %s.", "EVer");
        record_free(r);
        return PARSE_BAD_DATA;
    }
    mj_copy_cut(r->EVer, sizeof(r->EVer), ever);
    const cJSON *cdp = mj_arr(file, "ClusterDP");
    if (cdp == nullptr) {
        PR_ERR("qx_cJSON_GetObjectItem error,str: %s.", "ClusterDP");
        record_free(r);
        return PARSE_BAD_DATA;
    }
    int rc = parse_cluster_dp(cdp, r);
    if (rc != 0) {
        record_free(r);
        return rc;
    }

    const cJSON *des = mj_obj(file, "MTDes");
    if (des == nullptr) {
        PR_DEBUG("dp_engine Get %s from trans_file_json fail. Maybe is not a zigbee device.", "MTDes");
    } else if (parse_des(des, &r->des) != 0) {
        PR_ERR("dp_engine mtDes prepare fail.");
    }

    const cJSON *sl = mj_arr(file, "SList");
    if (sl == nullptr) {
        PR_DEBUG("dp_engine Get %s from trans_file fail.", "SList");
    } else {
        rc = parse_slist(sl, &r->sub_list);
        if (rc == PARSE_BAD_DATA) {
            record_free(r);
            return rc;
        }
    }

    const char *pro = mj_str(file, "ProData");
    if (pro == nullptr) {
        PR_DEBUG("dp_engine Get %s from trans_file_json fail.", "ProData");
    } else {
        size_t len = strlen(pro);
        r->pro_data = (char *)pal_malloc(len + 1);
        if (r->pro_data == nullptr) {
            PR_ERR("Malloc fail");
        } else {
            memcpy(r->pro_data, pro, len + 1);
        }
    }

    rc = parse_read_table(file, &r->rd_table);
    if (rc != 0) {
        record_free(r);
        return rc;
    }
    *out = r;
    return 0;
}

// ---- deep copies ----

static int copy_attrs(const mt_des_cluster *s, mt_des_cluster *d)
{
    d->attr_num = 0;
    d->attrs = nullptr;
    if (s->attr_num == 0 || s->attrs == nullptr) {
        return 0;
    }
    mt_des_attr *a = (mt_des_attr *)pal_calloc(s->attr_num, sizeof(*a));
    if (a == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < s->attr_num; i++) {
        a[i] = s->attrs[i];
        if (is_text_type(a[i].AType) && s->attrs[i].dft.text != nullptr) {
            const mt_des_text *st = s->attrs[i].dft.text;
            mt_des_text *t = (mt_des_text *)pal_malloc(sizeof(*t));
            char *buf = (char *)pal_malloc(st->len + 1);
            if (t == nullptr || buf == nullptr) {
                pal_free(t);
                pal_free(buf);
                a[i].dft.text = nullptr;
                mt_des_attr_list_free(a, i + 1);
                return -1;
            }
            memcpy(buf, st->text, st->len + 1);
            t->len = st->len;
            t->text = buf;
            a[i].dft.text = t;
        }
    }
    d->attrs = a;
    d->attr_num = s->attr_num;
    return 0;
}

static int copy_cmds(const mt_des_cmd *src, uint8_t num, mt_des_cmd **out, uint8_t *out_num)
{
    *out = nullptr;
    *out_num = 0;
    if (num == 0 || src == nullptr) {
        return 0;
    }
    mt_des_cmd *c = (mt_des_cmd *)pal_calloc(num, sizeof(*c));
    if (c == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < num; i++) {
        c[i].CmdID = src[i].CmdID;
        if (src[i].fmt_num > 0 && src[i].fmt != nullptr) {
            c[i].fmt = (mt_des_fmt_entry *)pal_malloc(src[i].fmt_num * sizeof(mt_des_fmt_entry));
            if (c[i].fmt == nullptr) {
                mt_des_cmd_list_free(c, i);
                return -1;
            }
            memcpy(c[i].fmt, src[i].fmt, src[i].fmt_num * sizeof(mt_des_fmt_entry));
            c[i].fmt_num = src[i].fmt_num;
        }
    }
    *out = c;
    *out_num = num;
    return 0;
}

static int copy_eps(const mt_des *src, mt_des *dst)
{
    if (src->ep_num == 0 || src->eps == nullptr) {
        return 0;
    }
    mt_des_ep *eps = (mt_des_ep *)pal_calloc(src->ep_num, sizeof(*eps));
    if (eps == nullptr) {
        return -1;
    }
    bool ok = true;
    uint32_t done = 0;
    for (; done < src->ep_num && ok; done++) {
        const mt_des_ep *se = &src->eps[done];
        mt_des_ep *de = &eps[done];
        de->EPID = se->EPID;
        de->MTDevID = se->MTDevID;
        if (se->cluster_num == 0 || se->clusters == nullptr) {
            continue;
        }
        de->clusters = (mt_des_cluster *)pal_calloc(se->cluster_num, sizeof(mt_des_cluster));
        if (de->clusters == nullptr) {
            ok = false;
            continue;
        }
        de->cluster_num = se->cluster_num;
        for (uint32_t c = 0; c < se->cluster_num && ok; c++) {
            const mt_des_cluster *sc = &se->clusters[c];
            mt_des_cluster *dc = &de->clusters[c];
            dc->CID = sc->CID;
            dc->CType = sc->CType;
            dc->FMap = sc->FMap;
            ok = copy_attrs(sc, dc) == 0 && copy_cmds(sc->icmds, sc->icmd_num, &dc->icmds, &dc->icmd_num) == 0 &&
                 copy_cmds(sc->ocmds, sc->ocmd_num, &dc->ocmds, &dc->ocmd_num) == 0;
        }
    }
    if (!ok) {
        mt_des_eps_free(eps, done); // the clusters were zeroed: a partial one frees what it holds
        return -1;
    }
    dst->eps = eps;
    dst->ep_num = src->ep_num;
    return 0;
}

int kora_dp_eng_file_map_copy_mt_des(const mt_des *src, mt_des **out)
{
    if (src == nullptr || out == nullptr) {
        return -2;
    }
    mt_des *d = (mt_des *)pal_calloc(1, sizeof(*d));
    if (d == nullptr) {
        PR_ERR("Malloc fail");
        return -3;
    }
    memcpy(d->dev_id, src->dev_id, sizeof(d->dev_id));
    if (copy_eps(src, d) != 0) {
        PR_ERR("__copy_z3_des_eps fail");
        pal_free(d);
        return -1;
    }
    if (src->basic != nullptr) {
        size_t len = strlen(src->basic);
        d->basic = (char *)pal_malloc(len + 1);
        if (d->basic == nullptr) {
            PR_ERR("__copy_z3_des_basic fail");
            kora_dp_eng_mt_des_free(d);
            return -1;
        }
        memcpy(d->basic, src->basic, len + 1);
    }
    *out = d;
    return 0;
}

int kora_dp_eng_file_map_copy_subscribeList(const subscribe_list *src, subscribe_list **out)
{
    if (src == nullptr || out == nullptr) {
        return -2;
    }
    subscribe_list *d = (subscribe_list *)pal_calloc(1, sizeof(*d));
    if (d == nullptr) {
        PR_ERR("Malloc fail");
        return -3;
    }
    for (uint32_t i = 0; i < src->num && i < MATTER_SUBSCRIBE_MAX; i++) {
        const subscribe_node *s = src->node[i];
        size_t size = sizeof(*s) + s->member_num * sizeof(subscribe_member);
        subscribe_node *n = (subscribe_node *)pal_malloc(size);
        if (n == nullptr) {
            PR_ERR("Malloc fail");
            kora_dp_eng_subscribe_list_free(d);
            return -1;
        }
        memcpy(n, s, size);
        d->node[d->num++] = n;
    }
    *out = d;
    return 0;
}
