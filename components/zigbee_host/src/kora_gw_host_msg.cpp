// Host side of the host link: the host's socket on the loopback address, the send operations, the
// host process initialisation, the special-task queue and the poll run once per main-loop pass.
//
// One socket, bound to 127.0.0.1 on the host's port without address reuse, receives the gateway
// side's commands and sends every host message, so that the gateway side can check where a message
// comes from and no other socket can take the port. A datagram is taken only from 127.0.0.1 on the
// gateway side's port; the ids no gateway-side code sends come only from the debug tool's port, when
// the debug setting names one.
//
// The gateway side binds its port only after the host has started, so a message sent before then
// would be lost without a trace. Until the first datagram from the gateway side's port (its comm
// check) the messages to it are held, in order and bounded, and then sent a batch per pass.
#include "kora_gw_host.h"

#include "cJSON.h"
#include "framework/af-main-host.h"
#include "framework/af-loop-wake.h"
#include "gw_ez_list.h"
#include "kora_gw_host_priv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "kora_gw_host_fs.h"
#include "uni_burst.h"
#include "uni_time.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

uint16_t s_host_port = Z3_HOST_PORT;
uint16_t s_gw_port = Z3_GW_PORT;
uint16_t s_aux_port = Z3_AUX_PORT;
uint16_t s_tool_port = 0;

KORA_GW_HOST_CORE_HOOKS_S s_core;
KORA_GW_HOST_PART_OPS_S s_parts;

MUTEX_HANDLE s_spc_mutex = nullptr;
GW_EZ_LIST_ID s_spc_list = nullptr;

// Flow control.
uint32_t s_flow_passes = 0;
bool s_flow_logged = false;
// Seconds since start of the last network save.
uint32_t s_save_stamp = 0;
// Pace of the commands: the uptime at which the last one was taken.
bool s_taken = false;
uint64_t s_taken_ms = 0;

typedef struct {
    uint8_t eui64[8];
    uint16_t node_id;
    uint8_t join_type;
    uint8_t pad;
} spc_task_entry;
static_assert(sizeof(spc_task_entry) == 12, "special-task entry is 12 bytes");

// Messages to the gateway side held until it is heard from (see the file's head).
constexpr size_t kHeldMax = 256;      // past it the oldest is dropped, with a warning
constexpr size_t kHeldBatch = 16;     // sent per pass: the gateway side's socket buffer keeps up
constexpr int kHeldTries = 4;         // sends of one held message before it is given up
constexpr uint32_t kHeldDropQuietS = 5; // a device's burst of drops ends this long after its last
std::mutex s_held_mu;                 // guards the four below; held while a batch is sent
bool s_core_heard = false;
std::deque<host_msg> s_held;
int s_held_fails = 0;
// Drops, one burst per reason and device (key: the reason's digit, then the device): a line at the
// burst's start, one with the count of the rest at its end.
uni_burst_log s_held_drops(kHeldDropQuietS);

enum { HELD_DROP_FULL, HELD_DROP_SEND };
const char *const kHeldDropWhy[] = {"too many held before the gateway side was heard", "send failed"};

uint32_t held_now_s(void) { return (uint32_t)(uni_time_get_uptime_ms() / 1000); }

// The device a message names, for the warning of a dropped one: the EUI-64 of a ZCL record.
void held_dev_text(const host_msg &m, char out[17])
{
    if (m.id == HOST_MSG_ZCL_REPORT || m.id == HOST_MSG_RESET_RESULT)
        kora_gw_host_eui_text(m.payload, out);
    else
        snprintf(out, 17, "%s", "-");
}

// The count lines of ended drop bursts (under s_held_mu).
void held_drop_ends(const std::vector<uni_burst_end> &ended)
{
    for (const uni_burst_end &e : ended)
        PR_WARN("host link: %u more messages of dev %s to the gateway side dropped: %s", e.count, e.key.c_str() + 1,
                kHeldDropWhy[e.key[0] - '0']);
}

// Bursts quiet for long enough, or every one (all: the hold drained or is reset), under s_held_mu.
void held_drop_flush(bool all)
{
    if (s_held_drops.open())
        held_drop_ends(s_held_drops.ended(held_now_s(), all));
}

