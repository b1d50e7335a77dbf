// NCP start-up: EZSP start with retries, version check, forced update, configuration table and the
// NCP-init hooks, endpoints, network resume, concentrator announcement and the post-start marker.
// Copies and markers are written with file I/O and synced to storage; nothing runs a shell.
#include "af-main-host-ncp.h"
#include "af-send.h"
#include "ota-bootload-ncp.h"

#include "ezsp-frames.h"
#include "ezsp-host-io.h"
#include "kora_gw_host.h"
#include "kora_gw_host_fs.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_hold.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Replaceable operations, null until af_ncp_set_ops installs some. A null sleep_ms or bootload
// falls back to the built-in one where it is used; a null line_open makes ezsp_start skip opening
// the line.
af_ncp_ops s_ops;
// One slot per configuration id below AF_NCP_CONFIG_CACHE, where 0xFFFF marks a slot as not read.
// A value that really is 0xFFFF is therefore fetched from the NCP each time.
uint16_t s_cache[AF_NCP_CONFIG_CACHE];
// Stays false until kora_ncp_init has filled the cache with 0xFFFF, because the array starts as
// zeros, which would pass for values already read.
bool s_cache_on = false;
uint8_t s_eui64[8];
uint16_t s_xncp_version = 0;
uint16_t s_buffers = 0;
// What the NCP answered to the version command of the last EZSP start.
uint8_t s_protocol = 0, s_stack = 0;
uint16_t s_stack_version = 0;

void wait_ms(uint32_t ms)
{
    if (s_ops.sleep_ms)
        s_ops.sleep_ms(ms);
    else
        pal_system_sleep(ms);
}

// Sends one EZSP command through the shared host object and returns the status of the exchange. A
// status byte inside the answer is left to the caller, so success here does not mean that the NCP
// accepted the request. n may be null when the length of the answer does not matter.
int command(uint8_t id, const uint8_t *p, size_t len, uint8_t *rsp, size_t cap, size_t *n)
{
    size_t dummy = 0;
    return ezsp_command(af_ezsp(), id, p, len, rsp, cap, n ? n : &dummy);
}

// setConfigurationValue: EzspStatus of the answer.
int config_set(uint8_t id, uint16_t value)
{
    uint8_t p[3], r[4];
    size_t n = 0;
    int len = ezsp_encode_command(EZSP_SET_CONFIGURATION_VALUE, p, sizeof(p), (unsigned)id, (unsigned)value);
    int st = command(EZSP_SET_CONFIGURATION_VALUE, p, (size_t)len, r, sizeof(r), &n);
    // Two levels fold into one result: a failed exchange returns its own code, a completed one the
    // status byte of the NCP. An empty answer counts as truncated, not as success.
    if (st == EZSP_SUCCESS)
        st = n >= 1 ? r[0] : EZSP_ERROR_TRUNCATED;
    if (st == EZSP_SUCCESS && id < AF_NCP_CONFIG_CACHE)
        s_cache[id] = 0xFFFF; // read again on the next get
    return st;
}

int config_read(uint8_t id, uint16_t *value)
{
    uint8_t p[1], r[4];
    size_t n = 0;
    ezsp_encode_command(EZSP_GET_CONFIGURATION_VALUE, p, sizeof(p), (unsigned)id);
    int st = command(EZSP_GET_CONFIGURATION_VALUE, p, 1, r, sizeof(r), &n);
    uint8_t ez = 0;
    if (st == EZSP_SUCCESS && ezsp_decode_response(EZSP_GET_CONFIGURATION_VALUE, r, n, &ez, value) < 0)
        st = EZSP_ERROR_TRUNCATED;
    return st == EZSP_SUCCESS ? ez : st;
}

int policy_set(uint8_t id, uint8_t decision)
{
    uint8_t p[2] = {id, decision}, r[4];
    size_t n = 0;
    int st = command(EZSP_SET_POLICY, p, 2, r, sizeof(r), &n);
    return st == EZSP_SUCCESS ? (n >= 1 ? r[0] : EZSP_ERROR_TRUNCATED) : st;
}

int value_set(uint8_t id, const uint8_t *data, uint8_t len)
{
    uint8_t p[64], r[4];
    size_t n = 0;
    int plen = ezsp_encode_command(EZSP_SET_VALUE, p, sizeof(p), (unsigned)id, (int)len, data);
    int st = command(EZSP_SET_VALUE, p, (size_t)plen, r, sizeof(r), &n);
    return st == EZSP_SUCCESS ? (n >= 1 ? r[0] : EZSP_ERROR_TRUNCATED) : st;
}

void log_config(const char *label, uint16_t value, int st)
{
    if (st == EZSP_SUCCESS)
        PR_DEBUG("Ezsp Config: set %s to 0x%2x: Success set", label, value);
    else
        PR_ERR("Ezsp Config: set %s to 0x%2x: Error.", label, value);
}

void config_row(const char *label, uint8_t id, uint16_t value) { log_config(label, value, config_set(id, value)); }

