// NCP version sources.
#include "kora_iot_ncp_ver.h"

#include "gw_cntl.h"
#include "kora_svc_devos.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {
std::mutex s_mu;
ncp_ver_src s_src[NCP_VER_SRC_MAX];
uint32_t s_num = 0;
bool s_table = false; // a registration was attempted
std::atomic<THREAD_HANDLE> s_thread{nullptr};
} // namespace

int kora_iot_reg_ncp_version_cb(const ncp_version_reg *reg)
{
    if (!reg) {
        PR_ERR("%s null", "ncp");
        return -2;
    }
    if (!reg->get) {
        PR_ERR("%s null", "ncp->get_ver_cb");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_table = true;
    if (reg->detect_s > NCP_VER_DETECT_MAX_S) {
        PR_DEBUG("over ncp detect time: %d", NCP_VER_DETECT_MAX_S);
        return -4;
    }
    if (s_num >= NCP_VER_SRC_MAX) {
        PR_DEBUG("over ncp max number: %d", NCP_VER_SRC_MAX);
        return -4;
    }
    s_src[s_num++] = *reg;
    PR_DEBUG("ncp(%d) get version, register ok", reg->kind);
    return 0;
}

int kora_iot_ncp_ver_reg(const ncp_ver_src *src)
{
    return kora_iot_reg_ncp_version_cb(src);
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
    s_table = false;
}

namespace {

enum { NCP_WAITING = 0, NCP_READ = 1, NCP_TIMEOUT = 2 };

// The gateway's monotonic clock, in seconds.
uint32_t mono_s(void)
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return sec;
}

void ncp_ver_thread(void *)
{
    uint32_t start_s = mono_s();
    ncp_ver_src src[NCP_VER_SRC_MAX];
    uint32_t num;
    {
        std::lock_guard<std::mutex> g(s_mu);
        num = s_num;
        memcpy(src, s_src, sizeof src);
    }
    int state[NCP_VER_SRC_MAX] = {};
    GW_ATTACH_ATTR_S attach[NCP_VER_SRC_MAX];
    memset(attach, 0, sizeof attach);
    uint32_t attach_num = 0, done = 0;
    while (done < num) {
        uint32_t now_s = mono_s();
        for (uint32_t i = 0; i < num; i++) {
            if (state[i] != NCP_WAITING)
                continue;
            if (src[i].detect_s < now_s - start_s) {
                PR_WARN("ncp tp: %d, version timeout", src[i].kind);
                state[i] = NCP_TIMEOUT;
                done++;
                continue;
            }
            char ver[11] = "";
            if (src[i].get(ver) != 0)
                continue;
            ver[sizeof ver - 1] = 0;
            if (!uni_is_valid_version(ver))
                continue;
            PR_INFO("ncp tp: %d, version: %s", src[i].kind, ver);
            state[i] = NCP_READ;
            done++;
            attach[attach_num].tp = src[i].kind;
            memcpy(attach[attach_num].ver, ver, sizeof attach[attach_num].ver);
            attach_num++;
        }
        if (done < num)
            pal_system_sleep(1000);
    }
    if (attach_num) {
        PR_INFO("attach num: %d", (int)attach_num);
        kora_svc_devos_attach_update(attach_num, attach);
    }
    // The handle is stored once the creation has returned.
    THREAD_HANDLE self;
    while (!(self = s_thread.load()))
        pal_system_sleep(1);
    pal_thread_delete(self);
}

} // namespace

int kora_iot_ncp_ver_thread_start(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_table)
            return 0;
        if (s_num == 0) {
            PR_NOTICE("gw have no ncp, needn't to upload version");
            return -1;
        }
    }
    THREAD_CFG_T cfg = {4096, 4, "gw_upload_attach"};
    THREAD_HANDLE h = nullptr;
    int rt = pal_thread_create_and_start(&h, nullptr, nullptr, ncp_ver_thread, nullptr, &cfg);
    s_thread = h;
    if (rt != 0)
        PR_ERR("CreateAndStart err: %d", rt);
    return rt;
}
