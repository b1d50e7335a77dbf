// Gateway side of the host link: the bound socket, the senders, the receiver thread and its
// dispatch, the delay-queue hand-off of incoming ZCL frames.
#include "kora_z3_msg.h"

#include "kora_z3_nwk_report.h"
#include "kora_z3_packet.h"
#include "kora_z3_uplink.h"

#include "fault_replace.h"
#include "gw_msg_queue.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wake.h"
#include "pkl_root.h"
#include "subdev_sdk_api.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

std::atomic<uint16_t> s_host_port{Z3_HOST_PORT};
uint16_t s_gw_port = Z3_GW_PORT;
std::atomic<uint16_t> s_aux_port{Z3_AUX_PORT};
std::atomic<uint16_t> s_bound_port{0};
std::atomic<uint16_t> s_tool_port{0};
std::atomic<void (*)(uint32_t)> s_pause{nullptr};
std::atomic<int (*)(const host_msg *)> s_sender{nullptr}; // a recorder in the socket's place

QXZ3_GLOBALS_S s_g = {0, nullptr, -1, -1, {0}, 0, 0, 0, 0, {0}, 0, {0}, {0}, 0, {{0}}, 0, 0, 0};
std::mutex s_mu;
std::condition_variable s_status_cv; // the state word changed (under s_mu)
std::atomic<bool> s_comm_inited{false};

std::atomic<uint16_t> s_zcl_msg_id{0xFFFF};
// The delay-queue message that hands the frames kept before the network was ready to the uplink.
std::atomic<uint16_t> s_replay_msg_id{0xFFFF};

// Repeat counting of the receiver (its own thread only).
uint32_t s_last_id = 0;
uint32_t s_repeat = 0;

// The id is fixed and only the function pointer changes. The pointer is atomic, so a handler can
// be set while the receiver thread is dispatching.
struct handler_slot {
    uint32_t id;
    std::atomic<Z3_MSG_HANDLER> fn;
};
// An id without a row here cannot be given a handler: kora_z3_msg_set_handler returns -1 for it.
// Ids handled completely inside kora_z3_msg_dispatch need no row.
handler_slot s_handlers[] = {
    {HOST_MSG_NETWORK_EXPAN_INFO, {nullptr}}, {HOST_MSG_NETWORK_SAVED, {nullptr}},
    {HOST_MSG_DEV_BIND, {nullptr}},           {HOST_MSG_DEV_LEAVE, {nullptr}},
    {HOST_MSG_NETWORK_INFO, {nullptr}},       {HOST_MSG_DEV_ONLINE, {nullptr}},
    {HOST_MSG_DEV_ONLINE_POWER, {nullptr}},   {HOST_MSG_TIME_REQ, {nullptr}},
    {HOST_MSG_COO_UPDATE_RESULT, {nullptr}},  {HOST_MSG_DEV_OTA_RESULT, {nullptr}},
    {HOST_MSG_DEV_OTA_PROGRESS, {nullptr}},   {HOST_MSG_RF_TEST_RESULT, {nullptr}},
    {HOST_MSG_RESET_RESULT, {nullptr}},       {HOST_MSG_IDENTIFY, {nullptr}},
    {HOST_MSG_CODE_REPORT, {nullptr}},        {HOST_MSG_COO_VER, {nullptr}},
    {HOST_MSG_USER_DEV_LEAVE, {nullptr}},     {HOST_MSG_SCAN_RESULT, {nullptr}},
    {HOST_MSG_DEV_JOIN_RPT, {nullptr}},       {HOST_MSG_DEV_SDK_VER, {nullptr}},
    {HOST_MSG_DEV_DESC, {nullptr}},           {HOST_MSG_MCU_VER, {nullptr}},
    {HOST_MSG_SYSTEM_OPERATE, {nullptr}},     {HOST_MSG_DEV_REJOIN, {nullptr}},
    {HOST_MSG_GROUP_SCENE_RPT, {nullptr}},    {HOST_MSG_DEBUG_REQ, {nullptr}},
    {HOST_MSG_LQI_RPT, {nullptr}},            {HOST_MSG_ROUTE_CHAIN_RPT, {nullptr}},
    {HOST_MSG_ROUTE_TABLE_EUI64_RPT, {nullptr}}, {HOST_MSG_NETWORK_INFO_DEBUG_RSP, {nullptr}},
    {HOST_MSG_ALL_DEV_REREAD, {nullptr}},     {HOST_MSG_SUBDEV_MAX_CNT, {nullptr}},
    {HOST_MSG_USER_CMD, {nullptr}},
    {HOST_MSG_ZCL_REPORT, {nullptr}}, // the uplink entry's least form hands frames here
};

