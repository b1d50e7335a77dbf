// The engineering DP engine's module state and start.
#include "engr_smart_frame.h"

#include "com_mmod.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"

#include <string.h>

namespace {

#define ENGR_SF_SWEEP_MS 200u
#define ENGR_SF_MSG_NUM 3

struct engr_sf_state {
    uint16_t msg_id[ENGR_SF_MSG_NUM]; // command, scene panel, sweep; 0xFFFF while not registered
    CMMOD_TM_MSG_S *sync_tm;
    CMMOD_TM_MSG_S *sweep_tm;
    uint32_t serial;
    bool serial_set;
    MUTEX_HANDLE mutex;
    bool inited;
};

engr_sf_state s_sf;

void proc_cmd(GW_UNI_MSG_S *)
{
}

void proc_scene_panel(GW_UNI_MSG_S *)
{
}

void proc_sweep(GW_UNI_MSG_S *)
{
}

void sync_task(CMMOD_TM_MSG_S *)
{
}

void sweep_tick(CMMOD_TM_MSG_S *tm)
{
    uint8_t zero[8] = {0};
    cmmod_post_msg_malloc(s_sf.msg_id[2], zero, sizeof zero);
    (void)tm;
}

} // namespace

int engr_smart_frame_init(void)
{
    if (s_sf.inited) {
        PR_ERR("smart frame inited");
        return 0;
    }
    int rt = pal_sw_timer_init();
    if (rt != 0) {
        PR_ERR("timer_init fail:%d", rt);
        return rt;
    }
    rt = cmmod_init();
    if (rt != 0) {
        PR_ERR("cmmod_init fail:%d", rt);
        return rt;
    }
    memset(&s_sf, 0, sizeof s_sf);
    rt = pal_mutex_create_init(&s_sf.mutex);
    if (rt != 0) {
        PR_ERR("mutex init fail:%d", rt);
        return rt;
    }
    const GW_MSG_HANDLER handlers[ENGR_SF_MSG_NUM] = {proc_cmd, proc_scene_panel, proc_sweep};
    for (int i = 0; i < ENGR_SF_MSG_NUM; i++)
        s_sf.msg_id[i] = 0xFFFF;
    for (int i = 0; i < ENGR_SF_MSG_NUM && rt == 0; i++) {
        rt = cmmod_reg_msgcb(handlers[i], &s_sf.msg_id[i]);
        if (rt != 0) {
            PR_ERR("reg_msgcb fail:%d %d", i, rt);
            s_sf.msg_id[i] = 0xFFFF;
        }
    }
    if (rt == 0) {
        rt = cmmod_cr_tm_msg_hand(sync_task, nullptr, &s_sf.sync_tm);
        if (rt == 0)
            rt = cmmod_cr_tm_msg_hand(sweep_tick, nullptr, &s_sf.sweep_tm);
        if (rt != 0)
            PR_ERR("cr_tm_msg_hand fail:%d %d", s_sf.sync_tm ? 1 : 0, rt);
    }
    if (rt == 0)
        rt = cmmod_start_tm_msg(s_sf.sweep_tm, ENGR_SF_SWEEP_MS, TIMER_CYCLE);
    if (rt != 0) {
        for (int i = 0; i < ENGR_SF_MSG_NUM; i++) {
            if (s_sf.msg_id[i] != 0xFFFF)
                cmmod_unreg_msgcb(s_sf.msg_id[i]);
            s_sf.msg_id[i] = 0xFFFF;
        }
        if (s_sf.sync_tm)
            cmmod_release_tm_msg(s_sf.sync_tm);
        if (s_sf.sweep_tm)
            cmmod_release_tm_msg(s_sf.sweep_tm);
        s_sf.sync_tm = s_sf.sweep_tm = nullptr;
        pal_mutex_release(s_sf.mutex);
        return rt;
    }
    s_sf.inited = true;
    return 0;
}

int engr_smart_frame_inited(void)
{
    return s_sf.inited ? 1 : 0;
}

uint32_t engr_sf_get_serial_no(void)
{
    if (!s_sf.mutex)
        return 0;
    pal_mutex_lock(s_sf.mutex);
    if (!s_sf.serial_set) {
        s_sf.serial = (uint32_t)kora_hal_random_range(65535);
        s_sf.serial_set = true;
    }
    uint32_t n = s_sf.serial++;
    pal_mutex_unlock(s_sf.mutex);
    return n;
}

int engr_dp_rept_pre_handle_register(void)
{
    return 0;
}
