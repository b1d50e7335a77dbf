#include "zb_host_fixture.h"

#include "framework/device-table.h"

#include "kora_base_utilities.h"
#include "kora_gw_host_priv.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "uni_time.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace zbh {

uint16_t g_host_port = 0;

namespace {

// Atomic because the clock may be read by a host loop thread while the test advances it.
std::atomic<uint64_t> s_ms{1000000};
// While following real time, the driven clock runs on from s_ms as the monotonic clock does.
std::atomic<bool> s_follow{false};
std::atomic<uint64_t> s_follow_from{0};
uint64_t real_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
// Example: with s_ms at 1000000, following switched on at real time 5000 and real time now 5250,
// this gives 1000250. When not following, it gives s_ms alone.
uint64_t read_clock() { return s_ms.load() + (s_follow.load() ? real_ms() - s_follow_from.load() : 0); }

// Guards s_lines, as lines can be logged from a host thread while the test counts or clears them.
std::mutex s_log_mu;
std::vector<std::string> s_lines;
void log_out(const char *t)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    s_lines.push_back(t);
}

// Null until the first call of fake(), which maps the shared memory; the mapping then stays for
// the life of the process.
FakeState *s_fake = nullptr;

// Runs once, before the first test of the program. The clock and the log output installed here
// therefore hold for the whole run and are not put back between tests.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        uni_time_set_ms_clock(read_clock);
        ASSERT_EQ(kora_base_utilities_init(), 0);
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("zbh_test", log_out);
        // The host's files are named by real temporary paths here: no root folder in front of
        // them unless a test installs one (fx::TempRoot, which leaves none behind).
        pkl_root_set("");
    }
};
::testing::Environment *const s_env = ::testing::AddGlobalTestEnvironment(new Env);

// The count in calls goes on without a limit, but order stops at 512 entries, so an order check in
// a long run sees the oldest calls. The slot indexes calls unchecked and must come from ZBH_SLOT.
void rec(int slot)
{
    FakeState &f = fake();
    f.calls[slot]++;
    if (f.order_n < 512)
        f.order[f.order_n++] = slot;
}

#define REC(op) rec(ZBH_SLOT(op))

