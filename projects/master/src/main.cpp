// Entry of the master process: builds the components of the panel application in their fixed
// order, registers each under its name, starts the tick thread and then blocks for good.
//
// The order matters: constructors look up the components built before them ("gpio" and "xipc"
// need "dc", "key" and "led" need "dc_cfg"), the tick thread must run before the cloud adapter
// starts the gateway layer, and "application" comes last so that it finds everything.
#include "cloud.h"
#include "com_bonjour.h"
#include "com_gpio.h"
#include "com_ipc.h"
#include "com_key.h"
#include "com_led.h"
#include "data_center.h"
#include "ethtftp.h"
#include "ethudp.h"
#include "kv_storage.h"
#include "main_app.h"
#include "nubra_assert.h"
#include "nubra_md.h"
#include "panel_pc_layout.h"
#include "panel_startup.h"
#include "pkl_root.h"
#include "pkl_wired_if.h"
#include "process_utils.h"
#include "quarn_ipc.h"
#include "quarn_log.h"
#include "quarn_log_file.h"
#include "quarn_utilities.h"
#include "stTask.h"
#include "xipc.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>

#include <thread>

int main(int, char **)
{
    // One malloc arena for all threads: the process's threads allocate little and seldom, and a
    // heap of its own for each (the C library's default) holds resident pages that sit idle.
    mallopt(M_ARENA_MAX, 1);
#ifdef PANEL_PC_BUILD
    pkl_wired_prepare(); // before the root's carrier file, which is the chosen interface's
    pkl_root_prepare();
    app::panel_pc_layout();
    app::panel_pc_remove_ipc_at_end();
#endif
    stTask_init();
    quarn_ipc_msgq_init();
    quarn_log_start();
    char wired_if[PKL_IFNAME_MAX];
    pkl_wired_ifname(wired_if);
    quarn_get_mac(quarn_mac_text, wired_if);
    QUARN_DBG(QUARN_BLUE, "mac[%s]", quarn_mac_text);

    nubra::MD::reg(new com::Com_IPC("master", "/customer/pro", 109, "/tmp/master", true), "master");
    nubra::MD::reg(new com::Com_Bonjour(), "bonjour");
    nubra::MD::reg(new app::Data_center("/customer/hausgear/quarniot.db"), "dc");
    nubra::MD::reg(new app::Data_center("/customer/hausgear/quarncfg.db"), "dc_cfg");

    // The installer service: discovery first, then the TFTP server, only in work mode with the
    // Ethernet carrier up. Otherwise neither starts, now or later. The discovery's start retries
    // until its socket is set up (an address on the wired interface, the multicast group joined),
    // which may never happen: it runs on a thread of its own, so the rest of the panel (the key
    // that leaves this mode, the signal that stops the process, the gateway) starts all the same.
    {
        auto *cfg = dynamic_cast<app::Data_center *>(nubra::MD::get("dc_cfg"));
        if (cfg && cfg->read_cfgWorkmode() && app::Data_center::get_carrier_stat())
            app::installer_start();
    }

    app::quarn_mark_ver();
    app::ota_init();

    nubra::MD::reg(new nubra::Process_utils(SIGINT), "process");
    nubra::Process_utils::set_store_sync_hook(gw_storage_sync_close);
    NUBRA_ASSERT(mu_process_reg("/customer/bin/omvex", "", true, ""));
    nubra::MD::reg(new xipc::Xipc(), "xipc");
    nubra::MD::reg(new com::Com_gpio(), "gpio");
    nubra::MD::reg(new com::Com_LED(), "led");
    nubra::MD::reg(new com::Com_KEY(), "key");

    std::thread tick(app::tick_thread_loop);
    pthread_setname_np(tick.native_handle(), "panel_tick");

    nubra::MD::reg(new app::Cloud(), "cloud");
    nubra::MD::reg(new app::Main_app(), "application");

    tick.join();
    for (;;)
        select(0, nullptr, nullptr, nullptr, nullptr);
    return 0;
}
