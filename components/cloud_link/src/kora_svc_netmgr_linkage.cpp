// Network link manager: activation requests.
#include "kora_svc_netmgr_linkage.h"

#include "base_event.h"
#include "pal_system.h"

#include <string.h>

int netmgr_linkage_activate(netmgr_link *link, const netmgr_link_activate_req *req)
{
    // Only the built-in link exists until links register.
    if (!req || link)
        return -2;
    netmgr_link_activate_evt evt = {req->stage, req->type, nullptr, req->len, req->value, req->timeout};
    if (req->data) {
        evt.data = (char *)pal_malloc((size_t)req->len + 1);
        if (!evt.data)
            return -3;
        memcpy(evt.data, req->data, req->len);
        evt.data[req->len] = '\0';
    }
    qx_publish_event(EVENT_LINK_ACTIVATE, &evt);
    return 0;
}