int f_main_init(int, char **)
{
    REC(main_init);
    return 0;
}
// Delivers the network-up report that a successful create left behind, one pass later. The flag is
// dropped before the call, so one create gives one report.
void f_main_loop(void)
{
    REC(main_loop);
    FakeState &f = fake();
    if (f.pending_up) {
        f.pending_up = false;
        kora_gw_host_set_net_status(Z3_NET_UP);
    }
}
int f_uart_set(const ZG_HOST_UART_S *)
{
    REC(uart_set);
    return 0;
}
// Keeps the arguments of the first 16 calls; later ones are still counted by REC and get the same
// status.
int f_leave(int keep)
{
    REC(leave_network);
    FakeState &f = fake();
    if (f.leave_n < 16)
        f.leave_keep[f.leave_n++] = keep;
    return f.leave_status;
}
int f_get_network_status(void)
{
    REC(get_network_status);
    return fake().network_status;
}
// The arguments are stored even when create_status makes the call fail, so a test can check what
// was asked for in both cases. The network-up report is queued for f_main_loop and not made here,
// which keeps the status change out of the create call itself.
int f_create(int c, uint16_t pan, int8_t pwr, uint8_t ch)
{
    REC(create_network);
    FakeState &f = fake();
    f.cn_centralized = c;
    f.cn_pan = pan;
    f.cn_power = pwr;
    f.cn_channel = ch;
    if (f.create_status == 0 && f.up_after_create)
        f.pending_up = true;
    return f.create_status;
}
int f_auto_create(void)
{
    REC(auto_create_network);
    FakeState &f = fake();
    if (f.create_status == 0 && f.up_after_create)
        f.pending_up = true;
    return f.create_status;
}
// The caller's node id has to be read before the whole struct is overwritten, or there would be
// nothing to put back when info_keep_node_id is set.
int f_get_info(z3_net_info *info)
{
    REC(get_network_info);
    FakeState &f = fake();
    uint16_t preset = info->node_id;
    *info = f.info;
    if (f.info_keep_node_id)
        info->node_id = preset;
    return 0;
}
int f_delete(const PAL_ZG_DEL_DEV_S *)
{
    REC(delete_device);
    return 0;
}
int f_disable_pj(void)
{
    REC(disable_permit_join);
    return 0;
}
int f_enable_pj(uint16_t s)
{
    REC(enable_permit_join);
    FakeState &f = fake();
    if (f.enable_pj_n < 16)
        f.enable_pj_secs[f.enable_pj_n++] = s;
    return 0;
}
void f_pj_gp(int) { REC(permit_join_gp); }
int f_ota_ncp(void)
{
    REC(start_ota_ncp);
    return 7;
}
int f_ota_dev(const char *)
{
    REC(start_ota_device);
    return 0;
}
void f_rf_start(const z3_rf_test_info *) { REC(start_rf_test); }
int f_rf_pack(const uint8_t *, uint8_t, uint16_t)
{
    REC(send_rf_test_pack);
    fake().rf_packs++;
    return 0;
}
uint16_t f_rf_result(void)
{
    REC(get_rf_test_result);
    return fake().rf_result;
}
void f_print_all(void) { REC(print_ncp_all_info); }
int f_set_power(int8_t p)
{
    REC(set_radio_power);
    FakeState &f = fake();
    if (f.radio_n < 64)
        f.radio_powers[f.radio_n++] = p;
    return 0;
}
uint16_t f_find_node(const char *, uint8_t)
{
    REC(find_node_id);
    return fake().find_node;
}
// Derives an address from the node id, so different nodes get different addresses: 0x1A2B gives 2B
// 1A A2 A3 A4 A5 A6 A7. The id is compared as an int, so an eui_fail_node of -1 matches no node,
// not even 0xFFFF.
int f_get_eui64(uint8_t eui[8], uint16_t node)
{
    REC(get_eui64);
    if ((int)node == fake().eui_fail_node)
        return -1;
    for (int i = 0; i < 8; i++)
        eui[i] = (uint8_t)(i == 0 ? node & 0xFF : i == 1 ? node >> 8 : 0xA0 + i);
    return 0;
}
int f_nwk_addr(const char *)
{
    REC(nwk_addr_request);
    return 0;
}
// Past route_size it returns an error and leaves dst and next untouched. The index is 8 bits wide,
// so it stays inside the 300-entry arrays whatever route_size says.
int f_route_entry(uint8_t i, uint16_t *dst, uint8_t *next)
{
    REC(get_source_route_table_entry);
    FakeState &f = fake();
    if (i >= f.route_size)
        return 0x66;
    *dst = f.route_dst[i];
    *next = f.route_next[i];
    return 0;
}
int f_route_size(void)
{
    REC(get_source_route_table_size);
    return fake().route_size;
}
uint16_t f_ncp_node(void)
{
    REC(get_ncp_node_id);
    return fake().ncp_node;
}
int f_install(const PAL_ZG_INSTALL_CODE_S *)
{
    REC(install_code_info);
    return 0;
}
int f_packet_free(void)
{
    REC(get_packet_buffer_free_count);
    return fake().packet_free;
}
void f_set_net_status(int s)
{
    REC(set_network_status);
    FakeState &f = fake();
    if (f.net_status_kept_n < 32)
        f.net_status_kept[f.net_status_kept_n++] = s;
}
void f_clear_table(void) { REC(clear_device_table); }
int f_save(int kind)
{
    REC(save_ncp_info);
    FakeState &f = fake();
    if (f.save_n < 16)
        f.save_kinds[f.save_n++] = kind;
    return 0;
}
int f_restore(void)
{
    REC(restore_ncp_info);
    return 0;
}
// The version bytes are copied even when ncp_ver_rc reports a failure.
int f_get_ver(PAL_ZG_NCP_VER_S *v)
{
    REC(get_ncp_ver);
    memcpy(v->ver, fake().ncp_ver, sizeof(v->ver));
    return fake().ncp_ver_rc;
}
int f_set_mac(const char *)
{
    REC(set_ncp_mac);
    return 0;
}
int f_scan(uint32_t)
{
    REC(network_scan);
    return fake().scan_rc;
}
int f_set_channel(uint8_t)
{
    REC(set_channel);
    return 0;
}
int f_get_channel(uint8_t *c)
{
    REC(get_channel);
    *c = fake().channel;
    return 0;
}

} // namespace

