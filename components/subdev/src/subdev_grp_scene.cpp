// Group-scene entries of the public sub-device API.
#include "subdev_grp_scene.h"

#include "group_scene_serve.h"
#include "kora_gw_base_event.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<SUBDEV_GRP_ADD_CB> s_grp_add_cb{nullptr};
std::mutex s_sub_mu;
bool s_subscribed = false;

int grp_add_evt(void *data)
{
    SUBDEV_GRP_ADD_CB cb = s_grp_add_cb.load();
    const subdev_grp_add_msg *m = (const subdev_grp_add_msg *)data;
    if (cb && m)
        cb(m->first, m->second);
    return 0;
}

} // namespace

int kora_iot_group_scene_cmd_add(const char *grp_id, uint16_t sce_id, const char *dev_id, uint8_t dpid)
{
    return group_scene_serve_cmd_add(grp_id, sce_id, dev_id, dpid);
}

int kora_iot_get_one_dev_by_group_scene(uint16_t grp_id, uint16_t sce_id, uint32_t index, char *dev_id)
{
    return group_scene_serve_dev_get_by_index(grp_id, sce_id, index, dev_id);
}

int kora_iot_get_dev_group_scene(uint16_t *grp_id, uint16_t *sce_id, uint32_t n, const char *dev_id)
{
    return group_scene_serve_grp_sce_get_by_dev(grp_id, sce_id, n, dev_id);
}

int kora_iot_group_del(uint16_t grp_id) { return group_scene_serve_grp_del(grp_id); }

int kora_iot_group_flag_add(uint16_t grp_id, const char *flag) { return group_scene_serve_grp_flag_add(grp_id, flag); }

char **kora_iot_get_group_flag_list(uint16_t grp_id, uint32_t *count)
{
    return group_scene_serve_grp_flag_get(grp_id, count);
}

void kora_iot_free_group_flag_list(char **flags, uint32_t count) { group_scene_serve_grp_flag_free(flags, count); }

int kora_iot_reg_subdev_grp_add_cb(SUBDEV_GRP_ADD_CB cb)
{
    s_grp_add_cb = cb;
    std::lock_guard<std::mutex> g(s_sub_mu);
    if (s_subscribed)
        return 0;
    int r = gw_event_subscribe(GW_EVT_SUB_GRP_ADD, "zigbee_dev", grp_add_evt, SUBSCRIBE_TYPE_NORMAL);
    s_subscribed = r == 0;
    return r;
}
