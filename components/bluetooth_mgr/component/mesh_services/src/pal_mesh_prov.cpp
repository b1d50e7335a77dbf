// The provisioner's copy of the gateway's application key, its event fan-out, its callbacks and
// its event queue.
#include "pal_mesh_prov.h"

#include "uni_utilities.h"
#include "pal_log.h"

#include <string.h>

#include <mutex>

namespace {
// Passes the gateway's identity down to the mesh stack, keeps the application key once the stack
// accepts it, and hands stack events to registered handlers. s_mu guards the state below and is
// not held while the stack, a handler or the queue fetch runs. The event loop does nothing until
// init has created the queue.
std::mutex s_mu;
uint8_t s_app_key[16];
bool s_have = false;
PAL_MESH_EVENT_CB s_handlers[PAL_MESH_PROV_HANDLER_MAX];
pal_mesh_prov_callbacks s_cbs;
LOCK_MSG_QUEUE_S *s_queue = nullptr;

// What the provisioner queues for its own steps.
struct prov_event {
    int32_t type;
    mesh_node_info node;
};
constexpr uint32_t PROV_QUEUE_LEN = 6;
} // namespace

int pal_mesh_prov_set_local_info(mesh_local_info info)
{
    // A failed set leaves the previously kept key readable.
    int rt = pal_ble_mesh_local_info_set(info);
    if (rt == 0) {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(s_app_key, info.app_key, sizeof(s_app_key));
        s_have = true;
    }
    memset(&info, 0, sizeof(info));
    return rt;
}

int pal_mesh_prov_app_key_get(uint8_t key[16])
{
    if (!key)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_have)
        return -6;
    memcpy(key, s_app_key, sizeof(s_app_key));
    return 0;
}

int pal_mesh_prov_event_handler_add(PAL_MESH_EVENT_CB handler)
{
    if (!handler)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    // Duplicates are not checked: a handler added twice takes two slots and runs twice per event.
    for (PAL_MESH_EVENT_CB &h : s_handlers) {
        if (!h) {
            h = handler;
            return 0;
        }
    }
    return -24;
}

void pal_mesh_prov_event_dispatch(const pal_mesh_event *evt)
{
    // Handlers run from a copy made under the lock, so one may register another without
    // deadlocking on s_mu; the newcomer first sees the next event.
    PAL_MESH_EVENT_CB hs[PAL_MESH_PROV_HANDLER_MAX];
    {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(hs, s_handlers, sizeof(hs));
    }
    for (PAL_MESH_EVENT_CB h : hs)
        if (h)
            h(evt);
}

int pal_mesh_prov_init(void)
{
    int rt = pal_ble_mesh_init(PAL_MESH_ROLE_PROVISIONER, pal_mesh_prov_event_dispatch);
    if (rt != 0)
        PR_ERR("Init Mesh Provisioner Fail");
    PR_NOTICE("Init Provisioning Module");
    std::lock_guard<std::mutex> g(s_mu);
    // A repeated init keeps the existing queue, though the adapter's init above has run again.
    if (s_queue)
        return 0;
    return lock_msg_queue_create(PROV_QUEUE_LEN, sizeof(prov_event), &s_queue);
}

int pal_mesh_prov_cb_register(const pal_mesh_prov_callbacks *cbs)
{
    if (!cbs)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    // A null member leaves the earlier callback in place.
    if (cbs->result)
        s_cbs.result = cbs->result;
    if (cbs->invite_retry)
        s_cbs.invite_retry = cbs->invite_retry;
    return 0;
}

pal_mesh_prov_callbacks pal_mesh_prov_cb_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_cbs;
}

void pal_mesh_prov_event_loop(void)
{
    LOCK_MSG_QUEUE_S *q;
    {
        std::lock_guard<std::mutex> g(s_mu);
        q = s_queue;
    }
    prov_event e;
    if (!q || lock_msg_queue_fetch(q, &e) != 0)
        return;
    PR_DEBUG("Fetch the mesh queue event(%d)", (int)e.type);
    memset(&e, 0, sizeof(e));
}

void pal_mesh_prov_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    // The kept key and the queue survive a reset.
    memset(s_handlers, 0, sizeof(s_handlers));
    memset(&s_cbs, 0, sizeof(s_cbs));
}
