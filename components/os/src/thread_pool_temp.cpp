// Temporary thread pool: growing set of temporary threads bound to handles while they have jobs.
#include "thread_pool_temp.h"

#include "thread_pool_temp_priv.h"

#include "gw_ez_list.h"
#include "os_init_lock.h"
#include "pal_log.h"
#include "pal_system.h"
#include "qx_list.h"
#include "uni_time.h"

#include <stdio.h>

namespace {

typedef struct {
    QX_LIST_HEAD link;
    THR_INFO_S thr_info;
} TEMP_THREAD_S;

typedef struct {
    GW_THREAD_TEMP_CB cb;
    void *arg;
    GW_THREAD_POOL_TEMP_HDL_S *hdl;
} TEMP_JOB_S;

typedef struct {
    GW_THREAD_TEMP_CB cb;
    void *arg;
    GW_THREAD_POOL_TEMP_HDL_S *hdl;
    uint32_t due; // monotonic seconds
} TEMP_DELAY_JOB_S;

typedef struct {
    QX_LIST_HEAD threads; // creation order
    uint8_t cur;
    uint8_t used;
    uint8_t max;
    uint8_t dft;
    GW_EZ_LIST_ID wait_list;
    GW_EZ_LIST_ID delay_list; // earliest due first
    GW_TM_MSG_S *delay_tm_msg;
    uint32_t next_due; // 0 while the delay timer is not armed
    GW_THREAD_POOL_HDL_S *thr_hdl;
    MUTEX_HANDLE mutex;
} THR_TEMP_MGR_S;

THR_TEMP_MGR_S *volatile thr_temp_mgr = nullptr;
uint8_t s_next_idx = 0;
GW_THREAD_TEMP_REPORT_CB volatile s_report_cb = nullptr;
const GW_THREAD_POOL_REQ_S s_idle_req = {"thr_pool_idle"};

THR_TEMP_MGR_S *mgr()
{
    return __atomic_load_n(&thr_temp_mgr, __ATOMIC_ACQUIRE);
}

uint32_t now_s()
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

MUTEX_HANDLE init_lock()
{
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

int check_thr_temp_hdl(GW_THREAD_POOL_TEMP_HDL_S *hdl)
{
    if (hdl == nullptr) {
        PR_ERR("hdl is null");
        return -2;
    }
    if (hdl->magic != GW_THREAD_POOL_TEMP_MAGIC) {
        PR_ERR("hdl magic num err %u", (unsigned)hdl->magic);
        return -2;
    }
    return 0;
}

int check_job_args(GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb)
{
    int ret = check_thr_temp_hdl(hdl);
    if (ret != 0) {
        PR_ERR("call %s return %d", "__check_thr_temp_hdl(hdl)", ret);
        return ret;
    }
    if (cb == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (mgr() == nullptr) {
        return -2;
    }
    return 0;
}

void free_elem(void *elem)
{
    pal_free(elem);
}

int delay_before(void *new_elem, void *elem)
{
    return ((TEMP_DELAY_JOB_S *)new_elem)->due < ((TEMP_DELAY_JOB_S *)elem)->due;
}

void tmm_check_exe_time(GW_TM_MSG_S *tm_msg)
{
    THR_INFO_S *thr_info = tm_msg == nullptr ? nullptr : (THR_INFO_S *)tm_msg->data;
    if (thr_info == nullptr) {
        PR_ERR("%s is null!", "thr_info");
        return;
    }
    GW_THREAD_TEMP_CB cb = thr_info->last_cb;
    if (cb == nullptr) {
        PR_ERR("%s is null!", "thr_info->last_cb");
        return;
    }
    PR_ERR("thread temp cb %p run too long", (void *)cb);
    GW_THREAD_TEMP_REPORT_CB report = s_report_cb;
    if (report != nullptr) {
        char text[128];
        snprintf(text, sizeof(text), "thread temp idx %d last cb %p run too long", thr_info->idx, (void *)cb);
        report(text);
    }
}

void put_thread(THR_TEMP_MGR_S *m, GW_THREAD_POOL_TEMP_HDL_S *hdl)
{
    PR_DEBUG("put thread %p", (void *)hdl);
    THR_INFO_S *thr = hdl->thr;
    hdl->thr = nullptr;
    if (thr != nullptr && (thr->flags & THR_FLAG_IN_USE)) {
        thr->flags &= ~THR_FLAG_IN_USE;
        m->used--;
        PR_DEBUG("temp thread total:%d used:%d", m->cur, m->used);
    } else {
        PR_WARN("maybe double put: %p", (void *)hdl);
    }
}

void run_job(GW_UNI_MSG_S *msg);

int create_temp_thread(THR_TEMP_MGR_S *m, TEMP_THREAD_S **out)
{
    char name[16];
    snprintf(name, sizeof(name), "gw_pool_tmp%d", s_next_idx);
    THREAD_CFG_T cfg = {8192, 2, name};
    MODULE_HANDLE module = nullptr;
    int ret = CreateModuleAndStart(&module, nullptr, nullptr, &cfg);
    if (ret != 0) {
        PR_ERR("CreateModuleAndStart fail:%d  ", ret);
        return ret;
    }
    TEMP_THREAD_S *t = (TEMP_THREAD_S *)pal_calloc(1, sizeof(TEMP_THREAD_S));
    if (t == nullptr) {
        PR_ERR("Malloc Fails %d", (int)sizeof(TEMP_THREAD_S));
        ReleaseModule(module);
        return -3;
    }
    qx_list_init(&t->link);
    t->thr_info.module = module;
    t->thr_info.idx = s_next_idx;
    if (ModuleRegisterMsgCb(module, run_job, &t->thr_info.run_msg_id) != 0) {
        PR_ERR("__init_run_inner_temp failed");
        pal_free(t);
        ReleaseModule(module);
        return OPRT_THREAD_TEMP_SETUP_FAILED;
    }
    ret = gw_thread_pool_cr_tm_msg_hand(m->thr_hdl, tmm_check_exe_time, &t->thr_info, &t->thr_info.tm_msg_check_exe_time);
    if (ret != 0) {
        PR_ERR("call %s return %d",
               "gw_thread_pool_cr_tm_msg_hand(thr_temp_mgr->thr_hdl, __tmm_check_exe_time, &thr_tmp->thr_info, "
               "&thr_tmp->thr_info.tm_msg_check_exe_time)",
               ret);
        pal_free(t);
        ReleaseModule(module);
        return ret;
    }
    PR_DEBUG("create temp %d in %p ", s_next_idx, (void *)module);
    s_next_idx++;
    *out = t;
    return 0;
}

// With the manager mutex held: binds a free (or new) thread to hdl.
int take_thread(THR_TEMP_MGR_S *m, GW_THREAD_POOL_TEMP_HDL_S *hdl)
{
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &m->threads)
    {
        TEMP_THREAD_S *t = qx_list_entry(pos, TEMP_THREAD_S, link);
        if (!(t->thr_info.flags & THR_FLAG_IN_USE)) {
            t->thr_info.flags |= THR_FLAG_IN_USE;
            m->used++;
            hdl->thr = &t->thr_info;
            return 0;
        }
    }
    if (m->cur >= m->max) {
        PR_ERR("max temp thread num :%d reach", m->cur);
        return -2;
    }
    TEMP_THREAD_S *t = nullptr;
    int ret = create_temp_thread(m, &t);
    if (ret != 0) {
        PR_ERR("__create_temp_thread fail:%d  ", ret);
        return ret;
    }
    qx_list_add_tail(&t->link, &m->threads);
    t->thr_info.flags |= THR_FLAG_IN_USE;
    m->cur++;
    m->used++;
    PR_DEBUG("temp thread expand:%d", m->cur);
    hdl->thr = &t->thr_info;
    return 0;
}

// With the manager mutex held: posts the job to the handle's thread (binding one when needed).
int start_job(THR_TEMP_MGR_S *m, GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb, void *arg)
{
    if (hdl->thr == nullptr) {
        int ret = take_thread(m, hdl);
        if (ret != 0) {
            return ret;
        }
    }
    THR_INFO_S *thr = hdl->thr;
    PR_DEBUG("temp run %p %x ", (void *)cb, (unsigned)(uintptr_t)arg);
    thr->exe_time = now_s();
    TEMP_JOB_S *job = (TEMP_JOB_S *)pal_malloc(sizeof(TEMP_JOB_S));
    if (job == nullptr) {
        PR_ERR("Malloc Fails %d", (int)sizeof(TEMP_JOB_S));
        return -3;
    }
    job->cb = cb;
    job->arg = arg;
    job->hdl = hdl;
    int ret = ModulePostMessage(thr->module, thr->run_msg_id, job, sizeof(TEMP_JOB_S));
    if (ret != 0) {
        pal_free(job);
        uint32_t waiting = 0;
        ModuleGetMsgNum(thr->module, &waiting);
        if (waiting == 0) {
            put_thread(m, hdl); // nothing of this handle is queued there any more
        }
        PR_ERR("ModulePostMessage %d", ret);
        return ret;
    }
    return 0;
}

// With the manager mutex held: starts the first waiting job on the thread just released.
void start_waiting(THR_TEMP_MGR_S *m)
{
    uint32_t num = 0;
    gw_ez_list_get_num(m->wait_list, &num);
    if (num == 0) {
        return;
    }
    PR_DEBUG("wait node %d", (int)num);
    void *elem = nullptr;
    int ret = gw_ez_list_pop_begin(m->wait_list, &elem);
    if (ret != 0) {
        PR_ERR("gw_ez_list_pop_begin fail:%d  ", ret);
        return;
    }
    TEMP_JOB_S *w = (TEMP_JOB_S *)elem;
    if (start_job(m, w->hdl, w->cb, w->arg) != 0) {
        ret = gw_ez_list_insert_begin(m->wait_list, w);
        if (ret != 0) {
            PR_ERR("gw_ez_list_insert_begin %d", ret);
            pal_free(w);
        }
        return;
    }
    pal_free(w);
}

void run_job(GW_UNI_MSG_S *msg)
{
    TEMP_JOB_S *job = (TEMP_JOB_S *)msg->data;
    THR_TEMP_MGR_S *m = mgr();
    if (job == nullptr || m == nullptr) {
        return;
    }
    THR_INFO_S *thr = job->hdl->thr;
    uint32_t begin = now_s();
    PR_DEBUG("run temp %p in thread idx %u BEGIN", (void *)job->cb, (unsigned)thr->idx);
    thr->last_cb = job->cb;
    ModuleStartTmMsg(thr->tm_msg_check_exe_time, GW_THREAD_TEMP_WATCHDOG_MS, TIMER_ONCE);

    job->cb(job->hdl, job->arg);

    thr->last_cb = nullptr;
    ModuleStopTmMsg(thr->tm_msg_check_exe_time);
    PR_DEBUG("run temp %p in thread idx %u END use (%u)s", (void *)job->cb, (unsigned)thr->idx,
             (unsigned)(now_s() - begin));

    pal_mutex_lock(m->mutex);
    thr->exe_time = now_s();
    uint32_t num = 0;
    ModuleGetMsgNum(thr->module, &num); // the finished job included
    if (num > 1) {
        PR_DEBUG("num:%d to exe", (int)num);
    } else {
        put_thread(m, job->hdl);
        start_waiting(m);
    }
    pal_mutex_unlock(m->mutex);
    pal_free(job);
}

int add_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb, void *arg)
{
    THR_TEMP_MGR_S *m = mgr();
    pal_mutex_lock(m->mutex);
    int ret = start_job(m, hdl, cb, arg);
    if (ret != 0) {
        PR_DEBUG("no avail thr, wait");
        TEMP_JOB_S *w = (TEMP_JOB_S *)pal_malloc(sizeof(TEMP_JOB_S));
        if (w == nullptr) {
            PR_ERR("Malloc Fails %d", (int)sizeof(TEMP_JOB_S));
            pal_mutex_unlock(m->mutex);
            return -3;
        }
        w->cb = cb;
        w->arg = arg;
        w->hdl = hdl;
        ret = gw_ez_list_insert_end(m->wait_list, w);
        if (ret != 0) {
            PR_ERR("gw_ez_list_insert_end %d", ret);
            pal_free(w);
        }
    }
    pal_mutex_unlock(m->mutex);
    return 0;
}

void delay_check(GW_TM_MSG_S *tm_msg)
{
    (void)tm_msg;
    THR_TEMP_MGR_S *m = mgr();
    if (m == nullptr) {
        return;
    }
    pal_mutex_lock(m->mutex);
    uint32_t num = 0;
    gw_ez_list_get_num(m->delay_list, &num);
    PR_DEBUG("check delay task num=%d", (int)num);
    if (num == 0) {
        pal_mutex_unlock(m->mutex);
        PR_DEBUG("no delay task");
        return;
    }
    void *elem = nullptr;
    gw_ez_list_pop_begin(m->delay_list, &elem);
    if (num == 1) {
        m->next_due = 0;
    } else {
        void *first = nullptr;
        gw_ez_list_get_begin(m->delay_list, &first);
        m->next_due = ((TEMP_DELAY_JOB_S *)first)->due;
    }
    uint32_t next_due = m->next_due;
    pal_mutex_unlock(m->mutex);

    TEMP_DELAY_JOB_S *d = (TEMP_DELAY_JOB_S *)elem;
    if (d != nullptr) {
        add_job(d->hdl, d->cb, d->arg);
        pal_free(d);
    }
    if (next_due != 0) {
        uint32_t now = now_s();
        uint32_t wait = now < next_due ? (next_due - now) * 1000u : 100u;
        PR_DEBUG("check delay task wait %u", (unsigned)wait);
        ModuleStartTmMsg(m->delay_tm_msg, wait, TIMER_ONCE);
    }
}

} // namespace

