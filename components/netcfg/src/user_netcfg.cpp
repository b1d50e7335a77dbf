// The user-supplied method.
#include "user_netcfg.h"

#include "pal_log.h"

#include <string.h>

#include <atomic>

namespace {

std::atomic<NETCFG_FINISH_CB> s_finish{nullptr};

bool copy_field(char *dst, size_t cap, uint8_t *len, const char *src)
{
    if (!src)
        return false;
    size_t n = strlen(src);
    if (n >= cap)
        return false;
    memcpy(dst, src, n + 1);
    *len = (uint8_t)n;
    return true;
}

} // namespace

int user_netcfg_register(void)
{
    int rt = netcfg_module_register(NETCFG_TP_USER, user_netcfg_start, user_netcfg_stop);
    if (rt != 0)
        PR_ERR("api_netcfg register failed,op_ret:%d", rt);
    return rt;
}

int user_netcfg_start(NETCFG_FINISH_CB finish_cb, uintptr_t, uint32_t)
{
    s_finish = finish_cb;
    return 0;
}

// Stopping forgets nothing: data given later is still delivered.
int user_netcfg_stop(uint32_t)
{
    return 0;
}

int user_netcfg_data_input(const char *ssid, const char *passwd, const char *token)
{
    NETCFG_FINISH_CB cb = s_finish.load();
    if (!cb)
        return -23;
    netcfg_result res;
    memset(&res, 0, sizeof res);
    if (!copy_field(res.ssid, sizeof res.ssid, &res.ssid_len, ssid) ||
        !copy_field(res.passwd, sizeof res.passwd, &res.passwd_len, passwd) ||
        !copy_field(res.token, sizeof res.token, &res.token_len, token)) {
        PR_ERR("user netcfg data invalid");
        return -2;
    }
    cb(&res, NETCFG_TP_USER);
    memset(&res, 0, sizeof res);
    return 0;
}

void user_netcfg_reset(void)
{
    s_finish = nullptr;
}
