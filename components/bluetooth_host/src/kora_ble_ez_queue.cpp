// The BLE command queue: a bounded FIFO of command messages under its own mutex.
#include "ble_host_core_calls.h"
#include "gw_ez_list.h"
#include "kora_ble_mid.h"
#include "pal_log.h"

#include <pthread.h>

namespace {

pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
GW_EZ_LIST_ID s_list;
uint32_t s_limit;
bool s_ready;

void heap_free(void *p) { pal_free(p); }

} // namespace

int kora_bt_ez_queue_init(uint32_t limit, void (*release)(void *))
{
    pthread_mutex_lock(&s_mutex);
    if (s_ready) {
        pthread_mutex_unlock(&s_mutex);
        return 0;
    }
    GW_EZ_LIST_PARAM_S param = {release ? release : heap_free, nullptr};
    int rc = gw_ez_list_create(&param, &s_list);
    if (rc != 0) {
        PR_ERR("gw_ez_list_create fail:%d  ", rc);
        pthread_mutex_unlock(&s_mutex);
        return rc;
    }
    s_limit = limit;
    s_ready = true;
    pthread_mutex_unlock(&s_mutex);
    return 0;
}

int kora_ble_ez_queue_count(uint32_t *out)
{
    pthread_mutex_lock(&s_mutex);
    int rc = -1;
    if (s_ready) {
        uint32_t n = 0;
        rc = gw_ez_list_get_num(s_list, &n);
        if (rc != 0)
            PR_ERR("gw_ez_list_get_num err.");
        else if (out)
            *out = n;
    }
    pthread_mutex_unlock(&s_mutex);
    return rc;
}

int kora_ble_ez_queue_push(kora_ble_mid_msg *msg)
{
    if (kora_bt_ez_queue_init(KORA_BLE_QUEUE_LIMIT, nullptr) != 0) {
        PR_ERR("kora_bt_ez_queue_init failed!");
        return -1;
    }
    pthread_mutex_lock(&s_mutex);
    uint32_t n = 0;
    gw_ez_list_get_num(s_list, &n);
    if (n >= s_limit) {
        pthread_mutex_unlock(&s_mutex);
        PR_WARN("queue max num:%u,out of limit,can not push in.", s_limit);
        return -1;
    }
    int rc = gw_ez_list_insert_end(s_list, msg);
    pthread_mutex_unlock(&s_mutex);
    if (rc != 0)
        PR_ERR("gw_ez_list_insert_end fail:%d  ", rc);
    else
        cmd_host_wake(); // the host task takes it at its next pass
    return rc;
}

int kora_ble_ez_queue_pop(kora_ble_mid_msg **out)
{
    if (!out) {
        PR_ERR("parm err.");
        return -2;
    }
    pthread_mutex_lock(&s_mutex);
    if (!s_ready) {
        pthread_mutex_unlock(&s_mutex);
        return -1;
    }
    uint32_t n = 0;
    gw_ez_list_get_num(s_list, &n);
    if (n == 0) {
        pthread_mutex_unlock(&s_mutex);
        return -6;
    }
    PR_DEBUG("node num:%u", n);
    void *elem = nullptr;
    int rc = gw_ez_list_pop_begin(s_list, &elem);
    pthread_mutex_unlock(&s_mutex);
    if (rc != 0) {
        PR_ERR("gw_ez_list_pop_begin fail:%d  ", rc);
        return rc;
    }
    *out = (kora_ble_mid_msg *)elem;
    return 0;
}
