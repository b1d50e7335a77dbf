// The master enable flag: no state besides the stored item.
#include "lan_master_dyn_enable.h"

#include "base_event.h"
#include "gw_kv_db.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>

#include <atomic>

namespace {

std::atomic<LAN_MASTER_SUSPEND_CB> s_suspend{nullptr};

bool stored(void)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    int r = gw_cm_kv_s_read(LAN_MASTER_ENABLE_ITEM, &d, &n);
    pal_free(d);
    return r == 0;
}

void suspend(int s)
{
    LAN_MASTER_SUSPEND_CB cb = s_suspend.load();
    if (cb)
        cb(s);
}

void apply(int enable)
{
    int v = enable ? 1 : 0;
    qx_publish_event(LAN_MASTER_ENABLE_EVENT, &v);
    suspend(!v);
    int disabled = !v;
    if ((int)stored() == disabled)
        return;
    PR_DEBUG("%s %d wr db", LAN_MASTER_ENABLE_ITEM, disabled);
    if (disabled)
        gw_cm_kv_s_write(LAN_MASTER_ENABLE_ITEM, (const uint8_t *)"1", 2);
    else
        gw_cm_kv_s_delete(LAN_MASTER_ENABLE_ITEM);
}

} // namespace

void lan_master_dyn_enable_reg_suspend_cb(LAN_MASTER_SUSPEND_CB cb) { s_suspend = cb; }

int lan_master_dyn_enable_module_init(void)
{
    mqc_ng_reg_ext_proto("gw_lan_master", lan_master_dyn_enable_ng_cb);
    bool present = stored();
    PR_DEBUG("%s is in db %d", LAN_MASTER_ENABLE_ITEM, present ? 1 : 0);
    if (present) {
        int v = 0;
        qx_publish_event(LAN_MASTER_ENABLE_EVENT, &v);
        suspend(1);
    }
    return 0;
}

void lan_master_dyn_enable_set(int enable)
{
    PR_NOTICE("lan_master enable  %d from api", enable);
    apply(enable);
}

int lan_master_dyn_enable_ng_cb(cJSON *msg)
{
    const cJSON *data = msg ? cJSON_GetObjectItem(msg, "data") : nullptr;
    const cJSON *en = data ? cJSON_GetObjectItem(data, "lan_master_enable") : nullptr;
    if (!en)
        return 0;
    // Only JSON true enables; false and any other type ("yes" among them) disable.
    int enable = cJSON_IsTrue(en) ? 1 : 0;
    PR_NOTICE("lan_master enable  %d from NG", enable);
    apply(enable);
    return 0;
}

int lan_master_dyn_enable_get(void) { return stored() ? 0 : 1; }