void policy_row(const char *label, const char *text, uint8_t id, uint8_t decision)
{
    if (policy_set(id, decision) == EZSP_SUCCESS)
        PR_DEBUG("Ezsp Policy: set %s to \"%s\": Success set", label, text);
    else
        PR_ERR("Ezsp Policy: set %s to \"%s\": Error", label, text);
}

void value_row(const char *label, uint8_t id, uint16_t v)
{
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    int st = value_set(id, b, 2);
    PR_DEBUG("Ezsp Value : set %s to 0x%4x:%s", label, v, st == EZSP_SUCCESS ? " Success set" : " Error");
}

// Step 6: the gateway's configuration values, policies and values, in this order.
void apply_configuration_table(void)
{
    config_row("config panid conflict.", 0x22, 5);
    // Read, change, write: only bit 1 is added and the other flags keep the NCP's setting, so 0x01
    // becomes 0x03. When the read fails nothing is written, since the old flags are not known and
    // would be lost.
    uint16_t zdo = 0;
    if (config_read(0x2A, &zdo) == EZSP_SUCCESS)
        config_row("config application zdo flags.", 0x2A, (uint16_t)(zdo | 0x02));
    else
        PR_ERR("Ezsp Config: get ezsp config application zdo flags value failed.");
    config_row("EZSP_CONFIG_SEND_MULTICASTS_TO_SLEEPY_ADDRESS", 0x2E, 1);
    config_row("security level", 0x0D, 5);
    config_row("address table size", 0x05, 2);
    config_row("TC addr cache", 0x19, 2);
    config_row("stack profile", 0x0C, 2);
    config_row("MAC indirect TX timeout", 0x12, 7680);
    config_row("max hops", 0x10, 30);
    config_row("tx power mode", 0x17, 0x8000);
    config_row("supported networks", 0x2D, 1);
    policy_row("binding modify", "allow for valid endpoints & clusters only", 0x01, 0x12);
    policy_row("message content in msgSent", "return", 0x04, 0x41);
    int st = config_set(0x12, 30000);
    if (st != EZSP_SUCCESS)
        PR_ERR("ezspSetConfigurationValue error: 0x%x.", st);
    value_row("maximum incoming transfer size", 0x05, 82);
    value_row("maximum outgoing transfer size", 0x06, 82);
    uint8_t mc[2] = {0x02, 0x10};
    command(EZSP_SET_MANUFACTURER_CODE, mc, 2, nullptr, 0, nullptr);
}

// Settings of the next initialisation (misc controls of the host).
uint16_t s_key_table_size = 10;
// This and the key table size are read only by ncp_init_hooks, so a value set at run time reaches
// the NCP with the next kora_ncp_init.
uint16_t s_transient_key_timeout = 180;

// The NCP-init hooks: address table, inter-PAN, NCP configuration, application (nothing).
void ncp_init_hooks(bool memory_allocation)
{
    // Runs twice per initialisation. The true pass sizes the tables that take NCP memory and has
    // to come before set_packet_buffers, which claims as many buffers as it can get. The false
    // pass, after it, sets the remaining values.
    uint16_t v = 0;
    if (memory_allocation) {
        if (config_read(0x05, &v) == EZSP_SUCCESS && v != 2)
            PR_WARN("address table size %u, expected 2", v);
        config_row("mac filter table size", 0x2C, 12);
        int st = config_read(0x03, &v);
        PR_DEBUG("Ezsp Config: get %s to %d:\n", "aps packet number", st == EZSP_SUCCESS ? v : -1);
        // The NCP was just reset: nothing of before is in flight, and its count bounds the sends.
        af_send_unicast_reset();
        af_send_set_unicast_limit(st == EZSP_SUCCESS ? v : AF_APS_UNICAST_DEFAULT);
        // Id 0x01 is the packet buffer count. Unless the NCP reports exactly 100 for id 0x03, the
        // count is set to 32 before the tables below are sized, and set_packet_buffers raises it
        // again afterwards.
        if (st != EZSP_SUCCESS || v != 100)
            config_set(0x01, 32);
        config_row("binding table size", 0x04, 16);
        config_row("key table size", 0x1E, s_key_table_size);
        config_row("max end device children", 0x11, 32);
        config_row("route table size", 0x07, 120);
    } else {
        // The inter-PAN MAC filter list: no filter entries, only its terminator.
        const uint8_t filters[2] = {0x00, 0x00};
        value_set(0x09, filters, 2);
        config_row("end device poll timeout", 0x13, 8);
        config_row("zll group addresses", 0x2F, 0);
        config_row("zll rssi threshold", 0x30, 0xFF80);
        config_row("transient key timeout", 0x36, s_transient_key_timeout);
    }
}

// Asks for 250 packet buffers, else raises the NCP's count one by one until it refuses.
uint16_t set_packet_buffers(void)
{
    uint16_t count = 0;
    if (config_set(0x01, 250) == EZSP_SUCCESS) {
        PR_DEBUG("NCP supports maxing out packet buffers");
        config_read(0x01, &count);
    } else if (config_read(0x01, &count) == EZSP_SUCCESS) {
        // Each step asks for one buffer more and counts it only once granted, so count ends at the
        // last accepted value: starting at 40 with 76 refused, it ends at 75. This can take a
        // command per buffer up to 250.
        while (count < 250 && config_set(0x01, (uint16_t)(count + 1)) == EZSP_SUCCESS)
            count++;
    }
    PR_DEBUG("Ezsp Config: set packet buffers to %d", count);
    return count;
}