handler_slot *find_slot(uint32_t id)
{
    for (handler_slot &s : s_handlers)
        if (s.id == id)
            return &s;
    return nullptr;
}

bool debug_only(uint32_t id)
{
    return id == HOST_MSG_DEV_JOIN_RPT || id == HOST_MSG_DEBUG_REQ || id == HOST_MSG_SUBDEV_MAX_CNT ||
           id == HOST_MSG_USER_CMD;
}

// A pause of the calling thread; it also pays the hold the thread still owes for its last message.
void pause_ms(uint32_t ms)
{
    // The debt is added to the requested time: 50 ms owed and 200 ms asked for make one sleep of
    // 250 ms.
    ms += pal_hold_take();
    void (*p)(uint32_t) = s_pause.load();
    if (p)
        p(ms);
    else
        pal_system_sleep(ms);
}

// The hold this thread still owes for its last message, slept now (nothing when none is owed).
void hold_pay(void)
{
    if (uint32_t owed = pal_hold_take())
        pause_ms(owed);
}

// Sends one datagram to a loopback port. The socket is copied under the lock and used outside it,
// so a slow send does not block the state functions. The full HOST_MSG_LEN goes out however little
// payload is used, so callers must clear the rest. A short send is only logged and still returns
// 0.
int send_to_port(const host_msg *msg, uint16_t port)
{
    int fd;
    {
        std::lock_guard<std::mutex> g(s_mu);
        fd = s_g.send_sock;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(Z3_LOOPBACK_ADDR);
    ssize_t n = fd < 0 ? -1 : sendto(fd, msg, HOST_MSG_LEN, 0, (struct sockaddr *)&a, sizeof(a));
    if (n < 0) {
        PR_ERR("umw send to  error.\n");
        fprintf(stderr, "umw send to error.%s\n", strerror(errno));
        return -1;
    }
    if (n != HOST_MSG_LEN)
        PR_DEBUG("Waring: send len: %d little to %zu.", (int)n, (size_t)HOST_MSG_LEN);
    return 0;
}

// Writes the EUI-64 as 16 lower-case hex digits, last byte first: bytes 01 02 03 04 05 06 07 08
// become 0807060504030201. The output needs room for 17 characters.
void dev_id_text(const uint8_t *eui, char *out)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++) {
        out[2 * i] = hex[eui[7 - i] >> 4];
        out[2 * i + 1] = hex[eui[7 - i] & 0xF];
    }
    out[16] = '\0';
}

// The device-count timer, created and started on the first 0xFF01 (the receiver's thread only).
TIMER_ID s_dev_cnt_timer = nullptr;

void dev_cnt_timer_start(void)
{
    if (s_dev_cnt_timer)
        return;
    if (pal_sw_timer_create(kora_z3_dev_cnt_timer_cb, nullptr, &s_dev_cnt_timer) != 0) {
        // The handle stays null after a failure, so the next such message tries again.
        s_dev_cnt_timer = nullptr;
        PR_ERR("device count timer not created");
        return;
    }
    sys_start_timer(s_dev_cnt_timer, Z3_DEV_CNT_TIMER_MS, TIMER_CYCLE);
    PR_DEBUG("device count timer started, every %d ms", Z3_DEV_CNT_TIMER_MS);
}

// Stores the version and lets start-up go on. Only status 1 moves to 2, so a version that arrives
// in another state does not disturb it. The last byte is forced to zero because the received text
// need not be terminated.
void handle_ncp_ver(const uint8_t *payload)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(s_g.ncp_ver, 0, sizeof s_g.ncp_ver);
    memcpy(s_g.ncp_ver, payload, sizeof s_g.ncp_ver);
    s_g.ncp_ver[sizeof s_g.ncp_ver - 1] = 0;
    if (s_g.eQxZ3status == 1) {
        s_g.eQxZ3status = 2;
        s_status_cv.notify_all();
    }
}