// A dropped message (under s_held_mu): its line when it starts a burst of its device, else counted.
void held_drop_warn(const host_msg &m, int why)
{
    char dev[17];
    held_dev_text(m, dev);
    std::vector<uni_burst_end> ended;
    bool first = s_held_drops.note(std::string(1, (char)('0' + why)) + dev, held_now_s(), &ended);
    held_drop_ends(ended);
    if (first)
        PR_WARN("host link: message 0x%04X of dev %s to the gateway side dropped: %s (further drops of dev %s are "
                "counted)",
                m.id, dev, kHeldDropWhy[why], dev);
}

void spc_task_free(void *elem)
{
    spc_task_entry *e = (spc_task_entry *)elem;
    PR_DEBUG("spc_task free 0x%04X", e->node_id);
    pal_free(e);
}


int link_sock_init(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    g->recv_sock = -1;
    g->send_sock = -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("create socket error.%s\n", strerror(errno));
        return -1;
    }
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        printf("kora_hal_net_set_block error.%s\n", strerror(errno));
        close(fd);
        return -1;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(s_host_port);
    a.sin_addr.s_addr = htonl(Z3_LOOPBACK_ADDR);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        int e = errno;
        printf("kora_hal_net_bind error.%s\n", strerror(e));
        // With the port named: a port another program holds (another master in this network
        // namespace) cuts the link, and the gateway side's start then fails for want of answers.
        PR_ERR("host link: cannot bind UDP 127.0.0.1:%u (%s): the Zigbee host receives nothing", (unsigned)s_host_port,
               strerror(e));
        close(fd);
        return -1;
    }
    g->recv_sock = fd;
    g->send_sock = fd;
    printf("Success: _MsgRecvformInit.\n");
    fflush(stdout);
    return 0;
}

int send_to_port(const host_msg *msg, uint16_t port)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(Z3_LOOPBACK_ADDR);
    ssize_t n = g->send_sock < 0 ? -1 : sendto(g->send_sock, msg, HOST_MSG_LEN, 0, (struct sockaddr *)&a, sizeof(a));
    if (n < 0) {
        printf("umw send to  error.\n");
        printf("umw send to error.%s\n", strerror(errno));
        fflush(stdout);
        return -1;
    }
    if (n != HOST_MSG_LEN)
        printf("Waring: send len: %d little to %d.\n", (int)n, HOST_MSG_LEN);
    return 0;
}

void spc_task_run(void)
{
    if (!s_spc_list)
        return;
    void *elem = nullptr;
    pal_mutex_lock(s_spc_mutex);
    int rc = gw_ez_list_pop_begin(s_spc_list, &elem);
    pal_mutex_unlock(s_spc_mutex);
    if (rc != 0 || !elem)
        return;
    spc_task_entry *e = (spc_task_entry *)elem;
    PR_DEBUG("__spc_task 0x%04x", e->node_id);
    if (s_parts.new_device_join)
        s_parts.new_device_join(e->node_id, (const uint8_t *)e, e->join_type);
    spc_task_free(e);
}

// Network-down handling: 1 ends the pass without receiving.
int network_keep(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->recovery == 1 && g->net_status == Z3_NET_DOWN) {
        PR_DEBUG("Recovery.");
        g->net_down = 1;
        g->recovery = 0;
        if (g->recovery_stage == 2)
            g->recovery_stage = 1;
    }
    if (g->recovery_stage == 1 && g->net_status == Z3_NET_UP) {
        PR_DEBUG("Second time Recovery.");
        kora_gw_host_set_net_status(Z3_NET_FORM_REQ);
        pal_zigbee_host_leave_network(0, 1);
        g->recovery = 1;
        g->recovery_stage = 0;
    }
    if (g->net_down == 1) {
        PR_DEBUG("zigbee network is down");
        pal_zigbee_host_restore_ncp_info(0);
        g->net_down = 0;
        return 1;
    }
    uint32_t now = 0;
    uni_get_system_time(&now, nullptr);
    if (s_save_stamp == 0 || s_save_stamp > now)
        s_save_stamp = now;
    if (now - s_save_stamp > 86400) {
        PR_DEBUG("need save network");
        z3_net_info info;
        memset(&info, 0, sizeof(info));
        pal_zigbee_host_get_network_info(0, &info);
        if (strncmp(info.node_eui_str, "0000000000000000", 16) == 0) {
            if (g->mac_write_supported == 1) {
                PR_DEBUG("NCP is 0, need recovery.");
                kora_gw_host_recovery_start();
            } else {
                PR_DEBUG("NCP not support mac write.");
            }
        }
        pal_zigbee_host_save_ncp_info(0, 1);
        s_save_stamp = now;
        kora_gw_host_msg_send_data(HOST_MSG_NETWORK_SAVED, nullptr, 0);
    }
    return 0;
}

