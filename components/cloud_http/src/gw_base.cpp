// Gateway base: the gateway infrastructure table with its event-publishing wrappers.
#include "gw_base.h"

#include "base_event.h"

namespace {

gw_infra_cbs s_infra;
GW_DEV_REMOVE_CB s_given_remove;
GW_DEV_BIND_RESULT_CB s_given_bind;

void remove_wrapper(const char *dev_id, int reason)
{
    if (s_given_remove)
        s_given_remove(dev_id, reason);
    gw_subdev_del_msg m = {dev_id, reason};
    qx_publish_event(EVENT_SUBDEV_DEL, &m);
}

int bind_wrapper(const char *dev_id, int result)
{
    gw_bind_ret_msg m = {dev_id, result};
    qx_publish_event(EVENT_DEV_BIND_RET, &m);
    return s_given_bind ? s_given_bind(dev_id, result) : 0;
}

} // namespace

void gw_base_reg_infra_cbs(const gw_infra_cbs *cbs)
{
    if (!cbs)
        return;
    s_infra = *cbs;
    s_given_remove = cbs->dev_remove;
    s_given_bind = cbs->dev_bind;
    s_infra.dev_remove = remove_wrapper;
    s_infra.dev_bind = bind_wrapper;
}

gw_infra_cbs *gw_base_get_infra_cbs(void)
{
    return &s_infra;
}
