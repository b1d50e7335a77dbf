// The "ble_mod" thread of the gateway thread pool, on which the BLE events go up.
#include "kora_ble_mid.h"
#include "pal_log.h"

#include <pthread.h>

namespace {

pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
GW_THREAD_POOL_HDL_S *s_pool;
const GW_THREAD_POOL_REQ_S s_req = {"ble_mod"};

} // namespace

int kora_ble_mod_init(void)
{
    pthread_mutex_lock(&s_mutex);
    int rc = 0;
    if (!s_pool) {
        rc = gw_thread_pool_init();
        if (rc != 0)
            PR_ERR("kora_ble_mod gw_thread_pool_init error %d", rc);
        else if ((rc = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &s_pool)) != 0)
            PR_ERR("kora_ble_mod gw_thread_pool_get THREAD_POOL_TYPE_NORMAL error %d", rc);
    }
    pthread_mutex_unlock(&s_mutex);
    return rc;
}

int kora_ble_mod_reg_msgcb(GW_MSG_HANDLER handler, uint16_t *msg_id)
{
    return gw_thread_pool_reg_msgcb(s_pool, handler, msg_id);
}

int kora_ble_mod_unreg_msgcb(uint16_t msg_id)
{
    return gw_thread_pool_unreg_msgcb(s_pool, msg_id);
}

int kora_ble_mod_post_msg_malloc(uint16_t msg_id, const void *data, uint32_t len)
{
    return gw_thread_pool_post_msg_malloc(s_pool, msg_id, data, len);
}

int kora_ble_mod_post_msg(uint16_t msg_id, void *data, uint32_t len)
{
    return gw_thread_pool_post_msg(s_pool, msg_id, data, len);
}

int kora_ble_mod_post_instancy_msg(uint16_t msg_id, void *data, uint32_t len)
{
    return gw_thread_pool_post_instancy_msg(s_pool, msg_id, data, len);
}

int kora_ble_mod_post_instancy_msg_malloc(uint16_t msg_id, const void *data, uint32_t len)
{
    return gw_thread_pool_post_instancy_msg_malloc(s_pool, msg_id, data, len);
}

int kora_ble_mod_cr_tm_msg_hand(GW_TM_MSG_CB cb, void *data, GW_TM_MSG_S **tm_msg)
{
    return gw_thread_pool_cr_tm_msg_hand(s_pool, cb, data, tm_msg);
}

int kora_ble_mod_start_tm_msg(GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type)
{
    return gw_thread_pool_start_tm_msg(s_pool, tm_msg, ms, type);
}

int kora_ble_mod_stop_tm_msg(GW_TM_MSG_S *tm_msg) { return gw_thread_pool_stop_tm_msg(s_pool, tm_msg); }

int kora_ble_mod_release_tm_msg(GW_TM_MSG_S *tm_msg) { return gw_thread_pool_release_tm_msg(s_pool, tm_msg); }
