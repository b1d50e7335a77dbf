// LAN firmware upgrade and log download of the engineering LAN agent: the tool, not the cloud,
// supplies the image chunk by chunk over the requester's connection.
#include "app_agent_engr.h"
#include "lan_engr_cbs.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>
#include <mbedtls/md5.h>

#include "gw_cntl.h"
#include "kora_svc_upgrade.h"
#include "lan_crypto.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pkl_root.h"
#include "thread_pool_temp.h"

namespace {

#define UG_CHUNK_DEF 524288u
#define UG_WAIT_MS 40000
#define UG_END_WAIT_MS 120000

struct ug_ctx {
    uint32_t progress;
    ENGR_UG_DATA_CB data_cb;
    ENGR_UG_RESULT_CB result_cb;
    void *user;
    ug_info info;
    char dev_id[UG_DEV_ID_LEN + 1];
    uint32_t max_chunk;
    uint32_t thread_status;
};

struct ug_state {
    char ver[UG_VER_LEN];
    uint32_t file_size;
    char md5[UG_MD5_LEN];
    uint32_t fw_type;
    char dev_id[UG_DEV_ID_LEN + 1];
    std::atomic<int> upgrading{0};
    int requester;
    TIMER_ID timer;
    ug_ctx ctx;
    // The offset the tool was asked for, and the digest of the image so far.
    uint32_t next_offset;
    mbedtls_md5_context md5_ctx;
    // Set when the result callback has run for this upgrade: it runs once.
    std::atomic<int> reported{0};
};

ug_state *s_ug;
std::mutex s_mu;
// The temporary thread pool's handle, taken once at the agent's start (the log download).
GW_THREAD_POOL_TEMP_HDL_S *s_pool;

void idle(void)
{
    s_ug->upgrading = 0;
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
}

void report_result(int status)
{
    if (s_ug->reported.exchange(1))
        return;
    if (s_ug->ctx.result_cb)
        s_ug->ctx.result_cb(&s_ug->ctx.info, status, s_ug->ctx.user);
}

void timeout_cb(TIMER_ID, void *)
{
    PR_ERR("upgrade timeout!");
    idle();
    report_result(1);
}

void timer_start(uint32_t ms)
{
    sys_start_timer(s_ug->timer, ms, TIMER_ONCE);
}

void timer_stop(void)
{
    if (pal_sw_timer_is_running(s_ug->timer))
        pal_sw_timer_stop(s_ug->timer);
}

int send_text(int socket, uint32_t type, const std::string &t)
{
    return __mlp_gw_tcp_send(socket, 0, type, 0, (const uint8_t *)t.data(), (uint32_t)t.size(), 1);
}

int data_request(uint32_t offset, uint32_t size)
{
    char buf[160];
    snprintf(buf, sizeof buf, "{\"firmwareType\":%d,\"cid\":\"%s\",\"offset\":%d,\"downloadSize\":%u}",
             (int)s_ug->fw_type, s_ug->ctx.dev_id, (int)offset, size);
    PR_DEBUG("data:%s", buf);
    s_ug->next_offset = offset;
    return send_text(s_ug->requester, 231, buf);
}

void progress_send(uint32_t done, uint32_t total)
{
    uint32_t pct = total <= 42949671u ? done * 100u / (total + 1) : (done / 100u) / (total / 10000u + 1);
    engr_lan_upgrade_progress_report(pct, s_ug->ctx.dev_id, 0);
}

void ug_thread(void *arg)
{
    THREAD_HANDLE *self = (THREAD_HANDLE *)arg;
    PR_NOTICE("start lan upgrade thread");
    report_result((int)s_ug->ctx.thread_status);
    PR_NOTICE("====>%s, upgrade end", "__lan_gw_upgrade_thread_func");
    pal_thread_delete(*self);
    idle();
    timer_stop();
    delete self;
}

struct log_req {
    int socket;
    uint32_t seq;
    uint32_t type;
};

void log_task(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    log_req *r = (log_req *)arg;
    if (!r) {
        PR_ERR("__lan_get_kora_log param error");
        return;
    }
    PR_DEBUG("__lan_get_kora_log: %x, %d, %u, %u", 0, r->socket, r->seq, r->type);
    lan_engr_cbs cb = lan_engr_cbs_get();
    char path[65] = {0};
    std::string body;
    bool got = cb.log_path && cb.log_path(path, 64) == 0 && path[0];
    // The callback names the product's logical path; the file lives under the root.
    std::string file = got ? pkl_path_s(path) : std::string();
    if (got) {
        struct stat st;
        FILE *f = nullptr;
        if (stat(file.c_str(), &st) != 0) {
            PR_ERR("stat file error:%s", strerror(errno));
            got = false;
        } else if (!(f = fopen(file.c_str(), "rb"))) {
            PR_ERR("open error %s", strerror(errno));
            got = false;
        } else {
            body.resize((size_t)st.st_size);
            size_t n = fread(&body[0], 1, body.size(), f);
            fclose(f);
            if (n != body.size()) {
                PR_ERR("read file:%s error, count:%u st_size:%u", path, (unsigned)n, (unsigned)st.st_size);
                got = false;
            }
        }
    }
    if (!got) {
        PR_ERR("read log error");
        static const char e[] = "read log error";
        __mlp_gw_tcp_send(r->socket, r->seq, r->type, 1, (const uint8_t *)e, sizeof e - 1, 1);
    } else {
        PR_NOTICE("begin to send log,file len:%u", (unsigned)body.size());
        __mlp_gw_tcp_large_send(r->socket, r->seq, r->type, 0, (const uint8_t *)body.data(), (uint32_t)body.size());
        PR_NOTICE("remove log file cmd:%s", path);
        unlink(file.c_str());
    }
    delete r;
}

bool json_int(cJSON *t, const char *k, double *v)
{
    cJSON *i = cJSON_GetObjectItem(t, k);
    if (!cJSON_IsNumber(i))
        return false;
    *v = i->valuedouble;
    return true;
}

bool json_text(cJSON *t, const char *k, const char **v)
{
    cJSON *i = cJSON_GetObjectItem(t, k);
    if (!cJSON_IsString(i))
        return false;
    *v = i->valuestring;
    return true;
}

void store_query(double size, const char *ver, const char *md5)
{
    s_ug->file_size = (uint32_t)size;
    if (ver[0])
        snprintf(s_ug->ver, sizeof s_ug->ver, "%s", ver);
    if (md5[0])
        snprintf(s_ug->md5, sizeof s_ug->md5, "%s", md5);
    PR_DEBUG("file size:%u", s_ug->file_size);
}

void query_error(int socket, uint32_t seq, uint32_t type, const char *text)
{
    PR_ERR("Json Parse Fails %s", text ? "<request>" : "");
    PR_ERR("error result: %s, data: %s", "data format error", "<request>");
    static const char e[] = "data format error";
    __mlp_gw_tcp_send(socket, seq, type, 1, (const uint8_t *)e, sizeof e - 1, 1);
}

} // namespace

