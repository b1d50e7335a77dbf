// Named pool queues on normal pool threads.
#include "gw_msg_queue.h"

#include "os_init_lock.h"
#include "pal_log.h"
#include "pal_system.h"

namespace {

const GW_THREAD_POOL_REQ_S s_normal_req = {"normal_queue"};
const GW_THREAD_POOL_REQ_S s_delay_req = {"delay_queue"};
const GW_THREAD_POOL_REQ_S s_slow_req = {"slow_queue"};

GW_THREAD_POOL_HDL_S *s_normal_queue_hdl = nullptr;
GW_THREAD_POOL_HDL_S *s_delay_queue_hdl = nullptr;
GW_THREAD_POOL_HDL_S *s_slow_queue_hdl = nullptr;

MUTEX_HANDLE init_lock()
{
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

int queue_init(GW_THREAD_POOL_HDL_S **slot, const GW_THREAD_POOL_REQ_S *req, const char *init_err, const char *get_err)
{
    pal_mutex_lock(init_lock());
    int ret = 0;
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) == nullptr) {
        ret = gw_thread_pool_init();
        if (ret != 0) {
            pal_log_print_err(__FILE__, __LINE__, init_err, ret);
        } else {
            GW_THREAD_POOL_HDL_S *hdl = nullptr;
            ret = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, req, &hdl);
            if (ret != 0) {
                pal_log_print_err(__FILE__, __LINE__, get_err, ret);
            } else {
                __atomic_store_n(slot, hdl, __ATOMIC_RELEASE);
            }
        }
    }
    pal_mutex_unlock(init_lock());
    return ret;
}

} // namespace

#define GW_MSG_QUEUE_DEFINE(q, req)                                                                     \
    int q##_init(void)                                                                                  \
    {                                                                                                   \
        return queue_init(&s_##q##_hdl, &req, #q "_hdl gw_thread_pool_init error %d",                   \
                          #q "_hdl gw_thread_pool_get THREAD_POOL_TYPE_NORMAL error %d");               \
    }                                                                                                   \
    int q##_uninit(void) { return 0; }                                                                  \
    static GW_THREAD_POOL_HDL_S *q##_hdl(void) { return __atomic_load_n(&s_##q##_hdl, __ATOMIC_ACQUIRE); } \
    int q##_reg_msgcb(GW_MSG_HANDLER handler, uint16_t *msg_id)                                         \
    {                                                                                                   \
        return gw_thread_pool_reg_msgcb(q##_hdl(), handler, msg_id);                                    \
    }                                                                                                   \
    int q##_unreg_msgcb(uint16_t msg_id) { return gw_thread_pool_unreg_msgcb(q##_hdl(), msg_id); }      \
    int q##_post_msg(uint16_t msg_id, void *data, uint32_t len)                                         \
    {                                                                                                   \
        return gw_thread_pool_post_msg(q##_hdl(), msg_id, data, len);                                   \
    }                                                                                                   \
    int q##_post_msg_malloc(uint16_t msg_id, const void *data, uint32_t len)                            \
    {                                                                                                   \
        return gw_thread_pool_post_msg_malloc(q##_hdl(), msg_id, data, len);                            \
    }                                                                                                   \
    int q##_post_instancy_msg(uint16_t msg_id, void *data, uint32_t len)                                \
    {                                                                                                   \
        return gw_thread_pool_post_instancy_msg(q##_hdl(), msg_id, data, len);                          \
    }                                                                                                   \
    int q##_post_instancy_msg_malloc(uint16_t msg_id, const void *data, uint32_t len)                   \
    {                                                                                                   \
        return gw_thread_pool_post_instancy_msg_malloc(q##_hdl(), msg_id, data, len);                   \
    }                                                                                                   \
    int q##_cr_tm_msg_hand(GW_TM_MSG_CB cb, void *data, GW_TM_MSG_S **tm_msg)                           \
    {                                                                                                   \
        return gw_thread_pool_cr_tm_msg_hand(q##_hdl(), cb, data, tm_msg);                              \
    }                                                                                                   \
    int q##_start_tm_msg(GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type)                               \
    {                                                                                                   \
        return gw_thread_pool_start_tm_msg(q##_hdl(), tm_msg, ms, type);                                \
    }                                                                                                   \
    int q##_stop_tm_msg(GW_TM_MSG_S *tm_msg) { return gw_thread_pool_stop_tm_msg(q##_hdl(), tm_msg); }  \
    int q##_release_tm_msg(GW_TM_MSG_S *tm_msg)                                                         \
    {                                                                                                   \
        return gw_thread_pool_release_tm_msg(q##_hdl(), tm_msg);                                        \
    }                                                                                                   \
    int q##_get_msg_num(uint32_t *count) { return gw_thread_pool_get_msg_num(q##_hdl(), count); }

GW_MSG_QUEUE_DEFINE(normal_queue, s_normal_req)
GW_MSG_QUEUE_DEFINE(delay_queue, s_delay_req)
GW_MSG_QUEUE_DEFINE(slow_queue, s_slow_req)
