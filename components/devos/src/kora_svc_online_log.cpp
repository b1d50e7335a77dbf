// Entry of the online log service's cloud commands.
#include "kora_svc_online_log.h"

#include <atomic>

#include "pal_log.h"

namespace {

std::atomic<ONLINE_LOG_CMD_CB> s_cb{nullptr};

} // namespace

void kora_svc_online_log_reg_cmd_handler(ONLINE_LOG_CMD_CB cb)
{
    s_cb = cb;
}

int kora_svc_online_log_cmd_handle(cJSON *cmd)
{
    if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(cmd, "reqType")) ||
        !cJSON_GetObjectItemCaseSensitive(cmd, "data"))
        return -2;
    ONLINE_LOG_CMD_CB cb = s_cb.load();
    if (!cb) {
        PR_WARN("online log service not running");
        return -1;
    }
    return cb(cmd);
}
