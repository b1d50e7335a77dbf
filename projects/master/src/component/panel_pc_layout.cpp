#include "panel_pc_layout.h"

#include "com_ipc.h"
#include "com_led.h"
#include "ethudp.h"
#include "pkl_cmd.h"
#include "pkl_root.h"
#include "process_utils.h"
#include "quarn_ipc.h"
#include "quarn_log_client.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

namespace app {

namespace {

#ifdef PANEL_PC_BUILD
// The product id has the 16 characters the gateway's description record keeps: a longer one would
// never match the stored one again, and every start of an activated gateway would reset it. The
// engineering product id is the gateway's own in the installer's mode, which starts without one.
const char k_app_config[] = "{\n"
                            "  \"product_name\": \"Quarn智慧中控屏\",\n"
                            "  \"product_model\": \"QX-P10\",\n"
                            "  \"pid\": \"qxpanel000000001\",\n"
                            "  \"pid_engr\": \"qxpanelengr00001\",\n"
                            "  \"storage_path\": \"/customer/kora/\",\n"
                            "  \"log_path\": \"/customer/log/\",\n"
                            "  \"cache_path\": \"/tmp/kora_cache/\",\n"
                            "  \"bin_path\": \"/customer/bin/\",\n"
                            "  \"backup_path\": \"/customer/kora_bak/\",\n"
                            "  \"sync_systime\": 1,\n"
                            "  \"kora\": {\n"
                            "    \"zigbee\": {\"dev_name\": \"/dev/ttyS1\", \"cts\": 1, \"thread_mode\": 1}\n"
                            "  }\n"
                            "}\n";

// The outside addresses of a PC run point at loopback, so that it pings and queries no host beyond
// this machine unless a person sets one. The files show the settings with their values.
const char k_netcheck[] = "{\n"
                          "  \"ping_targets\": [\"127.0.0.1\"],\n"
                          "  \"ntp_host\": \"127.0.0.1\"\n"
                          "}\n";
// The maker's log server and device registration: on loopback, so that a PC run asks no name
// server for them.
const char k_logserver[] = "{\n"
                           "  \"log_host\": \"127.0.0.1\",\n"
                           "  \"register_host\": \"127.0.0.1\"\n"
                           "}\n";
// Not the discovery port itself (3341): the test frame would come back to the master's own socket.
const char k_installer[] = "{\n"
                           "  \"test_ip\": \"127.0.0.1\",\n"
                           "  \"test_port\": 3342\n"
                           "}\n";

// The SoftAP configuration server's address on a PC: a loopback address of its own, as the board's
// SoftAP has one (192.168.176.1). Before activation LAN control binds the wired link's address, and
// both servers listen on TCP 6668: on that address (or on 127.0.0.1 where the wired link is
// loopback) the one that bound first would hold the port. Every 127.x.y.z address is local without
// being configured, in the machine's network namespace as in a test's.
const char k_softap_address[] = "127.0.176.1";
#define PC_NETCFG_FILE "/appconfigs/netcfg.json"

std::string read_text(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return text;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 16384)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Gives the SoftAP server its own address in the network-configuration settings: a new file names
// it; a file without "softap_address" gets it, unless it names an interface other than loopback
// (the first runs wrote "softap_interface": "lo", whose 127.0.0.1 is LAN control's address where
// the wired link is loopback). Its other settings are kept.
int softap_address_setting()
{
    std::string line = std::string("{\"softap_address\":\"") + k_softap_address + "\"}\n";
    std::string path = pkl_path_s(PC_NETCFG_FILE);
    if (access(path.c_str(), F_OK) != 0)
        return pkl_root_write_new(PC_NETCFG_FILE, line.c_str(), 0644);
    cJSON *doc = cJSON_Parse(read_text(path).c_str());
    if (!cJSON_IsObject(doc)) {
        cJSON_Delete(doc);
        return 0; // not ours to mend: the server reads its defaults
    }
    const cJSON *ifn = cJSON_GetObjectItemCaseSensitive(doc, "softap_interface");
    bool keep = cJSON_GetObjectItemCaseSensitive(doc, "softap_address") ||
                (cJSON_IsString(ifn) && strcmp(ifn->valuestring, "lo") != 0);
    int rc = 0;
    if (!keep) {
        cJSON_AddStringToObject(doc, "softap_address", k_softap_address);
        char *text = cJSON_PrintUnformatted(doc);
        std::string tmp = path + ".new";
        FILE *f = text ? fopen(tmp.c_str(), "we") : nullptr;
        rc = f && fprintf(f, "%s\n", text) > 0 ? 0 : -1;
        if (f && fclose(f) != 0)
            rc = -1;
        if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0)
            rc = -1;
        if (rc != 0)
            unlink(tmp.c_str());
        cJSON_free(text);
    }
    cJSON_Delete(doc);
    return rc;
}

// Removes the objects only; the process is about to end, so nothing of its memory is freed here.
void remove_system_v_objects()
{
    int q = quarn_ipc_msgq_id();
    if (q >= 0)
        msgctl(q, IPC_RMID, nullptr);
    auto *ipc = dynamic_cast<com::Com_IPC *>(nubra::MD::get("master"));
    if (ipc && ipc->shm_id() >= 0)
        shmctl(ipc->shm_id(), IPC_RMID, nullptr);
}

bool s_remove_at_end = false;

void end_after_recorded_reboot(const char *)
{
    // A reboot would end the panel's programs with the master: they end here as well, or each
    // run would leave its UI program behind.
    if (auto *p = dynamic_cast<nubra::Process_utils *>(nubra::MD::get("process")))
        p->kill_all();
    remove_system_v_objects();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}
#endif

} // namespace

int panel_pc_layout()
{
#ifdef PANEL_PC_BUILD
    if (pkl_root_get()[0] == '\0')
        return 0; // never over the real machine
    int rc = pkl_root_write_new("/appconfigs/config_pro.json", k_app_config, 0644);
    rc |= pkl_root_write_new("/appconfigs/dev.cfg", "1\n", 0644);
    rc |= pkl_root_write_new(COM_LED_SETTINGS_FILE, k_netcheck, 0644);
    rc |= pkl_root_write_new(ETHUDP_SETTINGS_FILE, k_installer, 0644);
    rc |= pkl_root_write_new(QUARN_SERVER_SETTINGS_FILE, k_logserver, 0644);
    rc |= softap_address_setting();
    return rc ? -1 : 0;
#else
    return 0;
#endif
}

void panel_pc_remove_ipc_at_end()
{
#ifdef PANEL_PC_BUILD
    if (pkl_root_get()[0] == '\0')
        return; // never over the real machine
    s_remove_at_end = true;
    nubra::Process_utils::set_shutdown_hook(remove_system_v_objects);
    pkl_cmd_set_end_hook(end_after_recorded_reboot);
    atexit(remove_system_v_objects);
#endif
}

void panel_pc_remove_ipc_now()
{
#ifdef PANEL_PC_BUILD
    if (s_remove_at_end)
        remove_system_v_objects();
#endif
}

} // namespace app
