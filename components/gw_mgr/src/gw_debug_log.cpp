// Gateway debug log: named diagnostic handlers reached through the cloud's "gwDebugLog" request,
// and the upload of one diagnostic text to the cloud API.
#include "gw_debug_log.h"
#include "gw_debug_log_priv.h"

#include <string.h>

#include "iot_httpc.h"
#include "kora_iot_api.h"
#include "mqc_ng.h"
#include "pal_log.h"
#include "pal_system.h"
#include "qx_list.h"

struct gw_debug_log_hdl {
    char name[GW_DEBUG_LOG_NAME_MAX + 3]; // char[36], the rest zero
    GW_DEBUG_LOG_HANDLER handler;
    QX_LIST_HEAD link;
};

namespace {

struct {
    int inited;
    MUTEX_HANDLE mutex;
    QX_LIST_HEAD list;
} s_dl;

// Guards the start-up itself, so that two first registrations do not both start the module.
MUTEX_HANDLE init_lock()
{
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE h = nullptr;
        return pal_mutex_create_init(&h) == 0 ? h : nullptr;
    }();
    return m;
}

bool is_inited()
{
    MUTEX_HANDLE l = init_lock();
    if (l == nullptr)
        return false;
    pal_mutex_lock(l);
    bool ok = s_dl.inited != 0;
    pal_mutex_unlock(l);
    return ok;
}

} // namespace

int gw_debug_log_init(void)
{
    MUTEX_HANDLE l = init_lock();
    if (l == nullptr)
        return PAL_ERR_MUTEX_INIT;
    pal_mutex_lock(l);
    if (s_dl.inited) {
        pal_mutex_unlock(l);
        PR_DEBUG("gw debug log module had inited.");
        return 0;
    }
    qx_list_init(&s_dl.list);
    int ret = pal_mutex_create_init(&s_dl.mutex);
    if (ret == 0)
        ret = mqc_ng_reg_ext_proto(GW_DEBUG_LOG_PROTO, gw_debug_log_dispatch);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        if (s_dl.mutex != nullptr)
            pal_mutex_release(s_dl.mutex);
        s_dl.mutex = nullptr;
    } else {
        s_dl.inited = 1;
    }
    pal_mutex_unlock(l);
    return ret;
}

gw_debug_log_hdl *gw_debug_log_find(const char *name)
{
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &s_dl.list) {
        gw_debug_log_hdl *h = qx_list_entry(p, gw_debug_log_hdl, link);
        if (strcmp(h->name, name) == 0)
            return h;
    }
    return nullptr;
}

int gw_debug_log_reg_handler(const char *name, GW_DEBUG_LOG_HANDLER handler)
{
    if (name == nullptr) {
        PR_ERR("%s null", "log_pro");
        return -2;
    }
    if (handler == nullptr) {
        PR_ERR("%s null", "handler");
        return -2;
    }
    // A longer name would be kept cut and could never be asked for.
    if (strlen(name) > GW_DEBUG_LOG_NAME_MAX) {
        PR_ERR("log_pro len:%zu out of limit:%d", strlen(name), GW_DEBUG_LOG_NAME_MAX);
        return -2;
    }
    if (!is_inited() && gw_debug_log_init() != 0) {
        PR_ERR("gw debug log module can not inited, return.");
        return -1;
    }
    pal_mutex_lock(s_dl.mutex);
    int ret = 0;
    if (gw_debug_log_find(name) != nullptr) {
        ret = -4;
    } else {
        gw_debug_log_hdl *h = (gw_debug_log_hdl *)pal_calloc(1, sizeof(gw_debug_log_hdl));
        if (h == nullptr) {
            ret = -3;
        } else {
            strncpy(h->name, name, GW_DEBUG_LOG_NAME_MAX);
            h->handler = handler;
            qx_list_add_tail(&h->link, &s_dl.list);
        }
    }
    pal_mutex_unlock(s_dl.mutex);
    return ret;
}

int gw_debug_log_unreg_handler(const char *name)
{
    if (name == nullptr) {
        PR_ERR("%s null", "log_pro");
        return -2;
    }
    if (!is_inited()) {
        PR_ERR("gw debug log module can not inited, return.");
        return -1;
    }
    pal_mutex_lock(s_dl.mutex);
    gw_debug_log_hdl *h = gw_debug_log_find(name);
    if (h != nullptr) {
        qx_list_del(&h->link);
        pal_free(h);
    }
    pal_mutex_unlock(s_dl.mutex);
    return 0;
}

int gw_debug_log_dispatch(cJSON *root)
{
    if (root == nullptr) {
        PR_ERR("%s is null!", "root_json");
        return -2;
    }
    cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    if (data == nullptr) {
        PR_ERR("data not in json");
        return -9;
    }
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(data, "logType");
    if (!cJSON_IsString(type) || type->valuestring == nullptr) {
        PR_ERR("%s is null!", "logType");
        return -2;
    }
    if (!is_inited()) {
        PR_ERR("undefined log name:%s", type->valuestring);
        return -6;
    }
    pal_mutex_lock(s_dl.mutex);
    gw_debug_log_hdl *h = gw_debug_log_find(type->valuestring);
    int ret;
    if (h != nullptr) {
        ret = h->handler(data);
    } else {
        PR_ERR("undefined log name:%s", type->valuestring);
        ret = -6;
    }
    pal_mutex_unlock(s_dl.mutex);
    return ret;
}

char *gw_debug_log_make_body(const char *text)
{
    cJSON *root = cJSON_CreateObject();
    if (root == nullptr)
        return nullptr;
    char *body = nullptr;
    if (cJSON_AddStringToObject(root, "type", "gw_debug_log") != nullptr &&
        cJSON_AddStringToObject(root, "data", text) != nullptr)
        body = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return body;
}

int gw_debug_log_upload(const char *text)
{
    if (!is_inited()) {
        PR_ERR("gw debug log module NOT inited, do not upload.");
        return -1;
    }
    if (kora_iot_get_gw_nw_status() <= GW_NW_STAT_LAN) {
        PR_ERR("gw network status is prepared, do not upload.");
        return -1;
    }
    if (text == nullptr) {
        PR_ERR("%s null", "upload_data");
        return -2;
    }
    size_t len = strlen(text);
    if (len == 0) {
        PR_ERR("upload_data len:0,do not upload.");
        return -2;
    }
    if (len > GW_DEBUG_LOG_UPLOAD_MAX) {
        PR_ERR("upload_data len:%zu out of limit:%d.", len, GW_DEBUG_LOG_UPLOAD_MAX);
        return -2;
    }
    char *body = gw_debug_log_make_body(text);
    if (body == nullptr) {
        PR_ERR("Malloc Fail ,post_data");
        return -3;
    }
    int ret = iot_httpc_common_post(GW_DEBUG_LOG_API, GW_DEBUG_LOG_API_VER, nullptr,
                                    kora_iot_get_gw_cntl()->gw_if.id, body, nullptr, nullptr);
    if (ret != 0)
        PR_ERR("iot_httpc_common_post failed,op_ret:%d", ret);
    cJSON_free(body);
    return ret;
}
