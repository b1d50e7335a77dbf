// The Lua manager's tables: the 14-hook operator table of the script engine (copied whole, only when
// every slot is set), the product-id operator and the data-report hook. Written once at start-up,
// then only read.
#include "kora_z3_hooks.h"

#include "pal_log.h"

namespace {

z3_lua_mgr_ops s_lua = {};
Z3_PID_OPERATURE s_pid = nullptr;
Z3_DATA_REPORT_HOOK s_report_hook = nullptr;

bool all_slots_set(const z3_lua_mgr_ops *o)
{
    const void *slots[] = {
        (const void *)o->get_grp_indexs, (const void *)o->get_grp_eps,   (const void *)o->get_dp_eps,
        (const void *)o->is_handled,     (const void *)o->dev_query,     (const void *)o->dev_join,
        (const void *)o->dev_config,     (const void *)o->dev_del,       (const void *)o->data_down,
        (const void *)o->data_report,    (const void *)o->config_step_a, (const void *)o->config_step_b,
        (const void *)o->config_step_c,  (const void *)o->local_data_clear,
    };
    static_assert(sizeof slots / sizeof slots[0] * sizeof(void (*)()) == sizeof(z3_lua_mgr_ops), "14 slots");
    for (const void *s : slots)
        if (!s)
            return false;
    return true;
}

} // namespace

z3_lua_mgr_ops *kora_z3_lua_mgr_get_ops(void) { return &s_lua; }

int kora_z3_lua_mgr_set_lua_operature(const z3_lua_mgr_ops *ops)
{
    if (!ops || !all_slots_set(ops)) {
        PR_ERR("Invalid param");
        return -2;
    }
    s_lua = *ops;
    PR_NOTICE("kora z3 set lua_operature OK.");
    return 0;
}

int kora_z3_lua_mgr_set_pid_operature(const Z3_PID_OPERATURE *fn)
{
    if (!fn || !*fn) {
        PR_ERR("Invalid param");
        return -2;
    }
    s_pid = *fn;
    PR_NOTICE("kora z3 set pid_operature OK.");
    return 0;
}

Z3_PID_OPERATURE kora_z3_lua_mgr_get_pid_operature(void) { return s_pid; }

int kora_z3_report_hook_set(const Z3_DATA_REPORT_HOOK *fn)
{
    s_report_hook = fn ? *fn : nullptr;
    return 0;
}

Z3_DATA_REPORT_HOOK kora_z3_report_hook_get(void) { return s_report_hook; }
