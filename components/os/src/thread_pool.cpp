// Thread pool: the fast and normal pool threads and self threads, each a module.
#include "thread_pool.h"

#include "os_init_lock.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool_temp.h"

#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#define THRD_ID_MSG_KIND 1

typedef struct self_thread_s {
    struct self_thread_s *next;
    struct self_thread_s *prev;
    GW_THREAD_POOL_HDL_S hdl;
} SELF_THREAD_S;

typedef struct {
    GW_THREAD_POOL_HDL_S *fast;
    uint8_t fast_num;
    uint8_t fast_next;
    GW_THREAD_POOL_HDL_S *normal;
    uint8_t normal_num;
    uint8_t normal_next;
    SELF_THREAD_S *self_head;
    uint8_t self_num;
    uint8_t self_cnt;
    MUTEX_HANDLE mutex;
} THREAD_POOL_MGR_S;

typedef struct {
    uint8_t kind;
    GW_THREAD_POOL_HDL_S *hdl;
} THRD_ID_MSG_S;

GW_THREAD_POOL_CFG_S s_cfg = {1, 2, 2, 8};
THREAD_POOL_MGR_S *volatile s_mgr = nullptr;

MUTEX_HANDLE init_lock()
{
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

THREAD_POOL_MGR_S *mgr()
{
    return __atomic_load_n(&s_mgr, __ATOMIC_ACQUIRE);
}

int check_hdl(GW_THREAD_POOL_HDL_S *hdl)
{
    if (hdl == nullptr) {
        PR_ERR("hdl is null");
        return -2;
    }
    if (hdl->magic != GW_THREAD_POOL_MAGIC) {
        PR_ERR("hdl magic num err %u", (unsigned)hdl->magic);
        return -2;
    }
    return 0;
}

#define CHECK_HDL(hdl)                                                                                  \
    do {                                                                                                \
        int check_ret_ = check_hdl(hdl);                                                                \
        if (check_ret_ != 0) {                                                                          \
            PR_ERR("call %s return %d", "__check_hdl(hdl)", check_ret_);                                \
            return check_ret_;                                                                          \
        }                                                                                               \
    } while (0)

void thrd_id_handler(GW_UNI_MSG_S *msg)
{
    if (msg == nullptr || msg->data == nullptr) {
        PR_ERR("Invalid Param");
        return;
    }
    THRD_ID_MSG_S *m = (THRD_ID_MSG_S *)msg->data;
    if (m->kind == THRD_ID_MSG_KIND) {
        uintptr_t id = 0;
        gw_thread_pool_get_cur_thrd_id(&id);
        __atomic_store_n(&m->hdl->thrd_id, id, __ATOMIC_RELEASE);
        PR_DEBUG("get thread id:%p ", (void *)id);
    }
    pal_free(m);
}

void ask_thrd_id(GW_THREAD_POOL_HDL_S *hdl)
{
    int ret = gw_thread_pool_reg_msgcb(hdl, thrd_id_handler, &hdl->thrd_id_msg_id);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_reg_msgcb fail:%d  ", ret);
        return;
    }
    THRD_ID_MSG_S *m = (THRD_ID_MSG_S *)pal_malloc(sizeof(THRD_ID_MSG_S));
    if (m == nullptr) {
        return;
    }
    m->kind = THRD_ID_MSG_KIND;
    m->hdl = hdl;
    ret = gw_thread_pool_post_msg(hdl, hdl->thrd_id_msg_id, m, sizeof(*m));
    if (ret != 0) {
        PR_ERR("gw_thread_pool_post_msg fail:%d  ", ret);
        pal_free(m);
    }
}

void fill_hdl(GW_THREAD_POOL_HDL_S *hdl, MODULE_HANDLE module, uint8_t type)
{
    hdl->magic = GW_THREAD_POOL_MAGIC;
    hdl->module = module;
    hdl->thrd_id = 0;
    hdl->type = type;
    hdl->thrd_id_msg_id = GW_MSG_ID_INVALID;
}

