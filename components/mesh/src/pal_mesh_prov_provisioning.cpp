// The provisioner's workflow: one device from invitation to a configured node, driven by the
// events of its queue (thread "provision"). Every stage that waits for the device arms one periodic
// retry timer: the stage's message is resent up to 3 times and the device fails after a fourth
// period with the stage's code.
#include "pal_mesh_prov_priv.h"

#include "pal_log.h"
#include "pal_sw_timer.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// Only the provisioner thread touches these.
int32_t s_stage = MESH_PROV_IDLE;
mesh_node_info s_cur;
uint8_t s_compo[256];
uint8_t s_compo_len = 0;

std::atomic<uint8_t> s_busy{0};

// The retry context, shared with the timer thread. gen counts the arms and stops, so that a retry
// event posted by a firing that raced a stop is recognised as stale and dropped.
std::mutex s_rmu;
pal_mesh_prov_event s_retry;
uint8_t s_retry_cnt = 0;
uint8_t s_retry_max = 0;
uint32_t s_gen = 0;
TIMER_ID s_timer = nullptr;

constexpr uint8_t RETRY_MAX = 3;
constexpr uint32_t RETRY_MS = 15000, NET_TX_RETRY_MS = 5000;

void post(int32_t type, const mesh_node_info &node)
{
    pal_mesh_prov_event e;
    memset(&e, 0, sizeof(e));
    e.type = type;
    e.node = node;
    int rt = pal_mesh_prov_event_post(&e);
    if (rt != 0)
        PR_ERR("prov event(%d) post err:%d", (int)type, rt);
    memset(&e, 0, sizeof(e));
}

void timer_cb(TIMER_ID, void *)
{
    pal_mesh_prov_event e;
    {
        std::lock_guard<std::mutex> g(s_rmu);
        if (s_retry.type == 0)
            return;
        s_retry_cnt++;
        e = s_retry;
        if (s_retry_cnt > s_retry_max) {
            PR_NOTICE("Time Count, Report Fail");
            pal_sw_timer_stop(s_timer);
            s_retry_cnt = 0;
            s_retry.type = 0;
            e.type = MESH_PROV_FAIL;
        }
    }
    int rt = pal_mesh_prov_event_post(&e);
    if (rt != 0)
        PR_ERR("prov retry(%d) post err:%d", (int)e.type, rt);
    memset(&e, 0, sizeof(e));
}

// The stage's retry: a copy of its event with the retry type, resent every period_ms.
void timer_start(const pal_mesh_prov_event &evt, int32_t retry_type, uint32_t period_ms, int32_t err)
{
    std::lock_guard<std::mutex> g(s_rmu);
    s_retry = evt;
    s_retry.type = retry_type;
    s_retry.err = err;
    s_retry.gen = ++s_gen;
    s_retry_max = RETRY_MAX;
    s_retry_cnt = 0;
    sys_start_timer(s_timer, period_ms, TIMER_CYCLE);
}

void timer_stop()
{
    std::lock_guard<std::mutex> g(s_rmu);
    memset(&s_retry, 0, sizeof(s_retry));
    s_gen++;
    s_retry_cnt = 0;
    if (pal_sw_timer_is_running(s_timer))
        pal_sw_timer_stop(s_timer);
}

// The retry context takes another event type; a running timer is made due now with its count
// restarted, so the retry goes out at once and counts as the first.
void timer_trigger(int32_t type, uint8_t max)
{
    std::lock_guard<std::mutex> g(s_rmu);
    s_retry.type = type;
    if (pal_sw_timer_is_running(s_timer)) {
        PR_DEBUG("trigger prov timer.");
        s_retry_max = max;
        s_retry_cnt = 0;
        pal_sw_timer_trigger(s_timer);
    }
}

// An event of the retry timer armed by a stage that has since ended.
bool stale(const pal_mesh_prov_event &e)
{
    switch (e.type) {
    case MESH_PROV_INVITE_AGAIN:
    case MESH_PROV_COMPO_GET_AGAIN:
    case MESH_PROV_APPKEY_ADD_AGAIN:
    case MESH_PROV_BIND_CONTINUE:
    case MESH_PROV_NET_TX_SET_AGAIN:
    case MESH_PROV_FAIL:
        break;
    default:
        return false;
    }
    if (e.gen == 0) // posted by the stage table itself
        return false;
    std::lock_guard<std::mutex> g(s_rmu);
    return e.gen != s_gen;
}