// 1 while receiving is paused.
int flow_control(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->flow_ctrl != 1)
        return 0;
    s_flow_passes++;
    if (!s_flow_logged) {
        PR_WARN("Waring:Over flow control start.");
        s_flow_logged = true;
    }
    if (s_flow_passes <= 150)
        return 1;
    g->flow_ctrl = 0;
    s_flow_passes = 0;
    s_flow_logged = false;
    PR_WARN("Waring:Over flow control end.");
    return 0;
}

} // namespace

void kora_gw_host_set_ports_for_test(uint16_t host_port, uint16_t gw_port, uint16_t aux_port)
{
    if (host_port)
        s_host_port = host_port;
    if (gw_port)
        s_gw_port = gw_port;
    if (aux_port)
        s_aux_port = aux_port;
}

uint16_t kora_gw_host_get_tool_port(void) { return s_tool_port; }

void kora_gw_host_set_core_hooks(const KORA_GW_HOST_CORE_HOOKS_S *hooks)
{
    memset(&s_core, 0, sizeof(s_core));
    if (hooks)
        s_core = *hooks;
}
const KORA_GW_HOST_CORE_HOOKS_S *kora_gw_host_core_hooks(void) { return &s_core; }

void kora_gw_host_set_part_ops(const KORA_GW_HOST_PART_OPS_S *ops)
{
    memset(&s_parts, 0, sizeof(s_parts));
    if (ops)
        s_parts = *ops;
}
const KORA_GW_HOST_PART_OPS_S *kora_gw_host_part_ops(void) { return &s_parts; }

int kora_gw_host_operate_register(const ZG_HOST_PATH_S *path)
{
    return kora_gw_host_operate_init(path);
}

int kora_gw_host_msg_send(const host_msg *msg)
{
    if (!msg)
        return -1;
    {
        std::lock_guard<std::mutex> g(s_held_mu);
        // Held while the gateway side is not heard yet, and behind held ones so the order stays.
        if (!s_core_heard || !s_held.empty()) {
            if (s_held.size() >= kHeldMax) {
                held_drop_warn(s_held.front(), HELD_DROP_FULL);
                s_held.pop_front();
                s_held_fails = 0;
            } else {
                held_drop_flush(false);
            }
            s_held.push_back(*msg);
            return 0;
        }
    }
    return send_to_port(msg, s_gw_port);
}

void kora_gw_host_link_core_heard(void)
{
    std::lock_guard<std::mutex> g(s_held_mu);
    if (!s_core_heard) {
        s_core_heard = true;
        if (!s_held.empty())
            PR_NOTICE("host link: gateway side heard, %u held messages go out", (unsigned)s_held.size());
    }
}

void kora_gw_host_link_held_send(void)
{
    std::lock_guard<std::mutex> g(s_held_mu);
    if (!s_core_heard) {
        held_drop_flush(false);
        return;
    }
    for (size_t n = 0; n < kHeldBatch && !s_held.empty(); n++) {
        if (send_to_port(&s_held.front(), s_gw_port) < 0) {
            if (++s_held_fails < kHeldTries) {
                held_drop_flush(false);
                return; // tried again next pass
            }
            held_drop_warn(s_held.front(), HELD_DROP_SEND);
        }
        s_held.pop_front();
        s_held_fails = 0;
    }
    held_drop_flush(s_held.empty()); // drained: every burst's count now
}

void kora_gw_host_link_core_heard_for_test(void)
{
    kora_gw_host_link_core_heard();
    kora_gw_host_link_held_send();
}

