// The connection manager's start mark.
#include <atomic>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_rx.h"
#include "pal_log.h"

static std::atomic<int> s_conn_mgr_inited;

int __kora_ble_conn_mgr_init(void)
{
    s_conn_mgr_inited = 1;
    return 0;
}


