// Fills the Bluetooth NCP host's gateway-event slots (publish, subscribe).
#pragma once

void kora_bt_gw_svc_events_install(void);