int engr_lan_upgrade_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_ug)
        return 0;
    ug_state *u = new (std::nothrow) ug_state();
    if (!u)
        return -3;
    if (pal_sw_timer_create(timeout_cb, nullptr, &u->timer) != 0) {
        delete u;
        return -1;
    }
    mbedtls_md5_init(&u->md5_ctx);
    if (gw_thread_pool_temp_get(&s_pool) != 0)
        s_pool = nullptr;
    s_ug = u;
    return 0;
}

int engr_lan_upgrading(void) { return s_ug && s_ug->upgrading.load(); }

int engr_lan_dev_upgrade_query(int socket, uint32_t seq, uint32_t type, const char *text)
{
    cJSON *t = text ? cJSON_Parse(text) : nullptr;
    double ft = 0, size = 0;
    const char *md5 = nullptr, *cid = nullptr, *ver = nullptr;
    if (!t || !json_int(t, "firmwareType", &ft) || !json_int(t, "fileSize", &size) || !json_text(t, "fileMd5", &md5) ||
        !json_text(t, "cid", &cid) || !json_text(t, "swVer", &ver)) {
        cJSON_Delete(t);
        query_error(socket, seq, type, text);
        return -1;
    }
    store_query(size, ver, md5);
    s_ug->fw_type = (uint32_t)ft;
    char cur[UG_VER_LEN + 1] = "";
    lan_engr_cbs cb = lan_engr_cbs_get();
    if (cb.dev_sw_ver)
        cb.dev_sw_ver(cid, cur, sizeof cur);
    char buf[256];
    snprintf(buf, sizeof buf,
             "{\"firmwareType\":%d, \"updateStatus\":%d, \"updateCid\":\"%s\", \"cids\":[\"%s\"], \"softVer\":\"%s\"}",
             (int)s_ug->fw_type, s_ug->upgrading.load(), s_ug->dev_id, cid, cur);
    cJSON_Delete(t);
    return send_text(socket, type, buf) == 0 ? 0 : -1;
}