// One endpoint as it is sent to the NCP. Both cluster lists share one array and are told apart
// only by the counts, so n_in and n_out must add up to its length.
struct endpoint_def {
    uint8_t ep;
    uint16_t profile, device;
    uint8_t version;
    uint8_t n_in, n_out;
    const uint16_t *clusters; // server (input) clusters, then client (output)
};

// The first row holds the 9 server clusters of endpoint 1, the next two rows its 22 client
// clusters, 31 in all. Adding an id or moving one across that boundary needs n_in or n_out in
// k_endpoints changed with it, or clusters are announced in the wrong role.
const uint16_t k_ep1_clusters[] = {
    0x0000, 0x0003, 0x0006, 0x0008, 0x000A, 0x0019, 0x001A, 0x0300, 0x0021,
    0x0000, 0x0003, 0x0004, 0x0005, 0x0006, 0x0008, 0x0019, 0x0020, 0x0300, 0x0400, 0x0402,
    0x0405, 0x0406, 0x0500, 0x0702, 0x0B01, 0x0B03, 0x0B04, 0xFC01, 0xFC02, 0x0021, 0xEB00,
};
const uint16_t k_ep242_clusters[] = {0x0021, 0x0021};
const endpoint_def k_endpoints[] = {
    {1, 0x0104, 0x0007, 0, 9, 22, k_ep1_clusters},
    {242, 0xA1E0, 0x0066, 0, 1, 1, k_ep242_clusters},
};
// Bounds the buffers of register_endpoints: 58 ids take 116 bytes, and the 8 bytes added for the
// command hold endpoint, profile, device, version and the two counts (1 + 2 + 2 + 1 + 1 + 1).
#define AF_MAX_ENDPOINT_CLUSTERS 58

void register_endpoints(void)
{
    for (const endpoint_def &e : k_endpoints) {
        uint8_t raw[2 * AF_MAX_ENDPOINT_CLUSTERS], p[8 + sizeof(raw)], r[4];
        int total = e.n_in + e.n_out;
        if (total > AF_MAX_ENDPOINT_CLUSTERS)
            total = AF_MAX_ENDPOINT_CLUSTERS;
        for (int i = 0; i < total; i++) {
            raw[2 * i] = (uint8_t)e.clusters[i];
            raw[2 * i + 1] = (uint8_t)(e.clusters[i] >> 8);
        }
        int len = ezsp_encode_command(EZSP_ADD_ENDPOINT, p, sizeof(p), (unsigned)e.ep, (unsigned)e.profile,
                                      (unsigned)e.device, (unsigned)e.version, (unsigned)e.n_in,
                                      (unsigned)e.n_out, total * 2, raw);
        size_t n = 0;
        int st = command(EZSP_ADD_ENDPOINT, p, (size_t)len, r, sizeof(r), &n);
        if (st == EZSP_SUCCESS)
            st = n >= 1 ? r[0] : EZSP_ERROR_TRUNCATED;
        if (st == EZSP_SUCCESS)
            PR_DEBUG("Ezsp Endpoint %d added, profile 0x%2x, in clusters: %d, out clusters %d", e.ep, e.profile,
                     e.n_in, e.n_out);
        else
            PR_ERR("Error in creating endpoint %d: 0x%x", e.ep, st);
    }
}

// Resumes the stored network unless the NCP holds one of another node type (a router is accepted).
void network_resume(void)
{
    uint8_t r[32];
    size_t n = 0;
    int st = command(EZSP_GET_NETWORK_PARAMETERS, nullptr, 0, r, sizeof(r), &n);
    // Only a clear answer naming another node type stops the resume. After a failed command or an
    // error status the initialisation below still runs, and its own status tells whether there is
    // a network.
    if (st == EZSP_SUCCESS && n >= 2 && r[0] == EMBER_SUCCESS && r[1] != 0 && r[1] != 1 && r[1] != 2) {
        PR_WARN("NCP node type %u is not a coordinator, network not resumed", r[1]);
        return;
    }
    uint8_t p[2];
    ezsp_encode_command(EZSP_NETWORK_INIT, p, sizeof(p), 0x0003u);
    st = command(EZSP_NETWORK_INIT, p, 2, r, sizeof(r), &n);
    uint8_t status = st == EZSP_SUCCESS && n ? r[0] : 0xFF;
    PR_DEBUG("network init 0x0003: 0x%x", st == EZSP_SUCCESS && n ? r[0] : st);
    af_main_host_network_init_done(status);
    if (status == EMBER_SUCCESS) {
        PR_NOTICE("NCP network resumed, gateway sends held until it is up");
    } else if (status == EMBER_NOT_JOINED) {
        // The NCP holds no network (replaced or erased): the host restores it from its backup.
        PR_NOTICE("NCP holds no network: restore from the backup");
        kora_gw_host_globals()->net_down = 1;
    }
}

