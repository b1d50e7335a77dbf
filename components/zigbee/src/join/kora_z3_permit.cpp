// Zigbee gateway core: permit-join windows, whitelist join and install-code join.
#include "kora_z3_permit.h"

#include "kora_gw_base_event.h"
#include "kora_z3_core.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_msg.h"
#include "kora_gw_z3_user.h"
#include "kora_whitelist_mgr.h"
#include "kora_z3_nwk_services.h"
#include "pal_log.h"
#include "uni_time.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Window state: written by the cloud, LAN, receiver and worker threads, read by all.
std::atomic<uint32_t> s_long{0};
std::atomic<uint32_t> s_start{0};  // posix seconds; 0 when no window is open
std::atomic<uint32_t> s_length{0}; // seconds; 0 when none is set
std::atomic<uint8_t> s_count{0};   // joins since the window opened

std::mutex s_wl_mu; // the whitelisted id and the invalid-device list
char s_wl_dev[26];
std::vector<std::string> s_invalid; // newest first

std::mutex s_tm_mu;
TIMER_ID s_timer = nullptr;

// The worker that runs the timer's refresh off the timer thread. Its lock and condition live as
// long as the process (the detached worker waits on them until the end).
std::mutex &s_wk_mu = *new std::mutex;
std::condition_variable &s_wk_cv = *new std::condition_variable;
uint64_t s_wk_req = 0, s_wk_done = 0;
bool s_wk_started = false;

void permit_tick(void);

void worker(void)
{
    pthread_setname_np(pthread_self(), "z3_permit");
    std::unique_lock<std::mutex> g(s_wk_mu);
    for (;;) {
        s_wk_cv.wait(g, [] { return s_wk_req != s_wk_done; });
        uint64_t req = s_wk_req;
        g.unlock();
        permit_tick();
        g.lock();
        s_wk_done = req;
        s_wk_cv.notify_all();
    }
}

void timer_start(uint32_t ms)
{
    TIMER_ID t = kora_z3_permit_timer();
    if (t)
        sys_start_timer(t, ms, TIMER_ONCE);
}

void timer_stop(void)
{
    TIMER_ID t = kora_z3_permit_timer();
    if (t && pal_sw_timer_is_running(t))
        pal_sw_timer_stop(t);
}

int send_permit(uint16_t seconds)
{
    uint8_t p[2] = {(uint8_t)seconds, (uint8_t)(seconds >> 8)};
    return kora_z3_host_msg_send(HOST_MSG_PERMIT_JOIN, p, sizeof p);
}

void whitelist_clear(void)
{
    std::lock_guard<std::mutex> g(s_wl_mu);
    memset(s_wl_dev, 0, sizeof s_wl_dev);
}

void publish_closed(void)
{
    uint32_t rec[2] = {0, 0};
    int r = gw_event_publish(GW_EVT_CTL_DEVADD, rec);
    if (r != 0)
        PR_ERR("call %s return %d", "gw_event_publish(GW_EVT_CTL_DEVADD, &time)", r);
}

void permit_tick(void)
{
    PR_DEBUG("permit network join timeout.");
    uint32_t now = uni_time_get_posix();
    uint32_t start = s_start.load();
    uint32_t elapsed = now >= start ? now - start : 0;
    if (s_long.load() == 1 && elapsed < Z3_PERMIT_LONG_MAX_S) {
        PR_DEBUG("permit network %u s.", elapsed);
        send_permit(Z3_PERMIT_LONG_HOST_S);
        timer_start(Z3_PERMIT_REFRESH_MS);
        return;
    }
    if (kora_z3_get_permit() == 1 && s_long.load() == 0 && s_length.load() != 0 && elapsed < s_length.load()) {
        PR_DEBUG("permit network %u s, timeout:%u.", elapsed, s_length.load());
        send_permit(Z3_PERMIT_HOST_S);
        timer_start(Z3_PERMIT_REFRESH_MS);
        return;
    }
    // The window is over: the host's window is closed too and the refused devices leave now, so
    // that nothing joins once the gateway counts the network as closed.
    whitelist_clear();
    PR_DEBUG("permit network stop.last time: %u.", start);
    kora_z3_PermitJoin(3, 0, 0);
    publish_closed();
}

} // namespace

