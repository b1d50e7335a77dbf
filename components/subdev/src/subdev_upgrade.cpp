// Silent sub-device upgrade detection.
#include "subdev_upgrade.h"

#include "gw_cntl.h"
#include "kora_app_config.h"
#include "kora_svc_upgrade.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "subdev_base.h"
#include "subdev_core.h"
#include "thread_pool.h"
#include "uni_utilities.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

#define CHECK_GAP_S 5

struct upgrade_state {
    std::mutex mu;
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_TM_MSG_S *tm = nullptr;
    char cand[26] = {0};
    int scanning = 0;
    std::string cursor; // the last device visited in this scan
};
upgrade_state s_u;

uint32_t start_tm(uint32_t ms)
{
    if (s_u.thr && s_u.tm) {
        int r = gw_thread_pool_start_tm_msg(s_u.thr, s_u.tm, ms, 0);
        if (r != 0)
            PR_ERR("ret:%d", r);
    }
    return ms;
}

int target(char *dev_id)
{
    std::lock_guard<std::mutex> g(s_u.mu);
    memset(dev_id, 0, 26);
    memcpy(dev_id, s_u.cand, strnlen(s_u.cand, 25));
    dev_id[25] = 0;
    return 0;
}

void result(int failed, int finished, uint32_t delay_s) { subdev_upgrade_check_result(failed, finished, delay_s); }

const kora_svc_upgrade_silent_req s_req = {target, result};

bool online(const char *id)
{
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    int on = 1;
    if (hb && hb->online_get && hb->online_get(id, &on) != 0)
        on = 0;
    return on == 1;
}

struct walk_ctx {
    std::vector<std::string> ids;
    std::vector<uint32_t> uddd;
};

int collect(subdev_dev_if *rec, void *arg)
{
    walk_ctx *c = (walk_ctx *)arg;
    if (rec->bind == 1) {
        c->ids.emplace_back(rec->id);
        c->uddd.push_back(rec->uddd);
    }
    return 0;
}

void detect_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_upgrade_detect_run();
}

void detect_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    subdev_base_temp_run(detect_job, nullptr);
}

// ---- Image staging: a sub-device gets no byte of an image before the image passed its check ----

#define STAGE_FILE "subdev_ug_stage.bin"

struct stage_ctx {
    UG_DATA_CB data_cb;
    UG_FINISH_CB finish_cb;
    void *user;
    uint32_t buf_size;
    int fd;
    uint32_t size; // end of the last block written: a download that starts again rewrites from 0
    std::string path;
};

std::atomic<bool> s_staging{false}; // one staging file at a time

std::string stage_dir(void)
{
    const KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    const char *d = cfg->cache_path && cfg->cache_path[0] ? cfg->cache_path : cfg->storage_path;
    return d ? d : "";
}

int stage_data(const ug_info *info, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
               uint32_t *left, void *user)
{
    (void)info;
    (void)total;
    stage_ctx *c = (stage_ctx *)user;
    *left = 0;
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(c->fd, data + done, len - done, (off_t)offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            PR_ERR("stage write err:%d", n < 0 ? errno : 0);
            return -1;
        }
        done += (uint32_t)n;
    }
    c->size = offset + len;
    return 0;
}

// Hands the staged image to the caller's data handler from its first byte, as the download would.
int stage_replay(stage_ctx *c, const ug_info *info)
{
    uint8_t *buf = (uint8_t *)pal_malloc(c->buf_size);
    if (!buf) {
        PR_ERR("Malloc err.");
        return -3;
    }
    int ret = 0;
    uint32_t held = 0, handed = 0, rd = 0;
    while (handed < c->size) {
        while (held < c->buf_size && rd < c->size) {
            uint32_t want = c->buf_size - held < c->size - rd ? c->buf_size - held : c->size - rd;
            ssize_t n = pread(c->fd, buf + held, want, (off_t)rd);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                PR_ERR("stage read err:%d", n < 0 ? errno : 0);
                ret = -1;
                break;
            }
            held += (uint32_t)n;
            rd += (uint32_t)n;
        }
        if (ret != 0)
            break;
        uint32_t left = 0;
        ret = c->data_cb(info, c->size, handed, buf, held, &left, c->user);
        if (ret != 0) {
            PR_ERR("data handle err:%d", ret);
            break;
        }
        if (left > held)
            left = held;
        uint32_t used = held - left;
        if (used == 0) {
            if (held == c->buf_size) {
                // A handler that takes nothing of a full buffer would never let the image go on.
                PR_ERR("data handle err:%d", -1);
                ret = -1;
            }
            break; // the tail that the handler keeps: the image has been handed on whole
        }
        memmove(buf, buf + used, left);
        held = left;
        handed += used;
    }
    pal_free(buf);
    return ret;
}

void stage_close(stage_ctx *c)
{
    if (c->fd >= 0)
        close(c->fd);
    unlink(c->path.c_str());
    delete c;
    s_staging = false;
}

int stage_finish(const ug_info *info, int result, void *user)
{
    stage_ctx *c = (stage_ctx *)user;
    int ret = result;
    if (ret == 0) {
        PR_NOTICE("sub-device image checked, %u bytes handed on", c->size);
        ret = stage_replay(c, info);
    } else {
        PR_ERR("sub-device image not handed on:%d", ret);
    }
    UG_FINISH_CB fin = c->finish_cb;
    void *u = c->user;
    stage_close(c);
    int f = fin(info, ret, u);
    return ret != 0 ? ret : f;
}

} // namespace