void clock_set_ms(uint64_t ms) { s_ms = ms; }
// Repeating the current state does nothing, so a second "on" does not move the starting point.
void clock_follow_real(bool on)
{
    if (on == s_follow.load())
        return;
    if (on) {
        // The start is stored before the flag is set; a reader that saw the flag first would
        // subtract an old start and jump ahead.
        s_follow_from = real_ms();
        s_follow = true;
    } else {
        // Folds the elapsed time into s_ms, so the clock stands where it had run to: 250 ms of
        // following from 1000000 leaves 1000250, not 1000000.
        s_ms += real_ms() - s_follow_from.load();
        s_follow = false;
    }
}
// Widened before the multiplication, which in 32 bits would wrap from 4294968 seconds on.
void advance_s(uint32_t s) { s_ms += (uint64_t)s * 1000; }
void advance_ms(uint64_t ms) { s_ms += ms; }

void log_clear()
{
    std::lock_guard<std::mutex> g(s_log_mu);
    s_lines.clear();
}
// Counts lines, not occurrences: a line that holds the text twice adds one.
int log_count(const std::string &t)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    int n = 0;
    for (auto &l : s_lines)
        n += l.find(t) != std::string::npos;
    return n;
}
// Joins the lines as they were logged and adds no separator.
std::string log_all()
{
    std::lock_guard<std::mutex> g(s_log_mu);
    std::string r;
    for (auto &l : s_lines)
        r += l;
    return r;
}

// On failure the socket is closed and fd_ is -1, which ok() reports; the port stays 0. getsockname
// comes after bind because with port 0 the kernel's choice is known only then.
Peer::Peer(uint16_t port, uint32_t addr)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    socklen_t l = sizeof(a);
    if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof(a)) != 0 || getsockname(fd_, (sockaddr *)&a, &l) != 0) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
}

Peer::~Peer()
{
    if (fd_ >= 0)
        close(fd_);
}

// Goes to the loopback address, whatever address this peer is bound to.
int Peer::send_raw(const void *data, size_t len, uint16_t to_port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to_port);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    return (int)sendto(fd_, data, len, 0, (sockaddr *)&a, sizeof(a));
}

// A len below the full size sends a truncated message. It must not exceed sizeof(host_msg), since
// the bytes are read from a local of that size.
int Peer::send(uint32_t id, const void *payload, size_t plen, size_t len)
{
    host_msg m = make_msg(id, payload, plen);
    return send_raw(&m, len, g_host_port);
}

// Zeroed first, so a short datagram leaves zeros behind its data. A wrong size fails the test
// through EXPECT_EQ but still returns true if some bytes came.
bool Peer::recv(host_msg *m, int timeout_ms, uint16_t *from_port)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    memset(m, 0, sizeof(*m));
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    ssize_t n = recvfrom(fd_, m, sizeof(*m), 0, (sockaddr *)&a, &l);
    if (from_port)
        *from_port = ntohs(a.sin_port);
    EXPECT_EQ(n, HOST_MSG_LEN) << "every host message is 1208 bytes";
    return n > 0;
}

// The zero timeout takes what is queued now and does not wait for messages on their way; returns
// how many were dropped.
int Peer::drain()
{
    int n = 0;
    host_msg m;
    while (recv(&m, 0))
        n++;
    return n;
}

// The whole struct is zeroed, unused payload included, so that same_bytes can compare with memcmp.
// plen is not checked against the payload's size.
host_msg make_msg(uint32_t id, const void *payload, size_t plen)
{
    host_msg m;
    memset(&m, 0, sizeof(m));
    m.id = id;
    if (payload && plen)
        memcpy(m.payload, payload, plen);
    return m;
}

