// The mesh manager's life and its adapter slots: init (the provisioner and its thread), start
// (adapter record, fake-offline subscription, device lists, manager state, reliable queue, the
// manager thread), node removal, bind results, topology and gateway state, DP commands and
// queries.
#include "kora_gw_mesh_mgmt.h"

#include "dp_control.h"
#include "dp_get.h"
#include "kora_gw_base_event.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_http.h"
#include "kora_gw_mesh_dev.h"
#include "kora_gw_mesh_prov.h"
#include "kora_gw_mesh_grp.h"
#include "kora_iot_dispatch.h"
#include "kora_gw_subdev.h"
#include "kora_mesh_utils.h"
#include "mesh_attr_proc.h"
#include "mesh_reliable.h"
#include "online_state.h"
#include "pal_log.h"
#include "pal_mesh_prov.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "rapid_prov.h"
#include "fast_prov.h"
#include "uni_time.h"
#include "kora_bt_gw_vendor_ncp.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

// These flags are set after their steps have succeeded, so a failed init or start does not count
// as done.
std::atomic<int> s_inited{0};
std::atomic<int> s_prov_inited{0};
std::atomic<int> s_started{0};
// When set, init and start leave their threads out, and the passes have to be driven from outside
// or the threads started later.
std::atomic<int> s_manual{0};
THREAD_HANDLE s_prov_thread = nullptr;
THREAD_HANDLE s_mgr_thread = nullptr;
// Made once and handed to the manager state; a repeated init after a failure uses the same one.
MUTEX_HANDLE s_mu = nullptr;

constexpr uint32_t PROV_STACK = 6144, PROV_PRIO = 1, PROV_SLEEP_MS = 50;
constexpr uint32_t MGR_STACK = 4096, MGR_PRIO = 4, MGR_SLEEP_MS = 200;

// The node record of a device id: its address parsed, MAC and device key from its record.
int node_of(const char *id, mesh_node_info *node)
{
    // Zeroed first, so that no old MAC or key is left behind on a failure. "1a2b" gives address
    // 0x1a2b, while "12345" is above 0xFFFF and gives -2.
    memset(node, 0, sizeof(*node));
    uint32_t addr = 0;
    if (!id || !kora_mesh_hex_str_to_u32(id, (uint32_t)strlen(id), &addr) || addr > 0xFFFF)
        return -2;
    kora_gw_bt_node_info info;
    memset(&info, 0, sizeof(info));
    info.addr = (uint16_t)addr;
    int rt = kora_gw_bt_node_info_get(&info);
    if (rt == 0) {
        node->addr = info.addr;
        memcpy(node->mac, info.mac, sizeof(node->mac));
        memcpy(node->dev_key, info.dev_key, sizeof(node->dev_key));
    }
    // This copy holds the device key, so it is cleared whether or not the lookup succeeded.
    memset(&info, 0, sizeof(info));
    return rt;
}

// A null id gives address 0.
uint16_t addr_of(const char *id)
{
    uint32_t a = 0;
    if (id)
        kora_mesh_hex_str_to_u32(id, (uint32_t)strlen(id), &a);
    return (uint16_t)a;
}

// Each thread runs until its stop is requested, then marks its end (its record may be freed by
// then, so the stopper waits on the mark, never on the record).
std::atomic<int> s_prov_ended{0}, s_mgr_ended{0};
// Created by the first thread_start, whichever thread that is for.
PAL_WAKE_S *s_mgr_wake = nullptr; // the manager's inputs: a join permit, fast provisioning

bool stop_requested(THREAD_HANDLE *h) { return pal_thread_get_state(*h) == THREAD_STATE_STOP; }
// The waits take a stop test without arguments, so each thread has its own.
int prov_stop(void) { return stop_requested(&s_prov_thread); }
int mgr_stop(void) { return stop_requested(&s_mgr_thread); }

