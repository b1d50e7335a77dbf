// The provisioner's copy of the gateway's application key, its event fan-out, its callbacks and
// its event queue.
#include "pal_mesh_prov.h"
#include "pal_mesh_prov_priv.h"

#include "uni_utilities.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_wake.h"

#include <string.h>

#include <mutex>

namespace {
std::mutex s_mu;
uint8_t s_app_key[16];
bool s_have = false;
PAL_MESH_EVENT_CB s_handlers[PAL_MESH_PROV_HANDLER_MAX];
pal_mesh_prov_callbacks s_cbs;
LOCK_MSG_QUEUE_S *s_queue = nullptr;
PAL_WAKE_S *s_wake = nullptr; // signalled by every post: the provision thread waits on it
constexpr uint32_t PROV_QUEUE_LEN = 6;

LOCK_MSG_QUEUE_S *queue_get()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_queue;
}
} // namespace

int pal_mesh_prov_set_local_info(mesh_local_info info)
{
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
    PAL_MESH_EVENT_CB hs[PAL_MESH_PROV_HANDLER_MAX];
    {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(hs, s_handlers, sizeof(hs));
    }
    for (PAL_MESH_EVENT_CB h : hs)
        if (h)
            h(evt);
}

// The timer service, the event queue (6 events), the retry timer and the provisioner's own
// stack-event handler.
static int pal_mesh_prov_module_setup(void)
{
    int rt = pal_sw_timer_init();
    if (rt != 0)
        return rt;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_queue && (rt = lock_msg_queue_create(PROV_QUEUE_LEN, sizeof(pal_mesh_prov_event), &s_queue)) != 0)
            return rt;
        if (!s_wake && (rt = pal_wake_create(&s_wake)) != 0)
            return rt;
    }
    if ((rt = pal_mesh_prov_workflow_setup()) != 0)
        return rt;
    return pal_mesh_prov_event_handler_add(pal_mesh_prov_on_stack_event);
}

int pal_mesh_prov_init(void)
{
    int rt = pal_ble_mesh_init(PAL_MESH_ROLE_PROVISIONER, pal_mesh_prov_event_dispatch);
    if (rt != 0)
        PR_ERR("Init Mesh Provisioner Fail");
    PR_NOTICE("Init Provisioning Module");
    return pal_mesh_prov_module_setup();
}

int pal_mesh_prov_event_post(const pal_mesh_prov_event *evt)
{
    LOCK_MSG_QUEUE_S *q = queue_get();
    if (!evt || !q)
        return -2;
    if (lock_msg_queue_post(q, evt) != 0)
        return -24;
    pal_mesh_prov_event_wake();
    return 0;
}

void pal_mesh_prov_event_wake(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    pal_wake_signal(s_wake);
}

uint32_t pal_mesh_prov_event_count(void) { return lock_msg_queue_count(queue_get()); }

void pal_mesh_prov_event_wait(uint64_t not_before_ms, uint32_t timeout_ms, int (*stop)(void))
{
    PAL_WAKE_S *w;
    {
        std::lock_guard<std::mutex> g(s_mu);
        w = s_wake;
    }
    pal_wake_wait_paced(w, not_before_ms, timeout_ms, stop);
}

int pal_mesh_prov_invite(pal_mesh_invite dev)
{
    if (!pal_mesh_prov_busy_take())
        return MESH_PROV_ERR_BUSY;
    pal_mesh_prov_event e;
    memset(&e, 0, sizeof(e));
    e.type = MESH_PROV_INVITE;
    memcpy(e.node.mac, dev.mac, sizeof(e.node.mac));
    memcpy(e.node.uuid, dev.uuid, sizeof(e.node.uuid));
    e.node.addr = dev.addr;
    int rt = pal_mesh_prov_event_post(&e);
    if (rt != 0) // never queued: the next device may come
        pal_mesh_prov_busy_clear();
    return rt;
}

void pal_mesh_prov_queue_release(LOCK_MSG_QUEUE_S *q)
{
    if (!q)
        return;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (q == s_queue)
            s_queue = nullptr;
    }
    lock_msg_queue_release(q);
}

int pal_mesh_prov_result_cb_set(void (*result)(mesh_prov_report report))
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cbs.result = result;
    return 0;
}

int pal_mesh_prov_cb_register(const pal_mesh_prov_callbacks *cbs)
{
    if (!cbs)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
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

int pal_mesh_prov_event_loop(void)
{
    LOCK_MSG_QUEUE_S *q = queue_get();
    pal_mesh_prov_event e;
    if (!q || lock_msg_queue_fetch(q, &e) != 0)
        return 0;
    PR_DEBUG("Fetch the mesh queue event(%d)", (int)e.type);
    pal_mesh_prov_stage_handle(&e);
    memset(&e, 0, sizeof(e)); // a provisioning result carries the device key
    return 1;
}

void pal_mesh_prov_idle_reset(void)
{
    LOCK_MSG_QUEUE_S *q = queue_get();
    pal_mesh_prov_workflow_reset();
    if (q)
        lock_msg_queue_clear(q);
}

void pal_mesh_prov_reset(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        memset(s_handlers, 0, sizeof(s_handlers));
        memset(&s_cbs, 0, sizeof(s_cbs));
    }
    pal_mesh_prov_idle_reset();
}
