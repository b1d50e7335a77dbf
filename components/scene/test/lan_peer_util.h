// Two gateway stacks on the real LAN RPC (UDP 6608) in a network namespace the test binary makes
// for itself at start: the test binary starts a copy of itself as the second gateway (a normal
// node "gwN" at 127.0.0.2 under the master "gwM" at 127.0.0.1), which runs a named role and exits
// when the master says "bye" or after a while. Keys are fixed test keys, not product defaults:
// the node's session key is the key the master holds for it, as a key exchange would leave them.
#pragma once

#include "json_rpc.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "lan_link_fixture.h"
#include "lan_cluster_base.h"
#include "lan_crypto.h"
#include "lan_rpc.h"
#include "lan_msg_reliable_trans.h"
#include "lan_simple_mq.h"
#include "pal_network.h"
#include "pal_system.h"
#include "thread_pool.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lan_peer {

const char *const MASTER = "gwM";
const char *const NODE = "gwN";
const uint32_t MASTER_IP = 0x7F000001;
const uint32_t NODE_IP = 0x7F000002;
const uint8_t MASTER_KEY[16] = {0x4d, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t NODE_KEY[16] = {0x4e, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                              0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t SESSION_KEY[16] = {0x53, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};

// The parent enters a network namespace of its own before any thread starts (the child inherits
// it): lo up, so that 127.0.0.1 and 127.0.0.2 both reach it. Without root the two-gateway tests skip.
inline bool enter_netns()
{
    if (getenv("LAN_PEER_ROLE"))
        return true;
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}
inline const bool g_netns = enter_netns();
#define LAN_PEER_REQUIRE_NETNS()                                                                   \
    do {                                                                                           \
        if (!::lan_peer::g_netns)                                                                  \
            GTEST_SKIP() << "needs a network namespace of its own (root)";                         \
    } while (0)

// Kept for the callers' shape: every gateway speaks on 6608 at its own address.
inline uint16_t free_port(uint16_t from) { return from; }

inline lan_cluster_node node_rec(const char *id, uint32_t ip, uint16_t cap)
{
    lan_cluster_node m;
    memset(&m, 0, sizeof(m));
    strcpy(m.id, id);
    m.ip = ip;
    m.cap = cap;
    return m;
}
inline lan_cluster_node master_rec(uint16_t = 0) { return node_rec(MASTER, MASTER_IP, 1000); }

inline int start_rpc(const char *ip)
{
    kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link(ip));
    lan_rpc_params p = {1, nullptr, lan_cluster_base_get_rpc_info};
    return lan_rpc_init(&p);
}

// Sender of a received request: the node table entry of its address on the master, the master
// on a normal gateway.
inline std::string sender_of_last()
{
    uint32_t ip = 0;
    lan_rpc_last_peer_ip_get(&ip);
    rpc_node_info n;
    if (lan_rpc_node_find_by_ip(ip, &n))
        return n.id;
    lan_cluster_node m;
    uint8_t role = 0;
    lan_cluster_base_master_get(&role, &m);
    return ip == m.ip ? m.id : "";
}

// A test method: handler(sender, text); answered with an empty result.
typedef int (*METHOD_FN)(const char *sender, uint32_t seq, const char *text, void *ctx);
inline void method_cb(jrpc_msg *req, void *user, jrpc_msg *answer)
{
    const char *text = "";
    jrpc_read_string(req, 0, "param", &text);
    std::string s = sender_of_last();
    ((METHOD_FN)user)(s.c_str(), 0, text, nullptr);
    jrpc_create_response(answer, 0);
}
inline int on(const char *method, METHOD_FN fn) { return kora_rpc_method_register(method, method_cb, (void *)fn); }

// Calls a test method of a gateway (the master, whatever the id, from a normal gateway).
inline int send(const char *to, const char *method, const char *text)
{
    jrpc_msg req = {};
    int rc = jrpc_create_request(&req, method, 1);
    if (rc == 0)
        rc = jrpc_write_string(&req, 0, "param", text);
    if (rc == 0)
        rc = lan_rpc_call_async(to, &req, [](jrpc_msg *, void *) {}, nullptr, 3);
    jrpc_free(&req);
    return rc;
}

// Waits (real time) until pred holds: true, or false after ms.
inline bool wait_for(const std::function<bool()> &pred, int ms = 8000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A request frame as a peer at from_ip would send it to the gateway at to_ip, body under key.
inline void inject(uint32_t from_ip, uint32_t to_ip, const char *method, const std::string &param, int seq,
                   const uint8_t *key)
{
    jrpc_msg req = {};
    jrpc_create_request(&req, method, 1);
    jrpc_write_string(&req, 0, "param", param.c_str());
    jrpc_write_int(&req, 0, "seq", seq);
    char *text = jrpc_print(&req);
    jrpc_free(&req);
    uint8_t *enc = (uint8_t *)text;
    uint32_t n = (uint32_t)strlen(text);
    lan_rpc_crypt_cb(&enc, &n, key, 0);
    pal_free(text);
    std::vector<uint8_t> f(30 + n + 34, 0);
    f[0] = 0x55;
    f[1] = 0xAA;
    lan_put_be32(&f[3], 23 + n);
    f[7] = 0;
    f[8] = (uint8_t)seq;
    memcpy(&f[30], enc, n);
    lan_rpc_crypt_cb(&enc, &n, nullptr, 2);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 30 + n; i++)
        sum += f[i];
    lan_hmac_sha256(key, 16, f.data(), 30 + n, &f[30 + n]);
    f[62 + n] = (uint8_t)(sum >> 8);
    f[63 + n] = (uint8_t)sum;
    int fd = kora_hal_net_socket_create(1);
    pal_net_bind_addr(fd, from_ip, 0);
    pal_net_send_to(fd, f.data(), (uint32_t)f.size(), to_ip, LAN_RPC_PORT);
    pal_net_close(fd);
}

// Reliable messaging with the other gateway as its peer (as the cluster's hooks would add it),
// then the simple MQ.
inline int start_messaging(uint16_t peers, const char *peer)
{
    lan_msg_reli_cfg cfg = {peers, 5, 10, 5, 256};
    int rc = gw_thread_pool_init();
    if (rc == 0)
        rc = lan_msg_reli_trans_init(&cfg);
    if (rc == 0)
        rc = lan_msg_add_peer_node(peer);
    return rc ? rc : lan_simple_mq_init();
}

// This process as the master gwM, with gwN known at 127.0.0.2 under node_key.
inline void start_master(uint16_t, uint16_t, const uint8_t *node_key)
{
    ASSERT_EQ(0, start_rpc("127.0.0.1"));
    lan_cluster_base_lan_cap_set(1000);
    lan_cluster_node self = node_rec(MASTER, 0, 1000);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    rpc_node_info n;
    memset(&n, 0, sizeof(n));
    n.address = NODE_IP;
    n.lan_cap = 100;
    strcpy(n.id, NODE);
    ASSERT_EQ(0, lan_rpc_node_update(&n));
    ASSERT_EQ(0, lan_rpc_node_key_set(NODE, node_key));
    ASSERT_EQ(0, start_messaging(16, NODE));
}

// This process as the node gwN at 127.0.0.2 under the master at 127.0.0.1.
inline int start_node(uint16_t, uint16_t)
{
    if (start_rpc("127.0.0.2") != 0 || lan_rpc_session_key_set(NODE_KEY) != 0)
        return -1;
    lan_cluster_base_lan_cap_set(100);
    lan_cluster_node m = master_rec();
    lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &m);
    return start_messaging(1, MASTER);
}

