// The translation engine's bridge rules as the join handling calls them: a table that the engine's
// side fills once at the master's start. An empty slot changes nothing (the light and sub-type
// rules leave uddd2, the sub-type rule answers -1, the file bind does nothing).
#pragma once

#include "z3_dev_join_info.h"

#include <stdint.h>

typedef struct {
    // ORs the light code of the join record's model id into *uddd2; 0.
    int (*light_type_set)(const z3_dev_join_info *join, uint32_t *uddd2);
    // Completes *uddd2 with the endpoint count of a bridged kind of uddd: 0, or -1 for other kinds.
    int (*uddd2_set_by_uddd)(const z3_dev_join_info *join, uint32_t uddd, uint32_t *uddd2);
    // Binds a bound device to its translation file by its bridge device type.
    int (*dev_file_bind)(const char *dev_id);
} kora_z3_bridge_rule_ops;

// Copies the table (a null pointer clears it); 0.
int kora_z3_bridge_rules_set(const kora_z3_bridge_rule_ops *ops);

// The join handling's calls: each through its slot when set.
int kora_z3_bridge_light_type_set(const z3_dev_join_info *join, uint32_t *uddd2);
int kora_z3_bridge_uddd2_set_by_uddd(const z3_dev_join_info *join, uint32_t uddd, uint32_t *uddd2);
int kora_z3_bridge_dev_file_bind(const char *dev_id);
