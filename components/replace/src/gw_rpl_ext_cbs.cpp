// The callback table of replacement's upward needs, filled once by the gateway manager.
#include "gw_rpl_ext_cbs.h"

#include <mutex>

namespace {
std::mutex s_mu;
gw_rpl_ext_cbs s_cbs;

gw_rpl_ext_cbs cbs_copy()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_cbs;
}
} // namespace

void gw_rpl_ext_cbs_register(const gw_rpl_ext_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cbs = cbs ? *cbs : gw_rpl_ext_cbs{};
}

#define RPL_EXT_CALL(slot, ...)                                                                    \
    do {                                                                                           \
        gw_rpl_ext_cbs c = cbs_copy();                                                             \
        return c.slot ? c.slot(__VA_ARGS__) : GW_RPL_EXT_NOT_READY;                                \
    } while (0)

int gw_rpl_ext_dev_num_get(uint32_t *bound, uint32_t *unbound) { RPL_EXT_CALL(dev_num_get, bound, unbound); }
int gw_rpl_ext_dev_traversal(GW_RPL_SUBDEV_VISIT_CB cb, void *arg) { RPL_EXT_CALL(dev_traversal, cb, arg); }
int gw_rpl_ext_encrypt_key_read(const char *dev_id, uint8_t key[16]) { RPL_EXT_CALL(encrypt_key_read, dev_id, key); }
int gw_rpl_ext_encrypt_key_write(const char *dev_id, const uint8_t key[16])
{
    RPL_EXT_CALL(encrypt_key_write, dev_id, key);
}
int gw_rpl_ext_restore_dev_list(void) { RPL_EXT_CALL(restore_dev_list); }
int gw_rpl_ext_coo_mac_get(char *mac, uint32_t size) { RPL_EXT_CALL(coo_mac_get, mac, size); }
int gw_rpl_ext_zigbee_ver_get(char *ver) { RPL_EXT_CALL(zigbee_ver_get, ver); }
int gw_rpl_ext_net_info_request(void) { RPL_EXT_CALL(net_info_request); }
int gw_rpl_ext_fault_replace_notify(void) { RPL_EXT_CALL(fault_replace_notify); }
int gw_rpl_ext_mtr_fabric_subscribe(int (*cb)(void *data)) { RPL_EXT_CALL(mtr_fabric_subscribe, cb); }

int gw_rpl_ext_uddd_is_self_encrypt(uint32_t uddd)
{
    gw_rpl_ext_cbs c = cbs_copy();
    return c.uddd_is_self_encrypt && c.uddd_is_self_encrypt(uddd) ? 1 : 0;
}

int gw_rpl_ext_uddd_is_rex_lock(uint32_t uddd)
{
    gw_rpl_ext_cbs c = cbs_copy();
    return c.uddd_is_rex_lock && c.uddd_is_rex_lock(uddd) ? 1 : 0;
}

int gw_rpl_ext_reboot(void)
{
    gw_rpl_ext_cbs c = cbs_copy();
    if (!c.reboot)
        return GW_RPL_EXT_NOT_READY;
    c.reboot();
    return 0;
}
