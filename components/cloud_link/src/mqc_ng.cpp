// Extension-request registry and the synchronous custom publish.
#include "mqc_ng.h"

#include <string.h>

#include <atomic>

#include "pal_log.h"
#include "pal_system.h"
#include "qx_list.h"
#include "uni_utilities.h"

namespace {

struct ext_proto {
    QX_LIST_HEAD node;
    char *req_type;
    MQC_EXT_PROTO_CB handler;
};

QX_LIST_HEAD s_ext_list = QX_LIST_HEAD_INIT(s_ext_list);
std::atomic<MQC_CUSTOM_PUB_SENDER> s_sender{nullptr};

// The registry's mutex, made once on first use.
MUTEX_HANDLE registry_mutex() {
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE h = nullptr;
        return pal_mutex_create_init(&h) == 0 ? h : nullptr;
    }();
    return m;
}

bool lock() {
    if (!registry_mutex()) return false;
    pal_mutex_lock(registry_mutex());
    return true;
}

void unlock() { pal_mutex_unlock(registry_mutex()); }

ext_proto *find_locked(const char *req_type) {
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &s_ext_list) {
        ext_proto *e = qx_list_entry(p, ext_proto, node);
        if (strcmp(e->req_type, req_type) == 0) return e;
    }
    return nullptr;
}

} // namespace

int mqc_ng_reg_ext_proto(const char *req_type, MQC_EXT_PROTO_CB handler) {
    if (!req_type || !handler) {
        PR_ERR("para null");
        return -2;
    }
    if (!lock()) return -3;
    int ret = 0;
    if (find_locked(req_type)) {
        ret = -4;
    } else {
        ext_proto *e = (ext_proto *)pal_malloc(sizeof(ext_proto));
        char *name = e ? mm_strdup(req_type) : nullptr;
        if (!name) {
            pal_free(e);
            ret = -3;
        } else {
            e->req_type = name;
            e->handler = handler;
            qx_list_add_tail(&e->node, &s_ext_list);
        }
    }
    unlock();
    return ret;
}

MQC_EXT_PROTO_CB mqc_ng_find_ext_proto(const char *req_type) {
    if (!req_type || !lock()) return nullptr;
    ext_proto *e = find_locked(req_type);
    MQC_EXT_PROTO_CB cb = e ? e->handler : nullptr;
    unlock();
    return cb;
}

void mqc_custom_pub_set_sender(MQC_CUSTOM_PUB_SENDER sender) { s_sender = sender; }

int mqc_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout) {
    if (!topic || (!data && len)) return -2;
    MQC_CUSTOM_PUB_SENDER sender = s_sender.load();
    if (!sender) {
        PR_ERR("mqc is offline");
        return MQC_ERR_OFFLINE;
    }
    return sender(data, len, topic, qos, timeout);
}
