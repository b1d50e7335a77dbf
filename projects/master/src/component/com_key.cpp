#include "com_key.h"

#include "data_center.h"
#include "kora_iot_api.h"
#include "panel_pc_layout.h"
#include "pkl_root.h"
#include "process_utils.h"
#include "quarn_log.h"
#include "quarn_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace com {

namespace {
std::atomic<key_ui_write_fn> s_ui_write{nullptr};
} // namespace

void Com_KEY::set_ui_write(key_ui_write_fn fn)
{
    s_ui_write.store(fn);
}

int64_t com_key_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

Com_KEY::Com_KEY(bool start_thread)
    : dc_cfg(static_cast<app::Data_center *>(nubra::MD::get("dc_cfg"))), key_start(com_key_now_ns())
{
    if (!start_thread)
        return;
    pthread_t th;
    if (pthread_create(&th, nullptr, &Com_KEY::pthread_key_check, this) != 0)
        nubra::Process_utils::exit("key thread not started", -1);
    pthread_setname_np(th, "key_reader");
    pthread_detach(th);
}

key_action Com_KEY::key_event(int value, int64_t now_ns)
{
    switch (value) {
    case KEY_VAL_REPEAT:
        if (!key_held) {
            key_counting = 0; // an auto-repeat ends any press series
            key_start = now_ns;
            key_held = 1;
            key_reset_done = 0;
            return KEY_ACT_NONE;
        }
        key_elapsed_ms = (now_ns - key_start) / 1000000;
        fprintf(stderr, "[%s:%d] elapsed = %lld\n", quarn_log_base_name(__FILE__), __LINE__,
                (long long)key_elapsed_ms);
        if (key_elapsed_ms > COM_KEY_HOLD_MS && !key_reset_done) {
            key_reset_done = 1;
            return KEY_ACT_FACTORY_RESET;
        }
        return KEY_ACT_NONE;
    case KEY_VAL_PRESS:
        if (!key_counting) {
            key_counting = 1;
            key_start = now_ns;
            key_press_count = 1;
        } else {
            key_elapsed_ms = (now_ns - key_start) / 1000000;
            fprintf(stderr, "[%s:%d] elapsed = %lld\n", quarn_log_base_name(__FILE__), __LINE__,
                    (long long)key_elapsed_ms);
            if (key_elapsed_ms > COM_KEY_SERIES_MS) {
                // The series is over; this press is not counted, the next one starts a new series.
                key_start = now_ns;
                key_counting = 0;
                key_press_count = 0;
            } else if (++key_press_count > COM_KEY_SWITCH_PRESSES) {
                return KEY_ACT_SWITCH_MODE;
            }
        }
        QUARN_LOG_D("keypresscnt[%d] ", key_press_count);
        return KEY_ACT_NONE;
    default:
        QUARN_LOG_D("key released...............");
        if (key_held) {
            key_start = now_ns;
            key_held = 0;
        }
        return KEY_ACT_NONE;
    }
}

void Com_KEY::factory_reset()
{
    QUARN_LOG_W("LED_blink gw has been reset");
    if (dc_cfg) {
        dc_cfg->reset_pending = true;
        dc_cfg->z8_dbRam_writeItem(dc_cfg->const_db_table_cfg, dc_cfg->item_engr_finished,
                                   cJSON_CreateFalse(), DAS_LOCAL, true);
    }
    if (key_ui_write_fn ui_write = s_ui_write.load()) {
        cJSON *items = cJSON_CreateObject();
        cJSON_AddNullToObject(items, "set_3c");
        ui_write(items);
    }
    sleep(3);
    quarnLogDup(COM_KEY_RESET_LOG);
    QUARN_LOG_W("start reset");
    kora_iot_wifi_gw_unregister();
}

void Com_KEY::switch_mode()
{
    QUARN_LOG_W("switch mode............");
    key_press_count = 0;
    if (dc_cfg) {
        bool engr = dc_cfg->quarn_dbRam_read_bool(dc_cfg->const_db_table_cfg, dc_cfg->item_workmode);
        dc_cfg->z8_dbRam_writeItem(dc_cfg->const_db_table_cfg, dc_cfg->item_workmode,
                                   cJSON_CreateBool(!engr), DAS_LOCAL, true);
        dc_cfg->z8_dbRam_writeItem(dc_cfg->const_db_table_cfg, dc_cfg->item_switch_mode,
                                   cJSON_CreateTrue(), DAS_LOCAL, false);
    }
    sleep(1);
    // As at the other ends: the panel's programs (the UI) killed, the stores synced, then the
    // whole process group signalled; the process does not outlive it.
    if (auto *p = dynamic_cast<nubra::Process_utils *>(nubra::MD::get("process")))
        p->shutdown();
    // Without the process registry: the settings are stored; other threads keep running, so leave
    // without static destructors (a PC removes its System V objects first, as at any other end).
    app::panel_pc_remove_ipc_now();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

void *Com_KEY::pthread_key_check(void *self)
{
    static_cast<Com_KEY *>(self)->key_loop();
    return nullptr;
}

void Com_KEY::key_loop()
{
    int fd = open(pkl_path_s(COM_KEY_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        QUARN_LOG_E("open key event fail");
        nubra::Process_utils::exit("open key event fail", -1);
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    for (;;) {
        int n = poll(&pfd, 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            QUARN_LOG_D("error");
            close(fd);
            return;
        }
        if (n == 0)
            continue;
        struct input_event ev;
        ssize_t r = read(fd, &ev, sizeof(ev));
        if (r != (ssize_t)sizeof(ev) || ev.type != EV_KEY)
            continue;
        QUARN_LOG_D("key_event.value = %d", ev.value);
        switch (key_event(ev.value, com_key_now_ns())) {
        case KEY_ACT_FACTORY_RESET:
            factory_reset();
            break;
        case KEY_ACT_SWITCH_MODE:
            switch_mode();
        case KEY_ACT_NONE:
            break;
        }
    }
}

} // namespace com