int engr_lan_gw_upgrade_query(int socket, uint32_t seq, uint32_t type, const char *text)
{
    cJSON *t = text ? cJSON_Parse(text) : nullptr;
    double size = 0;
    const char *md5 = nullptr, *ver = nullptr;
    if (!t || !json_text(t, "swVer", &ver) || !json_int(t, "fileSize", &size) || !json_text(t, "fileMd5", &md5)) {
        cJSON_Delete(t);
        query_error(socket, seq, type, text);
        return -1;
    }
    store_query(size, ver, md5);
    cJSON_Delete(t);
    GW_CNTL_S *gw = get_gw_cntl();
    char buf[256];
    snprintf(buf, sizeof buf,
             "{\"updateStatus\":%d, \"updateCid\":\"%s\", \"cid\":\"%s\", \"softVer\":\"%s\", \"upgradeMethodVer\":\"%s\"}",
             s_ug->upgrading.load(), s_ug->dev_id, gw->gw_if.id, gw->gw_if.swv, "2.0");
    return __mlp_gw_tcp_send(socket, seq, type, 0, (const uint8_t *)buf, (uint32_t)strlen(buf), 1) == 0 ? 0 : -1;
}

int __lan_dev_upgrade(int socket, uint32_t seq, uint32_t type, const char *text)
{
    auto fail = [&](const char *e, cJSON *t) {
        idle();
        cJSON_Delete(t);
        PR_ERR("error result: %s, data: %s", e, "<request>");
        __mlp_gw_tcp_send(socket, seq, type, 1, (const uint8_t *)e, (uint32_t)strlen(e), 1);
        return -1;
    };
    if (s_ug->upgrading.load()) {
        static const char e[] = "dev is upgrading";
        __mlp_gw_tcp_send(socket, seq, type, 1, (const uint8_t *)e, sizeof e - 1, 1);
        return -1;
    }
    if (s_ug->file_size == 0)
        return fail("file_size is zero", nullptr);
    cJSON *t = text ? cJSON_Parse(text) : nullptr;
    if (!t)
        return fail("Json Parse Fails", nullptr);
    s_ug->upgrading = 1;
    const char *cid = nullptr;
    double ft = 0;
    if (!json_text(t, "cid", &cid) || !json_int(t, "firmwareType", &ft))
        return fail("Json Parse Fails", t);
    snprintf(s_ug->dev_id, sizeof s_ug->dev_id, "%s", cid);
    PR_DEBUG("dev_id1:%s,dev_id2:%s", s_ug->dev_id, cid);
    __mlp_gw_tcp_send(socket, seq, type, 0, nullptr, 0, 0);
    ug_info info = {};
    snprintf(info.sw_ver, sizeof info.sw_ver, "%s", s_ug->ver);
    snprintf(info.hmac, sizeof info.hmac, "%s", s_ug->md5);
    snprintf(info.md5, sizeof info.md5, "%s", s_ug->md5);
    info.file_size = s_ug->file_size;
    s_ug->requester = socket;
    s_ug->fw_type = (uint32_t)ft;
    s_ug->reported = 0;
    lan_engr_cbs cb = lan_engr_cbs_get();
    if (s_ug->fw_type == 0) {
        set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
        info.tp = 0;
        if (!cb.gw_lan_ug)
            return fail("gw_lan_ug_cb func not exist", t);
        int r = cb.gw_lan_ug(&info);
        if (r != 0) {
            PR_ERR("gw_lan_ug_cb ret:%d", r);
            return fail("gw_lan_ug_cb error", t);
        }
    } else if (s_ug->fw_type == 10 && s_ug->dev_id[0]) {
        set_gw_ext_stat(GW_EXT_STAT_SUBDEV_UPGRADE);
        info.tp = 3;
        if (!cb.dev_lan_ug)
            return fail("dev_lan_ug_cb func not exist", t);
        int r = cb.dev_lan_ug(s_ug->dev_id, &info);
        if (r != 0) {
            PR_ERR("dev_lan_ug_cb ret:%d", r);
            return fail("dev_lan_ug_cb error", t);
        }
    }
    PR_NOTICE("__lan_dev_upgrade success!");
    cJSON_Delete(t);
    return 0;
}

