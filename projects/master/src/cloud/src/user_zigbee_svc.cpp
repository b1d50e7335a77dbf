// The panel's Zigbee service set-up. The Zigbee gateway core is not part of this build yet: its
// set-up and start have nothing to reach and succeed.
#include "user_zigbee.h"

#include "cloud.h"

namespace app {

int user_zigbee_custom_init()
{
    return 0;
}

int user_zigbee_svc_init()
{
    return 0;
}

int user_zigbee_svc_start()
{
    return 0;
}

} // namespace app
