// Log upload on request: the application's callbacks.
#include "kora_devos_log_upd.h"

#include <atomic>

namespace {
std::atomic<LOG_UPD_GET_NAME_CB> s_get_name{nullptr};
std::atomic<LOG_UPD_FIN_CB> s_fin{nullptr};
} // namespace

int kora_devos_log_upd_set_cbs(LOG_UPD_GET_NAME_CB get_name, LOG_UPD_FIN_CB fin)
{
    s_get_name = get_name;
    s_fin = fin;
    return 0;
}

LOG_UPD_GET_NAME_CB kora_devos_log_upd_get_name_cb(void)
{
    return s_get_name;
}

LOG_UPD_FIN_CB kora_devos_log_upd_fin_cb(void)
{
    return s_fin;
}