bool same_bytes(const host_msg &a, const host_msg &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// MAP_SHARED lets a forked child's calls show up in the parent, provided the first call came
// before the fork. HostTest::SetUp sees to that through fake_reset.
FakeState &fake()
{
    if (!s_fake) {
        void *p = mmap(nullptr, sizeof(FakeState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        s_fake = (FakeState *)p;
        memset(s_fake, 0, sizeof(FakeState));
    }
    return *s_fake;
}

// Zero already means success for the status fields. eui_fail_node needs -1 because 0 is a possible
// node id.
void fake_reset()
{
    FakeState &f = fake();
    memset(&f, 0, sizeof(f));
    f.eui_fail_node = -1;
    f.find_node = 0xFFFF;
    f.packet_free = 20;
    f.channel = 15;
}

KORA_HOST_API_OPS_S fake_ops()
{
    KORA_HOST_API_OPS_S o;
    memset(&o, 0, sizeof(o));
    o.main_init = f_main_init;
    o.main_loop = f_main_loop;
    o.uart_set = f_uart_set;
    o.leave_network = f_leave;
    o.get_network_status = f_get_network_status;
    o.create_network = f_create;
    o.auto_create_network = f_auto_create;
    o.get_network_info = f_get_info;
    o.delete_device = f_delete;
    o.disable_permit_join = f_disable_pj;
    o.enable_permit_join = f_enable_pj;
    o.permit_join_gp = f_pj_gp;
    o.start_ota_ncp = f_ota_ncp;
    o.start_ota_device = f_ota_dev;
    o.start_rf_test = f_rf_start;
    o.send_rf_test_pack = f_rf_pack;
    o.get_rf_test_result = f_rf_result;
    o.print_ncp_all_info = f_print_all;
    o.set_radio_power = f_set_power;
    o.find_node_id = f_find_node;
    o.get_eui64 = f_get_eui64;
    o.nwk_addr_request = f_nwk_addr;
    o.get_source_route_table_entry = f_route_entry;
    o.get_source_route_table_size = f_route_size;
    o.get_ncp_node_id = f_ncp_node;
    o.install_code_info = f_install;
    o.get_packet_buffer_free_count = f_packet_free;
    o.set_network_status = f_set_net_status;
    o.clear_device_table = f_clear_table;
    o.save_ncp_info = f_save;
    o.restore_ncp_info = f_restore;
    o.get_ncp_ver = f_get_ver;
    o.set_ncp_mac = f_set_mac;
    o.network_scan = f_scan;
    o.set_channel = f_set_channel;
    o.get_channel = f_get_channel;
    return o;
}

void HostTest::SetUp()
{
    fake_reset();
    KORA_HOST_API_OPS_S o = fake_ops();
    kora_host_api_set_ops_for_test(&o);
    kora_gw_host_set_part_ops(nullptr);
    kora_gw_host_set_core_hooks(nullptr);
    gw = new Peer();
    aux = new Peer();
    ASSERT_TRUE(gw->ok() && aux->ok());
    g_host_port = (uint16_t)fx::free_udp_port();
    kora_gw_host_set_ports_for_test(g_host_port, gw->port(), aux->port());
    kora_gw_host_proc_init();
    ASSERT_GE(kora_gw_host_globals()->recv_sock, 0);
    // The peer stands for a gateway side that listens already: nothing is held for it.
    kora_gw_host_link_hold_reset(true);
    // Drops the lines of the start-up, so a test's log counts begin at zero.
    log_clear();
}

void HostTest::TearDown()
{
    kora_gw_host_link_close();
    delete gw;
    delete aux;
    kora_host_api_set_ops_for_test(nullptr);
}

void HostTest::poll(int n)
{
    for (int i = 0; i < n; i++)
        kora_gw_host_msg_poll();
}

// Each pass polls once and then waits up to 20 ms, so the default five passes give up after about
// 100 ms. It stops at the first message; later ones stay queued for the next call.
bool HostTest::poll_recv(host_msg *m, int passes, uint16_t *from)
{
    for (int i = 0; i < passes; i++) {
        kora_gw_host_msg_poll();
        if (gw->recv(m, 20, from))
            return true;
    }
    return false;
}

void device_table_onoff(uint16_t node, const uint8_t eui64[8])
{
    // Filling with 0xFF leaves the unused cluster slots at 0xFFFF, not at 0x0000, which is the id
    // of Basic. Both ids set below lie before cluster_out_start, so they are input clusters.
    PAL_ZG_DEVICE_TABLE_S e;
    memset(&e, 0xFF, sizeof(e));
    e.node_id = node;
    e.endpoint = 1;
    e.device_id = 0x0100;
    memcpy(e.eui64, eui64, 8);
    e.cluster_ids[0] = 0x0000;
    e.cluster_ids[1] = 0x0006;
    e.cluster_out_start = 2;
    e.state = DT_STATE_JOINED;
    e.join_flag = 0;
    kora_dt_import(&e, 1);
}

} // namespace zbh