// ---- Files ----

bool exists(const char *path)
{
    struct stat st;
    // An empty path counts as missing, so a storage entry left blank cannot complete an update
    // pair.
    return path[0] && kora_gw_host_fs_stat(path, &st) == 0;
}

// Syncs the directory that holds path. Syncing a file stores its contents, but a name that was
// created, renamed or removed is stored with the directory. A bare file name has no directory part
// and returns 0 without a sync.
int sync_parent(const char *path)
{
    char dir[256];
    snprintf(dir, sizeof(dir), "%s", path);
    // For /data/x the string is cut to /data. For /x the slash itself is kept, because an empty
    // string would not open the root.
    char *slash = strrchr(dir, '/');
    if (!slash)
        return 0;
    *(slash == dir ? slash + 1 : slash) = '\0';
    int fd = kora_gw_host_fs_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    fsync(fd);
    close(fd);
    return 0;
}

// Writes data to path (replacing it) and syncs it to storage.
int write_synced(const char *path, const void *data, size_t len)
{
    int fd = kora_gw_host_fs_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    const uint8_t *p = (const uint8_t *)data;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    int rc = done == len && fsync(fd) == 0 ? 0 : -1;
    close(fd);
    sync_parent(path);
    return rc;
}

// Copies src over dst through a temporary file renamed in place, synced; 0 or -1.
int copy_synced(const char *src, const char *dst)
{
    int in = kora_gw_host_fs_open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    char tmp[300];
    // The temporary file sits beside dst, so the rename stays within one directory. A reader of
    // dst finds the old contents or the complete new ones, not a part.
    snprintf(tmp, sizeof(tmp), "%s.part", dst);
    int out = kora_gw_host_fs_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        close(in);
        return -1;
    }
    uint8_t buf[4096];
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0)
            break;
        if (write(out, buf, (size_t)n) != n) {
            rc = -1;
            break;
        }
    }
    // The data has to reach storage before the rename, otherwise a power cut could leave dst
    // naming a file whose contents were not yet stored.
    if (rc == 0 && fsync(out) != 0)
        rc = -1;
    close(out);
    close(in);
    if (rc == 0 && kora_gw_host_fs_rename(tmp, dst) != 0)
        rc = -1;
    if (rc != 0)
        kora_gw_host_fs_unlink(tmp);
    sync_parent(dst);
    return rc;
}

void remove_synced(const char *path)
{
    if (kora_gw_host_fs_unlink(path) == 0)
        sync_parent(path);
}

// The OTA directory, created 0700 when missing; refused when it is a symbolic link or not a folder.
bool ota_dir_ready(void)
{
    const ZG_HOST_STORAGE_TBL_S *t = kora_z3_host_get_storage();
    char dir[80];
    snprintf(dir, sizeof(dir), "%s", t->zigbee_ota_dir);
    size_t l = strlen(dir);
    // lstat on a path with a trailing slash follows a symbolic link, which would hide the link
    // from the check below. So /tmp/ota/ becomes /tmp/ota, while a plain / is left alone.
    while (l > 1 && dir[l - 1] == '/')
        dir[--l] = '\0';
    if (!dir[0])
        return false;
    PR_DEBUG("check ota dir: %s", dir);
    struct stat st;
    if (kora_gw_host_fs_lstat(dir, &st) != 0) {
        PR_DEBUG("%s dir does not exist, now create it.", dir);
        // EEXIST is accepted because the name may have appeared since the first lstat; the second
        // lstat then looks at what it is.
        if (kora_gw_host_fs_mkdir(dir, 0700) != 0 && errno != EEXIST) {
            PR_ERR("cannot create %s: %s", dir, strerror(errno));
            return false;
        }
        if (kora_gw_host_fs_lstat(dir, &st) != 0)
            return false;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        PR_ERR("ota dir %s is not a plain directory, refused", dir);
        return false;
    }
    return true;
}

// An update pair is an image and its flag file, and it counts only when both exist.
// af_ncp_forced_update_check looks at this pair before the mandated one.
bool pair_interrupted(void)
{
    const ZG_HOST_STORAGE_TBL_S *t = kora_z3_host_get_storage();
    return exists(t->NcpUpgrade_backup_ota_file) && exists(t->coo_upgrating_file);
}

bool pair_mandated(void)
{
    const ZG_HOST_STORAGE_TBL_S *t = kora_z3_host_get_storage();
    return exists(t->NcpUpgrade_backup65_ota_file) && exists(t->coo_upgdate65_file);
}

void attempts_path(char *out, size_t len)
{
    snprintf(out, len, "%s%s", kora_z3_host_get_storage()->backup_dir, AF_NCP_FORCED_ATTEMPTS_FILE);
}

