// The panel's Zigbee hooks into the gateway layer.
#pragma once

namespace app {

// Custom device hooks of the panel's own device kinds. 0.
int user_zigbee_custom_init();
// The Zigbee service's set-up (the permit-join notice among its callbacks). 0.
int user_zigbee_svc_init();
// Starts the Zigbee service. 0.
int user_zigbee_svc_start();

} // namespace app