TIMER_ID kora_z3_permit_timer(void)
{
    std::lock_guard<std::mutex> g(s_tm_mu);
    if (!s_timer && pal_sw_timer_create(kora_z3_permit_join_timer_cb, nullptr, &s_timer) != 0) {
        PR_ERR("permit timer create failed");
        s_timer = nullptr;
    }
    return s_timer;
}

void kora_z3_permit_join_timer_cb(TIMER_ID id, void *arg)
{
    (void)id, (void)arg;
    std::lock_guard<std::mutex> g(s_wk_mu);
    if (!s_wk_started) {
        std::thread(worker).detach();
        s_wk_started = true;
    }
    s_wk_req++;
    s_wk_cv.notify_all();
}

void kora_z3_permit_sync(void)
{
    std::unique_lock<std::mutex> g(s_wk_mu);
    s_wk_cv.wait_for(g, std::chrono::seconds(10), [] { return s_wk_req == s_wk_done; });
}

int kora_z3_host_permit_open(void) { return send_permit(Z3_PERMIT_HOST_S); }

int kora_z3_host_permit_open_long(void) { return send_permit(Z3_PERMIT_LONG_HOST_S); }


int kora_z3_get_permit_long(void) { return (int)s_long.load(); }

void kora_z3_whitelist_dev_get(char *out)
{
    if (!out)
        return;
    std::lock_guard<std::mutex> g(s_wl_mu);
    memcpy(out, s_wl_dev, sizeof s_wl_dev);
}

int kora_z3_invalid_dev_add(const char *dev_id)
{
    if (!dev_id)
        return -2;
    std::lock_guard<std::mutex> g(s_wl_mu);
    try {
        s_invalid.insert(s_invalid.begin(), std::string(dev_id, strnlen(dev_id, 25)));
    } catch (...) {
        PR_ERR("Malloc failed");
        return -3;
    }
    return 0;
}

int kora_z3_invalid_dev_clear(void)
{
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> g(s_wl_mu);
        ids.swap(s_invalid);
    }
    for (const std::string &id : ids)
        kora_z3_dev_del(id.c_str(), 0);
    return (int)ids.size();
}

int kora_z3_PermitJoin(uint8_t type, int enable, uint32_t seconds)
{
    (void)type;
    if (enable) {
        char ctx[64];
        snprintf(ctx, sizeof ctx, "[ msg:zigbee gateway rev add cmd %s ]", "succ.");
        kora_z3_trace(9, 0, ctx);
    }
    uint32_t dur = enable == 1 ? (seconds > Z3_PERMIT_MAX_S ? Z3_PERMIT_LONG_HOST_S : seconds) : 0;
    if (dur == 0)
        kora_z3_invalid_dev_clear();
    // The window counts as open before the host opens the network: a device may announce itself
    // as soon as the NCP lets it in. A failed send leaves the flag as it was.
    const uint32_t was_open = kora_z3_get_permit();
    if (dur != 0)
        kora_z3_set_permit(1);
    int r = send_permit((uint16_t)dur);
    if (r != 0) {
        kora_z3_set_permit(was_open);
        PR_ERR("permit join send failed, g_qxz3Globals.permit: %u", kora_z3_get_permit());
        kora_z3_trace(10, -12813, "[ msg:zigbee gateway send add cmd to zigbee host]");
        return r;
    }
    if (dur != 0) {
        s_start = uni_time_get_posix();
        s_count = 0;
        if (dur == Z3_PERMIT_LONG_HOST_S && seconds > Z3_PERMIT_MAX_S) {
            s_long = 1;
            timer_start(Z3_PERMIT_LONG_FIRST_MS);
        } else {
            s_long = 0;
            s_length = dur;
            timer_start(dur * 1000);
        }
        kora_z3_set_permit(1);
    } else {
        timer_stop();
        s_long = 0;
        kora_z3_set_permit(0);
        s_start = 0;
        s_count = 0;
        s_length = 0;
    }
    if (dur && enable)
        kora_z3_trace(10, 0, "[ msg:zigbee gateway send add cmd to zigbee host]");
    return r;
}

void kora_z3_join_count(void)
{
    if (kora_z3_get_permit() != 1)
        return;
    uint8_t n = (uint8_t)(s_count.fetch_add(1) + 1);
    if (n % 5 != 0) {
        PR_DEBUG("join num:%d, will 60s reset join.", n);
        timer_start(Z3_JOIN_PUSH_MS);
        return;
    }
    PR_DEBUG("join num:%d, will 1s reset join.", n);
    if (s_long.load() == 1)
        kora_z3_host_permit_open_long();
    else
        kora_z3_host_permit_open();
}