size_t kora_gw_host_link_held_num(void)
{
    std::lock_guard<std::mutex> g(s_held_mu);
    return s_held.size();
}

void kora_gw_host_link_hold_reset(bool heard)
{
    std::lock_guard<std::mutex> g(s_held_mu);
    held_drop_flush(true);
    s_core_heard = heard;
    s_held.clear();
    s_held_fails = 0;
}

int kora_gw_host_msg_send_aux(const host_msg *msg) { return send_to_port(msg, s_aux_port); }

int kora_gw_host_msg_send_data(uint32_t id, const void *data, uint32_t len)
{
    host_msg m;
    memset(&m, 0, sizeof(m));
    m.id = id;
    if (len > HOST_MSG_PAYLOAD_LEN)
        len = HOST_MSG_PAYLOAD_LEN;
    if (data && len)
        memcpy(m.payload, data, len);
    return kora_gw_host_msg_send(&m);
}

void kora_gw_host_link_close(void)
{
    {
        // The link ends: the counts of drop bursts under way are written now.
        std::lock_guard<std::mutex> l(s_held_mu);
        held_drop_flush(true);
    }
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->recv_sock >= 0)
        close(g->recv_sock);
    g->recv_sock = -1;
    g->send_sock = -1;
}

int kora_gw_host_proc_init(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->recv_sock > 0)
        kora_gw_host_link_close();
    kora_gw_host_zcl_dup_clear();
    memset(g, 0, sizeof(*g));
    g->recv_sock = -1;
    g->send_sock = -1;
    s_flow_passes = 0;
    s_flow_logged = false;
    s_save_stamp = 0;
    s_taken = false;
    kora_gw_host_link_hold_reset(false);
    kora_gw_host_handle_reset();
    kora_gw_host_task_reset();

    ZG_HOST_REPORT_CBS_S cbs;
    memset(&cbs, 0, sizeof(cbs));
    kora_gw_host_report_cbs_fill(&cbs);
    pal_zigbee_host_set_report_cbs(0, &cbs);

    if (s_core.join_table_clear)
        s_core.join_table_clear();

    if (!s_spc_mutex) {
        int rc = pal_mutex_create_init(&s_spc_mutex);
        if (rc != 0)
            PR_ERR("Create g_spc_task_mutex fail, %d.", rc);
        else
            PR_DEBUG("Create g_spc_task_mutex sucess, %d.", rc);
    }
    if (!s_spc_list) {
        GW_EZ_LIST_PARAM_S p = {spc_task_free, nullptr};
        if (gw_ez_list_create(&p, &s_spc_list) != 0)
            PR_ERR("gw_ez_list_create spc_task fail.");
        else
            PR_DEBUG("gw_ez_list_create spc_task success.");
    } else {
        pal_mutex_lock(s_spc_mutex);
        gw_ez_list_clear(s_spc_list);
        pal_mutex_unlock(s_spc_mutex);
    }

    s_tool_port = z3_host_link_tool_port_read(ZB_HOST_DEBUG_CFG_FILE);
    kora_gw_host_gpd_check_load(ZB_HOST_DEBUG_CFG_FILE);
    kora_gw_host_join_keys_load(ZB_HOST_JOIN_KEYS_FILE);
    if (s_tool_port)
        PR_NOTICE("host debug tool port %u", s_tool_port);
    link_sock_init();
    return 0;
}

int spc_task_msg_push(const uint8_t eui64[8], uint16_t node_id, uint8_t join_type)
{
    PR_DEBUG("SPC_TAG:%s %d", "spc_task_msg_push", __LINE__);
    spc_task_entry *e = (spc_task_entry *)pal_malloc(sizeof(spc_task_entry));
    PR_DEBUG("SPC_TAG:%s %d", "spc_task_msg_push", __LINE__);
    if (!e)
        return -3;
    memset(e, 0, sizeof(*e));
    if (eui64)
        memcpy(e->eui64, eui64, 8);
    e->node_id = node_id;
    e->join_type = join_type;
    pal_mutex_lock(s_spc_mutex);
    int rc = s_spc_list ? gw_ez_list_insert_end(s_spc_list, e) : -2;
    pal_mutex_unlock(s_spc_mutex);
    if (rc != 0)
        pal_free(e);
    else
        af_loop_wake(); // pushed by the long permit-join thread: the host loop runs it now
    return 0;
}