int gw_thread_pool_temp_init(const GW_THREAD_POOL_TEMP_CFG_S *cfg)
{
    if (cfg == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (mgr() != nullptr) {
        return 0;
    }
    pal_mutex_lock(init_lock());
    if (mgr() != nullptr) {
        pal_mutex_unlock(init_lock());
        return 0;
    }
    THR_TEMP_MGR_S *m = (THR_TEMP_MGR_S *)pal_calloc(1, sizeof(THR_TEMP_MGR_S));
    int ret = 0;
    if (m == nullptr) {
        PR_ERR("Malloc Fails %d", (int)sizeof(THR_TEMP_MGR_S));
        pal_mutex_unlock(init_lock());
        return -3;
    }
    qx_list_init(&m->threads);
    ret = pal_mutex_create_init(&m->mutex);
    if (ret != 0) {
        PR_ERR("kora_hal_mutex_create_init fail:%d  ", ret);
        pal_free(m);
        pal_mutex_unlock(init_lock());
        return ret;
    }
    ret = gw_thread_pool_get(THREAD_POOL_TYPE_FAST, &s_idle_req, &m->thr_hdl);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_get fail:%d  ", ret);
        PR_ERR("__init_thread_check fail:%d  ", ret);
    } else {
        PR_DEBUG("not cycle thread");
    }
    m->max = cfg->max;
    m->dft = cfg->dft;
    for (uint8_t i = 0; ret == 0 && i < cfg->dft; i++) {
        TEMP_THREAD_S *t = nullptr;
        ret = create_temp_thread(m, &t);
        if (ret != 0) {
            PR_ERR("__create_temp_thread fail:%d  ", ret);
            break;
        }
        qx_list_add_tail(&t->link, &m->threads);
        m->cur++;
    }
    if (ret == 0) {
        GW_EZ_LIST_PARAM_S param = {free_elem, nullptr};
        ret = gw_ez_list_create(&param, &m->wait_list);
        if (ret != 0) {
            PR_ERR("gw_ez_list_create fail:%d  ", ret);
        }
    }
    if (ret == 0) {
        GW_EZ_LIST_PARAM_S param = {free_elem, delay_before};
        ret = gw_ez_list_create(&param, &m->delay_list);
        if (ret == 0) {
            ret = gw_thread_pool_cr_tm_msg_hand(m->thr_hdl, delay_check, nullptr, &m->delay_tm_msg);
        }
        if (ret != 0) {
            PR_ERR("__init_delay_run fail:%d  ", ret);
        }
        m->next_due = 0;
    }
    if (ret != 0) {
        // Threads already created keep running; their records stay, as they are in use.
        if (m->wait_list != nullptr) {
            gw_ez_list_destroy(m->wait_list);
        }
        if (m->delay_list != nullptr) {
            gw_ez_list_destroy(m->delay_list);
        }
        pal_mutex_release(m->mutex);
        pal_free(m);
    } else {
        __atomic_store_n(&thr_temp_mgr, m, __ATOMIC_RELEASE);
    }
    pal_mutex_unlock(init_lock());
    return ret;
}

