// mesh_seq.bin: the IV index and the sequence number of element 0 (uint32 little-endian each),
// written before the NCP's stack is reset and read back once its mesh stack is up again. It is
// written to a temporary file, synced and renamed over the old one, so a cut-off save leaves the
// previous file whole.
#include "kora_ble_mesh_host.h"

#include "mesh_host/kora_gecko_mesh_cmd.h"
#include "ncp_bytes.h"
#include "kora_ble_host_mesh.h"

#include "kora_app_config.h"
#include "pal_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pkl_root.h"

namespace {

constexpr uint32_t SEQ_RESTORE_STEP = 128;
constexpr uint32_t SEQ_MAX = 0xFFFFFE;

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}


} // namespace

int kora_ble_mesh_host_seq_path(char *out, uint32_t size)
{
    const char *dir = kora_app_config_get()->backup_path;
    if (!dir)
        dir = kora_app_config_get()->storage_path;
    int n = snprintf(out, size, "%s/mesh_seq.bin", dir ? dir : "");
    if (n < 0 || (uint32_t)n >= size)
        return -1;
    // backup_path carries its own trailing slash: fold the doubled one.
    for (char *p = strstr(out, "//"); p; p = strstr(p, "//"))
        memmove(p, p + 1, strlen(p));
    return 0;
}

int kora_ble_mesh_host_save_iv_seq(void)
{
    PR_INFO("save iv & seq");
    uint32_t iv = 0, seq = 0;
    uint8_t st = 0;
    if (kora_gecko_cmd_mesh_node_get_ivupdate_state(&iv, &st) != 0) {
        PR_ERR("get iv failed, use default");
        return -1;
    }
    if (kora_gecko_cmd_mesh_test_get_element_seqnum(&seq) != 0) {
        PR_ERR("get seq failed, use default");
        return -1;
    }
    char path[256];
    if (kora_ble_mesh_host_seq_path(path, sizeof path) != 0) {
        PR_ERR("create tmp file failed!");
        return -27;
    }
    std::string real = pkl_path_s(path);
    PR_INFO("save seq:%u, iv:%u in file %s", seq, iv, path);
    uint8_t rec[8];
    put_le32(rec, iv);
    put_le32(rec + 4, seq);
    int rc = mesh_gw_file_replace(real.c_str(), rec, sizeof rec);
    if (rc == -1) {
        PR_ERR("create tmp file failed!");
        return -27;
    }
    if (rc != 0) {
        PR_ERR("write %s failed!", path);
        return -1;
    }
    return 0;
}

void kora_ble_mesh_host_restore_iv_seq(void)
{
    char path[256];
    if (kora_ble_mesh_host_seq_path(path, sizeof path) != 0)
        return;
    std::string real = pkl_path_s(path);
    if (access(real.c_str(), F_OK) != 0)
        return;
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    uint8_t rec[8] = {0};
    size_t got = 0;
    while (got < sizeof rec) {
        ssize_t r = read(fd, rec + got, sizeof rec - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    uint32_t iv = ncp_le32(rec), stored = ncp_le32(rec + 4);
    // Past the 24-bit sequence space (or a stored value that would wrap) keeps the stored one.
    uint32_t seq = stored <= SEQ_MAX - SEQ_RESTORE_STEP ? stored + SEQ_RESTORE_STEP : stored;
    PR_INFO("iv:%u,seq:%u", iv, seq);
    if (kora_gecko_cmd_mesh_test_set_iv_index(iv) != 0 || kora_gecko_cmd_mesh_test_set_element_seqnum(seq) != 0) {
        PR_ERR("restore seq and iv from file %s %s", path, "fail!");
        return;
    }
    PR_INFO("restore seq and iv from file %s %s", path, "success!");
    unlink(real.c_str());
    kora_ble_mesh_host_bind_local_model(1);
}