void handle_zcl_report(const uint8_t *payload, uint32_t len)
{
    // The record sits at message offset 4: its fields are read by copy, not in place.
    uint16_t data_len = 0;
    if (len >= Z3_ZCL_MSG_WIRE_LEN)
        memcpy(&data_len, payload + offsetof(z3_zcl_msg, data_len), sizeof data_len);
    // A frame is the fixed record, data_len bytes of data and one further byte. With data_len 10,
    // the message must hold Z3_ZCL_MSG_WIRE_LEN + 11 bytes. The sum is made in 32 bits, so a large
    // data_len cannot wrap and pass.
    if (len < Z3_ZCL_MSG_WIRE_LEN || (uint32_t)Z3_ZCL_MSG_WIRE_LEN + data_len + 1 > len) {
        PR_ERR("zcl report dropped: data len %u past the message (%u bytes)", data_len, len);
        return;
    }
    // The further byte is queued along with the data; kora_z3_delay_queue_msg_cb takes it off
    // again.
    kora_z3_data_report_post(payload, Z3_ZCL_MSG_WIRE_LEN + data_len + 1);
}

} // namespace

// Rows are found by position, using the index given to kora_z3_trace. A row inserted in the middle
// would shift the meaning of every later index.
const zb_trace_point zb_trace_points[ZB_TRACE_POINT_NUM] = {
    {"SUB_DEV", "ZB_UP_HOST", 0, "zb_host_cmd_rcv"},
    {"SUB_DEV", "ZB_UP_HOST", 1, "zb_host_app_rcv"},
    {"SUB_DEV", "ZB_UP_GATEWAY", 2, "zb_gateway_rcv"},
    {"SUB_DEV", "ZB_UP_GATEWAY", 3, "zb_gateway_up"},
    {"SUB_DEV", "ZB_UP_GATEWAY", 4, "zb_gateway_end"},
    {"SUB_DEV", "ZB_DW_GATEWAY", 0, "zb_gateway_rev_date"},
    {"SUB_DEV", "ZB_DW_GATEWAY", 1, "zb_gateway_send_data_cmd"},
    {"SUB_DEV", "ZB_DW_HOST", 2, "zb_host_rev_data_cmd"},
    {"SUB_DEV", "ZB_DW_HOST", 3, "zb_host_slabs_send"},
    {"SUB_DEV", "ZB_ADD_GATEWAY", 0, "zb_gateway_rev_add_cmd"},
    {"SUB_DEV", "ZB_ADD_GATEWAY", 1, "zb_gateway_to_host_add_cmd"},
    {"SUB_DEV", "ZB_ADD_HOST", 2, "zb_host_join_open_add"},
    {"SUB_DEV", "ZB_ADD_HOST", 3, "zb_host_rcv_announce"},
    {"SUB_DEV", "ZB_ADD_HOST", 4, "zb_host_fast_dev_join"},
    {"SUB_DEV", "ZB_ADD_GATEWAY", 5, "zb_gateway_dev_join"},
    {"SUB_DEV", "ZB_DEL_GATEWAY", 0, "zb_gateway_rev_del_cmd"},
    {"SUB_DEV", "ZB_DEL_GATEWAY", 1, "zb_gateway_send_add_cmd"},
    {"SUB_DEV", "ZB_DEL_HOST", 2, "zb_host_send_leave_rqt"},
    {"SUB_DEV", "ZB_DEL_HOST", 3, "zb_host_app_del_dev"},
    {"SUB_DEV", "ZB_RS_GATEWAY", 0, "zb_gateway_sp_qxprofile"},
    {"SUB_DEV", "ZB_RS_GATEWAY", 1, "zb_gateway_send_reset_cmd"},
    {"SUB_DEV", "ZB_RS_HOST", 2, "zb_host_rev_rs_cmd"},
    {"SUB_DEV", "ZB_RS_HOST", 3, "zb_host_send_rs_cmd"},
    {"SUB_DEV", "ZB_OFF_GATEWAY", 0, "zb_gateway_rep_dev_off"},
};

void kora_z3_trace(uint32_t idx, int err, const char *context)
{
    if (idx >= ZB_TRACE_POINT_NUM)
        return;
    const zb_trace_point &t = zb_trace_points[idx];
    PR_DEBUG("%s | %s | P:%u | %s | ERR:%d | %s", t.module, t.flow, t.step, t.text, err, context ? context : "");
}

QXZ3_GLOBALS_S *kora_z3_globals(void) { return &s_g; }

uint32_t kora_z3_get_status(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_g.eQxZ3status;
}

// Changes the status only if it still equals from, and returns 1 if it did. Test and store share
// one lock, so when two threads try the same change to a different value, only one of them gets 1.
int kora_z3_move_status(uint32_t from, uint32_t to)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_g.eQxZ3status != from)
        return 0;
    s_g.eQxZ3status = to;
    s_status_cv.notify_all();
    return 1;
}

void kora_z3_set_status(uint32_t st)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_g.eQxZ3status = st;
    s_status_cv.notify_all();
}