// One provisioner event per 50 ms at most; with the queue empty the thread waits until an event
// is posted.
void kora_gw_mesh_prov_task(void *)
{
    // 0 lets the first event through without a pause; one handled at 1000 ms holds the next until
    // 1050.
    uint64_t not_before = 0;
    while (!stop_requested(&s_prov_thread)) {
        if (pal_mesh_prov_event_loop())
            not_before = uni_time_get_uptime_ms() + PROV_SLEEP_MS;
        // Looked at again because the stop may have come during the event; the wait can be endless
        // and gets the same test.
        if (!stop_requested(&s_prov_thread))
            pal_mesh_prov_event_wait(not_before, pal_mesh_prov_event_count() ? PROV_SLEEP_MS : PAL_WAKE_FOREVER,
                                     prov_stop);
    }
    // The last act of the thread: from here on the stopper may go ahead.
    s_prov_ended = 1;
}

// Runs the manager's pass, then waits at least 200 ms, so a burst of wake signals cannot make it
// spin.
void kora_gw_mesh_mgr_task(void *)
{
    while (!stop_requested(&s_mgr_thread)) {
        kora_gw_mesh_mgr_pass();
        uint64_t not_before = uni_time_get_uptime_ms() + MGR_SLEEP_MS;
        if (!stop_requested(&s_mgr_thread))
            pal_wake_wait_paced(s_mgr_wake, not_before, kora_gw_mesh_mgr_wait_ms(), mgr_stop);
    }
    s_mgr_ended = 1;
}

// Does nothing for a thread that already has a handle, so a repeated call is harmless to a running
// one.
int thread_start(THREAD_HANDLE *h, std::atomic<int> *ended, THREAD_FUNC_T fn, const THREAD_CFG_T *cfg)
{
    if (*h)
        return 0;
    // The wake object has to exist before the thread does, as the manager waits on it after its
    // first pass.
    if (!s_mgr_wake) {
        int rt = pal_wake_create(&s_mgr_wake);
        if (rt != 0)
            return rt;
    }
    *ended = 0;
    // The end mark is cleared before this call; cleared afterwards, it could wipe out the mark of
    // a thread that ended quickly and leave the stopper waiting.
    int rt = pal_thread_create_and_start(h, nullptr, nullptr, fn, nullptr, cfg);
    if (rt != 0)
        *h = nullptr;
    return rt;
}

// Requests the stop, wakes the thread and waits for its end mark. It must not be called from the
// thread being stopped, which would wait for itself.
void thread_stop(THREAD_HANDLE *h, std::atomic<int> *ended, void (*wake)(void))
{
    if (!*h)
        return;
    while (pal_thread_delete(*h) == -1) // not running yet
        pal_system_sleep(1);
    // Comes after the request: woken earlier, the thread would see no stop and could go back to an
    // endless wait.
    wake(); // a waiting thread looks at its stop
    while (!*ended)
        pal_system_sleep(1);
    *h = nullptr;
}

const THREAD_CFG_T PROV_CFG = {PROV_STACK, PROV_PRIO, "provision"};
const THREAD_CFG_T MGR_CFG = {MGR_STACK, MGR_PRIO, "mesh_mgr"};

// Before each repeated invitation the device's UUID goes to the co-processor as its 16-byte
// authentication value (vendor command 0x10A, 266).
void invite_retry_auth(const uint8_t uuid[16])
{
    int rt = kora_bt_ncp_block_cmd(uuid);
    PR_DEBUG("invite retry auth, rt:%d", rt);
}

