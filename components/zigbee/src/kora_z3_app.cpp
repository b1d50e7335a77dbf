// Zigbee gateway core: user devices and NCP notices.
#include "kora_z3_app.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::mutex s_mu;
z3_user_dev_cbs s_cbs = {};
bool s_registered = false;
bool s_all = false;
std::vector<std::pair<std::string, std::string>> s_policy;
std::set<std::string> s_devs;
Z3_NCP_READY_CB s_ready = nullptr;
z3_ncp_reset_ops s_reset = {};

} // namespace

int kora_z3_user_dev_register(const z3_user_dev_policy *policy, const z3_user_dev_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (!policy) {
        PR_NOTICE("z3 dev mgr policy is all");
        s_all = true;
        s_cbs = *cbs;
        s_registered = true;
        return 0;
    }
    if (policy->cnt == 0 || !policy->entries) {
        PR_ERR("invalid param");
        return -2;
    }
    if (!s_policy.empty()) {
        PR_WARN("z3 user dev mgr had been registered");
        return 0;
    }
    PR_NOTICE("z3 user dev num: %u", policy->cnt);
    for (uint32_t i = 0; i < policy->cnt; i++) {
        const z3_user_dev_policy_entry &e = policy->entries[i];
        s_policy.emplace_back(e.manu_name ? e.manu_name : "", e.model_id ? e.model_id : "");
        PR_NOTICE("index[%u], manufacture name: %s, model id: %s", i + 1, s_policy.back().first.c_str(),
                  s_policy.back().second.c_str());
    }
    s_cbs = *cbs;
    s_registered = true;
    return 0;
}

int kora_z3_user_dev_match(const char *manu_name, const char *model_id)
{
    if (!manu_name || !model_id) {
        PR_ERR("invalid param");
        return 0;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_registered)
        return 0;
    if (s_all)
        return 1;
    for (const auto &p : s_policy)
        if (p.first == manu_name && p.second == model_id) {
            PR_DEBUG("z3 user device matched");
            return 1;
        }
    return 0;
}

int kora_z3_user_dev_find(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("invalid param");
        return 0;
    }
    std::lock_guard<std::mutex> g(s_mu);
    return s_devs.count(dev_id) ? 1 : 0;
}

int kora_z3_user_dev_join(const z3_user_dev_join_rec *rec)
{
    PR_DEBUG("z3 user dev join");
    if (!rec || !memchr(rec->dev_id, 0, sizeof rec->dev_id)) {
        PR_ERR("invalid param");
        return -2;
    }
    void (*join)(const z3_user_dev_join_rec *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_devs.insert(rec->dev_id).second)
            PR_WARN("z3 user device existed, dev_id: %s", rec->dev_id);
        join = s_cbs.join;
    }
    if (join)
        join(rec);
    return 0;
}

int kora_z3_user_dev_leave(const char *dev_id)
{
    PR_DEBUG("z3 user dev leave");
    if (!dev_id)
        return -2;
    void (*leave)(const char *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_devs.erase(dev_id);
        leave = s_cbs.leave;
    }
    if (leave)
        leave(dev_id);
    return 0;
}

int kora_z3_user_dev_report(const z3_zcl_msg *msg)
{
    PR_DEBUG("z3 user dev report");
    if (!msg || (msg->data_len && !msg->data) || msg->cmd_type < 1 || msg->cmd_type > 2) {
        PR_ERR("invalid param");
        return -2;
    }
    kora_z3_app_frame f;
    memset(&f, 0, sizeof f);
    for (int i = 0; i < 8; i++)
        snprintf(f.id + 2 * i, 3, "%02x", msg->eui64[7 - i]);
    f.node_id = msg->node_id;
    f.profile_id = msg->profile_id;
    f.cluster_id = msg->cluster_id;
    f.src_ep = msg->src_endpoint;
    f.dst_ep = msg->dst_endpoint;
    f.group_id = msg->group_id;
    f.cmd_type = (uint8_t)(msg->cmd_type - 1); // 0 profile-wide, 1 cluster-specific
    f.cmd_id = msg->cmd_id;
    f.msg_len = msg->data_len;
    f.msg = msg->data;
    void (*report)(const kora_z3_app_frame *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        report = s_cbs.report;
    }
    if (report)
        report(&f);
    return 0;
}

void kora_z3_user_dev_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cbs = {};
    s_registered = s_all = false;
    s_policy.clear();
    s_devs.clear();
    s_ready = nullptr;
    s_reset = {};
}

int kora_z3_reg_ncp_ready_cb(Z3_NCP_READY_CB cb)
{
    if (!cb)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_ready = cb;
    return 0;
}

int kora_z3_reg_ncp_reset_ops(const z3_ncp_reset_ops *ops)
{
    if (!ops) {
        PR_ERR("ops is null");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_reset = *ops;
    return 0;
}

int kora_z3_ncp_ready(const char *version)
{
    Z3_NCP_READY_CB cb;
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_ready;
    }
    return cb && version ? cb(version) : 0;
}

int kora_z3_ncp_hard_reset_notify(void)
{
    PR_NOTICE("##### ncp hard reset ######");
    void (*cb)(void);
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_reset.hard_reset;
    }
    if (cb)
        cb();
    return 0;
}
