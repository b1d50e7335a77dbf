// The table of upper-layer services of the Bluetooth NCP host.
#include "kora_bt_gw_svc.h"

#include <pthread.h>

namespace {

pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
kora_bt_gw_svc s_svc;

kora_bt_gw_svc snapshot(void)
{
    pthread_mutex_lock(&s_mutex);
    kora_bt_gw_svc v = s_svc;
    pthread_mutex_unlock(&s_mutex);
    return v;
}

} // namespace

void kora_bt_gw_svc_set(const kora_bt_gw_svc *svc)
{
    pthread_mutex_lock(&s_mutex);
    s_svc = svc ? *svc : kora_bt_gw_svc{};
    pthread_mutex_unlock(&s_mutex);
}

void kora_bt_gw_svc_set_subdev(int (*get)(const char *, kora_bt_subdev_info *),
                               int (*walk)(kora_bt_subdev_walk_cb, void *), int (*exists)(const char *))
{
    pthread_mutex_lock(&s_mutex);
    s_svc.subdev_get = get;
    s_svc.subdev_walk = walk;
    s_svc.subdev_exists = exists;
    pthread_mutex_unlock(&s_mutex);
}

void kora_bt_gw_svc_set_hb_status(int (*set)(int stop))
{
    pthread_mutex_lock(&s_mutex);
    s_svc.subdev_hb_status_set = set;
    pthread_mutex_unlock(&s_mutex);
}

void kora_bt_gw_svc_set_events(int (*publish)(const char *, void *),
                               int (*subscribe)(const char *, const char *, kora_bt_event_cb, uint8_t))
{
    pthread_mutex_lock(&s_mutex);
    s_svc.event_publish = publish;
    s_svc.event_subscribe = subscribe;
    pthread_mutex_unlock(&s_mutex);
}

int kora_bt_svc_event_publish(const char *name, void *data)
{
    kora_bt_gw_svc v = snapshot();
    return v.event_publish ? v.event_publish(name, data) : KORA_BT_SVC_NONE;
}

int kora_bt_svc_event_subscribe(const char *name, const char *desc, kora_bt_event_cb cb, uint8_t type)
{
    kora_bt_gw_svc v = snapshot();
    return v.event_subscribe ? v.event_subscribe(name, desc, cb, type) : KORA_BT_SVC_NONE;
}

int kora_bt_svc_subdev_get(const char *id, kora_bt_subdev_info *out)
{
    kora_bt_gw_svc v = snapshot();
    return v.subdev_get ? v.subdev_get(id, out) : KORA_BT_SVC_NONE;
}

int kora_bt_svc_subdev_walk(kora_bt_subdev_walk_cb cb, void *arg)
{
    kora_bt_gw_svc v = snapshot();
    return v.subdev_walk ? v.subdev_walk(cb, arg) : 0;
}

int kora_bt_svc_subdev_exists(const char *id)
{
    kora_bt_gw_svc v = snapshot();
    return v.subdev_exists ? v.subdev_exists(id) : 0;
}

void kora_bt_gw_svc_set_dev_keys(int (*get)(const char *, kora_bt_dev_keys *))
{
    pthread_mutex_lock(&s_mutex);
    s_svc.dev_keys_get = get;
    pthread_mutex_unlock(&s_mutex);
}

int kora_bt_svc_dev_keys_get(const char *uuid, kora_bt_dev_keys *out)
{
    kora_bt_gw_svc v = snapshot();
    return v.dev_keys_get ? v.dev_keys_get(uuid, out) : KORA_BT_SVC_NONE;
}

int kora_bt_svc_subdev_hb_status_set(int stop)
{
    kora_bt_gw_svc v = snapshot();
    return v.subdev_hb_status_set ? v.subdev_hb_status_set(stop) : KORA_BT_SVC_NONE;
}

void kora_bt_gw_svc_set_devos(int (*get_state)(void), int (*unactive)(const kora_bt_reset_req *),
                              int (*unregister)(const kora_bt_reset_req *))
{
    pthread_mutex_lock(&s_mutex);
    s_svc.devos_get_state = get_state;
    s_svc.gw_unactive = unactive;
    s_svc.gw_unregister = unregister;
    pthread_mutex_unlock(&s_mutex);
}

int kora_bt_svc_devos_get_state(void)
{
    kora_bt_gw_svc v = snapshot();
    return v.devos_get_state ? v.devos_get_state() : KORA_BT_SVC_NOT_READY;
}

int kora_bt_svc_gw_unactive(const kora_bt_reset_req *req)
{
    kora_bt_gw_svc v = snapshot();
    return v.gw_unactive ? v.gw_unactive(req) : KORA_BT_SVC_NOT_READY;
}

int kora_bt_svc_gw_unregister(const kora_bt_reset_req *req)
{
    kora_bt_gw_svc v = snapshot();
    return v.gw_unregister ? v.gw_unregister(req) : KORA_BT_SVC_NOT_READY;
}