void kora_gw_host_recovery_start(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    g->recovery = 1;
    g->recovery_stage = 2;
    kora_gw_host_set_net_status(Z3_NET_FORM_REQ);
    pal_zigbee_host_leave_network(0, 1);
}

void kora_gw_host_note_send_status(int status)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (status == 0x18 || status == 0x22 || status == 0xA1)
        g->flow_ctrl = 1;
    else if (status == 0x91 && af_main_host_network_coming_up())
        PR_DEBUG("network down answer while the NCP's network comes up: not a lost network");
    else if (status == 0x91)
        g->net_down = 1;
}

void kora_gw_host_msg_poll(void) { kora_gw_host_msg_poll_take(true); }

int kora_gw_host_msg_poll_take(bool may_take)
{
    kora_gw_host_task_form_network();
    if (s_core.join_supervisor)
        s_core.join_supervisor();
    kora_gw_host_task_rf_test();
    kora_gw_host_task_packet_buffer();
    kora_gw_host_task_tx_power();
    kora_gw_host_task_coo_version();
    spc_task_run();
    kora_gw_host_link_held_send();

    const KORA_GW_HOST_MSG_ENTRY_S *tbl = kora_gw_host_msg_table();
    if (!tbl) {
        PR_ERR("Never gonna happen");
        return 0;
    }
    if (network_keep() == 1)
        return 0;
    if (flow_control() == 1)
        return 0;

    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->recv_sock < 0 || !may_take)
        return 0;
    host_msg msg;
    memset(&msg, 0, sizeof(msg));
    struct sockaddr_in from;
    socklen_t flen = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t n = recvfrom(g->recv_sock, &msg, sizeof(msg), 0, (struct sockaddr *)&from, &flen);
    if (n <= 0)
        return 0;
    s_taken = true;
    s_taken_ms = uni_time_get_uptime_ms();
    uint32_t addr = ntohl(from.sin_addr.s_addr);
    uint16_t port = ntohs(from.sin_port);
    bool from_gw = addr == Z3_LOOPBACK_ADDR && port == s_gw_port;
    bool from_tool = addr == Z3_LOOPBACK_ADDR && s_tool_port != 0 && port == s_tool_port;
    bool tool_id = n >= 4 && kora_gw_host_is_tool_id(msg.id);
    if (!(from_gw && !tool_id) && !(from_tool && tool_id)) {
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        PR_WARN("host link: datagram 0x%04X from %s:%u dropped", n >= 4 ? msg.id : 0, ip, port);
        return 1;
    }
    if (from_gw) {
        // The gateway side listens now: what was held goes first, then the answer to this.
        kora_gw_host_link_core_heard();
        kora_gw_host_link_held_send();
    }
    for (int i = 0; i < KORA_GW_HOST_MSG_ENTRY_NUM; i++) {
        if (msg.id == (uint16_t)tbl[i].id) {
            tbl[i].handle(&msg, (int)n);
            return 1;
        }
    }
    PR_ERR("host not support this cmd[0x%04X]", msg.id);
    return 1;
}

uint32_t kora_gw_host_msg_gap_ms(void)
{
    if (!s_taken)
        return 0;
    uint64_t since = uni_time_get_uptime_ms() - s_taken_ms;
    return since >= KORA_GW_HOST_PASS_MS ? 0 : (uint32_t)(KORA_GW_HOST_PASS_MS - since);
}

bool kora_gw_host_msg_counting(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    return g->form_req == 1 || g->rf_test_running == 1 || g->flow_ctrl == 1 ||
           (s_core.join_pending && s_core.join_pending());
}

