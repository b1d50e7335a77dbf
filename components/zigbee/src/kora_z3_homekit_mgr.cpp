// The homekit bridge table: the registrant's table (required slots 0-4 and 6) kept by pointer, with
// the kit's own four functions written into slots 7 to 10.
#include "kora_z3_hooks.h"

#include "kora_z3_codec.h"
#include "kora_z3_dev_status.h"
#include "pal_log.h"

namespace {

z3_homekit_ops *s_hk = nullptr;

} // namespace

TIMER_ID kora_z3_homekit_timer_get(void) { return nullptr; }

int kora_z3_homekit_mgr_set_ops(z3_homekit_ops **ops)
{
    if (!ops || !*ops) {
        PR_ERR("Invalid param");
        return -2;
    }
    z3_homekit_ops *t = *ops;
    if (!t->dp_report || !t->dev_bind || !t->dev_del || !t->dev_alive || !t->dev_ver || !t->status_query) {
        PR_ERR("Invalid param");
        return -2;
    }
    t->identify = kora_z3_dev_identify;
    t->status_read = kora_Z3_GetDevStatusPro_process;
    t->timer_get = kora_z3_homekit_timer_get;
    t->data_down = kora_z3_DevDataDown;
    s_hk = t;
    PR_NOTICE("kora z3 set lua_operature OK.");
    return 0;
}

z3_homekit_ops *kora_z3_homekit_mgr_get_ops(void) { return s_hk; }

void kora_z3_homekit_mgr_reset(void) { s_hk = nullptr; }