// Number of failed forced updates in a row. It is kept in a file because a reboot is requested
// after each run, and a variable would not survive that. A missing, empty or non-numeric file
// reads as 0.
unsigned attempts_read(void)
{
    char p[128], b[16] = {0};
    attempts_path(p, sizeof(p));
    int fd = kora_gw_host_fs_open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, b, sizeof(b) - 1);
    close(fd);
    return n > 0 ? (unsigned)strtoul(b, nullptr, 10) : 0;
}

void attempts_write(unsigned n)
{
    char p[128], b[16];
    attempts_path(p, sizeof(p));
    if (n == 0) {
        remove_synced(p);
        return;
    }
    int len = snprintf(b, sizeof(b), "%u\n", n);
    if (write_synced(p, b, (size_t)len) != 0)
        PR_ERR("cannot write %s", p);
}

bool s_reboot_asked = false; // a host reboot was requested: no NCP initialisation is tried again

void reboot_request(void)
{
    s_reboot_asked = true;
    const PAL_ZG_HOST_OPERATE_CBS_S *c = pal_zigbee_host_get_operate_cbs();
    if (c->host_reboot_req)
        c->host_reboot_req(0);
}

// Copies image over NcpUpgrade.ota and runs the firmware update, counting failures in a row.
// False without running when forcing has stopped after AF_NCP_FORCED_UPDATE_LIMIT failures.
bool forced_update_run(const char *image)
{
    const ZG_HOST_STORAGE_TBL_S *t = kora_z3_host_get_storage();
    unsigned failed = attempts_read();
    if (failed >= AF_NCP_FORCED_UPDATE_LIMIT) {
        PR_ERR("forced NCP update failed %u times in a row, not forced again (%s kept)", failed, image);
        return false;
    }
    if (copy_synced(image, t->zigbee_ncp_ug_file) != 0) {
        PR_ERR("copy %s to %s failed: %s", image, t->zigbee_ncp_ug_file, strerror(errno));
        // A failed copy counts as an attempt too, and the true below makes the callers ask for a
        // reboot just as after a run. The stored count is what ends such a series at the limit.
        attempts_write(failed + 1);
        return true;
    }
    wait_ms(1000);
    bool ok = s_ops.bootload ? s_ops.bootload() : kora_ncp_bootload(0x0000);
    PR_NOTICE("coo update over ret:%d.", ok ? 1 : 0);
    attempts_write(ok ? 0 : failed + 1);
    return true;
}

// Handles an NCP that answers with another EZSP version. False means that no update was run: no
// mandated pair, no usable OTA directory or the failure limit reached. The caller then falls back
// to a reset.
bool version_mismatch_update(uint8_t ncp_protocol)
{
    if (!pair_mandated())
        return false;
    const ZG_HOST_STORAGE_TBL_S *t = kora_z3_host_get_storage();
    if (!ota_dir_ready())
        return false;
    PR_NOTICE("backup65 need force update coo .");
    uint8_t protocol = 0, stack = 0;
    uint16_t ver = 0;
    // Starts EZSP again with the version the NCP itself named, so that both sides agree on one
    // before the update runs.
    ezsp_host_start(af_ezsp(), ncp_protocol, &protocol, &stack, &ver);
    PR_NOTICE("NCP EZSP protocol version of 0x%x , Host version 0x%x.", protocol, EZSP_PROTOCOL_VERSION);
    if (!forced_update_run(t->NcpUpgrade_backup65_ota_file))
        return false;
    reboot_request();
    return true;
}

// Post-start: the mandated image for an old NCP, the version marker, the NCP-init flag.
bool post_start(uint16_t version)
{
    const ZG_HOST_STORAGE_TBL_S *t = kora_z3_host_get_storage();
    if (pair_mandated()) {
        if (version < AF_NCP_REQUIRED_VERSION) {
            PR_NOTICE("ncp ver:0x%04x, host ncp ver:0x%04x.", version, AF_NCP_REQUIRED_VERSION);
            PR_NOTICE("backup65 need force update coo .");
            // With an unusable directory or the failure limit reached, the start goes on with the
            // old firmware instead of failing. After a run it ends here with false, so neither the
            // version marker nor the NCP-init flag is set before the reboot.
            if (ota_dir_ready() && forced_update_run(t->NcpUpgrade_backup65_ota_file)) {
                reboot_request();
                return false;
            }
        } else {
            PR_NOTICE("ncp start success.");
            // The NCP is new enough, so the pair has served its purpose. Left in place, it would
            // start the update again when a later EZSP start fails, since the check made then does
            // not compare versions.
            remove_synced(t->NcpUpgrade_backup65_ota_file);
            remove_synced(t->coo_upgdate65_file);
        }
    }
    // The version is split into 4, 4 and 8 bits: 0x1234 gives ncp_ver65_1_2_52_flag. tmp_dir is
    // joined without a separator, so it has to end in a slash.
    char marker[160];
    snprintf(marker, sizeof(marker), "%sncp_ver65_%d_%d_%d_flag", t->tmp_dir, version >> 12, (version >> 8) & 0xF,
             version & 0xFF);
    if (write_synced(marker, "1\n", 2) == 0)
        PR_DEBUG("creat flag file: %s.", marker);
    else
        PR_ERR("cannot write %s", marker);
    const PAL_ZG_HOST_OPERATE_CBS_S *c = pal_zigbee_host_get_operate_cbs();
    if (c->set_ncp_resetandinit_flag)
        c->set_ncp_resetandinit_flag(true);
    PR_NOTICE("ncp start success.");
    return true;
}

