// Sub-devices in the installer's engineering mode: the engineering Zigbee service.
#pragma once

// Enables the engineering Zigbee service in engineering mode; outside it logs that and gives 0.
int kora_engr_zigbee_enable(void);
int kora_engr_zigbee_is_enabled(void);