int create_threads(uint8_t type, uint8_t num, GW_THREAD_POOL_HDL_S **out)
{
    GW_THREAD_POOL_HDL_S *hdls = (GW_THREAD_POOL_HDL_S *)pal_calloc(num == 0 ? 1 : num, sizeof(GW_THREAD_POOL_HDL_S));
    if (hdls == nullptr) {
        PR_ERR("Malloc Fails %d", (int)(num * sizeof(GW_THREAD_POOL_HDL_S)));
        return -3;
    }
    for (uint8_t i = 0; i < num; i++) {
        char name[16];
        snprintf(name, sizeof(name), type == THREAD_POOL_TYPE_FAST ? "gw_pool_fast%d" : "gw_pool_nor%d", i);
        THREAD_CFG_T cfg = {8192, (uint8_t)(type == THREAD_POOL_TYPE_FAST ? 4 : 3), name};
        MODULE_HANDLE module = nullptr;
        int ret = CreateModuleAndStart(&module, nullptr, nullptr, &cfg);
        if (ret != 0) {
            // Threads created so far keep running and their thread-id message refers to hdls.
            PR_ERR("CreateModuleAndStart fail:%d  ", ret);
            return ret;
        }
        fill_hdl(&hdls[i], module, type);
        ask_thrd_id(&hdls[i]);
    }
    *out = hdls;
    return 0;
}

int init_mgr(THREAD_POOL_MGR_S **out)
{
    THREAD_POOL_MGR_S *m = (THREAD_POOL_MGR_S *)pal_calloc(1, sizeof(THREAD_POOL_MGR_S));
    if (m == nullptr) {
        PR_ERR("Malloc Fails %d", (int)sizeof(THREAD_POOL_MGR_S));
        return -3;
    }
    int ret = pal_mutex_create_init(&m->mutex);
    if (ret != 0) {
        PR_ERR("kora_hal_mutex_create_init fail:%d  ", ret);
        pal_free(m);
        return ret;
    }
    *out = m;
    return 0;
}

void free_mgr(THREAD_POOL_MGR_S *m)
{
    pal_mutex_release(m->mutex);
    pal_free(m);
}

const char *requester_name(const void *requester)
{
    const char *name = ((const GW_THREAD_POOL_REQ_S *)requester)->name;
    return name != nullptr ? name : "";
}

} // namespace