void hard_reset_request(void)
{
    const PAL_ZG_HOST_OPERATE_CBS_S *c = pal_zigbee_host_get_operate_cbs();
    if (c->ncp_hard_reset_req)
        c->ncp_hard_reset_req(0);
}

// A failed initialisation is tried again by the main loop, unless the host is to be rebooted.
int ncp_init_hook(void)
{
    int rc = kora_ncp_init();
    return s_reboot_asked ? 0 : rc;
}

int serial_line_open(void) { return ezspSerialInit() == EZSP_SUCCESS ? 0 : -1; }

// Step 1: up to ten attempts of opening the line, resetting ASH and exchanging the version.
int ezsp_start(void)
{
    PR_DEBUG("ezspInit start");
    int st = EZSP_HOST_FATAL_ERROR;
    for (int i = 0; i < 10; i++) {
        if (s_ops.line_open && s_ops.line_open() != 0) {
            st = EZSP_ERROR_SERIAL_INIT;
            if (ezsp_io_line_lost())
                break; // a line that went away: the next try comes with the reset back-off
            wait_ms(1000);
            continue;
        }
        st = ezsp_host_start(af_ezsp(), EZSP_PROTOCOL_VERSION, &s_protocol, &s_stack, &s_stack_version);
        if (st == EZSP_SUCCESS)
            return EZSP_SUCCESS;
        if (kora_ncp_backup_update_pending()) {
            PR_NOTICE("Bacukp update, do not wating.");
            break;
        }
    }
    return st;
}

} // namespace

void af_ncp_set_ops(const af_ncp_ops *ops)
{
    // Clearing first means that null brings back the defaults and that an earlier table leaves
    // nothing behind. It clears line_open too, which kora_af_main_init fills in, so this has to be
    // called before that function.
    memset(&s_ops, 0, sizeof(s_ops));
    if (ops)
        s_ops = *ops;
}

af_main_host_hooks af_ncp_main_hooks(const af_callback_entry *callbacks, void (*tick)(void))
{
    af_main_host_hooks h;
    memset(&h, 0, sizeof(h));
    h.ncp_init = ncp_init_hook;
    h.hard_reset_req = hard_reset_request;
    h.tick = tick;
    h.callbacks = callbacks;
    return h;
}

// Brings the host up in a fixed order: serial settings from the arguments, the host with its
// hooks, then the first NCP initialisation. Returns 1 for arguments it cannot use and -1 when the
// host cannot be set up. A failed NCP start still returns 0, because the main loop repeats it.
int kora_af_main_init(int argc, char **argv)
{
    kora_z3_host_storage_print();
    if (ezsp_io_configure_from_args(argc, argv) != 0)
        return 1;
    ash_serial_ops io;
    ezsp_io_serial_ops(&io);
    // The framework side (attributes, discovery, device table) answers the NCP's callbacks.
    af_main_host_hooks hooks = af_ncp_main_hooks(pal_zg_slabs_framework_init(), nullptr);
    hooks.held_sends = z3_slabs_held_sends_hook();
    hooks.held_count = z3_hold_count;
    int rc = af_main_host_init(&io, &hooks);
    if (rc != 0) {
        PR_ERR("Error esspMutexInit error ret:%d.,\n", rc);
        return -1;
    }
    // Has to be set before ncp_init_hook, because ezsp_start skips opening the line when line_open
    // is null. An opener installed earlier is kept.
    if (!s_ops.line_open)
        s_ops.line_open = serial_line_open;
    PR_DEBUG("Reset info: %d (%s)", 0, "unknown");
    if (ncp_init_hook() != 0 && !af_main_host_state_get()->ncp_reset)
        kora_ncp_reset_request(); // tried again by the main loop, on its back-off
    return 0;
}

void af_ncp_wait_ms(uint32_t ms) { wait_ms(ms); }
bool af_ncp_pair_interrupted(void) { return pair_interrupted(); }
bool af_ncp_pair_mandated(void) { return pair_mandated(); }
int af_ncp_copy_synced(const char *src, const char *dst) { return copy_synced(src, dst); }
int af_ncp_write_synced(const char *path, const char *data, size_t len) { return write_synced(path, data, len); }
void af_ncp_remove_synced(const char *path) { remove_synced(path); }

