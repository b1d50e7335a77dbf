// The device OS's state and resets for the Bluetooth service table.
#include "kora_bt_gw_svc_devos.h"

#include "kora_bt_gw_svc.h"
#include "kora_devos_reset.h"
#include "kora_svc_devos.h"

namespace {

GW_RESET_S reset_req(const kora_bt_reset_req *req)
{
    GW_RESET_S r = {};
    if (req) {
        r.remote = req->flag;
        r.lazy = req->word;
    }
    return r;
}

int bt_unactive(const kora_bt_reset_req *req)
{
    GW_RESET_S r = reset_req(req);
    return gw_unactive(&r);
}

int bt_unregister(const kora_bt_reset_req *req)
{
    GW_RESET_S r = reset_req(req);
    return gw_unregister(&r);
}

} // namespace

void kora_bt_gw_svc_devos_install(void)
{
    kora_bt_gw_svc_set_devos(kora_svc_devos_get_state, bt_unactive, bt_unregister);
}