uint16_t kora_z3_get_radio_channel(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_g.radio_channel;
}

void kora_z3_set_network_ready(uint32_t ready)
{
    uint32_t was;
    {
        std::lock_guard<std::mutex> g(s_mu);
        // Old value and new value are handled under one lock, so of two threads reporting ready
        // together only one sees the change from 0 and starts the replay.
        was = s_g.network_ready;
        s_g.network_ready = ready;
    }
    if (!ready || was)
        return;
    // The frames kept until now go on the delay queue's thread, behind those already queued there
    // (which handle them first when they find the network ready) and before any later one.
    uint16_t id = s_replay_msg_id.load();
    // The message carries no data; its arrival alone triggers the replay on the queue's thread.
    int r = id == GW_MSG_ID_INVALID ? -1 : delay_queue_post_msg_malloc(id, nullptr, 0);
    if (r != 0 && kora_z3_uplink_held_count() > 0) {
        PR_WARN("delay queue took no replay message (%d): kept reports handled on this thread", r);
        kora_z3_uplink_held_replay();
    }
}

uint32_t kora_z3_get_network_ready(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_g.network_ready;
}

// The caller's buffer must be as large as the ncp_ver field, since the whole array is copied and
// not just the text.
void kora_z3_msg_get_ncp_ver(char *ver)
{
    if (!ver)
        return;
    std::lock_guard<std::mutex> g(s_mu);
    memcpy(ver, s_g.ncp_ver, sizeof s_g.ncp_ver);
}

// A null version clears the field. Clearing first and copying one byte less than the size keeps
// the text terminated.
void kora_z3_msg_set_ncp_ver(const char *ver)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(s_g.ncp_ver, 0, sizeof s_g.ncp_ver);
    if (ver)
        strncpy(s_g.ncp_ver, ver, sizeof s_g.ncp_ver - 1);
}

void kora_z3_set_radio_channel(uint16_t channel)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_g.radio_channel = channel;
}

void kora_z3_msg_pause(uint32_t ms) { pause_ms(ms); }

// Returns as soon as the status differs from the given one, at once if it already does, or when
// the time is up. It does not say which, so the caller has to read the status again. The predicate
// also covers wake-ups without a change.
void kora_z3_status_wait(uint32_t from, uint32_t ms)
{
    hold_pay(); // the last message's hold comes before the wait, as when slept at once
    if (s_pause.load()) { // a test drives the pauses
        pause_ms(ms);
        return;
    }
    std::unique_lock<std::mutex> g(s_mu);
    s_status_cv.wait_for(g, std::chrono::milliseconds(ms), [from] { return s_g.eQxZ3status != from; });
}

int kora_z3_msg_recv_sock_init(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PR_ERR("Create socket error.\n");
        fprintf(stderr, "create socket error.%s\n", strerror(errno));
        return -1;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(s_gw_port);
    a.sin_addr.s_addr = htonl(Z3_LOOPBACK_ADDR);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        // Saved at once, because the logging call may change errno before its text is needed.
        int e = errno;
        PR_ERR("kora_hal_net_bind error.\n");
        PR_ERR("host link: cannot bind UDP 127.0.0.1:%u (%s): the gateway side hears nothing from the Zigbee host",
               (unsigned)s_gw_port, strerror(e));
        close(fd);
        return -1;
    }
    // Reads the real port back: if port 0 was asked for, the system has picked one.
    socklen_t al = sizeof(a);
    if (getsockname(fd, (struct sockaddr *)&a, &al) == 0)
        s_bound_port = ntohs(a.sin_port);
    std::lock_guard<std::mutex> g(s_mu);
    s_g.recv_sock = fd;
    return 0;
}

// Sending uses the receiving socket, so the datagrams leave from the bound gateway port. It must
// run after the receive socket has been created and returns -1 if there is none.
int kora_z3_msg_send_sock_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_g.send_sock = s_g.recv_sock;
    return s_g.send_sock < 0 ? -1 : 0;
}

int kora_z3_msg_sock_init(void)
{
    kora_z3_msg_recv_sock_init();
    kora_z3_msg_send_sock_init();
    return 0;
}

