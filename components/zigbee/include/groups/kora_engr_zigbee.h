// Zigbee gateway core services for the installer's engineering mode: the composite scenes of a
// scene panel (its buttons bound to scenes).
#pragma once

#include "kora_engr_api.h" // ENGR_SCE_BIND_S

// Binds the switch's buttons to scenes: each entry as raw DP dp_id (1-255) through the composite
// switch's codec. 0; -1 for an unknown device, no codec or a failed entry (later ones are not
// sent); -2 for a null id or entries, a count outside 1-9 or a bad DP id.
int kora_engineer_composite_sce_set(const char *dev_id, const ENGR_SCE_BIND_S *binds, int num, int dp_id);
// The binding last set for the device id: its count (0 when none) and entries (at most 9).
int kora_engineer_composite_sce_get(const char *dev_id, ENGR_SCE_BIND_S *binds, int *dp_id);
