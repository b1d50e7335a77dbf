// Cluster node info: the member list the master last reported, and its hooks.
#include "lan_cluster_master_core.h"
#include "lan_cluster_node.h"

#include "gw_cntl.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#define NODE_LIST_CB_MAX 4
#define NODE_CB_MAX 8

namespace {

typedef char id_slot[LAN_CLUSTER_ID_LEN + 1];

// Guards the own id, the member list and both hook tables. Hooks are called after it is released,
// so a hook may call back into these functions without locking it twice.
std::mutex s_mu;
char s_own[LAN_CLUSTER_ID_LEN + 1];
std::vector<std::string> s_list;
LAN_CLS_NODE_LIST_CB s_list_cbs[NODE_LIST_CB_MAX];
int s_list_cb_num = 0;
LAN_CLS_NODE_CB s_node_cbs[NODE_CB_MAX];
int s_node_cb_num = 0;

} // namespace

// A null id is stored as empty, and is_known then recognises this gateway by its device id alone.
int lan_cluster_node_info_init(const char *own_id)
{
    std::lock_guard<std::mutex> l(s_mu);
    snprintf(s_own, sizeof(s_own), "%s", own_id ? own_id : "");
    return 0;
}

// Returns 0 for a known id, -1 for an unknown one and -2 for null. This gateway is known even
// while the list is empty.
int lan_cluster_node_info_is_known(const char *gw_id)
{
    if (!gw_id)
        return -2;
    const char *dev = get_gw_dev_id();
    std::lock_guard<std::mutex> l(s_mu);
    // Unset ids are skipped, so an empty gw_id does not match an own id that was never set.
    if ((s_own[0] && !strcmp(gw_id, s_own)) || (dev && dev[0] && !strcmp(gw_id, dev)))
        return 0;
    for (const std::string &id : s_list)
        if (id == gw_id)
            return 0;
    return -1;
}

int lan_cluster_node_info_get_num(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    return (int)s_list.size();
}

// Duplicates are not looked for: a hook registered twice takes two of the four slots and is called
// twice.
int lan_cluster_node_info_reg_list_cb(LAN_CLS_NODE_LIST_CB cb)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_list_cb_num >= NODE_LIST_CB_MAX) {
        PR_ERR("node cb num is full");
        return -1;
    }
    s_list_cbs[s_list_cb_num++] = cb;
    return 0;
}

int lan_cluster_node_info_reg_node_cb(LAN_CLS_NODE_CB cb)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_node_cb_num >= NODE_CB_MAX) {
        PR_ERR("node cb num is full");
        return -1;
    }
    s_node_cbs[s_node_cb_num++] = cb;
    return 0;
}

// The list is replaced as a whole, and a null one empties it. The hooks get the caller's own
// pointer and count, valid for them during the call.
void lan_cluster_node_info_change(const char (*list)[LAN_CLUSTER_ID_LEN + 1], int num)
{
    LAN_CLS_NODE_LIST_CB cbs[NODE_LIST_CB_MAX];
    int n;
    {
        std::lock_guard<std::mutex> l(s_mu);
        s_list.clear();
        for (int i = 0; list && i < num; i++)
            s_list.emplace_back(list[i]);
        PR_DEBUG("__cluster_node_info_change_cb num = %d ", num);
        for (const std::string &id : s_list)
            PR_DEBUG_RAW("%s,", id.c_str());
        n = s_list_cb_num;
        // Copied under the lock for the calls below; only the first n entries are used.
        memcpy(cbs, s_list_cbs, sizeof(cbs));
    }
    for (int i = 0; i < n; i++)
        cbs[i](list, num);
}

// Passes a single node's state to the hooks and leaves the member list as it is.
void lan_cluster_node_info_node_report(const char *id, int state)
{
    LAN_CLS_NODE_CB cbs[NODE_CB_MAX];
    int n;
    {
        std::lock_guard<std::mutex> l(s_mu);
        n = s_node_cb_num;
        memcpy(cbs, s_node_cbs, sizeof(cbs));
    }
    for (int i = 0; i < n; i++)
        cbs[i](id, state);
}

void lan_cluster_node_info_reset(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    s_own[0] = 0;
    s_list.clear();
    // Zero counts are enough to drop the hooks, as the next registrations overwrite the old slots.
    s_list_cb_num = 0;
    s_node_cb_num = 0;
}

// Indexes 0 to 2 have names; -1 or 3 gives "error".
const char *lan_cluster_multi_cmp_name(int index)
{
    static const char *const names[] = {"unknow", "SAME", "NOT SAME"};
    return index >= 0 && index < 3 ? names[index] : "error";
}

const char *lan_cluster_multi_max_name(int index)
{
    static const char *const names[] = {"LAN_MAX", "LAN_NOT_MAX", "ADAPT_OLD"};
    return index >= 0 && index < 3 ? names[index] : "unknow";
}
