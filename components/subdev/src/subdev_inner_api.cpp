// Sub-device accessors inside the gateway layer.
#include "subdev_inner_api.h"

#include "pal_log.h"
#include "subdev_sto_rcd.h"

#include <string.h>

namespace {

subdev_node *find(const char *id)
{
    subdev_node *n = nullptr;
    return subdev_core_find_node(id, &n) == 0 ? n : nullptr;
}

#define PARAM(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            PR_ERR("Param null");                                                                  \
            return -2;                                                                             \
        }                                                                                          \
    } while (0)

} // namespace

int gw_subdev_get_dev_num(uint32_t *bind_num, uint32_t *create_num)
{
    PARAM(bind_num && create_num);
    return subdev_core_get_node_num(bind_num, create_num);
}

int gw_subdev_is_exist(const char *id, int *exist)
{
    PARAM(id && exist);
    *exist = find(id) ? 1 : 0;
    return *exist ? 0 : -6;
}

int gw_subdev_get_bind_stat(const char *id, int *bind)
{
    PARAM(id && bind);
    *bind = 0;
    subdev_node *n = find(id);
    if (!n)
        return -6;
    *bind = n->rec.bind;
    return 0;
}

int gw_subdev_get_dev_tp(const char *id, uint8_t *tp)
{
    PARAM(id && tp);
    *tp = 0;
    subdev_node *n = find(id);
    if (!n)
        return -6;
    *tp = n->rec.tp;
    return 0;
}

int gw_subdev_set_dev_tp(const char *id, uint8_t tp)
{
    PARAM(id);
    subdev_node *n = find(id);
    if (!n) {
        PR_ERR("dev %s not found", id);
        return -6;
    }
    PR_NOTICE("dev %s type old %d new %d", id, n->rec.tp, tp);
    if (n->rec.tp == tp)
        return 0;
    n->rec.tp = tp;
    return subdev_sto_if_write(&n->rec);
}

int gw_subdev_get_cache_flag(const char *id, int *flag)
{
    PARAM(id && flag);
    subdev_node *n = find(id);
    if (!n)
        return -6;
    *flag = n->cache_flag;
    return 0;
}

int gw_subdev_set_cache_flag(const char *id, int flag)
{
    PARAM(id);
    subdev_node *n = find(id);
    if (!n)
        return -6;
    n->cache_flag = flag;
    return 0;
}

int gw_subdev_get_dev_if(const char *id, subdev_dev_if **rec)
{
    PARAM(id && rec);
    *rec = nullptr;
    subdev_node *n = find(id);
    if (!n)
        return -6;
    *rec = &n->rec;
    return 0;
}

int gw_subdev_get_dev_cntl(const char *id, DEV_CNTL_N_S **cntl)
{
    PARAM(id && cntl);
    *cntl = nullptr;
    subdev_node *n = find(id);
    if (!n)
        return -6;
    *cntl = n->dev_cntl;
    return 0;
}

int gw_subdev_get_dp_cntl(const char *id, uint8_t dpid, DP_CNTL_S **dp)
{
    PARAM(id && dp);
    *dp = nullptr;
    subdev_node *n = find(id);
    if (!n || !n->dev_cntl)
        return -6;
    for (uint32_t i = 0; i < n->dev_cntl->dp_num; i++) {
        if (n->dev_cntl->dp[i].dp_desc.id == dpid) {
            *dp = &n->dev_cntl->dp[i];
            return 0;
        }
    }
    return -6;
}

int gw_subdev_set_uddd(const char *id, uint32_t uddd)
{
    PARAM(id);
    PR_NOTICE("set dev %s uddd 0x%08x", id, uddd);
    subdev_node *n = find(id);
    if (!n) {
        PR_ERR("dev %s not find", id);
        return -6;
    }
    n->rec.uddd = uddd;
    return subdev_sto_if_write(&n->rec);
}

int gw_subdev_set_uddd2(const char *id, uint32_t uddd, uint32_t uddd2)
{
    PARAM(id);
    PR_NOTICE("set dev %s uddd 0x%08x uddd2 0x%08x", id, uddd, uddd2);
    subdev_node *n = find(id);
    if (!n) {
        PR_ERR("dev %s not find", id);
        return -6;
    }
    n->rec.uddd = uddd;
    n->rec.uddd2 = uddd2;
    return subdev_sto_if_write(&n->rec);
}

int gw_subdev_dp_clear_flag(const char *id, uint8_t dpid)
{
    PARAM(id);
    DP_CNTL_S *dp = get_dev_dp_cntl(id, dpid);
    if (!dp)
        return -6;
    dp->is_set_flag = 0;
    return 0;
}

int gw_subdev_get_virt_id(const char *id, char virt_id[26])
{
    PARAM(id && virt_id);
    subdev_node *n = find(id);
    if (!n || !n->rec.v_id[0])
        return -6;
    memcpy(virt_id, n->rec.v_id, 26);
    return 0;
}
