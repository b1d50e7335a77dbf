// Zigbee host: entry, start-up order and main loop, the kept configuration, the host path and
// storage tables, the state record and small helpers.
#include "kora_gw_host.h"

#include "kora_gw_host_priv.h"
#include "framework/af-loop-wake.h"
#include "framework/af-main-host.h"
#include "framework/ezsp-host-io.h"
#include "pal_log.h"
#include "pal_system.h"

#include <atomic>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

namespace {

zb_host_cfg s_cfg;
bool s_have_cfg = false;
std::atomic<int> s_started{0};
std::atomic<int> s_stop{0};
Z3_HOST_GLOBALS_S s_glb;
ZG_HOST_PATH_TBL_S s_path;
ZG_HOST_STORAGE_TBL_S s_storage;

void host_log_output(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

// Writes a (dir form: ends in "/") + b into field; -2 when it does not fit.
int put_text(char *field, size_t room, const char *a, const char *b, bool dir_form, bool host_tbl)
{
    char tmp[300];
    const char *sep = "";
    size_t la = strlen(a);
    if (dir_form && (la == 0 || a[la - 1] != '/'))
        sep = "/";
    int n = snprintf(tmp, sizeof(tmp), "%s%s%s", a, sep, b ? b : "");
    memset(field, 0, room);
    if (n < 0 || (size_t)n >= room) {
        if (host_tbl) {
            PR_ERR("ERROR:kora_gw_host_get_config_value_str input string length is too long: %zu > %d.\n",
                   (size_t)(n < 0 ? 0 : n), (int)room - 1);
            PR_ERR("ERROR:kora_gw_host_get_config_value_str input string:%s .\n", tmp);
        } else {
            PR_DEBUG("ERROR:kora_get_config_value_str input string length is too long: %d > %d.\n", n,
                     (int)room - 1);
            PR_DEBUG("ERROR:kora_get_config_value_str input string:%s .\n", tmp);
        }
        return -2;
    }
    memcpy(field, tmp, (size_t)n);
    return 0;
}

// The caller's text when present and not empty, else the default.
const char *pick(const char *given, const char *def, bool host_tbl)
{
    if (given && given[0])
        return given;
    if (host_tbl)
        PR_WARN("user config path is null, will use default value:%s", def);
    return def;
}

} // namespace

Z3_HOST_GLOBALS_S *kora_gw_host_globals(void) { return &s_glb; }

void kora_gw_host_set_net_status(int status)
{
    s_glb.net_status = status;
    PR_DEBUG("set network status %d", status);
}

int kora_gw_host_get_net_status(void) { return s_glb.net_status; }

const zb_host_cfg *kora_gw_host_get_cfg(void) { return s_have_cfg ? &s_cfg : nullptr; }
int kora_gw_host_is_started(void) { return s_started.load(); }
uint8_t kora_gw_host_get_dev_txt_sta(void) { return s_have_cfg ? s_cfg.dev_txt_sta : 1; }
void kora_gw_host_stop_for_test(void)
{
    s_stop = 1;
    af_loop_wake();
}

int kora_gw_host_build_argv(const char *dev_name, int cts, char **argv)
{
    static char k_name[] = "Silicon_host";
    static char k_n[] = "-n";
    static char k_1[] = "1";
    static char k_p[] = "-p";
    int argc = 0;
    argv[argc++] = k_name;
    if (!cts) {
        argv[argc++] = k_n;
        argv[argc++] = k_1;
    }
    argv[argc++] = k_p;
    argv[argc++] = (char *)(dev_name ? dev_name : "");
    argv[argc] = nullptr;
    return argc;
}

int kora_gw_host_main(const zb_host_cfg *cfg)
{
    s_started = 1;
    if (!cfg) {
        printf("kora zigbee host main config pragmas is null\n");
        fflush(stdout);
        return -1;
    }
    memcpy(&s_cfg, cfg, sizeof(s_cfg));
    s_have_cfg = true;
    // The log manager may not exist yet in a child process: the line goes out after it is created.
    int rc = kora_gw_host_start(s_cfg.bin_dir, s_cfg.storage_dir, s_cfg.tmp_dir, s_cfg.backup_dir, &s_cfg,
                                s_cfg.cts);
    return rc;
}

int kora_gw_host_start(const char *bin_dir, const char *storage_dir, const char *tmp_dir, const char *backup_dir,
                       const zb_host_cfg *cfg, int cts)
{
    int level = cfg ? cfg->log_level : LOG_LEVEL_DEBUG;
    if (level > LOG_LEVEL_TRACE)
        level = LOG_LEVEL_TRACE;
    int rc = pal_log_create_manage_and_init(level, 1024, host_log_output);
    if (rc != 0) {
        printf("Error:pal_log_create_manage_and_init err:%d\n", rc);
        fflush(stdout);
        return rc;
    }
    if (cfg)
        PR_DEBUG("zigbee host running %s mode.", cfg->thread_mode ? "thread" : "process");
    pal_log_set_ms_info(1);
    pal_system_sleep(500);

    char dev[65];
    memset(dev, 0, sizeof(dev));
    if (cfg)
        memcpy(dev, cfg->dev_name, sizeof(cfg->dev_name));
    else
        snprintf(dev, sizeof(dev), "%s", "/dev/ttyS1");
    char *argv[6];
    int argc = kora_gw_host_build_argv(dev, cts, argv);
    PR_DEBUG("===============HOST START PARAM START=================");
    for (int i = 0; i < argc; i++)
        PR_DEBUG("argv1[%d] = %s", i, argv[i]);
    PR_DEBUG("===============HOST START PARAM END===================");

    kora_gw_host_proc_init();

    ZG_HOST_PATH_S path = {bin_dir,         storage_dir,         tmp_dir,           backup_dir,
                           "devflag.ini",   "devices.txt",       "devices1.txt",    "zigbeeNetInfo.txt",
                           "zigbeeNetInfo_bak.txt", "zigbee_net_valid_flag", "iaszone.txt"};
    kora_gw_host_operate_register(&path);

    ZG_HOST_STORAGE_S st = {bin_dir,          storage_dir,       tmp_dir,       backup_dir,   "ota-files",
                            "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota", "zb_ncp_ota1", "zb_ncp_ota2", "zb_ncp_ota3"};
    pal_zigbee_host_storage_set(0, &st);

    ZG_HOST_UART_S uart;
    memset(&uart, 0, sizeof(uart));
    memcpy(uart.dev_name, dev, sizeof(uart.dev_name));
    uart.cts = cts ? 1 : 0;
    pal_zigbee_host_uart_set(0, &uart);

    pal_zigbee_host_main_init(0, argc, argv);

    while (!s_stop.load()) {
        kora_gw_host_loop_pass();
        if (!s_stop.load())
            kora_gw_host_loop_wait();
    }
    s_stop = 0;
    kora_gw_host_link_close();
    return 0;
}

namespace {

bool link_readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

} // namespace

int kora_gw_host_loop_pass(void)
{
    int took = kora_gw_host_msg_poll_take(kora_gw_host_msg_gap_ms() == 0);
    pal_zigbee_host_main_loop(0);
    return took;
}

uint32_t kora_gw_host_loop_timeout_ms(bool *watch_link)
{
    uint32_t t = kora_gw_host_msg_idle_ms();
    uint32_t f = kora_af_main_idle_ms();
    if (f < t)
        t = f;
    if (t > 0 && ezsp_io_rx_ready())
        t = 0;
    // A command that may not be taken yet is not watched (it would end every wait at once): the
    // wait ends when the pace allows it. Without one waiting, the socket is watched.
    int sock = kora_gw_host_globals()->recv_sock;
    uint32_t gap = kora_gw_host_msg_gap_ms();
    bool watch = sock >= 0;
    if (watch && gap > 0 && link_readable(sock)) {
        watch = false;
        if (gap < t)
            t = gap;
    }
    if (watch_link)
        *watch_link = watch;
    return t;
}

int kora_gw_host_loop_wait(void)
{
    if (kora_gw_host_msg_counting()) {
        pal_system_sleep(KORA_GW_HOST_PASS_MS);
        return 0;
    }
    // Cleared before the look for work: a signal after it ends the wait below.
    af_loop_wake_clear();
    bool watch = false;
    uint32_t t = kora_gw_host_loop_timeout_ms(&watch);
    if (t == 0)
        return 1;
    struct pollfd p[3];
    int n = 0;
    int wake = af_loop_wake_fd(), line = af_loop_line_fd();
    if (wake >= 0)
        p[n++] = {wake, POLLIN, 0};
    if (line >= 0)
        p[n++] = {line, POLLIN, 0};
    if (watch)
        p[n++] = {kora_gw_host_globals()->recv_sock, POLLIN, 0};
    if (wake < 0 && t > KORA_GW_HOST_PASS_MS)
        t = KORA_GW_HOST_PASS_MS; // no wake-up to wait on: the fixed pass period
    int rc = poll(p, (nfds_t)n, t == KORA_GW_HOST_IDLE_NONE ? -1 : (int)(t > INT32_MAX ? INT32_MAX : t));
    if (rc < 0 && errno != EINTR)
        pal_system_sleep(KORA_GW_HOST_PASS_MS); // never a busy loop on a broken descriptor
    return rc > 0 ? 1 : 0;
}

int kora_gw_host_set_path(const ZG_HOST_PATH_S *p)
{
    if (!p) {
        PR_ERR("kora_gw_host_set_path host_dir is null");
        return -2;
    }
    ZG_HOST_PATH_TBL_S &t = s_path;
    const char *bin = pick(p->bin_dir, "/kora/", true);
    const char *sto = pick(p->storage_dir, "./", true);
    const char *tmp = pick(p->tmp_dir, "/tmp/", true);
    const char *bak = pick(p->backup_dir, "/kora/", true);
    int rc;
    if ((rc = put_text(t.bin_dir, sizeof(t.bin_dir), bin, "", true, true)) != 0 ||
        (rc = put_text(t.storage_dir, sizeof(t.storage_dir), sto, "", true, true)) != 0 ||
        (rc = put_text(t.tmp_dir, sizeof(t.tmp_dir), tmp, "", true, true)) != 0 ||
        (rc = put_text(t.backup_dir, sizeof(t.backup_dir), bak, "", true, true)) != 0 ||
        (rc = put_text(t.devflag_path, sizeof(t.devflag_path), t.storage_dir,
                       pick(p->devflag_name, "devflag.ini", true), false, true)) != 0 ||
        (rc = put_text(t.devices_path, sizeof(t.devices_path), t.storage_dir,
                       pick(p->devices_name, "devices.txt", true), false, true)) != 0 ||
        (rc = put_text(t.devices1_path, sizeof(t.devices1_path), t.storage_dir,
                       pick(p->devices1_name, "devices1.txt", true), false, true)) != 0 ||
        (rc = put_text(t.iaszone_path, sizeof(t.iaszone_path), t.storage_dir,
                       pick(p->iaszone_name, "iaszone.txt", true), false, true)) != 0 ||
        (rc = put_text(t.nwk_info_path, sizeof(t.nwk_info_path), t.backup_dir,
                       pick(p->nwk_info_name, "zigbeeNetInfo.txt", true), false, true)) != 0 ||
        (rc = put_text(t.nwk_info_bak_path, sizeof(t.nwk_info_bak_path), t.backup_dir,
                       pick(p->nwk_info_bak_name, "zigbeeNetInfo_bak.txt", true), false, true)) != 0 ||
        (rc = put_text(t.nwk_valid_flag_path, sizeof(t.nwk_valid_flag_path), t.backup_dir,
                       pick(p->nwk_valid_flag_name, "zigbee_net_valid_flag", true), false, true)) != 0)
        return rc;
    return 0;
}

const ZG_HOST_PATH_TBL_S *kora_gw_host_get_path(void) { return &s_path; }

int kora_z3_host_storage_set(const ZG_HOST_STORAGE_S *c)
{
    if (!c) {
        PR_ERR("kora_z3_host_storage_set host_dir is null");
        return -2;
    }
    ZG_HOST_STORAGE_TBL_S &t = s_storage;
    int rc;
    if ((rc = put_text(t.bin_dir, sizeof(t.bin_dir), pick(c->bin_dir, "/kora/", false), "", true, false)) != 0 ||
        (rc = put_text(t.storage_dir, sizeof(t.storage_dir), pick(c->storage_dir, "./", false), "", true, false)) != 0 ||
        (rc = put_text(t.tmp_dir, sizeof(t.tmp_dir), pick(c->tmp_dir, "/tmp/", false), "", true, false)) != 0 ||
        (rc = put_text(t.backup_dir, sizeof(t.backup_dir), pick(c->backup_dir, "/kora/", false), "", true,
                       false)) != 0)
        return rc;
    if ((rc = put_text(t.zigbee_ota_dir, sizeof(t.zigbee_ota_dir), t.tmp_dir, pick(c->ota_dir_name, "ota-files", false),
                       false, false)) != 0 ||
        (rc = put_text(t.zigbee_ota_dir, sizeof(t.zigbee_ota_dir), t.zigbee_ota_dir, "", true, false)) != 0 ||
        (rc = put_text(t.zigbee_ncp_ug_file, sizeof(t.zigbee_ncp_ug_file), t.zigbee_ota_dir,
                       pick(c->ncp_image_name, "NcpUpgrade.ota", false), false, false)) != 0 ||
        (rc = put_text(t.zigbee_dev_ug_file, sizeof(t.zigbee_dev_ug_file), t.zigbee_ota_dir,
                       pick(c->dev_image_name, "ZigbeeDevUpgrade.ota", false), false, false)) != 0)
        return rc;
    if (!c->tmp_dir || !c->tmp_dir[0]) {
        PR_DEBUG("ERROR:kora_get_config_value_str pram is null.\n");
        return -1;
    }
    if ((rc = put_text(t.ncp_ver_flag_file, sizeof(t.ncp_ver_flag_file), c->tmp_dir, "ncp_ver65_1_0_10_flag", true,
                       false)) != 0 ||
        (rc = put_text(t.NcpUpgrade_backup_ota_file, sizeof(t.NcpUpgrade_backup_ota_file), t.backup_dir,
                       "NcpUpgrade_backup.ota", false, false)) != 0 ||
        (rc = put_text(t.NcpUpgrade_backup65_ota_file, sizeof(t.NcpUpgrade_backup65_ota_file), t.backup_dir,
                       "NcpUpgrade_backup65.ota", false, false)) != 0 ||
        (rc = put_text(t.coo_upgrating_file, sizeof(t.coo_upgrating_file), t.backup_dir, "coo_upgrating", false,
                       false)) != 0 ||
        (rc = put_text(t.coo_upgdate65_file, sizeof(t.coo_upgdate65_file), t.backup_dir, "coo_upgdate65", false,
                       false)) != 0 ||
        (rc = put_text(t.ota_file_name_part1, sizeof(t.ota_file_name_part1), "zb_ncp_ota1", "", false, false)) != 0 ||
        (rc = put_text(t.ota_file_name_part2, sizeof(t.ota_file_name_part2), "zb_ncp_ota2", "", false, false)) != 0 ||
        (rc = put_text(t.ota_file_name_part3, sizeof(t.ota_file_name_part3), "zb_ncp_ota3", "", false, false)) != 0)
        return rc;
    return 0;
}

const ZG_HOST_STORAGE_TBL_S *kora_z3_host_get_storage(void) { return &s_storage; }
const char *kora_z3_host_get_bin_dir(void) { return s_storage.bin_dir; }

void kora_z3_host_storage_print(void)
{
    const ZG_HOST_STORAGE_TBL_S &t = s_storage;
    PR_DEBUG("============ zigbee host path print ============");
    PR_DEBUG("bin_dir: %s", t.bin_dir);
    PR_DEBUG("storage_dir: %s", t.storage_dir);
    PR_DEBUG("tmp_dir: %s", t.tmp_dir);
    PR_DEBUG("backup_dir: %s", t.backup_dir);
    PR_DEBUG("============ zigbee host storage file path print ============");
    PR_DEBUG("NcpUpgrade_backup_ota_file: %s", t.NcpUpgrade_backup_ota_file);
    PR_DEBUG("NcpUpgrade_backup65_ota_file: %s", t.NcpUpgrade_backup65_ota_file);
    PR_DEBUG("coo_upgrating_file: %s", t.coo_upgrating_file);
    PR_DEBUG("coo_upgdate65_file: %s", t.coo_upgdate65_file);
    PR_DEBUG("============ zigbee host tmp file path print ============");
    PR_DEBUG("zigbee_ota_dir: %s", t.zigbee_ota_dir);
    PR_DEBUG("zigbee_ncp_ug_file: %s", t.zigbee_ncp_ug_file);
    PR_DEBUG("zigbee_dev_ug_file: %s", t.zigbee_dev_ug_file);
    PR_DEBUG("============ zigbee host ota file part print ============");
    PR_DEBUG("ota_file_name_part1: %s", t.ota_file_name_part1);
    PR_DEBUG("ota_file_name_part2: %s", t.ota_file_name_part2);
    PR_DEBUG("ota_file_name_part3: %s", t.ota_file_name_part3);
}

int kora_gw_host_reboot_request(int reason)
{
    const PAL_ZG_HOST_OPERATE_CBS_S *c = pal_zigbee_host_get_operate_cbs();
    if (c->host_reboot_req)
        c->host_reboot_req(reason);
    return 0;
}

int kora_gw_host_zg_errno_report(int err)
{
    const PAL_ZG_HOST_OPERATE_CBS_S *c = pal_zigbee_host_get_operate_cbs();
    return c->send_zg_errno ? c->send_zg_errno(err) : -1;
}

int kora_gw_host_uddd_bit25(uint32_t uddd) { return (uddd >> 25) & 1; }
int kora_gw_host_uddd_bit5(uint32_t uddd) { return (uddd >> 5) & 1; }

void kora_gw_host_ver_text(uint32_t uddd, uint8_t ver, char out[16])
{
    if (kora_gw_host_uddd_bit25(uddd))
        snprintf(out, 16, "%d.%d.%d", (ver >> 6) & 3, (ver >> 4) & 3, ver & 0xF);
    else
        snprintf(out, 16, "%s", "1.0.0");
}

int kora_gw_host_eui64_is_zero(const uint8_t *eui64)
{
    if (!eui64)
        return 0;
    for (int i = 0; i < 8; i++)
        if (eui64[i])
            return 0;
    return 1;
}
