// Two gateway stacks over loopback UDP: the test binary starts a copy of itself as the second
// gateway (a normal node "gwN" under the master "gwM"), which runs a named role and exits when it
// hears nothing for a while. Keys are fixed test keys, not product defaults.
#pragma once

#include "lan_cluster_base.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "pal_network.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lan_peer {

const char *const MASTER = "gwM";
const char *const NODE = "gwN";
const uint8_t MASTER_KEY[16] = {0x4d, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t NODE_KEY[16] = {0x4e, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                              0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t SESSION_KEY[16] = {0x53, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};

// A free UDP port on loopback (bound and released).
inline uint16_t free_port(uint16_t from)
{
    for (uint16_t p = from; p < from + 200; p++) {
        int fd = kora_hal_net_socket_create(1);
        int ok = pal_net_bind_addr(fd, 0x7F000001, p) == 0;
        pal_net_close(fd);
        if (ok)
            return p;
    }
    return 0;
}

inline lan_cluster_master_node master_rec(uint16_t port)
{
    lan_cluster_master_node m;
    memset(&m, 0, sizeof(m));
    strcpy(m.gw_id, MASTER);
    m.ip = 0x7F000001;
    m.port = port;
    m.lan_cap = 1000;
    return m;
}

// This process as the master gwM on master_port, with gwN known at node_port under node_key.
inline void start_master(uint16_t master_port, uint16_t node_port, const uint8_t *node_key)
{
    lan_cluster_lan_cfg cfg{MASTER, MASTER_KEY, master_port, 0x7F000001, 1000};
    ASSERT_EQ(0, lan_cluster_lan_start(&cfg));
    ASSERT_EQ(0, lan_rpc_session_key_set(SESSION_KEY));
    lan_cluster_master_node m = master_rec(master_port);
    ASSERT_EQ(0, lan_cluster_base_state_set(LAN_CLUSTER_ROLE_MASTER, &m));
    lan_rpc_node_info n;
    memset(&n, 0, sizeof(n));
    n.ip = 0x7F000001;
    n.lan_cap = 100;
    strcpy(n.gw_id, NODE);
    ASSERT_EQ(0, lan_rpc_node_update(&n));
    ASSERT_EQ(0, lan_rpc_node_port_set(NODE, node_port));
    ASSERT_EQ(0, lan_rpc_node_key_set(NODE, node_key));
    ASSERT_EQ(0, lan_simple_mq_init());
}

// This process as the node gwN on node_port under the master at master_port.
inline int start_node(uint16_t node_port, uint16_t master_port)
{
    lan_cluster_lan_cfg cfg{NODE, NODE_KEY, node_port, 0x7F000001, 100};
    if (lan_cluster_lan_start(&cfg) != 0 || lan_rpc_session_key_set(SESSION_KEY) != 0)
        return -1;
    lan_cluster_master_node m = master_rec(master_port);
    lan_cluster_base_state_set(LAN_CLUSTER_ROLE_NORMAL, &m);
    return lan_simple_mq_init();
}

inline int &bye_flag()
{
    static int f = 0;
    return f;
}
inline int bye_cb(const char *, uint32_t, const char *, void *)
{
    bye_flag() = 1;
    return 0;
}

// Serves the LAN until the master says "bye" or nothing arrives for idle_ms.
inline void serve(int idle_ms)
{
    lan_rpc_method_register("bye", bye_cb, nullptr);
    while (!bye_flag() && lan_rpc_poll(idle_ms) != 0) {
        lan_simple_mq_tick();
    }
}

// The child: role name, node port, master port, from the environment.
typedef void (*ROLE_FN)(uint16_t node_port, uint16_t master_port);
struct Child {
    pid_t pid = -1;
    Child(const char *role, uint16_t node_port, uint16_t master_port)
    {
        char val[64];
        snprintf(val, sizeof(val), "%s,%u,%u", role, node_port, master_port);
        pid = fork();
        if (pid == 0) {
            setenv("LAN_PEER_ROLE", val, 1);
            char self[4096];
            ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
            self[n > 0 ? n : 0] = 0;
            execl(self, self, (char *)nullptr);
            _exit(127);
        }
    }
    // Tells the child to end and returns its exit status.
    int wait_exit()
    {
        lan_rpc_send(NODE, "bye", 0, "");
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

// In the child copy: runs the role named in LAN_PEER_ROLE and exits; returns in the parent.
inline void run_child_role(const char *name, ROLE_FN fn)
{
    const char *v = getenv("LAN_PEER_ROLE");
    if (!v || strncmp(v, name, strlen(name)) || v[strlen(name)] != ',')
        return;
    unsigned np = 0, mp = 0;
    if (sscanf(v + strlen(name), ",%u,%u", &np, &mp) != 2)
        _exit(2);
    fn((uint16_t)np, (uint16_t)mp);
    _exit(0);
}

} // namespace lan_peer