// Returns 0 when stack type and protocol match, 1 for another stack type, 2 when an update was run
// and a reboot requested, and 3 for a protocol mismatch without an update. On 1 and 3 it asks for
// an NCP reset; on 2 the reboot takes its place.
int emAfCliVersionCommand(void)
{
    // The numbers of the version exchange that the EZSP start made.
    uint8_t protocol = s_protocol, stack = s_stack;
    uint16_t ver = s_stack_version;
    if (stack != EZSP_STACK_TYPE_MESH) {
        PR_ERR("ERROR: stack type 0x%x is not expected!", stack);
        kora_ncp_reset_request();
        wait_ms(1000);
        return 1;
    }
    if (protocol == EZSP_PROTOCOL_VERSION) {
        PR_NOTICE("ezsp ver: 0x%x stack type :0x%x stack ver:[0x%2x]", protocol, stack, ver);
        // Asks for value 0x11. The answer opens with status and length, so the value starts at
        // r[2]: the build number, low byte first, then four version numbers. A failure is only
        // logged and 0 is still returned.
        uint8_t p[1] = {0x11}, r[16];
        size_t n = 0;
        if (command(EZSP_GET_VALUE, p, 1, r, sizeof(r), &n) != EZSP_SUCCESS || n < 9 || r[0] != EZSP_SUCCESS)
            PR_ERR("stack ver error.");
        else
            PR_NOTICE("stack ver %u.%u.%u.%u build %u", r[4], r[5], r[6], r[7], r[2] | (r[3] << 8));
        return 0;
    }
    PR_ERR("ERROR: NCP EZSP protocol version of 0x%x does not match Host version 0x%x.", protocol,
           EZSP_PROTOCOL_VERSION);
    if (version_mismatch_update(protocol)) {
        PR_NOTICE("update ncp,will reboot.");
        wait_ms(3000);
        return 2;
    }
    PR_ERR("ncp error.");
    wait_ms(10000);
    kora_ncp_reset_request();
    wait_ms(1000);
    return 3;
}

// Takes the EZSP lock although kora_ncp_init already holds it when ezsp_start calls this, so the
// lock must let its holder take it again.
bool kora_ncp_backup_update_pending(void)
{
    ezsp_lock(af_ezsp());
    ota_dir_ready();
    bool r = pair_interrupted() || pair_mandated();
    ezsp_unlock(af_ezsp());
    return r;
}

bool kora_ncp_forced_update_check(void) { return af_ncp_forced_update_check(true); }

// True when an update was run or its copy failed, and a reboot has then been requested. The
// interrupted pair wins over the mandated one, so one call handles at most one image.
bool af_ncp_forced_update_check(bool with_mandated)
{
    const ZG_HOST_STORAGE_TBL_S *t = kora_z3_host_get_storage();
    PR_DEBUG("%s %s %s %s", t->NcpUpgrade_backup_ota_file, t->coo_upgrating_file, t->NcpUpgrade_backup65_ota_file,
             t->coo_upgdate65_file);
    if (!ota_dir_ready())
        return false;
    char ugcoo[80];
    snprintf(ugcoo, sizeof(ugcoo), "%sugcoo", t->tmp_dir);
    ezsp_lock(af_ezsp());
    const char *image = nullptr;
    if (pair_interrupted()) {
        PR_NOTICE("need force update coo .");
        image = t->NcpUpgrade_backup_ota_file;
    } else if (with_mandated && pair_mandated()) {
        PR_NOTICE("backup65 need force update coo .");
        image = t->NcpUpgrade_backup65_ota_file;
    }
    if (!image) {
        remove_synced(ugcoo);
        ezsp_unlock(af_ezsp());
        return false;
    }
    // The marker exists while the update runs and is removed afterwards, whether the run
    // succeeded, failed or was refused by the limit.
    if (!exists(ugcoo))
        write_synced(ugcoo, "1\n", 2);
    bool ran = forced_update_run(image);
    remove_synced(ugcoo);
    ezsp_unlock(af_ezsp());
    if (ran)
        reboot_request();
    return ran;
}