void invite(const mesh_node_info &node)
{
    pal_mesh_invite inv;
    memcpy(inv.mac, node.mac, sizeof(inv.mac));
    memcpy(inv.uuid, node.uuid, sizeof(inv.uuid));
    inv.addr = node.addr;
    int rt = pal_ble_mesh_prov_invite(inv);
    PR_NOTICE("[0x%02x]invite result:%d", node.addr, rt);
}

void report(int32_t result)
{
    mesh_prov_report r;
    memset(&r, 0, sizeof(r));
    r.result = result;
    r.node = s_cur;
    if (result == 0) {
        memcpy(r.compo, s_compo, sizeof(r.compo));
        r.compo_len = s_compo_len;
    }
    s_busy = 0;
    s_stage = MESH_PROV_IDLE;
    memset(&s_cur, 0, sizeof(s_cur));
    memset(s_compo, 0, sizeof(s_compo));
    s_compo_len = 0;
    pal_mesh_prov_callbacks cbs = pal_mesh_prov_cb_get();
    if (cbs.result)
        cbs.result(r);
    memset(&r, 0, sizeof(r));
}

} // namespace

int pal_mesh_prov_workflow_setup(void)
{
    std::lock_guard<std::mutex> g(s_rmu);
    if (s_timer)
        return 0;
    return pal_sw_timer_create(timer_cb, nullptr, &s_timer);
}

void pal_mesh_prov_workflow_reset(void)
{
    timer_stop();
    s_stage = MESH_PROV_IDLE;
    memset(&s_cur, 0, sizeof(s_cur));
    memset(s_compo, 0, sizeof(s_compo));
    s_compo_len = 0;
    pal_mesh_prov_active_clear();
    s_busy = 0;
}

int pal_mesh_prov_busy_take(void)
{
    uint8_t idle = 0;
    return s_busy.compare_exchange_strong(idle, 1) ? 1 : 0;
}

void pal_mesh_prov_busy_clear(void) { s_busy = 0; }

int pal_mesh_prov_busy(void) { return s_busy.load(); }

int pal_mesh_prov_stage_get(void) { return s_stage; }

