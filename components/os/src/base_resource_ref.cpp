// Reference-counted shared resources; one mutex serves every handle.
#include "base_resource_ref.h"

#include "os_init_lock.h"
#include "pal_log.h"
#include "pal_system.h"

namespace {

MUTEX_HANDLE volatile s_mutex = nullptr;

MUTEX_HANDLE init_lock()
{
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

MUTEX_HANDLE mutex()
{
    return __atomic_load_n(&s_mutex, __ATOMIC_ACQUIRE);
}

int check(BASE_RESOURCE_REF_S *hdl)
{
    if (hdl == nullptr || hdl->magic != BASE_RESOURCE_REF_MAGIC || mutex() == nullptr) {
        PR_ERR("param is invalid ");
        return -2;
    }
    return 0;
}

} // namespace

int base_resource_ref_init(void)
{
    if (mutex() != nullptr) {
        return 0;
    }
    pal_mutex_lock(init_lock());
    int ret = 0;
    if (mutex() == nullptr) {
        MUTEX_HANDLE m = nullptr;
        ret = pal_mutex_create_init(&m);
        if (ret != 0) {
            PR_ERR("kora_hal_mutex_create_init error:%d", ret);
        } else {
            __atomic_store_n(&s_mutex, m, __ATOMIC_RELEASE);
        }
    }
    pal_mutex_unlock(init_lock());
    return ret;
}

int base_resource_ref_create(void *resource, BASE_RESOURCE_FREE_CB free_cb, BASE_RESOURCE_REF_S **hdl)
{
    if (resource == nullptr || hdl == nullptr) {
        PR_ERR("param is invalid ");
        return -2;
    }
    int ret = base_resource_ref_init();
    if (ret != 0) {
        return ret;
    }
    BASE_RESOURCE_REF_S *h = (BASE_RESOURCE_REF_S *)pal_malloc(sizeof(BASE_RESOURCE_REF_S));
    if (h == nullptr) {
        PR_ERR("Malloc [%d] error", (int)sizeof(BASE_RESOURCE_REF_S));
        return -3;
    }
    h->magic = BASE_RESOURCE_REF_MAGIC;
    h->count = 1;
    h->free_cb = free_cb;
    h->resource = resource;
    *hdl = h;
    return 0;
}

int base_resource_ref_get(BASE_RESOURCE_REF_S *hdl, void **resource)
{
    if (hdl == nullptr || resource == nullptr) {
        PR_ERR("param is invalid ");
        return -2;
    }
    if (hdl->magic != BASE_RESOURCE_REF_MAGIC) {
        PR_ERR("hdl is invalid ");
        return -2;
    }
    *resource = hdl->resource;
    return 0;
}

int base_resource_ref_inc(BASE_RESOURCE_REF_S *hdl)
{
    int ret = check(hdl);
    if (ret != 0) {
        return ret;
    }
    pal_mutex_lock(mutex());
    if (hdl->magic != BASE_RESOURCE_REF_MAGIC) {
        pal_mutex_unlock(mutex());
        PR_ERR("hdl is invalid ");
        return -2;
    }
    hdl->count++;
    pal_mutex_unlock(mutex());
    return 0;
}

int base_resource_ref_release(BASE_RESOURCE_REF_S *hdl)
{
    int ret = check(hdl);
    if (ret != 0) {
        return ret;
    }
    void *resource = nullptr;
    BASE_RESOURCE_FREE_CB free_cb = nullptr;
    pal_mutex_lock(mutex());
    if (hdl->magic != BASE_RESOURCE_REF_MAGIC) {
        pal_mutex_unlock(mutex());
        PR_ERR("hdl is invalid ");
        return -2;
    }
    if (hdl->count != 0 && --hdl->count == 0) {
        resource = hdl->resource;
        free_cb = hdl->free_cb;
        hdl->magic = -1;
        pal_free(hdl);
    }
    pal_mutex_unlock(mutex());
    if (resource != nullptr) {
        if (free_cb != nullptr) {
            free_cb(resource);
        } else {
            pal_free(resource);
        }
    }
    return 0;
}
