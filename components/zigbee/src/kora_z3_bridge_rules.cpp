// The bridge rules table of the translation engine: written once at start, then only read.
#include "kora_z3_bridge_rules.h"

namespace {

kora_z3_bridge_rule_ops s_ops = {};

} // namespace

int kora_z3_bridge_rules_set(const kora_z3_bridge_rule_ops *ops)
{
    s_ops = ops ? *ops : kora_z3_bridge_rule_ops{};
    return 0;
}

int kora_z3_bridge_light_type_set(const z3_dev_join_info *join, uint32_t *uddd2)
{
    return s_ops.light_type_set ? s_ops.light_type_set(join, uddd2) : 0;
}

int kora_z3_bridge_uddd2_set_by_uddd(const z3_dev_join_info *join, uint32_t uddd, uint32_t *uddd2)
{
    return s_ops.uddd2_set_by_uddd ? s_ops.uddd2_set_by_uddd(join, uddd, uddd2) : -1;
}

int kora_z3_bridge_dev_file_bind(const char *dev_id)
{
    return s_ops.dev_file_bind ? s_ops.dev_file_bind(dev_id) : 0;
}