uint32_t kora_gw_host_msg_idle_ms(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->net_down == 1 || g->recovery != 0 || g->recovery_stage != 0)
        return 0;
    bool spc = false;
    if (s_spc_list) {
        pal_mutex_lock(s_spc_mutex);
        uint32_t num = 0;
        spc = gw_ez_list_get_num(s_spc_list, &num) == 0 && num > 0;
        pal_mutex_unlock(s_spc_mutex);
    }
    if (spc)
        return 0;
    uint32_t t = kora_gw_host_task_idle_ms();
    {
        // Held messages due: the next batch a pass later.
        std::lock_guard<std::mutex> g(s_held_mu);
        if (s_core_heard && !s_held.empty() && t > KORA_GW_HOST_PASS_MS)
            t = KORA_GW_HOST_PASS_MS;
    }
    if (s_save_stamp == 0)
        return 0;
    uint64_t save_ms = ((uint64_t)s_save_stamp + 86401) * 1000u, now = uni_time_get_uptime_ms();
    uint32_t save = now >= save_ms ? 0 : (save_ms - now > UINT32_MAX - 1 ? UINT32_MAX - 1 : (uint32_t)(save_ms - now));
    return t < save ? t : save;
}

// ---- Host messages of this layer ----

int kora_gw_host_dev_bind_send(uint8_t *rec, int reset_flag)
{
    if (!rec)
        return -2;
    PR_DEBUG(" send dev to bind.");
    uint32_t state;
    memcpy(&state, rec + Z3_JOIN_REC_BIND_STATE_OFS, 4);
    if (state != 0)
        return 0;
    state = 1;
    memcpy(rec + Z3_JOIN_REC_BIND_STATE_OFS, &state, 4);
    int rc = kora_gw_host_msg_send_data(HOST_MSG_DEV_BIND, rec, Z3_JOIN_REC_LEN);
    if (rc != 0)
        return rc;
    state = 2;
    memcpy(rec + Z3_JOIN_REC_BIND_STATE_OFS, &state, 4);
    uint32_t now = 0;
    uni_get_system_time(&now, nullptr);
    memcpy(rec + Z3_JOIN_REC_TIME_OFS, &now, 4);
    if (reset_flag)
        rec[Z3_JOIN_REC_RETRY_OFS] = 0;
    return 0;
}

int kora_gw_host_dev_desc_send(const uint8_t *rec)
{
    if (!rec)
        return -2;
    PR_DEBUG("dev_join send dev desc .");
    return kora_gw_host_msg_send_data(HOST_MSG_DEV_DESC, rec, Z3_JOIN_REC_LEN);
}

int kora_gw_host_dev_left_send(const char *dev_id, int flag)
{
    if (!dev_id) {
        PR_ERR(" Error param is null.");
        return -2;
    }
    uint8_t p[34];
    memset(p, 0, sizeof(p));
    snprintf((char *)p, 32, "%s", dev_id);
    p[33] = flag ? 1 : 0;
    int rc = kora_gw_host_msg_send_data(HOST_MSG_USER_DEV_LEAVE, p, sizeof(p));
    if (rc != 0)
        PR_ERR(" kora_msg_send_now error:%d.", rc);
    return rc;
}

int kora_gw_host_dev_leave_rpt_send(const uint8_t eui64[8])
{
    if (!eui64) {
        PR_ERR(" Error param is null.");
        return -2;
    }
    uint8_t p[Z3_LEAVE_RPT_LEN];
    memset(p, 0, sizeof(p));
    memcpy(p, eui64, 8);
    int rc = kora_gw_host_msg_send_data(HOST_MSG_DEV_LEAVE, p, sizeof(p));
    if (rc != 0)
        PR_ERR(" kora_msg_send_now error:%d.", rc);
    return rc;
}

static int send_with_retry(const host_msg *m, const char *err_text)
{
    for (int i = 0; i < 4; i++) {
        if (kora_gw_host_msg_send(m) >= 0)
            return 0;
        PR_ERR("%s", err_text);
        if (i < 3)
            pal_system_sleep(100);
    }
    return 0;
}