// Slot forms of the manager's operations.
int slot_dp_send(int kind, void *cmd)
{
    // The operation returns nothing, so the slot's 0 only says that it was called.
    kora_gw_mesh_dp_send(kind, cmd);
    return 0;
}
// The core hands the query's DP count in its second word (the BLE side sends that many ids). The
// mesh side's flag marks a query the cloud made (its fake-online check is for those), read from
// the record: taking the count for the flag would never start the check, which needs a count
// above 1 and the flag 1.
int slot_dp_query(const recv_dp_query *q, uint8_t)
{
    kora_gw_mesh_dp_query(q, q && q->cmd_tp == 1 ? 1 : 0);
    return 0;
}
int slot_dev_del(const char *id, int type)
{
    kora_gw_mesh_dev_delete(id, type);
    return 0;
}
int slot_bind_res(const char *id, int result)
{
    kora_gw_mesh_bind_notify(id, result);
    return 0;
}
int slot_dev_reset(const char *id, int)
{
    kora_gw_mesh_dev_reset(id);
    return 0;
}
int slot_change(const char *id, int kind)
{
    kora_gw_mesh_topo_notify(id, kind);
    return 0;
}
int slot_gw_stat(int stat)
{
    kora_gw_mesh_gw_stat_notify(stat);
    return 0;
}

// The heartbeat strategy decides which module keeps the online state, as it does for the heartbeat
// pause in the group action.
void online_update(const char *id)
{
    int rt = kora_gw_bt_hb_strategy_get() == 1 ? kora_iot_dev_online_update(id, 1, 1)
                                                : kora_gw_subdev_dev_online_update(id, 1, 1);
    if (rt != 0)
        PR_ERR("kora_iot_dev_online_update id:%s error: %d", id, rt);
}

// The group-OTA support bit of the device's uddd_ext, version 0.
void attr_refresh(uint16_t addr)
{
    uint16_t ext = 0;
    mesh_adapter_pk_type_get(addr, &ext);
    // Bit 12 is the support bit: 0x1000 gives 1 and 0x0FFF gives 0.
    kora_gw_mesh_node_attr_refresh(addr, (ext >> 12) & 1, 0);
}

} // namespace

// Sorts the provisioner's events: configuration and model messages go to the mesh HAL, beacons of
// unprovisioned devices to the join logic. Unknown types are ignored.
void kora_gw_mesh_prov_event_cb(const pal_mesh_event *evt)
{
    if (!evt)
        return;
    switch (evt->type) {
    case PAL_MESH_EVT_STACK_READY:
        PR_NOTICE("Mesh Init Ok");
        break;
    case PAL_MESH_EVT_CFG_MSG:
        mesh_hal_cfg_msg_recv(&evt->data.msg);
        break;
    case PAL_MESH_EVT_MODEL_MSG:
        mesh_hal_msg_post(&evt->data.msg);
        break;
    case PAL_MESH_EVT_UNPROV_BEACON: {
        // Copied field by field because the manager has a beacon type of its own, independent of
        // the event's layout.
        mesh_unprov_beacon b;
        memcpy(b.mac, evt->data.beacon.mac, sizeof(b.mac));
        memcpy(b.uuid, evt->data.beacon.uuid, sizeof(b.uuid));
        b.oob_info = evt->data.beacon.oob_info;
        b.uri_hash = evt->data.beacon.uri_hash;
        b.rsv = evt->data.beacon.rsv;
        kora_gw_mesh_unprov_beacon_handle(&b);
        break;
    }
    default:
        break;
    }
}

// Brings up the provisioner in order: event handler, stack, result callbacks, then the thread that
// works off the events. The mode is only logged.
int kora_gw_mesh_init(uint32_t mode)
{
    PR_NOTICE("mesh init mode: 0x%x", mode);
    if (s_prov_inited) { // the handler is in the fan-out once
        PR_NOTICE("mesh already inited");
        return 0;
    }
    int rt = pal_mesh_prov_event_handler_add(kora_gw_mesh_prov_event_cb);
    if (rt == 0)
        rt = pal_mesh_prov_init();
    if (rt == 0) {
        pal_mesh_prov_callbacks cbs = {kora_gw_mesh_prov_result_cb, invite_retry_auth};
        rt = pal_mesh_prov_cb_register(&cbs);
    }
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    // The thread comes last, so the handler and callbacks are in place before it takes its first
    // event.
    if (!s_manual)
        rt = thread_start(&s_prov_thread, &s_prov_ended, kora_gw_mesh_prov_task, &PROV_CFG);
    PR_NOTICE("Register callback[%d]", rt);
    if (rt == 0)
        s_prov_inited = 1;
    return rt;
}

