// Linkage commands and their acknowledgements.
#include "mesh_ll_protocol.h"

#include "pal_log.h"
#include "pal_system.h"
#include "pal_wake.h"
#include "uni_time.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;
std::atomic<int> s_done{0};

// Signalled by the acknowledgement that ends a wait.
PAL_WAKE_S *ack_wake()
{
    static PAL_WAKE_S *const w = pal_wake_make();
    return w;
}
struct {
    uint16_t addr;
    uint8_t cmd;
    mesh_ll_rsp rsp;
} s_wait;

// Frame of a command: its length, 0 for an unsupported command (-4) or too long data (-2).
int frame_build(const mesh_ll_cmd *c, uint8_t *f, uint16_t *len)
{
    uint8_t hi = (uint8_t)(c->value >> 8), lo = (uint8_t)c->value;
    switch (c->cmd) {
    case MESH_LL_CMD_DATA:
        if (c->len > MESH_LL_DATA_MAX) {
            PR_ERR("len:%d out of range", c->len);
            return -2;
        }
        f[0] = 0xA0;
        f[1] = c->len;
        memcpy(f + 2, c->data, c->len);
        *len = (uint16_t)(2 + c->len);
        return 0;
    case MESH_LL_CMD_A1:
    case MESH_LL_CMD_A4:
        f[0] = c->cmd == MESH_LL_CMD_A1 ? 0xA1 : 0xA4;
        f[1] = 0x02;
        f[2] = hi;
        f[3] = lo;
        *len = 4;
        return 0;
    case MESH_LL_CMD_ON:
    case MESH_LL_CMD_OFF:
    case MESH_LL_CMD_ALL:
        f[0] = 0xA3;
        f[1] = 0x03;
        f[2] = hi;
        f[3] = lo;
        f[4] = c->cmd == MESH_LL_CMD_ON ? 0x01 : c->cmd == MESH_LL_CMD_OFF ? 0x00 : 0x02;
        *len = 5;
        return 0;
    default:
        PR_ERR("Unsupported cmd:%d", (int)c->cmd);
        return -4;
    }
}

} // namespace

void mesh_ll_data_send(uint16_t addr, const uint8_t *frame, uint16_t len)
{
    if (!frame || len > PAL_MESH_PAYLOAD_MAX)
        return;
    PR_HEX_DUMP(LOG_LEVEL_NOTICE, "dp_data", 64, frame, len);
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.model_id = MESH_MODEL_VENDOR;
    m.opcode = MESH_VENDOR_OP(0xD0);
    m.len = len;
    memcpy(m.payload, frame, len);
    mesh_hal_model_msg_send(addr, addr & 0xFFF8, &m, nullptr, 0);
}

int mesh_ll_cmd_send_wait(const mesh_ll_cmd *cmd, mesh_ll_rsp *rsp)
{
    if (!cmd || !rsp) {
        PR_ERR("%s is null!", !cmd ? "cmd_data" : "rsp_data");
        return -2;
    }
    if (cmd->cmd == MESH_LL_CMD_ALL) {
        PR_ERR("Unsupported cmd:%d", (int)cmd->cmd);
        return -4;
    }
    uint8_t *f = (uint8_t *)pal_malloc(256);
    if (!f) {
        PR_ERR("Malloc err.");
        return -3;
    }
    uint16_t len = 0;
    int rt = frame_build(cmd, f, &len);
    if (rt != 0) {
        pal_free(f);
        return rt;
    }
    {
        std::lock_guard<std::mutex> g(s_mu);
        memset(&s_wait, 0, sizeof(s_wait));
        s_wait.addr = cmd->dst;
        s_wait.cmd = f[0];
        s_done = 0;
    }
    // Each try waits up to its checks' time on the gateway's clock; the acknowledgement ends it.
    rt = MESH_LL_ERR_TIMEOUT;
    for (int t = 0; t < MESH_LL_TRIES && rt != 0; t++) {
        mesh_ll_data_send(cmd->dst, f, len);
        uint64_t start = uni_time_get_uptime_ms();
        for (;;) {
            if (s_done) {
                std::lock_guard<std::mutex> g(s_mu);
                *rsp = s_wait.rsp;
                rt = 0;
                break;
            }
            uint64_t spent = uni_time_get_uptime_ms() - start;
            if (spent >= (uint64_t)MESH_LL_CHECKS * MESH_LL_CHECK_MS)
                break;
            pal_wake_wait(ack_wake(), (uint32_t)(MESH_LL_CHECKS * MESH_LL_CHECK_MS - spent), nullptr, 0);
        }
    }
    pal_free(f);
    return rt;
}

int mesh_ll_cmd_broadcast(const mesh_ll_cmd *cmd)
{
    if (!cmd)
        return -2;
    if (cmd->cmd != MESH_LL_CMD_ON && cmd->cmd != MESH_LL_CMD_OFF && cmd->cmd != MESH_LL_CMD_ALL)
        return -1;
    uint8_t f[8];
    uint16_t len = 0;
    frame_build(cmd, f, &len);
    mesh_ll_data_send(0xFFFF, f, len);
    return 0;
}

void mesh_ll_ack_recv(uint16_t src, const mesh_model_msg *msg)
{
    if (!msg)
        return;
    PR_DEBUG("subdev linkage ack recv,addr:0x%04x, model_id:%x opcode:%x data_len:%d", src, msg->model_id,
             msg->opcode, msg->len);
    std::lock_guard<std::mutex> g(s_mu);
    if (src != s_wait.addr) {
        PR_ERR("mesh addr not equel,ack addr:0x%04x,wait addr:0x%04x", src, s_wait.addr);
        return;
    }
    if (msg->len < 3 || msg->payload[0] != s_wait.cmd) {
        PR_ERR("mesh cmd not equel,ack cmd:0x%02x,wait cmd:0x%02x", msg->len ? msg->payload[0] : 0, s_wait.cmd);
        return;
    }
    s_wait.rsp.status = msg->payload[2];
    s_wait.rsp.len = msg->payload[1];
    if (s_wait.rsp.status == 0 && s_wait.cmd == 0xA4 && msg->payload[1]) {
        uint32_t n = (uint32_t)msg->payload[1] - 1;
        if (n > msg->len - 3u)
            n = msg->len - 3u;
        memcpy(s_wait.rsp.data, msg->payload + 3, n);
    }
    s_done = 1;
    pal_wake_signal(ack_wake());
}
