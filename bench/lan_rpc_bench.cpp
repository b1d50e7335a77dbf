// An asynchronous LAN RPC call (JSON-RPC request, AES-128-ECB body, HMAC-SHA256 frame on UDP 6608)
// answered by another gateway process on loopback, beside a bare UDP echo of the same number of
// bytes by another process: the ratio is what the RPC stack adds to the round trip (building and
// printing the messages, the cipher and the HMAC both ways, the pending-call table, the receive
// thread and the callback hand-over). Runs in a network namespace of its own (port 6608, two
// loopback addresses).
#include "bench_util.h"
#include "json_rpc.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "lan_link_fixture.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

const uint8_t KEY[16] = {'b', 'e', 'n', 'c', 'h', '-', 'r', 'p', 'c', '-', 'k', 'e', 'y', '0', '0', '1'};
const uint32_t MASTER_IP = 0x7F000001, NODE_IP = 0x7F000002, ECHO_IP = 0x7F000003;
const uint16_t ECHO_PORT = 7777;
const char *const PAYLOAD = "{\"dps\":{\"1\":true,\"2\":57},\"cid\":\"a4c1380000000001\",\"t\":1700000000}";


uint8_t g_is_master = 1;
int master_query(lan_rpc_master_info *mi)
{
    memset(mi, 0, sizeof(*mi));
    mi->is_master = g_is_master;
    mi->master_known = 1;
    mi->address = g_is_master ? 0 : MASTER_IP;
    strcpy(mi->id, "gwM");
    return 0;
}

int start(const char *ip, uint8_t is_master)
{
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    fx::lan_link_ip() = ip;
    g_is_master = is_master;
    kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link());
    lan_rpc_params p = {1, nullptr, master_query};
    if (lan_rpc_init(&p) != 0)
        return -1;
    pal_log_set_level(LOG_LEVEL_ERR);
    return lan_rpc_session_key_set(KEY);
}

void echo_method(jrpc_msg *req, void *, jrpc_msg *answer)
{
    const char *text = "";
    jrpc_read_string(req, 0, "param", &text);
    jrpc_create_response(answer, 0);
    jrpc_write_string(answer, 1, "param", text);
}

// The answering gateway: a normal node under the bench's master.
[[noreturn]] void node_main()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (start("127.0.0.2", 0) != 0 || kora_rpc_method_register("echo", echo_method, nullptr) != 0)
        _exit(3);
    for (;;)
        pause();
}

[[noreturn]] void echo_main()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = kora_hal_net_socket_create(1);
    if (fd < 0 || pal_net_bind_addr(fd, ECHO_IP, ECHO_PORT) != 0)
        _exit(3);
    uint8_t buf[4096];
    for (;;) {
        uint32_t addr = 0;
        uint16_t port = 0;
        int n = kora_hal_net_recvfrom(fd, buf, sizeof(buf), &addr, &port);
        if (n > 0)
            pal_net_send_to(fd, buf, (uint32_t)n, addr, port);
    }
}

pid_t g_node = -1, g_echo = -1;

struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    int ok = 0;
};

void answered(jrpc_msg *answer, void *user)
{
    Waiter *w = (Waiter *)user;
    std::lock_guard<std::mutex> l(w->mu);
    w->ok = answer != nullptr;
    w->done = 1;
    w->cv.notify_one();
}

bool ready = false;
bool setup()
{
    if (ready)
        return true;
    if (start("127.0.0.1", 1) != 0)
        return false;
    rpc_node_info n;
    memset(&n, 0, sizeof(n));
    strcpy(n.id, "gwN");
    n.address = NODE_IP;
    n.lan_cap = 5035;
    if (lan_rpc_node_update(&n) != 0 || lan_rpc_node_key_set("gwN", KEY) != 0)
        return false;
    ready = true;
    return true;
}

int call_once(Waiter &w)
{
    jrpc_msg req = {};
    jrpc_create_request(&req, "echo", 1);
    jrpc_write_string(&req, 0, "param", PAYLOAD);
    w.done = 0;
    int rc = lan_rpc_call_async("gwN", &req, answered, &w, 3);
    jrpc_free(&req);
    if (rc != 0)
        return rc;
    std::unique_lock<std::mutex> l(w.mu);
    w.cv.wait(l, [&] { return w.done != 0; });
    return w.ok ? 0 : -10;
}

void lan_rpc_call(benchmark::State &state)
{
    if (!setup())
        return pbench::fail(state, "LAN RPC start failed (a network namespace of its own is needed)");
    Waiter w;
    for (int i = 0; i < 50 && call_once(w) != 0; i++) // the node may still be starting
        pal_system_sleep(20);
    for (auto _ : state) {
        if (call_once(w) != 0)
            return pbench::fail(state, "call not answered");
    }
}

// The bytes the call puts on the wire: the frame of the encrypted request.
uint32_t request_frame_len()
{
    jrpc_msg req = {};
    jrpc_create_request(&req, "echo", 1);
    jrpc_write_string(&req, 0, "param", PAYLOAD);
    char *text = jrpc_print(&req);
    jrpc_free(&req);
    uint32_t n = (uint32_t)strlen(text);
    pal_free(text);
    return (n / 16 + 1) * 16 + 64;
}

void lan_rpc_udp_echo(benchmark::State &state)
{
    int fd = kora_hal_net_socket_create(1);
    if (fd < 0 || pal_net_bind_addr(fd, MASTER_IP, 0) != 0)
        return pbench::fail(state, "socket");
    std::string bytes(request_frame_len(), 'x');
    uint8_t buf[4096];
    for (auto _ : state) {
        pal_net_send_to(fd, bytes.data(), (uint32_t)bytes.size(), ECHO_IP, ECHO_PORT);
        uint32_t a = 0;
        uint16_t p = 0;
        if (pal_net_wait_readable(fd, 2000) <= 0 || kora_hal_net_recvfrom(fd, buf, sizeof(buf), &a, &p) <= 0)
            return pbench::fail(state, "echo not answered");
    }
    pal_net_close(fd);
}

BENCHMARK(lan_rpc_call)->UseRealTime();
BENCHMARK(lan_rpc_udp_echo)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The two peers start before any thread of this process.
    if ((g_node = fork()) == 0)
        node_main();
    if ((g_echo = fork()) == 0)
        echo_main();
    int rc = pbench::run_main(argc, argv);
    kill(g_node, SIGKILL);
    kill(g_echo, SIGKILL);
    waitpid(g_node, nullptr, 0);
    waitpid(g_echo, nullptr, 0);
    return rc;
}