// Sends one message to the host and keeps messages apart in time. The hold owed from the previous
// message is paid first, then the message goes out, then its own hold starts: msg->delay, or the
// default when that is 0. A failed send returns at once and adds no hold.
int kora_z3_MsgSendTo(const host_msg *msg)
{
    int (*rec)(const host_msg *) = s_sender.load();
    if (!msg)
        return -1;
    hold_pay(); // a hold still owed for this thread's last message ends before the next one goes
    if ((rec ? rec(msg) : send_to_port(msg, s_host_port)) != 0)
        return -1;
    uint32_t hold = msg->delay ? msg->delay : Z3_MSG_DEFAULT_DELAY_MS;
    // When folding is on, the hold is only noted as a debt, so the thread can go on working and
    // sleeps later for what it owes.
    if (pal_hold_folding())
        pal_hold_owe(hold); // paid by the thread's next pause or send
    else
        pause_ms(hold);
    return 0;
}

// Goes to the second port directly: it neither pays nor adds a hold and does not pass through the
// recorder.
int kora_z3_msg_send_aux(const host_msg *msg)
{
    if (!msg)
        return -1;
    return send_to_port(msg, s_aux_port);
}

int kora_z3_host_msg_send(uint32_t id, const void *data, uint32_t len)
{
    if (len > HOST_MSG_PAYLOAD_LEN || (len && !data))
        return -1;
    // Each thread has its own buffer, so two senders cannot mix their payloads. It keeps its
    // content between calls and is sent at full length, hence the clearing before use.
    static thread_local host_msg m;
    memset(&m, 0, sizeof m);
    m.id = id;
    if (len)
        memcpy(m.payload, data, len);
    return kora_z3_MsgSendTo(&m);
}

// Sends a ZCL frame to the host in one datagram, or in blocks when the data exceeds
// Z3_ZCL_LINK_MAX_DATA and the device has the block-transfer flag. A long frame to a device
// without the flag goes on as a single datagram; one to an unknown device returns -1.
int kora_z3_zcl_send(z3_zcl_msg *msg)
{
    if (!msg)
        return -1;
    if (msg->data_len > Z3_ZCL_MSG_MAX_DATA || (msg->data_len && !msg->data)) {
        PR_ERR("zcl send refused: data len %u", msg->data_len);
        return -1;
    }
    if (msg->data_len > Z3_ZCL_LINK_MAX_DATA) {
        char id[17];
        dev_id_text(msg->eui64, id);
        subdev_dev_if *dev = kora_iot_get_dev_if(id);
        if (!dev) {
            PR_ERR("don't found device! dev_id: %s.\n", id);
            return -1;
        }
        if (dev->uddd2 & Z3_UDDD2_BLOCK_TRANSFER) {
            z3_packet_src src;
            memset(&src, 0, sizeof src);
            src.type = 0;
            src.data = msg->data;
            src.len = msg->data_len;
            return kora_z3_packet_send(msg, &src, nullptr, nullptr);
        }
    }
    // Every byte of the datagram is written once: header, data, then zeros up to its end.
    static thread_local host_msg m;
    m.id = HOST_MSG_ZCL_SEND;
    memcpy(m.payload, msg, Z3_ZCL_MSG_WIRE_LEN);
    memset(m.payload + offsetof(z3_zcl_msg, dp_id), 0, 1); // in memory only
    if (msg->data_len)
        memcpy(m.payload + Z3_ZCL_MSG_WIRE_LEN, msg->data, msg->data_len);
    memset(m.payload + Z3_ZCL_MSG_WIRE_LEN + msg->data_len, 0,
           HOST_MSG_PAYLOAD_LEN - Z3_ZCL_MSG_WIRE_LEN - msg->data_len);
    // Has to be written on each call, because the buffer still holds the delay of the thread's
    // previous frame. 0 selects the default hold in kora_z3_MsgSendTo.
    m.delay = msg->cluster_id == 0xED00 ? Z3_MSG_ED00_DELAY_MS : 0;
    int r = kora_z3_MsgSendTo(&m);
    // Broadcast and group frames get this pause on top of the normal hold. If that hold is still
    // owed, pause_ms sleeps both together.
    if (msg->broadcast == 1 || msg->addr_mode == 1 || msg->addr_mode == 2)
        pause_ms(Z3_MSG_GROUP_EXTRA_DELAY_MS);
    return r;
}

namespace {
// Filled once at start and read for every frame: each slot on its own, without a lock.
std::atomic<int (*)(uint8_t, z3_zcl_msg *)> s_set_apps_frame{nullptr};
std::atomic<int (*)(uint8_t, const z3_zcl_msg *, uint32_t *, uint32_t *)> s_get_grp_indexs{nullptr};
} // namespace

