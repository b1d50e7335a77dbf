// IR service of the Zigbee IR blasters: learnt codes to the cloud as raw DP 202, status values to
// the IR control through a queue drained by the worker thread "ir_handle_thrd" (started on demand,
// ending when the queue is empty).
#include "kora_z3_ir_svc.h"

#include "kora_z3_svc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"

#include <mbedtls/base64.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <string>

namespace {

struct ir_item {
    std::string dev_id;
    uint8_t cmd, sub_cmd;
};

std::mutex s_mu; // the queue, the running flag and the slots
std::deque<ir_item> s_queue;
bool s_running = false;
gw_svc_ir_ops s_ops = {};

void worker(void *)
{
    for (;;) {
        ir_item it;
        gw_svc_ir_ops ops;
        {
            std::lock_guard<std::mutex> g(s_mu);
            if (s_queue.empty()) {
                s_running = false;
                return;
            }
            it = s_queue.front();
            s_queue.pop_front();
            ops = s_ops;
        }
        if (ops.handle_msg)
            ops.handle_msg(it.dev_id.c_str(), it.cmd, it.sub_cmd);
        else
            PR_WARN("ir work item of %s dropped: no IR control", it.dev_id.c_str());
    }
}

} // namespace

void gw_svc_ir_set_ops(const gw_svc_ir_ops *ops)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_ops = ops ? *ops : gw_svc_ir_ops{};
}

int gw_svc_ir_code_report(const char *dev_id, const uint8_t *code, uint32_t len)
{
    if (!dev_id || !code) {
        PR_ERR("param is invalid.");
        return -2;
    }
    if (!*dev_id) {
        // Codes without a device (the local learning of the IR control) are not taken here.
        PR_ERR("param is invalid.");
        return -2;
    }
    if (len == 0 || len > GW_SVC_IR_CODE_MAX) {
        PR_ERR("study code len error:%d", (int)len);
        gw_svc_ir_ops ops;
        {
            std::lock_guard<std::mutex> g(s_mu);
            ops = s_ops;
        }
        if (ops.study_exit)
            ops.study_exit(dev_id);
        return -1;
    }
    size_t b64_len = 0;
    mbedtls_base64_encode(nullptr, 0, &b64_len, code, len);
    static const char head[] = "{\"ver\":\"3\",\"ir_feq\":38000,\"data\":\"", tail[] = "\"}";
    const size_t cap = sizeof head + b64_len + sizeof tail;
    char *js = (char *)pal_malloc(cap);
    if (!js)
        return -3;
    memcpy(js, head, sizeof head - 1);
    size_t n = 0;
    mbedtls_base64_encode((unsigned char *)js + sizeof head - 1, b64_len, &n, code, len);
    memcpy(js + sizeof head - 1 + n, tail, sizeof tail);
    const uint32_t total = (uint32_t)(sizeof head - 1 + n + sizeof tail - 1);
    int r = kora_z3_dev_dp_report_sync(dev_id, GW_SVC_IR_CODE_DP, (const uint8_t *)js, total, 5);
    if (r != 0)
        PR_ERR("report study ir error:%d", r);
    pal_free(js);
    return r;
}

int gw_svc_ir_handle_msg_post(uint8_t cmd, uint8_t sub_cmd, const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("param is invalid.");
        return -2;
    }
    ir_item it{std::string(dev_id, strnlen(dev_id, GW_SVC_IR_ID_MAX)), cmd, sub_cmd};
    std::lock_guard<std::mutex> g(s_mu);
    for (const ir_item &q : s_queue)
        if (q.dev_id == it.dev_id && q.cmd == cmd && q.sub_cmd == sub_cmd)
            return 0;
    try {
        s_queue.push_back(it);
    } catch (const std::bad_alloc &) {
        PR_ERR("Malloc is error.");
        return -1;
    }
    if (s_running)
        return 0;
    THREAD_CFG_T cfg = {4096, 2, "ir_handle_thrd"};
    THREAD_HANDLE th = nullptr;
    int r = pal_thread_create_and_start(&th, nullptr, nullptr, worker, nullptr, &cfg);
    if (r != 0) {
        PR_ERR("ret:%d", r); // the item stays queued for the next start
        return r;
    }
    s_running = true;
    return 0;
}
