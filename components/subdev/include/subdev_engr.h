// Sub-devices in the installer's engineering mode: the engineering Zigbee service.
#pragma once

// Enables the engineering Zigbee service: 0, -1 outside engineering mode.
int kora_engr_zigbee_enable(void);
int kora_engr_zigbee_is_enabled(void);