// Null ops clear both hooks. Frames then go out without being filled in here, and group addressing
// returns -4.
void kora_z3_zcl_dp_group_set_ops(const z3_dp_group_ops *ops)
{
    s_set_apps_frame = ops ? ops->set_apps_frame : nullptr;
    s_get_grp_indexs = ops ? ops->get_grp_indexs : nullptr;
}

// Lets the first hook complete the frame, then sends it. With addr_mode 1 it goes out once for
// each index the second hook returns, at group_id plus that index: base 100 with indexes 0 and 2
// sends to groups 100 and 102. Other address modes send once.
int kora_z3_zcl_send_by_dp_group(uint8_t dpid, z3_zcl_msg *msg)
{
    if (!msg)
        return -1;
    z3_dp_group_ops ops = {s_set_apps_frame.load(), s_get_grp_indexs.load()};
    if (ops.set_apps_frame && ops.set_apps_frame(dpid, msg) != 0) {
        PR_ERR("set kara apps frame data failed.");
        return -1;
    }
    if (msg->addr_mode != 1)
        return kora_z3_zcl_send(msg);
    if (!ops.get_grp_indexs)
        return -4;
    uint32_t idx[32] = {0};
    uint32_t cnt = 0;
    if (ops.get_grp_indexs(dpid, msg, idx, &cnt) != 0) {
        PR_ERR("call __get_grp_indexs failed,dpid:%d", dpid);
        return -1;
    }
    PR_DEBUG("index_cnt:%d", (int)cnt);
    uint16_t base = msg->group_id;
    int r = 0;
    // The second bound matches the size of idx, so a larger count from the hook does not read past
    // the array.
    for (uint32_t i = 0; i < cnt && i < 32; i++) {
        msg->group_id = (uint16_t)(base + idx[i]);
        PR_DEBUG("control grp id is %d index:%d  ...", msg->group_id, (int)idx[i]);
        r = kora_z3_zcl_send(msg);
    }
    // Puts the caller's group id back, so sending the same frame again starts from the same base.
    msg->group_id = base;
    return r;
}

// Returns the length of an accepted datagram, a negative value on error and 0 for one that is
// dropped. The receiver thread goes straight on after 0 and may sleep only after a negative
// result.
int kora_z3_msg_recv(host_msg *buf)
{
    int fd;
    {
        std::lock_guard<std::mutex> g(s_mu);
        fd = s_g.recv_sock;
    }
    if (!buf || fd < 0)
        return -1;
    struct sockaddr_in from;
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, buf, HOST_MSG_LEN, 0, (struct sockaddr *)&from, &fl);
    if (n <= 0)
        return (int)n;
    uint16_t port = ntohs(from.sin_port);
    bool loop = from.sin_family == AF_INET && ntohl(from.sin_addr.s_addr) == Z3_LOOPBACK_ADDR;
    uint32_t id = n >= 4 ? buf->id : 0;
    uint16_t tool = s_tool_port.load();
    // The sender must be on loopback. The debug ids are taken only from the tool port, and not at
    // all while that port is 0; the other ids come only from the host port. A debug id sent by the
    // host is therefore dropped too.
    bool ok = loop && (debug_only(id) ? (tool != 0 && port == tool) : port == s_host_port.load());
    if (!ok) {
        PR_WARN("host msg 0x%04x from port %u dropped", id, port);
        return 0;
    }
    return (int)n;
}