int subdev_upgrade_checked_download(const char *dev_id, const ug_info *info, UG_DATA_CB data_cb, UG_FINISH_CB finish_cb,
                                    void *user, uint32_t report, uint32_t buf_size)
{
    if (!info || !data_cb || !finish_cb)
        return -2;
    std::string dir = stage_dir();
    if (dir.empty()) {
        PR_ERR("no staging folder");
        return -1;
    }
    if (kora_svc_upgrade_is_running() || s_staging.exchange(true))
        return -1;
    stage_ctx *c = new (std::nothrow) stage_ctx;
    if (!c) {
        s_staging = false;
        return -3;
    }
    c->data_cb = data_cb;
    c->finish_cb = finish_cb;
    c->user = user;
    c->buf_size = buf_size ? buf_size : UG_BUF_SIZE_DEF;
    c->size = 0;
    // The folder is the configuration's logical path: under the root on a PC.
    c->path = pkl_path_s(dir + (dir.back() == '/' ? "" : "/") + STAGE_FILE);
    unlink(c->path.c_str()); // one left by a power cut
    c->fd = open(c->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (c->fd < 0) {
        PR_ERR("stage open err:%d", errno);
        stage_close(c);
        return -1;
    }
    int r = kora_svc_upgrade_dev_start(dev_id, info, stage_data, c, stage_finish, report, c->buf_size);
    if (r != 0)
        stage_close(c);
    return r;
}

int subdev_upgrade_init(void)
{
    PR_NOTICE("subdev_upgrade_init");
    s_u.thr = subdev_base_get_thread();
    if (!s_u.thr)
        return -1;
    return gw_thread_pool_cr_tm_msg_hand(s_u.thr, detect_tm_cb, nullptr, &s_u.tm);
}

void subdev_upgrade_deinit(void)
{
    if (s_u.thr && s_u.tm)
        gw_thread_pool_release_tm_msg(s_u.thr, s_u.tm);
    s_u.tm = nullptr;
    s_u.thr = nullptr;
    std::lock_guard<std::mutex> g(s_u.mu);
    s_u.cand[0] = 0;
    s_u.scanning = 0;
    s_u.cursor.clear();
}

int subdev_upgrade_active(void)
{
    PR_NOTICE("subdev_upgrade_active");
    if (!s_u.thr || !s_u.tm)
        return -1;
    int r = gw_thread_pool_start_tm_msg(s_u.thr, s_u.tm, uni_random_range(60) * 1000u + 300000u, 0);
    if (r != 0)
        PR_ERR("ret:%d", r);
    return r;
}

int subdev_upgrade_timer_restart(uint32_t delay_ms)
{
    if (s_u.thr && s_u.tm) {
        gw_thread_pool_stop_tm_msg(s_u.thr, s_u.tm);
        start_tm(delay_ms);
    }
    return 0;
}

uint32_t subdev_upgrade_detect_run(void)
{
    uint32_t pause_ms = (uni_random_range(600) + 21600u) * 1000u;
    uint8_t ext = get_gw_ext_stat();
    if (get_gw_nw_status() < GW_NW_STAT_CLOUD || ext == 3 || ext == 4) {
        PR_NOTICE("Dev silent upgrade later, because: %d.", ext);
        return start_tm(5000);
    }
    if (ext == 8 || ext == 9) {
        PR_NOTICE("Gateway stat is %d, return.", ext);
        return start_tm(60000);
    }
    walk_ctx c;
    subdev_core_traverse(collect, &c);
    std::string cand;
    {
        std::lock_guard<std::mutex> g(s_u.mu);
        if (!s_u.scanning) {
            s_u.scanning = 1;
            s_u.cursor.clear();
        }
        // The cursor is the id of the last device visited: the walk goes on after it.
        size_t i = 0;
        if (!s_u.cursor.empty()) {
            for (size_t k = 0; k < c.ids.size(); k++)
                if (c.ids[k] == s_u.cursor) {
                    i = k + 1;
                    break;
                }
        }
        for (; i < c.ids.size(); i++) {
            s_u.cursor = c.ids[i];
            PR_DEBUG("devid:%s UDDD = 0x%08x", c.ids[i].c_str(), c.uddd[i]);
            if (online(c.ids[i].c_str())) {
                PR_NOTICE("dev:%s check slient upgrade stat", c.ids[i].c_str());
                cand = c.ids[i];
                break;
            }
            PR_NOTICE("Dev:%s do not support update,because is offline.", c.ids[i].c_str());
        }
        if (cand.empty()) {
            s_u.cand[0] = 0;
            s_u.scanning = 0;
            s_u.cursor.clear();
        } else {
            snprintf(s_u.cand, sizeof s_u.cand, "%.25s", cand.c_str());
        }
    }
    if (cand.empty()) {
        start_tm(pause_ms);
        PR_NOTICE("silent get firmware finish");
        return pause_ms;
    }
    PR_NOTICE("subdev detect %s", cand.c_str());
    if (kora_svc_upgrade_silent_get_post(&s_req) != 0)
        return start_tm(pause_ms);
    return 0;
}

uint32_t subdev_upgrade_check_result(int failed, int finished, uint32_t delay_s)
{
    uint32_t d = (failed || finished || delay_s == 0) ? CHECK_GAP_S : delay_s;
    PR_NOTICE("next detect timer: %ds", (int)d);
    return start_tm(d * 1000u);
}

const char *subdev_upgrade_candidate(void) { return s_u.cand; }
