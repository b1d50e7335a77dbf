// Upward middle layer: GAP, GATT and mesh event records go to their receivers on "ble_mod".
#include "ble_host_core_calls.h"
#include "kora_ble_mid.h"
#include "pal_log.h"

#include <atomic>
#include <pthread.h>

namespace {

enum { k_gap, k_gatt, k_mesh, k_kinds };

pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> s_ready{false};
uint16_t s_ids[k_kinds];
std::atomic<kora_ble_up_cb> s_cbs[k_kinds];

void deliver(int kind, GW_UNI_MSG_S *m)
{
    kora_ble_up_msg *up = m ? (kora_ble_up_msg *)m->data : nullptr;
    if (!up || !up->event) {
        PR_ERR("Param is null.");
        if (up)
            pal_free(up);
        return;
    }
    // Mesh records go to the events table's receiver, GAP and GATT ones to the BLE port's forwarders.
    kora_ble_up_cb cb = kind == k_mesh ? kora_ble_host_event_mesh : s_cbs[kind].load();
    if (cmd_host_event_report_enabled() && cb)
        cb(up->event);
    if (up->release)
        up->release(*(uint32_t *)up->event, up->event);
    pal_free(up);
}

void deliver_gap(GW_UNI_MSG_S *m) { deliver(k_gap, m); }
void deliver_gatt(GW_UNI_MSG_S *m) { deliver(k_gatt, m); }
void deliver_mesh(GW_UNI_MSG_S *m) { deliver(k_mesh, m); }

int post(int kind, const kora_ble_up_msg *msg)
{
    if (!msg)
        return -2;
    if (!s_ready.load()) {
        PR_DEBUG("kora ble mid don't init");
        if (msg->release && msg->event)
            msg->release(*(uint32_t *)msg->event, msg->event);
        return 0;
    }
    int rc = kora_ble_mod_post_msg_malloc(s_ids[kind], msg, sizeof(*msg));
    if (rc != 0 && msg->release && msg->event)
        msg->release(*(uint32_t *)msg->event, msg->event); // never left without an owner
    return rc;
}

} // namespace

int kora_ble_up_mid_init(void)
{
    pthread_mutex_lock(&s_mutex);
    if (s_ready.load()) {
        pthread_mutex_unlock(&s_mutex);
        PR_DEBUG("kora_ble_up_mid_init is initted.");
        return 0;
    }
    int rc = kora_ble_mod_init();
    if (rc != 0) {
        PR_ERR("kora_ble_mod_init error.");
        pthread_mutex_unlock(&s_mutex);
        return rc;
    }
    GW_MSG_HANDLER handlers[k_kinds] = {deliver_gap, deliver_gatt, deliver_mesh};
    for (int i = 0; i < k_kinds; i++) {
        rc = kora_ble_mod_reg_msgcb(handlers[i], &s_ids[i]);
        if (rc != 0) {
            for (int j = 0; j < i; j++)
                kora_ble_mod_unreg_msgcb(s_ids[j]);
            pthread_mutex_unlock(&s_mutex);
            return rc;
        }
    }
    s_ready = true;
    pthread_mutex_unlock(&s_mutex);
    return 0;
}

int kora_ble_mid_up_event_post(const kora_ble_up_msg *msg) { return post(k_gap, msg); }
int kora_ble_mid_up_gatt_event_post(const kora_ble_up_msg *msg) { return post(k_gatt, msg); }
int kora_ble_mid_up_mesh_event_post(const kora_ble_up_msg *msg) { return post(k_mesh, msg); }

int kora_ble_mid_up_gap_cb_register(kora_ble_up_cb cb)
{
    PR_DEBUG("pkl_ble_gap_callback_register");
    if (cb)
        s_cbs[k_gap] = cb;
    return 0;
}

int kora_ble_mid_up_gatt_cb_register(kora_ble_up_cb cb)
{
    PR_DEBUG("pkl_ble_gatt_callback_register");
    if (cb)
        s_cbs[k_gatt] = cb;
    return 0;
}

void kora_ble_gap_evt_release(uint32_t kind, void *event)
{
    if (!event)
        return;
    if (kind == KORA_BLE_GAP_ADV_REPORT)
        pal_free(((kora_ble_port_gap_evt *)event)->adv.data);
    pal_free(event);
}

void kora_ble_gatt_evt_release(uint32_t kind, void *event)
{
    if (!event)
        return;
    if (kind == KORA_BLE_GATT_WRITE || kind == KORA_BLE_GATT_VALUE)
        pal_free(((kora_ble_port_gatt_evt *)event)->data.data);
    pal_free(event);
}
