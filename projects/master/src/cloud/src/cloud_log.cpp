// The gateway log file and the log-upload callbacks of the cloud adapter.
#include "cloud.h"

#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "quarn_log.h"
#include "quarn_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

// Copies the archive's path into buf (at most size bytes with the NUL).
void put_archive_path(char *buf, int size)
{
    if (buf && size > 0)
        snprintf(buf, (size_t)size, "%s", CLOUD_LOG_ARCHIVE);
}

} // namespace

void Cloud::log_truncate_check(bool *retry)
{
    std::string path = pkl_path_s(CLOUD_GW_LOG_FILE);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        QUARN_LOG_I("Could not get log file size: %s", strerror(errno));
        return;
    }
    if (st.st_size <= log_size_limit && !*retry)
        return;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        QUARN_LOG_I("Open QuarnLog Error: %s", strerror(errno));
        *retry = true;
        return;
    }
    if (flock(fd, LOCK_EX) != 0) {
        QUARN_LOG_I("Failed to lock log file: %s", strerror(errno));
        close(fd);
        *retry = true;
        return;
    }
    if (ftruncate(fd, 0) != 0)
        QUARN_LOG_I("Failed to truncate log file: %s", strerror(errno));
    else
        QUARN_LOG_I("Cleared QuarnLog! Previous Size: %d", (int)st.st_size);
    flock(fd, LOCK_UN);
    close(fd);
    *retry = false;
}

int Cloud::log_truncate_timer_start()
{
    // The period runs on the gateway layer's monotonic clock: a cyclic software timer posts one
    // tick per period and the thread checks once per tick.
    if (kora_hal_semaphore_create_init(&log_tick, 0, 1) != 0 ||
        pal_sw_timer_create([](TIMER_ID, void *sem) { kora_hal_semaphore_post((SEM_HANDLE)sem); }, log_tick,
                            &log_timer) != 0 ||
        sys_start_timer(log_timer, CLOUD_LOG_CHECK_S * 1000u, TIMER_CYCLE) != 0) {
        QUARN_LOG_E("log truncate timer not started");
        return -1;
    }
    return 0;
}

void *pthread_quarn_log_truncate(void *arg)
{
    Cloud *cloud = static_cast<Cloud *>(arg);
    bool retry = false;
    for (;;) {
        if (kora_hal_semaphore_wait(cloud->log_tick, PAL_SEM_WAIT_FOREVER) != 0)
            continue;
        cloud->log_truncate_check(&retry);
    }
    return nullptr;
}

int __log_upg_get_name_cb(char *buf, int size)
{
    QUARN_LOG_W("log upd get name");
    if (quarn_log_pack(size, 0) != 0) {
        QUARN_LOG_E("compres1sKoraFile failed");
        return -1;
    }
    put_archive_path(buf, size);
    return 0;
}

void __log_upg_fin_cb()
{
    QUARN_LOG_W("log upd finished");
}

int __gw_local_log_path_cb(char *buf, int size)
{
    QUARN_DBG(QUARN_BLUE, "gw fetch local log callback,len[%d", size);
    if (quarn_log_pack(size, 0) != 0) {
        QUARN_LOG_E("compressKoraFi1le1 failed");
        return -1;
    }
    put_archive_path(buf, size);
    return 0;
}

int __engr_local_log_path_cb(char *buf, int size)
{
    QUARN_DBG(QUARN_BLUE, "gw fetch local log callback,len[%d]", size);
    if (quarn_log_pack(size, 1) != 0) {
        QUARN_LOG_E("compressKoraFile failed");
        return -1;
    }
    put_archive_path(buf, size);
    return 0;
}

} // namespace app
