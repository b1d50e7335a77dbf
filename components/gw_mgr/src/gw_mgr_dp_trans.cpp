// The Zigbee core's join handling reaches the translation engine's bridge rules through the core's
// own table, filled here.
#include "gw_mgr_dp_trans.h"

#include "gw_matter_engine.h"
#include "gw_zigbee_bridge.h"
#include "kora_z3_bridge_rules.h"

void gw_mgr_dp_trans_hooks_reg(void)
{
    kora_z3_bridge_rule_ops ops = {};
    ops.light_type_set = gw_zigbee_bridge_light_type_set;
    ops.uddd2_set_by_uddd = gw_zigbee_bridge_uddd2_set_by_uddd;
    ops.dev_file_bind = gw_zigbee_bridge_dev_file_bind;
    kora_z3_bridge_rules_set(&ops);
}