int engr_lan_upgrade_download_start(const char *dev_id, const void *info, ENGR_UG_DATA_CB data_cb, void *user,
                                    ENGR_UG_RESULT_CB result_cb, uint32_t progress, uint32_t max_chunk)
{
    if (!s_ug)
        return -1;
    if (!info || !data_cb || !result_cb)
        return -2;
    ug_ctx &c = s_ug->ctx;
    c = ug_ctx{};
    c.progress = progress;
    c.data_cb = data_cb;
    c.result_cb = result_cb;
    c.user = user;
    memcpy(&c.info, info, sizeof c.info);
    snprintf(c.dev_id, sizeof c.dev_id, "%s", dev_id && dev_id[0] ? dev_id : get_gw_cntl()->gw_if.id);
    c.max_chunk = max_chunk ? max_chunk : UG_CHUNK_DEF;
    mbedtls_md5_free(&s_ug->md5_ctx);
    mbedtls_md5_init(&s_ug->md5_ctx);
    mbedtls_md5_starts_ret(&s_ug->md5_ctx);
    uint32_t size = c.info.file_size < c.max_chunk ? c.info.file_size : c.max_chunk;
    timer_start(UG_WAIT_MS);
    data_request(0, size);
    return 0;
}

int engr_lan_upgrade_data_recv(int socket, uint32_t seq, uint32_t type, const uint8_t *data, uint32_t len)
{
    (void)seq;
    (void)type;
    if (!s_ug || !s_ug->ctx.data_cb || !s_ug->ctx.result_cb || !s_ug->upgrading.load())
        return -1;
    auto failed = [](int status) {
        if (status >= 0)
            report_result(status);
        idle();
        return -1;
    };
    // A chunk too short for its offset word ends the upgrade.
    if (!data || len < 4) {
        PR_ERR("chunk of %u bytes", len);
        return failed(1);
    }
    uint32_t offset = lan_get_be32(data);
    PR_DEBUG("data[0]:%d,data[1]:%d,data[2]:%d,data[3]:%d", data[0], data[1], data[2], data[3]);
    // Only the requester's chunk at the offset it was asked for counts; anything else is dropped.
    if (socket != s_ug->requester || offset != s_ug->next_offset) {
        PR_ERR("chunk from %d at %u refused (asked %d at %u)", socket, offset, s_ug->requester, s_ug->next_offset);
        return -1;
    }
    ug_ctx c = s_ug->ctx;
    uint32_t total = c.info.file_size, n = len - 4;
    PR_DEBUG("file size:%u,offset1:%u,offset2:%u,len:%u", total, offset, offset + n, n);
    timer_stop();
    uint32_t left = 0;
    int r = c.data_cb(&c.info, total, offset, data + 4, n, &left, c.user);
    if (r != 0) {
        PR_ERR("get_file_cb error:%d", r);
        return failed(-1);
    }
    if (left > n) {
        PR_ERR("unconsumed %u of %u", left, n);
        return failed(1);
    }
    uint64_t end = (uint64_t)offset + n;
    if (c.progress)
        progress_send(offset + n - left, total);
    if (end == total) {
        mbedtls_md5_update_ret(&s_ug->md5_ctx, data + 4, n);
        uint8_t dg[16];
        char hex[33];
        mbedtls_md5_finish_ret(&s_ug->md5_ctx, dg);
        for (int i = 0; i < 16; i++)
            snprintf(hex + 2 * i, 3, "%02x", dg[i]);
        int good = !strcasecmp(hex, s_ug->md5);
        PR_NOTICE(good ? "download firmware success" : "download firmware: md5 mismatch");
        char buf[160];
        snprintf(buf, sizeof buf, "{\"firmwareType\":%d,\"cid\":\"%s\",\"offset\":%d,\"downloadSize\":0}",
                 (int)s_ug->fw_type, c.dev_id, (int)total);
        send_text(s_ug->requester, 231, buf);
        gw_lan_upgrade_func(good ? 0 : 1);
        timer_start(UG_END_WAIT_MS);
        PR_DEBUG("download end");
        return 0;
    }
    if (end > total) {
        PR_ERR("download length is too long:%u", (unsigned)end);
        return failed(1);
    }
    mbedtls_md5_update_ret(&s_ug->md5_ctx, data + 4, n - left);
    uint32_t next = offset + n - left;
    uint32_t size = total - next < c.max_chunk ? total - next : c.max_chunk;
    int sr = data_request(next, size);
    if (sr != 0) {
        PR_ERR("send error:%d", sr);
        return failed(1);
    }
    timer_start(UG_WAIT_MS);
    PR_DEBUG("download end");
    return 0;
}

