// The gateway events of the Bluetooth NCP host: publish and subscribe through the device OS's
// prefixed gateway events.
#include "kora_bt_gw_svc_events.h"

#include "kora_bt_gw_svc.h"
#include "kora_gw_base_event.h"

void kora_bt_gw_svc_events_install(void)
{
    kora_bt_gw_svc_set_events(gw_event_publish, gw_event_subscribe);
}