int kora_z3_whitelist_dev_add_send(const char *dev_id, uint32_t timeout)
{
    if (!dev_id)
        return -2;
    uint8_t p[4 + 33];
    memset(p, 0, sizeof p);
    memcpy(p, &timeout, 4);
    memcpy(p + 4, dev_id, strnlen(dev_id, 32));
    return kora_z3_host_msg_send(HOST_MSG_WHITE_LIST_ADD, p, sizeof p);
}

int kora_z3_whitelist_expan_info_req(void) { return kora_z3_host_msg_send(HOST_MSG_NETWORK_EXPAN_INFO_REQ, nullptr, 0); }

int kora_z3_dev_add_with_whitelist(const char *dev_id, int timeout)
{
    if (!dev_id) {
        PR_ERR("invalid param");
        return -2;
    }
    whitelist_clear();
    PR_NOTICE("add dev with whitelist, mac: %s, timeout: %d", dev_id, timeout);
    if (timeout <= 0) {
        kora_z3_PermitJoin(3, 0, 0);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(s_wl_mu);
        strncpy(s_wl_dev, dev_id, sizeof s_wl_dev - 1);
    }
    int r = kora_z3_PermitJoin(3, 1, (uint32_t)timeout);
    if (r != 0)
        PR_WARN("kora_z3_PermitJoin err: %d", r);
    return 0;
}

int kora_z3_dev_add_with_mac_handle(cJSON *req)
{
    if (!req) {
        PR_ERR("invalid param");
        return -2;
    }
    char *text = cJSON_PrintUnformatted(req);
    PR_DEBUG("data: %s", text ? text : "");
    cJSON_free(text);
    cJSON *mac = cJSON_GetObjectItemCaseSensitive(req, "mac");
    cJSON *tm = cJSON_GetObjectItemCaseSensitive(req, "time");
    if (!cJSON_IsString(mac) || !cJSON_IsNumber(tm)) {
        PR_ERR("mac or time field error");
        return -9;
    }
    return kora_z3_dev_add_with_whitelist(mac->valuestring, tm->valueint);
}

int kora_z3_hex_str_to_bytes(const char *text, uint8_t *out, int n)
{
    if (!text || !out || n <= 0)
        return -2;
    int len = (int)strlen(text);
    if (len != 2 * n) {
        PR_ERR("string length validation failed, str_len: %d, hex_len: %d", len, n);
        return -2;
    }
    for (int i = 0; i < len; i++) {
        char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) {
            PR_ERR("str2hex error, invalid character in identifier");
            return -2;
        }
        if (i % 2 == 0)
            out[i / 2] = (uint8_t)(v << 4);
        else
            out[i / 2] |= (uint8_t)v;
    }
    return 0;
}

int kora_z3_install_code_handle(cJSON *req)
{
    if (!req) {
        PR_ERR("param is null");
        return -2;
    }
    // The request is logged with its install code masked: the code never reaches a log.
    cJSON *copy = cJSON_Duplicate(req, 1);
    if (copy && cJSON_GetObjectItemCaseSensitive(copy, "installCode"))
        cJSON_ReplaceItemInObjectCaseSensitive(copy, "installCode", cJSON_CreateString("***"));
    char *text = copy ? cJSON_PrintUnformatted(copy) : nullptr;
    PR_DEBUG("data: %s", text ? text : "");
    cJSON_free(text);
    cJSON_Delete(copy);
    cJSON *mac = cJSON_GetObjectItemCaseSensitive(req, "mac");
    cJSON *code = cJSON_GetObjectItemCaseSensitive(req, "installCode");
    cJSON *tm = cJSON_GetObjectItemCaseSensitive(req, "time");
    if (!cJSON_IsString(mac) || !cJSON_IsString(code) || !cJSON_IsNumber(tm)) {
        PR_ERR("install code joins failed");
        return -9;
    }
    if (strlen(mac->valuestring) != 16 || strlen(code->valuestring) != 36) {
        PR_ERR("mac address or install code string length error");
        return -2;
    }
    z3_install_code_info rec;
    memset(&rec, 0, sizeof rec);
    uint8_t eui[8];
    if (kora_z3_hex_str_to_bytes(mac->valuestring, eui, 8) != 0)
        return -2;
    for (int i = 0; i < 8; i++)
        rec.eui64[i] = eui[7 - i];
    // A code that is not all hex digits is refused: a partly converted code could never match.
    int r = kora_z3_hex_str_to_bytes(code->valuestring, rec.code, (int)sizeof rec.code);
    if (r != 0) {
        PR_WARN("install code str2hex, err: %d", r);
        memset(&rec, 0, sizeof rec);
        return -2;
    }
    rec.code_len = sizeof rec.code;
    rec.time = tm->valuedouble <= 0 ? 0 : (uint32_t)tm->valuedouble;
    PR_NOTICE("install code joins");
    r = kora_z3_install_code_send(&rec);
    memset(&rec, 0, sizeof rec);
    return r;
}

