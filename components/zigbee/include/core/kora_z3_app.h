// Zigbee gateway core: the NCP notices (ready, hard reset). The user devices are kora_gw_z3_user.h.
#pragma once

#include "kora_gw_z3_user.h"
#include "kora_z3_core.h"

#include <stdint.h>

// NCP notices: the ready callback is told the NCP's version text once the NCP is initialised; the
// reset record's callback runs after the NCP was hard-reset.
typedef int (*Z3_NCP_READY_CB)(const char *version);
typedef struct {
    void (*hard_reset)(void); // after an NCP hard reset
    void (*second)(void);     // the NCP enters its bootloader
} z3_ncp_reset_ops;
int kora_z3_reg_ncp_ready_cb(Z3_NCP_READY_CB cb);
int kora_z3_reg_ncp_reset_ops(const z3_ncp_reset_ops *ops);
// Called by the host link: the NCP is up with that version / was hard-reset. The callback's result, or 0.
int kora_z3_ncp_ready(const char *version);
int kora_z3_ncp_hard_reset_notify(void);
// The reset record's second function (the NCP enters its bootloader), when registered.
void kora_z3_ncp_bootloader_cb(void);