// Ties the manager's state to the gateway core's base pool, which must therefore exist before the
// mesh start; without it the result is -1.
int __kora_mesh_mgr_init(void)
{
    if (s_inited) {
        PR_NOTICE("__kora_mesh_mgr_init already inited.");
        return 0;
    }
    void *pool = kora_gw_bt_base_pool_get();
    if (!pool) {
        PR_ERR("ret:%d", -1);
        return -1;
    }
    int rt = 0;
    if (!s_mu && (rt = pal_mutex_create_init(&s_mu)) != 0) {
        s_mu = nullptr;
        PR_ERR("ret:%d", rt);
        return rt;
    }
    rt = kora_gw_mesh_state_init(pool, s_mu);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    s_inited = 1;
    return 0;
}

int kora_gw_mesh_mgr_inited(void) { return s_inited; }

// Registers the mesh side with the gateway core, then builds what its slots and thread work on. An
// error ends the start at that step, except for rapid provisioning, whose failure is only logged.
int kora_gw_mesh_start(void)
{
    if (s_started) {
        PR_NOTICE("mesh already started");
        return 0;
    }
    bt_adapter a;
    // Slots that are not filled below stay null.
    memset(&a, 0, sizeof(a));
    a.bt_type = BT_TYPE_MESH;
    a.dp_send = slot_dp_send;
    a.dp_query = slot_dp_query;
    a.dev_del = slot_dev_del;
    a.bind_res = slot_bind_res;
    a.dev_reset = slot_dev_reset;
    a.hb_query = kora_gw_mesh_hb_query;
    a.change_notify = slot_change;
    a.gw_stat = slot_gw_stat;
    a.lqi_query = kora_gw_mesh_lqi_query;
    a.group_action = kora_gw_mesh_grp_action;
    kora_gw_bt_adapter_register(&a);

    int rt;
    // Fake-offline events are wanted only under strategy 0, the same condition under which
    // kora_gw_mesh_dp_query starts the check.
    if (kora_gw_bt_hb_strategy_get() == 0) {
        rt = gw_event_subscribe(GW_EVT_DEV_FAKE_OFF, "bt_mesh", kora_gw_mesh_fake_off_cb, SUBSCRIBE_TYPE_NORMAL);
        if (rt != 0) {
            PR_ERR("subscribe %s err:%d", GW_EVT_DEV_FAKE_OFF, rt);
            return rt;
        }
    }
    if ((rt = kora_gw_mesh_dev_start()) != 0) {
        PR_ERR("kora_gw_mesh_dev_start err:%d", rt);
        return rt;
    }
    if ((rt = __kora_mesh_mgr_init()) != 0) {
        PR_ERR("__kora_mesh_mgr_init err: %d", rt);
        return rt;
    }
    // A queue that already exists is kept, so a start repeated after a later error does not make a
    // second one.
    if (!mesh_reliable_queue_get() && (rt = mesh_reliable_queue_create()) != 0)
        return rt;
    kora_gw_mesh_rx_handlers_install();
    // The lists, state, queue and receive handlers are ready by now, since the manager's first
    // pass runs as soon as its thread does.
    if (!s_manual && (rt = thread_start(&s_mgr_thread, &s_mgr_ended, kora_gw_mesh_mgr_task, &MGR_CFG)) != 0) {
        PR_ERR("CreateAndStart err: %d", rt);
        return rt;
    }
    // Rapid provisioning and the node configuration requests, once the manager is up.
    if ((rt = rapid_prov_init()) != 0)
        PR_ERR("rapid_prov_init err:%d", rt);
    s_started = 1;
    PR_NOTICE("mesh start success");
    return 0;
}