int gw_thread_pool_temp_get(GW_THREAD_POOL_TEMP_HDL_S **hdl)
{
    int ret = gw_thread_pool_init();
    if (ret != 0) {
        PR_ERR("gw_thread_pool_init %d", ret);
        return ret;
    }
    if (hdl == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    GW_THREAD_POOL_TEMP_HDL_S *h = (GW_THREAD_POOL_TEMP_HDL_S *)pal_calloc(1, sizeof(GW_THREAD_POOL_TEMP_HDL_S));
    if (h == nullptr) {
        PR_ERR("Malloc Fails %d", (int)sizeof(GW_THREAD_POOL_TEMP_HDL_S));
        return -3;
    }
    h->magic = GW_THREAD_POOL_TEMP_MAGIC;
    *hdl = h;
    return 0;
}

int gw_thread_pool_temp_add(GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb, void *arg)
{
    int ret = check_job_args(hdl, cb);
    if (ret != 0) {
        return ret;
    }
    PR_DEBUG("temp run add %p  %p %x ", (void *)hdl, (void *)cb, (unsigned)(uintptr_t)arg);
    return add_job(hdl, cb, arg);
}

int gw_thread_pool_temp_add_delay(GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb, void *arg, uint32_t delay_s)
{
    int ret = check_job_args(hdl, cb);
    if (ret != 0) {
        return ret;
    }
    PR_DEBUG("temp run add delay %p  %p %x %u", (void *)hdl, (void *)cb, (unsigned)(uintptr_t)arg, (unsigned)delay_s);
    if (delay_s == 0) {
        return add_job(hdl, cb, arg);
    }
    TEMP_DELAY_JOB_S *d = (TEMP_DELAY_JOB_S *)pal_malloc(sizeof(TEMP_DELAY_JOB_S));
    if (d == nullptr) {
        PR_ERR("Malloc err.");
        return -3;
    }
    d->cb = cb;
    d->arg = arg;
    d->hdl = hdl;
    d->due = now_s() + delay_s;
    THR_TEMP_MGR_S *m = mgr();
    pal_mutex_lock(m->mutex);
    ret = gw_ez_list_insert_sort(m->delay_list, d);
    if (ret != 0) {
        pal_mutex_unlock(m->mutex);
        pal_free(d);
        return ret;
    }
    if (m->next_due == 0 || d->due < m->next_due) {
        m->next_due = d->due;
        ModuleStartTmMsg(m->delay_tm_msg, delay_s * 1000u, TIMER_ONCE);
    }
    pal_mutex_unlock(m->mutex);
    return 0;
}

int gw_thread_pool_temp_run_now(GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb, void *arg)
{
    int ret = check_job_args(hdl, cb);
    if (ret != 0) {
        return ret;
    }
    THR_TEMP_MGR_S *m = mgr();
    pal_mutex_lock(m->mutex);
    ret = start_job(m, hdl, cb, arg);
    pal_mutex_unlock(m->mutex);
    return ret;
}

void gw_thread_pool_temp_set_report_cb(GW_THREAD_TEMP_REPORT_CB cb)
{
    s_report_cb = cb;
}

void gw_thread_pool_temp_dump(void)
{
    PR_DEBUG("gw_thread_pool_temp_dump time:%lu", (unsigned long)now_s());
    THR_TEMP_MGR_S *m = mgr();
    if (m == nullptr) {
        return;
    }
    pal_mutex_lock(m->mutex);
    uint32_t wait_num = 0, delay_num = 0;
    gw_ez_list_get_num(m->wait_list, &wait_num);
    gw_ez_list_get_num(m->delay_list, &delay_num);
    PR_DEBUG("thr num cur %d used %d max %d dft %d", m->cur, m->used, m->max, m->dft);
    PR_DEBUG("thr wait_num %d delay_num %d", (int)wait_num, (int)delay_num);
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &m->threads)
    {
        TEMP_THREAD_S *t = qx_list_entry(pos, TEMP_THREAD_S, link);
        uint32_t n = 0;
        ModuleGetMsgNum(t->thr_info.module, &n);
        PR_DEBUG("thread flag %d msgNum %d exe time:%lu", (int)t->thr_info.flags, (int)n,
                 (unsigned long)t->thr_info.exe_time);
    }
    pal_mutex_unlock(m->mutex);
}