inline std::atomic<int> &bye_flag()
{
    static std::atomic<int> f{0};
    return f;
}
inline int bye_cb(const char *, uint32_t, const char *, void *)
{
    bye_flag() = 1;
    return 0;
}

// Serves the LAN (on the receive thread) until the master says "bye"; at most 30 s.
inline void serve(int)
{
    on("bye", bye_cb);
    wait_for([] { return bye_flag().load() != 0; }, 30000);
    pal_system_sleep(100); // the answer to "bye" leaves
}

// The child: role name from the environment.
typedef void (*ROLE_FN)(uint16_t node_port, uint16_t master_port);
struct Child {
    pid_t pid = -1;
    Child(const char *role, uint16_t, uint16_t)
    {
        char val[64];
        snprintf(val, sizeof(val), "%s,0,0", role);
        pid = fork();
        if (pid == 0) {
            setenv("LAN_PEER_ROLE", val, 1);
            char self[4096];
            ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
            self[n > 0 ? n : 0] = 0;
            execl(self, self, "--gtest_filter=LanPeerChild.Role", (char *)nullptr);
            _exit(127);
        }
    }
    // Tells the child to end and returns its exit status.
    int wait_exit()
    {
        send(NODE, "bye", "");
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        }
        return -1;
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The roles of the binary, by name: registered by static objects, run by the case below in the
// child copy only, once every static object of the program exists.
inline std::vector<std::pair<std::string, ROLE_FN>> &roles()
{
    static std::vector<std::pair<std::string, ROLE_FN>> r;
    return r;
}
inline void run_child_role(const char *name, ROLE_FN fn) { roles().emplace_back(name, fn); }

} // namespace lan_peer

// The child copy runs its role here (the test binary is started with only this case selected).
TEST(LanPeerChild, Role)
{
    const char *v = getenv("LAN_PEER_ROLE");
    if (!v)
        GTEST_SKIP() << "runs as the second gateway's process";
    for (auto &r : lan_peer::roles()) {
        size_t n = r.first.size();
        if (!strncmp(v, r.first.c_str(), n) && v[n] == ',') {
            r.second(0, 0);
            _exit(0);
        }
    }
    _exit(2);
}
