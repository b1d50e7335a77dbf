// The gateway manager's answers to replacement's needs: the sub-device registry, the Zigbee core,
// the Matter fabric event and the reboot.
#include "gw_mgr_replace_cbs.h"

#include "gw_rpl_ext_cbs.h"
#include "kora_cmd_utils.h"
#include "kora_gw_base_event.h"
#include "kora_z3_core.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_uddd.h"
#include "kora_z3_ver.h"
#include "pal_system.h"
#include "subdev_fault_replace.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int dev_traversal(GW_RPL_SUBDEV_VISIT_CB cb, void *arg)
{
    subdev_node *cur = nullptr;
    subdev_dev_if *d;
    while ((d = kora_iot_dev_traversal(&cur)) != nullptr) {
        gw_rpl_subdev_inf inf = {};
        snprintf(inf.id, sizeof inf.id, "%s", d->id);
        snprintf(inf.sw_ver, sizeof inf.sw_ver, "%s", d->sw_ver);
        inf.tp = d->tp;
        inf.uddd = d->uddd;
        inf.uddd2 = d->uddd2;
        if (cb(&inf, arg) != 0)
            break;
    }
    return 0;
}

int coo_mac_get(char *mac, uint32_t size)
{
    char buf[32] = "";
    kora_z3_get_coo_mac(buf);
    snprintf(mac, size, "%s", buf);
    return 0;
}

// The replacement notice (host message 20) only once the host answered the link's comm check: sent
// before, it is lost and the host never re-forms its network. Not ready until then.
int fault_replace_notify(void)
{
    if (!kora_z3_get_msg_init_end())
        return GW_RPL_EXT_NOT_READY;
    return kora_z3_fault_replace_notify();
}

int mtr_fabric_subscribe(int (*cb)(void *data))
{
    return gw_event_subscribe(GW_EVT_MTR_FABRIC_CHANGED, "gw_flt_rpl", cb, SUBSCRIBE_TYPE_NORMAL);
}

void reboot(void)
{
    pal_system_reset();
    kora_cmd_exec("reboot");
    // Ended as a reboot ends it: the other threads still run, so no exit handlers or static
    // destructors (which would tear down what they use).
    fflush(nullptr);
    _exit(0);
}

} // namespace

void gw_mgr_replace_cbs_fill(void)
{
    gw_rpl_ext_cbs cbs = {};
    cbs.dev_num_get = gw_subdev_get_dev_num;
    cbs.dev_traversal = dev_traversal;
    cbs.encrypt_key_read = subdev_sto_encrypt_key_read;
    cbs.encrypt_key_write = subdev_sto_encrypt_key_write;
    cbs.restore_dev_list = gw_restore_dev_list;
    cbs.coo_mac_get = coo_mac_get;
    cbs.zigbee_ver_get = kora_z3_getZigbeeVer;
    cbs.net_info_request = kora_z3_net_info_request;
    cbs.fault_replace_notify = fault_replace_notify;
    cbs.uddd_is_self_encrypt = kora_z3_uddd_is_self_encrypt;
    cbs.uddd_is_rex_lock = kora_z3_uddd_is_rex_lock;
    cbs.mtr_fabric_subscribe = mtr_fabric_subscribe;
    cbs.reboot = reboot;
    gw_rpl_ext_cbs_register(&cbs);
}