void kora_z3_msg_dispatch(const host_msg *msg, int len)
{
    if (!msg || len < 4)
        return;
    uint32_t id = msg->id;
    // Limits the log for runs of one id. The first message of a run has s_repeat 0 and the
    // twentieth 19, so twenty are logged; from the twenty-first on the count stays at 20 and the
    // line is left out.
    if (id == s_last_id) {
        if (s_repeat < 20)
            s_repeat++;
    } else {
        s_repeat = 0;
    }
    s_last_id = id;
    if (s_repeat < 20 && id != HOST_MSG_DEV_ONLINE)
        PR_DEBUG("rev msg, type: 0x%04x.", id);
    const uint8_t *p = msg->payload;
    uint32_t plen = (uint32_t)len - 4;
    // Cases that return are finished here. Cases that break go on to the handler registered for
    // the id.
    switch (id) {
    case HOST_MSG_ZCL_REPORT:
        handle_zcl_report(p, plen);
        return;
    case HOST_MSG_NCP_VER:
        handle_ncp_ver(p);
        return;
    case HOST_MSG_RADIO_CHANNEL:
        if (len <= 4) {
            PR_ERR("GET_RADIO_CHANNEL_RSP: invalid data");
            return;
        }
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_g.radio_channel = p[0];
        }
        PR_DEBUG("Radio Channel: %d", p[0]);
        return;
    case HOST_MSG_DEL_RESULT: {
        // The payload holds the 8-byte EUI-64 followed by the result byte at index 8.
        char dev[17];
        dev_id_text(p, dev);
        char text[48];
        snprintf(text, sizeof text, "del_dev:%s,result:%d", dev, p[8]);
        PR_NOTICE("%s", text);
        log_seq_record("zigbee", 1, 4, (intptr_t)text);
        return;
    }
    case HOST_MSG_NETWORK_INFO_DEBUG_RSP: {
        // The network key stays out of the upload.
        const z3_net_info *ni = (const z3_net_info *)p;
        char ext[18];
        // Copied and terminated locally, since the field may fill its 17 bytes without a closing
        // zero.
        memcpy(ext, ni->ext_pan_id, 17);
        ext[17] = 0;
        PR_DEBUG("zigChannel:%u,panId:0x%04x,expanId:%s", ni->channel, ni->pan_id, ext);
        return;
    }
    case HOST_MSG_USER_DEV_LEAVE: {
        // The guard belongs to this block, so the break releases s_mu before the handler runs, and
        // the handler may ask for the status itself. Before the network is ready the message is
        // dropped.
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_g.network_ready)
            return;
        break;
    }
    case HOST_MSG_SUBDEV_MAX_CNT:
        PR_NOTICE("sub-device max cnt set = %d", p[0]);
        kora_iot_set_subdev_max_cnt(p[0]);
        dev_cnt_timer_start();
        break;
    case HOST_MSG_TIME_REQ:
        // The time handler reads the log flag in place of the payload.
        {
            // The result of find_slot is used without a check, so the row for this id has to stay
            // in s_handlers; the same holds for HOST_MSG_ALL_DEV_REREAD below.
            Z3_MSG_HANDLER h = find_slot(id)->fn.load();
            uint8_t flag = s_repeat < 20 ? 1 : 0;
            if (h)
                h(&flag, 1);
        }
        return;
    default:
        break;
    }
    handler_slot *s = find_slot(id);
    if (!s) {
        PR_WARN("Waring: type: 0x%04x is ivaild.\n", id);
        return;
    }
    Z3_MSG_HANDLER h = s->fn.load();
    if (h)
        h(p, plen);
    if ((id == HOST_MSG_NETWORK_EXPAN_INFO || id == HOST_MSG_NETWORK_SAVED) && fault_replace_is_enabled())
        fault_replace_backup_timer_start();
    if (id == HOST_MSG_NETWORK_INFO) {
        // This runs on the receiver's thread, so later datagrams wait in the socket during this
        // second. The re-read handler is called after the handler for the network info.
        pause_ms(1000);
        Z3_MSG_HANDLER reread = find_slot(HOST_MSG_ALL_DEV_REREAD)->fn.load();
        if (reread)
            reread(nullptr, 0);
    }
}

void kora_z3_msg_recv_thread(void *arg)
{
    (void)arg;
    static host_msg buf;
    for (;;) {
        // Cleared for each datagram, so that after a short one the fixed-offset reads in the
        // dispatch find zeros and not the previous message.
        memset(&buf, 0, sizeof buf);
        int n = kora_z3_msg_recv(&buf);
        if (n <= 0) {
            if (n < 0 && errno != EINTR)
                pal_system_sleep(100); // a dead socket does not spin
            continue;
        }
        kora_z3_msg_dispatch(&buf, n);
    }
}

// Returns -1 for an id without a row. A null handler is allowed and makes the dispatch pass over
// that id.
int kora_z3_msg_set_handler(uint32_t id, Z3_MSG_HANDLER h)
{
    handler_slot *s = find_slot(id);
    if (!s)
        return -1;
    s->fn = h;
    return 0;
}

Z3_MSG_HANDLER kora_z3_msg_get_handler(uint32_t id)
{
    handler_slot *s = find_slot(id);
    return s ? s->fn.load() : nullptr;
}

// Hands a frame from the receiver to the delay queue's thread and returns the queue's result. The
// record is copied into r for the trace text because rec need not be aligned; the queue gets the
// bytes as they came, with data behind the fixed part.
int kora_z3_data_report_post(const void *rec, uint32_t len)
{
    if (!rec || len < Z3_ZCL_MSG_WIRE_LEN)
        return -1;
    z3_zcl_msg r;
    memcpy(&r, rec, Z3_ZCL_MSG_WIRE_LEN);
    char dev[17];
    dev_id_text(r.eui64, dev);
    char ctx[80];
    snprintf(ctx, sizeof ctx, "[ nodeId:0x%04x, devId:%s, seqNum:%d ]", r.node_id, dev, (int)r.trace_seq);
    kora_z3_trace(ZB_TRACE_GATEWAY_RCV, 0, ctx);
    int rc = delay_queue_post_msg_malloc(s_zcl_msg_id.load(), rec, len);
    if (rc != 0)
        PR_ERR("delay_queue_msg_report op_ret:%d", rc);
    return rc;
}

