// Fast provisioning's machine: its life (start, stop, the step and the end that puts the NCP node
// back on the gateway's network). The batch exchange itself is not part of this build yet: a
// started machine finds no device and ends as an empty collection does.
#include "fast_prov.h"

#include "kora_gw_mesh_mgmt.h"
#include "pal_log.h"
#include "pal_mesh_prov.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;
int s_state = FP_IDLE;
int s_prev = FP_IDLE;
std::atomic<uint8_t> s_running{0};
KORA_FP_DONE_CB s_done = nullptr;

void state_set(int st)
{
    s_prev = s_state;
    s_state = st;
}

// The end: the gateway's own mesh information back on the NCP node, then the completion.
void fp_stop()
{
    mesh_local_info info;
    int rt = kora_gw_mesh_local_info_get(&info);
    if (rt == 0) {
        rt = pal_mesh_prov_set_local_info(info);
        if (rt != 0)
            PR_ERR("mesh info set fail:%d", rt);
    } else {
        PR_WARN("mesh info get failed");
    }
    memset(&info, 0, sizeof(info));
    KORA_FP_DONE_CB done;
    {
        std::lock_guard<std::mutex> g(s_mu);
        state_set(FP_IDLE);
        done = s_done;
    }
    if (done)
        done(1);
}

} // namespace

int kora_fast_provision_start(KORA_FP_DONE_CB done)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_running = 1;
    s_done = done;
    if (s_state != FP_IDLE) {
        PR_NOTICE("[FP]state is not idle :%d\r\n", s_state);
        return 0;
    }
    state_set(FP_DATA_REFRESH);
    return 0;
}

int kora_fast_provision_stop(void)
{
    s_running = 0;
    return 0;
}

void kora_fast_provision_run(void)
{
    int st;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_state == FP_IDLE)
            return;
        if (s_state != FP_STOP && !s_running) {
            state_set(FP_STOP);
            return;
        }
        if (s_state != FP_STOP) { // no batch exchange in this build: nothing collected
            PR_NOTICE("[FP]0 == fp_cnt\r\n");
            state_set(FP_STOP);
            return;
        }
        st = s_state;
    }
    if (st == FP_STOP)
        fp_stop();
}

int kora_fast_provision_init(void)
{
    PR_NOTICE("[FP]kora_fast_provision_init\r\n");
    return 0;
}

int kora_fast_provision_is_busy(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_state != FP_IDLE;
}

int kora_fast_provision_state_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_state;
}

void kora_fast_provision_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_state = s_prev = FP_IDLE;
    s_running = 0;
    s_done = nullptr;
}
