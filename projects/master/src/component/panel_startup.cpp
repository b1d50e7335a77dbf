/*
 * Start-up steps that record the version, finish an update flagged in the settings, and run the
 * installer's servers on a detached thread.
 */
#include "panel_startup.h"

#include "data_center.h"
#include "ethtftp.h"
#include "ethudp.h"
#include "nubra_md.h"
#include "pkl_cmd.h"
#include "quarn_log.h"
#include "quarn_utilities.h"

#include <pthread.h>
#include <unistd.h>

#include <thread>

namespace app {

void quarn_mark_ver()
{
    pkl_system("echo " PANEL_APP_VERSION "  > " PANEL_VERSION_FILE);
    QUARN_LOG_I("IOT version: %s", PANEL_APP_VERSION);
}

void ota_init(int wait_s)
{
    auto *dc_cfg = static_cast<Data_center *>(nubra::MD::get("dc_cfg"));
    if (!dc_cfg || !dc_cfg->read_cfgOtaUpdate(true))
        return;
    int wait = wait_s, printed = 0;
    // The flag is read afresh before each sleep, so 32 allows at most 32 sleeps and 0 goes
    // straight on.
    while (wait > 0 && dc_cfg->read_cfgOtaUpdate(true)) {
        QUARN_LOG_I("pro updating..............[%d]", printed++);
        sleep(1);
        wait--;
    }
    if (dc_cfg->read_cfgWorkmode()) {
        report_ota_result_by_db(1);
    }
    // A flag left set would make the next start wait and reboot again.
    dc_cfg->db_clearCfgFlag(dc_cfg->item_ota_update);
    dc_cfg->db_clearCfgFlag(dc_cfg->item_ota_reboot);
    quarn_reboot();
}

void installer_start()
{
    std::thread t([] {
        ethudp_server_start(); // returns once its socket is set up
        ethtftp_server_start();
    });
    // Named before detach(), after which t no longer refers to the thread.
    pthread_setname_np(t.native_handle(), "inst_start");
    t.detach();
}

} // namespace app