// One round of the manager: an attempt to configure the network when one is due, then the join
// permit's time-out. The thread repeats it; in manual mode a caller can.
void kora_gw_mesh_mgr_pass(void)
{
    kora_gw_mesh_net_config_try();
    kora_gw_mesh_join_timeout_check();
}

// Tells the manager thread how long it may sleep. An open permit or busy fast provisioning gives
// 200 ms. Otherwise the next network attempt decides: five seconds after a failed one, about ten
// seconds remain. Once configured and idle, it sleeps until kora_gw_mesh_mgr_wake, so whoever
// gives it new work has to signal it.
uint32_t kora_gw_mesh_mgr_wait_ms(void)
{
    // The join permit's time-out and fast provisioning's steps are looked at every pass.
    int permit = 0;
    kora_gw_mesh_join_state_get(&permit, nullptr, nullptr);
    if (permit || !kora_fast_provision_idle())
        return MGR_SLEEP_MS;
    return kora_gw_mesh_net_config_wait_ms();
}

void kora_gw_mesh_mgr_wake(void) { pal_wake_signal(s_mgr_wake); }

// Takes effect on init and start calls made afterwards; threads already running are not touched.
void kora_gw_mesh_threads_manual(int on) { s_manual = on; }

int kora_gw_mesh_threads_manual_get(void) { return s_manual; }

// Starts whichever of the two threads has no handle yet. If the provisioner's fails, the manager's
// is not tried.
int kora_gw_mesh_threads_start(void)
{
    int rt = thread_start(&s_prov_thread, &s_prov_ended, kora_gw_mesh_prov_task, &PROV_CFG);
    if (rt == 0)
        rt = thread_start(&s_mgr_thread, &s_mgr_ended, kora_gw_mesh_mgr_task, &MGR_CFG);
    return rt;
}

void kora_gw_mesh_threads_stop(void)
{
    // Each thread waits on its own object, hence the two wake functions. The handles are null
    // afterwards, so kora_gw_mesh_threads_start can run them again.
    thread_stop(&s_mgr_thread, &s_mgr_ended, kora_gw_mesh_mgr_wake);
    thread_stop(&s_prov_thread, &s_prov_ended, pal_mesh_prov_event_wake);
}

int kora_gw_mesh_type_enabled(void) { return (kora_gw_bt_types_get() & BT_CFG_MESH) ? 1 : 0; }

// Takes a node out of the mesh: its attributes go, it is told to reset, and the stack's entry is
// deleted. Type 1 is a mere synchronisation and leaves the node alone.
void kora_gw_mesh_dev_delete(const char *id, int type)
{
    if (type == 1) {
        PR_NOTICE("Sync type, do not del mesh device.");
        return;
    }
    mesh_node_info node;
    int rt = node_of(id, &node);
    if (rt != 0) {
        PR_ERR("get dev info err: %d", rt);
        return;
    }
    kora_gw_mesh_node_attr_delete(node.addr);
    PR_NOTICE("del addr:0x%x", node.addr);
    // 0x8049 is the Config Node Reset opcode of the Bluetooth mesh standard; the message has no
    // parameters, hence the length 0 and the null data.
    pal_mesh_model_msg reset = {0x8049, 0, 0, 0, nullptr};
    rt = pal_ble_mesh_config_msg_send(node, &reset);
    if (rt != 0)
        PR_ERR("node reset error:%d", rt);
    // Goes ahead even if the reset could not be sent, so a device that is out of reach can still
    // be removed here.
    rt = pal_ble_mesh_device_delete(node);
    if (rt != 0)
        PR_ERR("bt hal dev del error: %d", rt);
    // The node record carries the device key.
    memset(&node, 0, sizeof(node));
}

void kora_gw_mesh_dev_reset(const char *id) { kora_gw_mesh_dev_delete(id, 0); }