// Serves the first start and every re-initialisation. The lock is held from beginning to end, so a
// thread that takes it does not meet a half-configured NCP, and each early return has to release
// it.
int kora_ncp_init(void)
{
    ezsp_host *h = af_ezsp();
    ezsp_lock(h);
    int rc = -1;
    int st = ezsp_start();
    bool first = af_main_host_state_get()->reinit_count == 0;
    if (st != EZSP_SUCCESS && !first) {
        // A re-initialisation: the NCP or its line is still away. The main loop tries again on its
        // back-off, in this process; only a failed first start is the gateway side's to judge.
        if (ezsp_io_line_lost())
            PR_DEBUG("ezspInit failed 0x%x, NCP not started", st);
        else
            PR_WARN("ezspInit failed 0x%x, NCP not started", st);
        // Without a line there is nothing to update over, and a run would only count as one more
        // failure toward the limit.
        if (!ezsp_io_line_lost())
            kora_ncp_forced_update_check();
        ezsp_unlock(h);
        return st;
    }
    if (st != EZSP_SUCCESS) {
        PR_ERR("ERROR: ezspInit failed 0x%x", st);
        kora_ncp_forced_update_check();
        wait_ms(3000);
        const PAL_ZG_HOST_OPERATE_CBS_S *c = pal_zigbee_host_get_operate_cbs();
        if (c->send_zg_errno && c->send_zg_errno(1) != 0)
            reboot_request();
        ezsp_unlock(h);
        return st;
    }
    if (emAfCliVersionCommand() != 0) {
        PR_ERR("emAfCliVersionCommand error.");
        ezsp_unlock(h);
        return -1;
    }
    // With the NCP answering, a mandated image waits for the version comparison of the post-start.
    if (af_ncp_forced_update_check(false)) {
        ezsp_unlock(h);
        return -1;
    }
    uint8_t r[40];
    size_t n = 0;
    uint16_t r1 = 0, r2 = 0;
    uint8_t s = 0;
    if (command(EZSP_GET_RANDOM_NUMBER, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS)
        ezsp_decode_response(EZSP_GET_RANDOM_NUMBER, r, n, &s, &r1);
    if (command(EZSP_GET_RANDOM_NUMBER, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS)
        ezsp_decode_response(EZSP_GET_RANDOM_NUMBER, r, n, &s, &r2);
    // Two 16-bit answers make one seed: 0x1234 and 0xABCD give 0xABCD1234. A failed command leaves
    // its half at 0.
    srand((unsigned)r1 | ((unsigned)r2 << 16));

    uint16_t manufacturer = 0, version = 0;
    uint8_t xs = 0xFF;
    if (command(EZSP_GET_XNCP_INFO, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS)
        ezsp_decode_response(EZSP_GET_XNCP_INFO, r, n, &xs, &manufacturer, &version);
    s_xncp_version = version;
    PR_DEBUG("Ezsp Config: get ncp info status:%d: manufacturer ID:0x%2x version:0x%2x.", xs, manufacturer, version);

    // The order matters: the memory-bound tables are sized first, the packet buffers then take
    // what the NCP still grants, and the values and endpoints follow. network_resume comes last,
    // since the NCP has to be configured before its stack goes up.
    apply_configuration_table();
    ncp_init_hooks(true);
    s_buffers = set_packet_buffers();
    ncp_init_hooks(false);
    register_endpoints();
    network_resume();

    for (uint16_t &c : s_cache)
        c = 0xFFFF;
    s_cache_on = true;
    if (command(EZSP_GET_EUI64, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS && n >= 8)
        memcpy(s_eui64, r, 8);

    uint8_t m[3];
    ezsp_encode_command(EZSP_SEND_MANY_TO_ONE_ROUTE_REQUEST, m, sizeof(m), 0xFFF9u, 30u);
    command(EZSP_SEND_MANY_TO_ONE_ROUTE_REQUEST, m, 3, r, sizeof(r), &n);

    const struct {
        const char *label;
        uint8_t id;
    } shown[] = {{"packet buffer number", 0x01},        {"aps buffer number", 0x03},
                 {"broadcast table size", 0x2B},        {"source route table size", 0x1A},
                 {"route table size", 0x07},            {"neighbor table size", 0x02},
                 {"indirect transmission timeout", 0x12}, {"panid conflict report threshold", 0x22},
                 {"application zdo flags", 0x2A}};
    for (const auto &c : shown) {
        uint16_t v = 0;
        if (af_ncp_config_get(c.id, &v) == EZSP_SUCCESS)
            PR_DEBUG("Ezsp Config: %s %u", c.label, v);
    }
    rc = post_start(version) ? 0 : -1;
    ezsp_unlock(h);
    return rc;
}

// Answers from the cache when it can, else asks the NCP and stores what it got. A successful
// config_set empties the slot of its id, so a changed value is fetched anew. Ids beyond the cache
// go to the NCP each time.
int af_ncp_config_get(uint8_t id, uint16_t *value)
{
    if (s_cache_on && id < AF_NCP_CONFIG_CACHE && s_cache[id] != 0xFFFF) {
        *value = s_cache[id];
        return EZSP_SUCCESS;
    }
    int st = config_read(id, value);
    if (st == EZSP_SUCCESS && s_cache_on && id < AF_NCP_CONFIG_CACHE)
        s_cache[id] = *value;
    return st;
}

int af_ncp_free_packet_buffers(void)
{
    // Asks for value 0x03. Status and length come first, so the count is the third byte, and a
    // shorter answer gives -1.
    uint8_t p[1] = {0x03}, r[8];
    size_t n = 0;
    if (command(EZSP_GET_VALUE, p, 1, r, sizeof(r), &n) != EZSP_SUCCESS || n < 3 || r[0] != EZSP_SUCCESS)
        return -1;
    return r[2];
}

int af_ncp_packet_buffer_count(void)
{
    // Read through the cache. Only the low byte is returned, which is enough for the 250 that
    // set_packet_buffers asks for at most.
    uint16_t v = 0;
    return af_ncp_config_get(0x01, &v) == EZSP_SUCCESS ? (v & 0xFF) : -1;
}

const uint8_t *af_ncp_local_eui64(void) { return s_eui64; }
uint16_t af_ncp_xncp_version(void) { return s_xncp_version; }
uint16_t af_ncp_packet_buffers_set(void) { return s_buffers; }

void af_ncp_set_key_table_size(uint16_t size) { s_key_table_size = size; }
void af_ncp_set_transient_key_timeout(uint16_t seconds) { s_transient_key_timeout = seconds; }
