// LAN control service: the entry the network links start it through.
#pragma once

// Starts the LAN control service once; 0 (also when it runs already) or a negative code.
int kora_svc_lan_init(void);
// 1 once started.
int kora_svc_lan_is_started(void);
