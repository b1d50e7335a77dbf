// The sender of the gateway services' cloud calls.
#include "gw_cloud_post.h"

#include <atomic>
#include <string.h>

#include "gw_cntl.h"
#include "iot_httpc.h"
#include "kora_iot_httpc.h"
#include "pal_log.h"
#include "pal_system.h"

namespace {

std::atomic<GW_CLOUD_SENDER> s_sender{nullptr};

// The request form writes its time member into the caller's buffer: copy the text into one that
// has room for it.
int real_send(const gw_cloud_req *req, cJSON **result)
{
    if (req->form == GW_CLOUD_GW)
        return iot_httpc_gw_common_post(req->api, req->ver, req->body, nullptr, result);
    char *buf = nullptr;
    uint32_t size = 0;
    if (req->body) {
        size = (uint32_t)strlen(req->body) + 32;
        buf = (char *)pal_malloc(size);
        if (!buf)
            return -3;
        memcpy(buf, req->body, strlen(req->body) + 1);
    }
    int ret;
    if (req->form == GW_CLOUD_INPLACE)
        ret = iot_httpc_common_post_inplace(req->api, req->ver, get_gw_dev_id(), buf, size, result);
    else
        ret = iot_httpc_dev_api_post(req->base_url, req->api, req->ver, req->uuid, req->key, req->dev_id, buf,
                                     size, nullptr, result, false);
    pal_free(buf);
    return ret;
}

} // namespace

void gw_cloud_set_sender(GW_CLOUD_SENDER sender)
{
    s_sender = sender;
}

int gw_cloud_post(const gw_cloud_req *req, cJSON **result)
{
    if (!req || !req->api)
        return -2;
    GW_CLOUD_SENDER s = s_sender.load();
    return s ? s(req, result) : real_send(req, result);
}

int gw_cloud_gw_post(const char *api, const char *ver, const char *body, cJSON **result)
{
    gw_cloud_req req = {};
    req.form = GW_CLOUD_GW;
    req.api = api;
    req.ver = ver;
    req.body = body;
    return gw_cloud_post(&req, result);
}