void kora_gw_mesh_app_bind_notify(const char *id, int result)
{
    // The callbacks are fetched for each notice, so the set registered at that moment is used;
    // bind_notify may be missing.
    bt_app_cbs cbs = kora_gw_bt_app_cbs_get();
    if (cbs.bind_notify)
        cbs.bind_notify(0, id, result);
}

// Ends a device's joining. A failed bind takes the node out of the mesh, unbinds it and tells the
// application 2; a good one refreshes the attributes, tells it 1 and saves the local id relation
// if a publish address was noted.
void kora_gw_mesh_bind_notify(const char *id, int result)
{
    if (!id)
        return;
    uint16_t addr = addr_of(id);
    PR_NOTICE("mesh bind notify dev: %s, node %04x, ret=%d", id, addr, result);
    if (result != 0) {
        // Runs while the device is still bound, as it looks up the node's address and key by the
        // id.
        kora_gw_mesh_dev_delete(id, 0);
        kora_iot_gw_unbind_dev(id);
        kora_gw_mesh_app_bind_notify(id, 2);
    } else {
        attr_refresh(addr);
        kora_gw_mesh_app_bind_notify(id, 1);
        uint16_t pub = 0;
        // 0 comes back only for a noted address other than 0, so a device without one skips the
        // relation.
        if (kora_mesh_tmp_list_pubaddr(addr, &pub) == 0) {
            PR_NOTICE("bind processing pubaddr set aready, and pubaddr %04x", pub);
            char local[8];
            // The local id is the address as four hex digits: 0xC001 becomes "c001".
            snprintf(local, sizeof(local), "%04x", pub);
            int rt = gw_ir_local_id_relation_save(local, id);
            if (rt != 0)
                PR_ERR("local id relation save err:%d", rt);
        }
    }
    // Both outcomes finish with the temporary entry, and it has to last until the lookup above.
    kora_mesh_tmp_list_delete(addr);
}

void kora_gw_mesh_topo_notify(const char *id, int change)
{
    PR_NOTICE("dev_id: %s change: %d", id ? id : "", change);
    mesh_node_info node;
    int rt = node_of(id, &node);
    if (rt != 0) {
        PR_ERR("get dev info err: %d", rt);
        return;
    }
    // Change 1 pushes the configuration to the stack and, only if that worked, marks the device
    // online and asks for its attributes. Change 2 drops the attributes. Other values do nothing.
    if (change == 1) {
        rt = pal_ble_mesh_device_config_sync(node);
        if (rt != 0) {
            PR_ERR("bt hal dev sync config error: %d", rt);
        } else {
            online_update(id);
            attr_refresh(node.addr);
            mesh_attr_get_send(node.addr);
        }
    } else if (change == 2) {
        kora_gw_mesh_node_attr_delete(node.addr);
    }
    memset(&node, 0, sizeof(node));
}

void kora_gw_mesh_dp_send(int kind, void *cmd) { mesh_adapter_dp_send(kind, cmd); }

void kora_gw_mesh_dp_query(const recv_dp_query *q, uint8_t flag)
{
    if (!q || !q->cid) {
        PR_ERR("invalid param");
        return;
    }
    PR_NOTICE("start dp query, cid:%s cnt:%d", q->cid, (int)q->cnt);
    // All three conditions are needed: a query for one DP starts no check even when the cloud made
    // it. The query itself is sent in either case.
    if (kora_gw_bt_hb_strategy_get() == 0 && q->cnt > 1 && flag == 1)
        kora_gw_subdev_fake_ol_check(q->cid);
    mesh_adapter_dp_query(q);
}

// The event's data is taken as a gw_fake_off_msg, so this may be subscribed to the fake-offline
// event alone. Kinds other than 3 are accepted with 0 and ignored.
int kora_gw_mesh_fake_off_cb(void *data)
{
    if (!data)
        return -2;
    const gw_fake_off_msg *e = (const gw_fake_off_msg *)data;
    if (e->kind == 3)
        mesh_adapter_dev_attr_get_fake_offline(e->dev_id);
    return 0;
}
