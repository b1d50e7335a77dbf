// NCP version sources.
#include "kora_iot_ncp_ver.h"

#include "pal_log.h"

#include <mutex>

namespace {
std::mutex s_mu;
ncp_ver_src s_src[NCP_VER_SRC_MAX];
uint32_t s_num = 0;
} // namespace

int kora_iot_ncp_ver_reg(const ncp_ver_src *src)
{
    if (!src || !src->get)
        return -2;
    if (src->detect_s > NCP_VER_DETECT_MAX_S) {
        PR_ERR("over ncp detect time: %d", NCP_VER_DETECT_MAX_S);
        return -4;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (s_num >= NCP_VER_SRC_MAX) {
        PR_ERR("over ncp max number: %d", NCP_VER_SRC_MAX);
        return -4;
    }
    s_src[s_num++] = *src;
    return 0;
}

const ncp_ver_src *kora_iot_ncp_ver_find(uint8_t kind)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (uint32_t i = 0; i < s_num; i++)
        if (s_src[i].kind == kind)
            return &s_src[i];
    return nullptr;
}

void kora_iot_ncp_ver_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_num = 0;
}
