// DNS-SD announcement of the panel. When the gateway layer reports the gateway active, the task
// "protask_enableBonjour" starts the user-interface program and announces the panel's service.
#pragma once

#include "nubra_md.h"

#include <cjson/cJSON.h>
#include <stdint.h>

namespace com {

// The announced service.
#define COM_BONJOUR_TASK "protask_enableBonjour"
#define COM_BONJOUR_PERIOD_MS 300
#define COM_BONJOUR_NAME "qxp" // instance name of the build
#define COM_BONJOUR_TYPE "_afpovertcp._tcp."
#define COM_BONJOUR_DOMAIN "local."
#define COM_BONJOUR_PORT 548
#define COM_UI_PROGRAM "/customer/bin/omvex"

class Com_Bonjour : public nubra::MD {
public:
    // Registers the task.
    Com_Bonjour();
    ~Com_Bonjour() override = default;

    // The task handler: a run with a message runs stTaskEnableBonjour and deletes it. Returns 0.
    static uint32_t task_handler(void *user, cJSON *msg);
    // {"en_bojour": true} starts the UI program and announces the service; false does nothing.
    void stTaskEnableBonjour(const cJSON *msg);
    // Announcement callback for the responder library (nothing registers it).
    static void Callback(const char *host, int port);
};

} // namespace com