void pal_mesh_prov_stage_handle(pal_mesh_prov_event *evt)
{
    pal_mesh_prov_event &e = *evt;
    if (e.type < MESH_PROV_IDLE || e.type > MESH_PROV_SUCCESS)
        return;
    if (e.type != MESH_PROV_INVITE && e.type != MESH_PROV_INVITE_AGAIN && e.type != MESH_PROV_IDLE &&
        e.node.addr != s_cur.addr)
        return; // another device's message, or a late one of a device already reported
    if (stale(e))
        return;
    int32_t next = e.type;
    switch (e.type) {
    case MESH_PROV_IDLE:
        break;
    case MESH_PROV_INVITE:
        if (s_stage != MESH_PROV_IDLE && s_stage != MESH_PROV_INVITE) {
            PR_ERR("Previous Stage[%d], cannot invite", (int)s_stage);
            s_busy = 0; // the device was never taken
            return;
        }
        s_cur = e.node;
        invite(s_cur);
        timer_start(e, MESH_PROV_INVITE_AGAIN, RETRY_MS, MESH_PROV_ERR_INVITE);
        break;
    case MESH_PROV_INVITE_DONE:
        if (s_stage != MESH_PROV_INVITE && s_stage != MESH_PROV_INVITE_AGAIN) {
            PR_ERR("***************Current stage is unexpected,Keep previous stage:(%d)", (int)s_stage);
            return;
        }
        memcpy(s_cur.dev_key, e.node.dev_key, sizeof(s_cur.dev_key));
        timer_stop();
        post(MESH_PROV_COMPO_GET, s_cur);
        break;
    case MESH_PROV_INVITE_AGAIN: {
        s_cur = e.node;
        pal_mesh_prov_callbacks cbs = pal_mesh_prov_cb_get();
        if (cbs.invite_retry)
            cbs.invite_retry(s_cur.uuid);
        invite(s_cur);
        break;
    }
    case MESH_PROV_COMPO_GET:
        pal_mesh_prov_compo_get_send(&s_cur);
        timer_start(e, MESH_PROV_COMPO_GET_AGAIN, RETRY_MS, MESH_PROV_ERR_COMPO);
        break;
    case MESH_PROV_COMPO_GET_AGAIN:
        pal_mesh_prov_compo_get_send(&s_cur);
        break;
    case MESH_PROV_COMPO_RECV:
        memset(s_compo, 0, sizeof(s_compo));
        memcpy(s_compo, e.data, e.data_len);
        s_compo_len = e.data_len;
        timer_stop();
        post(MESH_PROV_APPKEY_ADD, s_cur);
        break;
    case MESH_PROV_APPKEY_ADD:
        pal_mesh_prov_appkey_add_send(&s_cur);
        timer_start(e, MESH_PROV_APPKEY_ADD_AGAIN, RETRY_MS, MESH_PROV_ERR_APPKEY);
        break;
    case MESH_PROV_APPKEY_ADD_AGAIN:
        pal_mesh_prov_appkey_add_send(&s_cur);
        break;
    case MESH_PROV_APPKEY_ADDED: {
        timer_stop();
        uint16_t cid = (uint16_t)(s_compo[1] | s_compo[2] << 8);
        uint16_t pid = (uint16_t)(s_compo[3] | s_compo[4] << 8);
        // The gateway's own vendor devices of this product class take no model binding.
        post(cid == 0x07D0 && (pid & 0x0200) ? MESH_PROV_NET_TX_SET : MESH_PROV_BIND_ALL, s_cur);
        break;
    }
    case MESH_PROV_BIND_ALL: {
        int rt = pal_mesh_prov_compo_parse(&s_cur, s_compo, s_compo_len);
        PR_NOTICE("*************** Bind All Model(%d)", rt);
        pal_mesh_prov_bind_next();
        timer_start(e, MESH_PROV_BIND_CONTINUE, RETRY_MS, MESH_PROV_ERR_BIND);
        break;
    }
    case MESH_PROV_MODEL_BOUND:
        if (pal_mesh_prov_active_model_bound(e.elem_addr, e.model_id) > 0) {
            uint8_t cnt;
            {
                std::lock_guard<std::mutex> g(s_rmu);
                cnt = s_retry_cnt;
            }
            PR_NOTICE("*************** Bind Unbound Model, continue[%d].", (int)cnt);
            timer_trigger(MESH_PROV_BIND_CONTINUE, RETRY_MAX);
        } else if (s_stage == MESH_PROV_BIND_CONTINUE) {
            timer_stop();
            post(MESH_PROV_NET_TX_SET, s_cur);
        }
        break;
    case MESH_PROV_BIND_CONTINUE:
        if (pal_mesh_prov_bind_next() == 0) {
            PR_NOTICE("model bind success.");
            timer_stop();
            post(MESH_PROV_NET_TX_SET, s_cur);
        }
        break;
    case MESH_PROV_NET_TX_SET:
        pal_mesh_prov_net_tx_send(&s_cur);
        timer_start(e, MESH_PROV_NET_TX_SET_AGAIN, NET_TX_RETRY_MS, MESH_PROV_ERR_NET_TX);
        break;
    case MESH_PROV_NET_TX_SET_AGAIN:
        pal_mesh_prov_net_tx_send(&s_cur);
        break;
    case MESH_PROV_NET_TX_DONE:
        timer_stop();
        post(MESH_PROV_SUCCESS, s_cur);
        break;
    case MESH_PROV_FAIL:
        PR_ERR("[0x%02x]Provision Fail[%d]", s_cur.addr, (int)e.err);
        report(e.err);
        next = MESH_PROV_IDLE;
        break;
    case MESH_PROV_SUCCESS:
        PR_NOTICE("[0x%02x]Provision Success", s_cur.addr);
        report(0);
        next = MESH_PROV_IDLE;
        break;
    default:
        break;
    }
    s_stage = next;
}