int kora_gw_host_zcl_report_send(z3_zcl_msg *rec, const uint8_t *data, uint16_t len, uint8_t cmd_id)
{
    if (!rec)
        return -2;
    rec->cmd_type = 1;
    rec->cmd_id = cmd_id;
    rec->data_len = len;
    rec->data = (uint8_t *)data;
    char eui[17];
    for (int i = 0; i < 8; i++)
        snprintf(eui + 2 * i, 3, "%02x", rec->eui64[7 - i]);
    PR_DEBUG("************ nodeEuistr:%s report, data rept ***************", eui);
    PR_DEBUG(" profileId = 0x%04x.", rec->profile_id);
    PR_DEBUG(" clusterId = 0x%04x.", rec->cluster_id);
    PR_DEBUG(" sourceEndpoint = 0x%x.", rec->src_endpoint);
    PR_DEBUG(" destinationEndpoint = 0x%x.", rec->dst_endpoint);
    PR_DEBUG(" groupId = 0x%x.", rec->group_id);
    PR_DEBUG(" messageLength = %d.", len);
    if (Z3_ZCL_MSG_WIRE_LEN + (uint32_t)len >= HOST_MSG_PAYLOAD_LEN) {
        PR_ERR(" Waring: Data len too big.");
        return -2;
    }
    host_msg m;
    memset(&m, 0, sizeof(m));
    m.id = HOST_MSG_ZCL_REPORT;
    memcpy(m.payload, rec, Z3_ZCL_MSG_WIRE_LEN);
    if (data && len)
        memcpy(m.payload + Z3_ZCL_MSG_WIRE_LEN, data, len);
    return send_with_retry(&m, " Error: send dev_join_cb_cmd to qx.");
}

int kora_gw_host_reset_result_send(const z3_zcl_msg *rec, uint8_t result)
{
    if (!rec)
        return -2;
    z3_zcl_msg r;
    memset(&r, 0, sizeof(r));
    memcpy(r.eui64, rec->eui64, 8);
    r.cmd_id = 0xFF;
    r.addr_mode = result;
    host_msg m;
    memset(&m, 0, sizeof(m));
    m.id = HOST_MSG_RESET_RESULT;
    memcpy(m.payload, &r, Z3_ZCL_MSG_WIRE_LEN);
    return send_with_retry(&m, " Error:send dev_join_cb_cmd to qx.");
}

int kora_gw_host_time_req_send(void) { return kora_gw_host_msg_send_data(HOST_MSG_TIME_REQ, nullptr, 0); }

uint16_t z3_host_link_tool_port_read(const char *logical_path)
{
    FILE *f = kora_gw_host_fs_fopen(logical_path, "rbe");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    uint16_t port = 0;
    cJSON *root = cJSON_Parse(buf);
    cJSON *p = root ? cJSON_GetObjectItem(root, "debug_tool_port") : nullptr;
    if (cJSON_IsNumber(p) && p->valuedouble >= 1 && p->valuedouble <= 65535 && p->valuedouble == (double)p->valueint)
        port = (uint16_t)p->valueint;
    cJSON_Delete(root);
    return port;
}

int kora_gw_host_gpd_check_load(const char *logical_path)
{
    KORA_GW_HOST_GPD_CHECK_S cfg;
    memset(&cfg, 0, sizeof(cfg));
    kora_gw_host_gpd_check_set(nullptr);
    FILE *f = kora_gw_host_fs_fopen(logical_path, "rbe");
    if (!f) {
        PR_NOTICE("GPD admission check not set: every GPD is refused");
        return -1;
    }
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    cJSON *root = cJSON_Parse(buf);
    cJSON *g = root ? cJSON_GetObjectItem(root, "gpd_check") : nullptr;
    cJSON *init = g ? cJSON_GetObjectItem(g, "crc_init") : nullptr;
    cJSON *poly = g ? cJSON_GetObjectItem(g, "crc_poly") : nullptr;
    cJSON *xr = g ? cJSON_GetObjectItem(g, "check_xor") : nullptr;
    auto whole = [](cJSON *v, double max) {
        return cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble <= max && v->valuedouble == (double)v->valueint;
    };
    int rc = -1;
    if (whole(init, 0xFFFF) && whole(poly, 0xFFFF) && whole(xr, 0xFF)) {
        cfg.configured = 1;
        cfg.crc_init = (uint16_t)init->valueint;
        cfg.crc_poly = (uint16_t)poly->valueint;
        cfg.check_xor = (uint8_t)xr->valueint;
        kora_gw_host_gpd_check_set(&cfg);
        rc = 0;
    } else {
        PR_NOTICE("GPD admission check not set: every GPD is refused");
    }
    cJSON_Delete(root);
    return rc;
}