int engr_lan_upgrade_progress_report(uint32_t percent, const char *dev_id, uint32_t unused)
{
    (void)unused;
    if (percent > 98)
        percent = 98;
    char buf[160];
    snprintf(buf, sizeof buf, "{\"firmwareType\":%d, \"cid\":\"%s\", \"progress\":%d}", s_ug ? (int)s_ug->fw_type : 0,
             dev_id ? dev_id : "", (int)percent);
    return engr_lan_data_report_cb(232, 0, buf, (uint32_t)strlen(buf));
}

int engr_lan_sub_dev_ver_update(const char *dev_id, const char *ver)
{
    if (!dev_id || !ver)
        return -2;
    lan_engr_cbs cb = lan_engr_cbs_get();
    char cur[UG_VER_LEN + 1] = "";
    if (s_ug)
        timer_stop();
    if (!cb.dev_sw_ver || cb.dev_sw_ver(dev_id, cur, sizeof cur) != 0) {
        PR_ERR("get devctl fail. devID:%s", dev_id);
        return -6;
    }
    if (strcasecmp(cur, ver))
        PR_NOTICE("ver need update");
    if (!cb.dev_sw_ver_set || cb.dev_sw_ver_set(dev_id, ver) != 0) {
        PR_ERR("subdev_sto_if_write error");
        return -1;
    }
    char buf[160];
    snprintf(buf, sizeof buf, "{\"firmwareType\":%d, \"cid\":\"%s\", \"softVer\":\"%s\"}", s_ug ? (int)s_ug->fw_type : 0,
             dev_id, ver);
    int r = engr_lan_data_report_cb(233, 0, buf, (uint32_t)strlen(buf));
    if (s_ug)
        idle();
    return r;
}

void gw_lan_upgrade_func(int status)
{
    if (!s_ug)
        return;
    s_ug->ctx.thread_status = (uint32_t)status;
    THREAD_HANDLE *h = new (std::nothrow) THREAD_HANDLE();
    THREAD_CFG_T cfg = {3072, 2, "gw_lan_upgrade_func"};
    if (!h || pal_thread_create_and_start(h, nullptr, nullptr, ug_thread, h, &cfg) != 0) {
        PR_ERR("create thread error");
        delete h;
        idle();
    }
}

int engr_lan_log_request(int socket, uint32_t seq, uint32_t type)
{
    // The log leaves the gateway only for a tool that has shown it holds the key in force.
    if (!engr_lan_socket_trusted(socket)) {
        PR_ERR("read log error");
        static const char e[] = "read log error";
        return __mlp_gw_tcp_send(socket, seq, type, 1, (const uint8_t *)e, sizeof e - 1, 1);
    }
    log_req *r = new (std::nothrow) log_req{socket, seq, type};
    if (!r)
        return -3;
    PR_DEBUG("FRM_GET_KORA_LOG: %x, %d, %u, %u", 0, socket, seq, type);
    int ret = s_pool ? gw_thread_pool_temp_add(s_pool, log_task, r) : -1;
    if (ret != 0)
        delete r;
    PR_DEBUG("FRM_GET_KORA_LOG END");
    return ret;
}