int kora_z3_install_code_lan_handle(const char *json)
{
    if (!json) {
        PR_ERR("json data is null");
        return -2;
    }
    cJSON *root = cJSON_Parse(json);
    if (!root) {
        PR_ERR("json data is invalid");
        return -8;
    }
    cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    if (!cJSON_IsObject(data)) {
        PR_ERR("data field is missing");
        cJSON_Delete(root);
        return -8;
    }
    int r = kora_z3_install_code_handle(data);
    cJSON_Delete(root);
    return r;
}

int kora_z3_install_code_send(const z3_install_code_info *rec)
{
    if (!rec) {
        PR_ERR("intall code info is null");
        return -2;
    }
    int r = kora_z3_host_msg_send(HOST_MSG_INSTALL_CODE, rec, sizeof *rec);
    if (r != 0) {
        PR_ERR("send install code msg err: %d", r);
        return r;
    }
    if (rec->time != 0) {
        PR_NOTICE("install code join start, timeout: %d", (int)rec->time);
        s_long = 0;
        s_start = uni_time_get_posix();
        s_count = 0;
        s_length = rec->time;
        kora_z3_set_permit(1);
        timer_start(rec->time * 1000);
    } else {
        PR_NOTICE("install code join stop");
        timer_stop();
        kora_z3_set_permit(0);
        s_long = 0;
        s_start = 0;
        s_count = 0;
        s_length = 0;
    }
    permit_msg m = {3, rec->time != 0 ? 1 : 0, (int32_t)rec->time};
    r = gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &m);
    if (r != 0)
        PR_ERR("call %s return %d", "gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &permit_msg)", r);
    return 0;
}

void kora_z3_permit_reset(void)
{
    timer_stop();
    kora_z3_permit_sync();
    kora_z3_set_permit(0);
    s_long = s_start = s_length = 0;
    s_count = 0;
    whitelist_clear();
    std::lock_guard<std::mutex> g(s_wl_mu);
    s_invalid.clear();
}

namespace {
// Host message 0x14: the extended network information for the cloud's report.
void expan_info_slot(const uint8_t *payload, uint32_t len)
{
    if (len < sizeof(z3_net_info)) {
        PR_WARN("network information of %u bytes ignored", (unsigned)len);
        return;
    }
    kora_whitelist_mgr_net_info_rpt(payload);
}

int permit_join_slot(uint8_t type, const char *dev_id, uint32_t time_s)
{
    (void)dev_id;
    return kora_z3_PermitJoin(type, time_s > 0 ? 1 : 0, time_s);
}
} // namespace

void kora_z3_permit_services_reg(void)
{
    z3_nwk_services_ops n = kora_z3_nwk_services_get_ops();
    n.permit_join = permit_join_slot;
    n.whitelist_join = kora_z3_dev_add_with_mac_handle;
    n.install_code = kora_z3_install_code_handle;
    n.install_code_lan = kora_z3_install_code_lan_handle;
    kora_z3_nwk_services_set_ops(&n);
    int r = kora_whitelist_mgr_init(kora_z3_whitelist_dev_add_send, kora_z3_whitelist_expan_info_req);
    if (r != 0)
        PR_WARN("kora_whitelist_mgr_init err:%d", r);
    kora_z3_msg_set_handler(HOST_MSG_NETWORK_EXPAN_INFO, expan_info_slot);
    z3_core_ext_ops e = kora_z3_core_get_ext_ops();
    e.user_dev_list_load = kora_z3_user_dev_load;
    e.user_dev_find = kora_z3_user_dev_find;
    kora_z3_core_set_ext_ops(&e);
}
