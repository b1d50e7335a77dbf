// The cluster's key store for the LAN scene tests: on a database of the test's own, with the
// keys and protocol versions of other gateways as the cluster learns them from the cloud.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include "gw_kv_db.h"
#include "lan_dev_base_local_key.h"
#include "rcd_db.h"
#include "test_fixtures.h"
#include "thread_pool.h"

namespace fx {

inline int cluster_keys_up()
{
    static TempRoot *root = nullptr;
    if (!root) {
        root = new TempRoot();
        mkdir(root->at("/data").c_str(), 0755);
        if (rcd_db_init("/data") != 0 || gw_kv_db_init() != 0)
            return -1;
    }
    gw_thread_pool_init();
    return lan_cluster_local_key_init();
}

inline int cluster_node_learn(const char *id, const char *key, const char *pv)
{
    int r = cluster_keys_up();
    if (r != 0)
        return r;
    lan_cluster_lk_node n = {};
    snprintf(n.id, sizeof n.id, "%s", id);
    snprintf(n.local_key, sizeof n.local_key, "%s", key);
    n.ok = 1;
    r = lan_cluster_save_local_key(&n, 1);
    return r != 0 ? r : lan_cluster_set_node_pv(id, pv);
}

} // namespace fx