void kora_z3_delay_queue_msg_cb(GW_UNI_MSG_S *msg)
{
    if (!msg)
        return;
    // The length must exceed the fixed part because one byte follows the data. A length of
    // Z3_ZCL_MSG_WIRE_LEN + 11 gives 10 bytes of data, the reverse of the sum in
    // handle_zcl_report.
    if (msg->data && msg->len > Z3_ZCL_MSG_WIRE_LEN) {
        const z3_zcl_msg *rec = (const z3_zcl_msg *)msg->data;
        kora_z3_DataReport(rec, (const uint8_t *)msg->data + Z3_ZCL_MSG_WIRE_LEN, msg->len - 1 - Z3_ZCL_MSG_WIRE_LEN);
    }
    // This callback releases the message data and clears the pointer, even when the frame was too
    // short to be handled.
    pal_free(msg->data);
    msg->data = nullptr;
}

void kora_z3_delay_queue_replay_cb(GW_UNI_MSG_S *msg)
{
    if (!msg)
        return;
    kora_z3_uplink_held_replay();
    pal_free(msg->data);
    msg->data = nullptr;
}

// Registers two callbacks on the same delay queue, each with its own id. Each id is published only
// after its registration has succeeded.
int kora_z3_buff_module_msg_init(void)
{
    uint16_t id = 0xFFFF;
    int r = delay_queue_reg_msgcb(kora_z3_delay_queue_msg_cb, &id);
    if (r != 0) {
        PR_ERR("slow_queue_reg_msgcb %d", r);
        return r;
    }
    s_zcl_msg_id = id;
    id = 0xFFFF;
    r = delay_queue_reg_msgcb(kora_z3_delay_queue_replay_cb, &id);
    if (r != 0) {
        PR_ERR("delay_queue_reg_msgcb (replay) %d", r);
        return r;
    }
    s_replay_msg_id = id;
    return 0;
}

int kora_z3_MsgCommInit(void)
{
    bool was = false;
    // The first caller gets through and any later one returns 0 at once, even while the first is
    // still at work. If the thread cannot be started, the flag is cleared again so that another
    // call may retry.
    if (!s_comm_inited.compare_exchange_strong(was, true))
        return 0;
    // Read before the receiver thread starts, because kora_z3_msg_recv needs the port to judge
    // debug messages.
    s_tool_port = z3_host_link_tool_port_read(ZB_GW_DEBUG_CFG_FILE);
    kora_z3_msg_sock_init();
    THREAD_CFG_T cfg = {8192, 5, "qx_z3_msg"};
    THREAD_HANDLE th = nullptr;
    int r = pal_thread_create_and_start(&th, nullptr, nullptr, kora_z3_msg_recv_thread, nullptr, &cfg);
    if (r != 0) {
        PR_ERR("start thread fails %d", r);
        s_comm_inited = false;
        return r;
    }
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_g.recv_thrd = th;
    }
    r = kora_z3_buff_module_msg_init();
    if (r != 0) {
        PR_ERR("kora_z3_buff_module_msg_init %d", r);
        return r;
    }
    return 0;
}

uint16_t kora_z3_msg_get_tool_port(void) { return s_tool_port.load(); }

// The gateway port counts only at the moment of binding, so it must be set before the sockets are
// created. The other two are read at each send.
void kora_z3_msg_set_ports_for_test(uint16_t host_port, uint16_t gw_port, uint16_t aux_port)
{
    s_host_port = host_port;
    s_gw_port = gw_port;
    s_aux_port = aux_port;
}

// Gives the port really bound, and 0 until a bind has succeeded.
uint16_t kora_z3_msg_get_gw_port(void) { return s_bound_port.load(); }

// While a pause function is set, kora_z3_status_wait calls it for the full time and does not watch
// the status.
void kora_z3_msg_set_pause_for_test(void (*pause)(uint32_t ms)) { s_pause = pause; }

void kora_z3_msg_set_sender_for_test(int (*send)(const host_msg *msg)) { s_sender = send; }