int gw_thread_pool_set_cfg(const GW_THREAD_POOL_CFG_S *cfg)
{
    if (cfg == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    s_cfg = *cfg;
    return 0;
}

int gw_thread_pool_init(void)
{
    if (mgr() != nullptr) {
        return 0;
    }
    pal_mutex_lock(init_lock());
    if (mgr() != nullptr) {
        pal_mutex_unlock(init_lock());
        return 0;
    }
    THREAD_POOL_MGR_S *m = nullptr;
    int ret = init_mgr(&m);
    if (ret != 0) {
        PR_DEBUG("__init_mgr fail:%d  ", ret);
        pal_mutex_unlock(init_lock());
        return ret;
    }
    ret = create_threads(THREAD_POOL_TYPE_FAST, s_cfg.fast_num, &m->fast);
    if (ret == 0) {
        m->fast_num = s_cfg.fast_num;
        ret = create_threads(THREAD_POOL_TYPE_NORMAL, s_cfg.normal_num, &m->normal);
        m->normal_num = s_cfg.normal_num;
    }
    if (ret != 0) {
        PR_DEBUG("__init_thread_create fail:%d  ", ret);
        free_mgr(m);
        pal_mutex_unlock(init_lock());
        return ret;
    }
    // The temporary pool asks this pool for its fast thread: publish the manager first.
    __atomic_store_n(&s_mgr, m, __ATOMIC_RELEASE);
    GW_THREAD_POOL_TEMP_CFG_S temp_cfg = {s_cfg.temp_default, s_cfg.temp_max};
    ret = gw_thread_pool_temp_init(&temp_cfg);
    if (ret != 0) {
        PR_DEBUG("gw_thread_pool_temp_init fail:%d  ", ret);
        __atomic_store_n(&s_mgr, (THREAD_POOL_MGR_S *)nullptr, __ATOMIC_RELEASE);
        free_mgr(m);
    }
    pal_mutex_unlock(init_lock());
    return ret;
}

int gw_thread_pool_get(uint8_t type, const void *requester, GW_THREAD_POOL_HDL_S **hdl)
{
    int ret = gw_thread_pool_init();
    if (ret != 0) {
        PR_ERR("gw_thread_pool_init %d", ret);
        return ret;
    }
    if (requester == nullptr || hdl == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    THREAD_POOL_MGR_S *m = mgr();
    GW_THREAD_POOL_HDL_S *hdls;
    uint8_t num;
    uint8_t *next;
    if (type == THREAD_POOL_TYPE_FAST) {
        hdls = m->fast;
        num = m->fast_num;
        next = &m->fast_next;
    } else if (type == THREAD_POOL_TYPE_NORMAL) {
        hdls = m->normal;
        num = m->normal_num;
        next = &m->normal_next;
    } else {
        PR_ERR("thread type :%d not support", type);
        return -2;
    }
    if (num == 0) {
        PR_ERR("thread type :%d not support", type);
        return -2;
    }
    pal_mutex_lock(m->mutex);
    uint8_t c = *next;
    *next = (uint8_t)(c + 1);
    uint8_t idx = (uint8_t)(c % num);
    PR_DEBUG("thread type:%d idx:%d md:%d name:%s ", type, idx, *next, requester_name(requester));
    pal_mutex_unlock(m->mutex);
    *hdl = &hdls[idx];
    PR_DEBUG("get thread %d %s ret:%p", type, requester_name(requester), (void *)*hdl);
    return 0;
}

int gw_thread_pool_get_self(const THREAD_CFG_T *cfg, GW_THREAD_POOL_HDL_S **hdl)
{
    int ret = gw_thread_pool_init();
    if (ret != 0) {
        PR_ERR("gw_thread_pool_init %d", ret);
        return ret;
    }
    if (cfg == nullptr || hdl == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    MODULE_HANDLE module = nullptr;
    ret = CreateModuleAndStart(&module, nullptr, nullptr, cfg);
    if (ret != 0) {
        PR_ERR("CreateModuleAndStart fail:%d  ", ret);
        PR_ERR("__create_self_thread fail:%d  ", ret);
        return ret;
    }
    SELF_THREAD_S *rec = (SELF_THREAD_S *)pal_calloc(1, sizeof(SELF_THREAD_S));
    if (rec == nullptr) {
        PR_ERR("Malloc Fails %d", (int)sizeof(SELF_THREAD_S));
        ReleaseModule(module);
        return -3;
    }
    fill_hdl(&rec->hdl, module, THREAD_POOL_TYPE_SELF);
    ask_thrd_id(&rec->hdl);
    THREAD_POOL_MGR_S *m = mgr();
    pal_mutex_lock(m->mutex);
    rec->next = m->self_head;
    if (m->self_head != nullptr) {
        m->self_head->prev = rec;
    }
    m->self_head = rec;
    m->self_num++;
    m->self_cnt++;
    PR_DEBUG("get self thread %d ret:%p", m->self_num, (void *)&rec->hdl);
    pal_mutex_unlock(m->mutex);
    *hdl = &rec->hdl;
    return 0;
}

int gw_thread_pool_get_thrd_id(GW_THREAD_POOL_HDL_S *hdl, uintptr_t *id)
{
    CHECK_HDL(hdl);
    if (id == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    *id = __atomic_load_n(&hdl->thrd_id, __ATOMIC_ACQUIRE);
    return 0;
}

int gw_thread_pool_get_cur_thrd_id(uintptr_t *id)
{
    if (id == nullptr) {
        PR_ERR("Invalid Param");
        return -2;
    }
    *id = (uintptr_t)syscall(SYS_gettid);
    return 0;
}

void gw_thread_pool_dump(GW_THREAD_POOL_HDL_S *hdl)
{
    if (check_hdl(hdl) != 0) {
        return;
    }
    uint32_t n = 0;
    ModuleGetMsgNum(hdl->module, &n);
    PR_DEBUG("thrd type %d msg num %d", hdl->type, (int)n);
}

void gw_thread_pool_dump_all(void)
{
    PR_DEBUG("gw_thread_pool_dump_all");
    THREAD_POOL_MGR_S *m = mgr();
    if (m != nullptr) {
        pal_mutex_lock(m->mutex);
        PR_DEBUG("dump fast thread");
        PR_DEBUG("stat md used %d total %d", m->fast_next, m->fast_num);
        for (uint8_t i = 0; i < m->fast_num; i++) {
            uint32_t n = 0;
            ModuleGetMsgNum(m->fast[i].module, &n);
            PR_DEBUG("thrd idx %d  msg num %d", i, (int)n);
        }
        PR_DEBUG("dump normal thread");
        PR_DEBUG("stat md used %d total %d", m->normal_next, m->normal_num);
        for (uint8_t i = 0; i < m->normal_num; i++) {
            uint32_t n = 0;
            ModuleGetMsgNum(m->normal[i].module, &n);
            PR_DEBUG("thrd idx %d  msg num %d", i, (int)n);
        }
        pal_mutex_unlock(m->mutex);
    }
    PR_DEBUG("dump temp thread");
    gw_thread_pool_temp_dump();
}

int gw_thread_pool_reg_msgcb(GW_THREAD_POOL_HDL_S *hdl, GW_MSG_HANDLER handler, uint16_t *msg_id)
{
    CHECK_HDL(hdl);
    return ModuleRegisterMsgCb(hdl->module, handler, msg_id);
}

int gw_thread_pool_unreg_msgcb(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id)
{
    CHECK_HDL(hdl);
    return ModuleUnregisterMsgCb(hdl->module, msg_id);
}

int gw_thread_pool_post_msg(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id, void *data, uint32_t len)
{
    CHECK_HDL(hdl);
    return ModulePostMessage(hdl->module, msg_id, data, len);
}

int gw_thread_pool_post_msg_malloc(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id, const void *data, uint32_t len)
{
    CHECK_HDL(hdl);
    return ModulePostMessageMalloc(hdl->module, msg_id, data, len);
}

int gw_thread_pool_post_instancy_msg(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id, void *data, uint32_t len)
{
    CHECK_HDL(hdl);
    return ModulePostInstancyMessage(hdl->module, msg_id, data, len);
}

int gw_thread_pool_post_instancy_msg_malloc(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id, const void *data, uint32_t len)
{
    CHECK_HDL(hdl);
    return ModulePostInstancyMessageMalloc(hdl->module, msg_id, data, len);
}

int gw_thread_pool_cr_tm_msg_hand(GW_THREAD_POOL_HDL_S *hdl, GW_TM_MSG_CB cb, void *data, GW_TM_MSG_S **tm_msg)
{
    CHECK_HDL(hdl);
    return ModuleCreateTmMsg(hdl->module, data, cb, tm_msg);
}

int gw_thread_pool_start_tm_msg(GW_THREAD_POOL_HDL_S *hdl, GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type)
{
    (void)hdl;
    return ModuleStartTmMsg(tm_msg, ms, type);
}

int gw_thread_pool_stop_tm_msg(GW_THREAD_POOL_HDL_S *hdl, GW_TM_MSG_S *tm_msg)
{
    (void)hdl;
    return ModuleStopTmMsg(tm_msg);
}

int gw_thread_pool_release_tm_msg(GW_THREAD_POOL_HDL_S *hdl, GW_TM_MSG_S *tm_msg)
{
    (void)hdl;
    ModuleReleaseTmMsg(tm_msg);
    return 0;
}

int gw_thread_pool_get_msg_num(GW_THREAD_POOL_HDL_S *hdl, uint32_t *count)
{
    CHECK_HDL(hdl);
    return ModuleGetMsgNum(hdl->module, count);
}

GW_MSG_HANDLER gw_thread_pool_get_running_cb(GW_THREAD_POOL_HDL_S *hdl)
{
    if (check_hdl(hdl) != 0) {
        PR_ERR("call %s return %d", "__check_hdl(hdl)", -2);
        return nullptr;
    }
    return ModuleGetRunningCb(hdl->module);
}
