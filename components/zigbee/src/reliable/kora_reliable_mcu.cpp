// MCU firmware update over the reliable private protocol: notify, block answers from the image
// file(s), progress, result and the MCU version.
#include "kora_reliable_mcu.h"
#include "uni_utilities.h"

#include "kora_encrypt.h"
#include "kora_iot_upgrade.h"
#include "kora_z3_ota.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "uf_file.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

struct mcu_update_info {
    UF_FILE *fp1;
    UF_FILE *fp2;
    uint8_t up_ver;
    uint32_t total;
    int two_files;
    char path1[MCU_OTA_PATH_MAX + 1];
    char path2[MCU_OTA_PATH_MAX + 1];
    char fw_key[9];
};

// The update record and its open files: the handlers, the timers and the start run on different
// threads, so every use holds s_mu.
std::mutex s_mu;
mcu_update_info s_info;
uint32_t s_last_rept_time = 0;
int s_last_percent = -1;

void close_files_locked()
{
    if (s_info.fp1)
        ufclose(s_info.fp1);
    if (s_info.fp2)
        ufclose(s_info.fp2);
    s_info.fp1 = nullptr;
    s_info.fp2 = nullptr;
}

void clear_locked()
{
    close_files_locked();
    memset(&s_info, 0, sizeof s_info);
}

int check_locked(int two, const char *p1, const char *p2)
{
    if (!p1 || ufaccess(p1, 4) != 0) {
        PR_ERR("mcu ota file check error.");
        return -1;
    }
    if (two && (!p2 || ufaccess(p2, 4) != 0)) {
        PR_ERR("mcu ota file2 check error.");
        return -1;
    }
    return 0;
}

// Reads len bytes at off of one open file: the count read, or -1.
int read_at(UF_FILE **fp, const char *path, uint32_t off, uint8_t *buf, int len, const char *open_err,
            const char *read_err)
{
    if (!*fp) {
        *fp = ufopen(path, "rb");
        if (!*fp) {
            PR_ERR("%s", open_err);
            return -1;
        }
    }
    int n = -1;
    if (ufseek(*fp, (int32_t)off, 0) == 0)
        n = ufread(*fp, buf, len);
    if (n <= 0) {
        PR_ERR("%s", read_err);
        return -1;
    }
    return n;
}

int file_read_locked(uint32_t offset, int size, uint8_t *buf, int *out_len)
{
    if (!buf || !out_len || size < 1 || size > MCU_OTA_BLOCK_MAX || offset > s_info.total)
        return -2;
    int n;
    if (!s_info.two_files) {
        n = read_at(&s_info.fp1, s_info.path1, offset, buf, size, "mcu ota file open error.", "mcu ota file read error.");
    } else if (offset + (uint32_t)size <= MCU_OTA_FILE1_SIZE) {
        n = read_at(&s_info.fp1, s_info.path1, offset, buf, size, "mcu ota file open error.", "mcu ota file read error.");
    } else if (offset >= MCU_OTA_FILE1_SIZE) {
        n = read_at(&s_info.fp2, s_info.path2, offset - MCU_OTA_FILE1_SIZE, buf, size, "mcu ota file 2 open error.",
                    "mcu ota file 2 read error.");
    } else {
        int head = (int)(MCU_OTA_FILE1_SIZE - offset);
        n = read_at(&s_info.fp1, s_info.path1, offset, buf, head, "mcu ota file open error.", "mcu ota file read error.");
        if (n == head) {
            int m = read_at(&s_info.fp2, s_info.path2, 0, buf + head, size - head, "mcu ota file 2 open error.",
                            "mcu ota file 2 read error.");
            n = m < 0 ? -1 : n + m;
        }
    }
    if (n < 0) {
        close_files_locked();
        return -1;
    }
    *out_len = n;
    return 0;
}

int sum_file(const char *path, uint32_t *sum)
{
    UF_FILE *fp = ufopen(path, "rb");
    if (!fp)
        return -1;
    uint8_t b[1024];
    for (int n; (n = ufread(fp, b, sizeof b)) > 0;)
        for (int i = 0; i < n; i++)
            *sum += b[i];
    ufclose(fp);
    return 0;
}

kora_encrypt_cmd mcu_cmd(const char *dev_id, uint32_t zcl_cmd)
{
    kora_encrypt_cmd c;
    memset(&c, 0, sizeof c);
    snprintf(c.dev_addr, sizeof c.dev_addr, "%.16s", dev_id); // 16 hex digits of the EUI-64
    c.fill_seq = 1;
    c.kind = ENCRYPT_KIND_PLAIN;
    c.result_kind = 3;
    c.zcl_cmd = zcl_cmd;
    return c;
}

void update_mcu_attr(const subdev_dev_if *dev, const char *ver, int final_flag)
{
    subdev_attr a;
    memset(&a, 0, sizeof a);
    a.tp = MCU_OTA_FW_TYPE;
    snprintf(a.ver, sizeof a.ver, "%.*s", (int)sizeof a.ver - 1, ver);
    int r = kora_iot_gw_subdev_update_versions(dev->id, dev->sw_ver, &a, 1, final_flag);
    if (r != 0)
        PR_ERR("kora_iot_gw_subdev_update_versions err:%d", r);
}

} // namespace

uint8_t kora_reliable_mcu_ver_to_byte(const char *ver)
{
    if (!ver)
        return 0;
    const char *last = strrchr(ver, '.');
    const char *first = strchr(ver, '.');
    int major = atoi(ver);
    int minor = (first && first != last) ? atoi(first + 1) : 0;
    int patch = last ? atoi(last + 1) : 0;
    PR_DEBUG("Out version: %d.%d.%d\n", major, minor, patch);
    uint8_t v = (uint8_t)((patch & 0x0F) | ((minor << 4) & 0x30) | (major << 6));
    PR_DEBUG("Firmware version: In %s, Out %02x\n", ver, v);
    return v;
}

void kora_reliable_mcu_byte_to_ver(uint8_t v, char out[12])
{
    snprintf(out, 12, "%d.%d.%d", v >> 6, (v >> 4) & 0x03, v & 0x0F);
}

int kora_reliable_mcu_ver_query_needed(const char *ver, uint32_t uddd)
{
    if (!ver || !kora_z3_uddd_is_self_encrypt_lock(uddd) || (uddd & 0xFF) != 0)
        return 0;
    return kora_reliable_mcu_ver_to_byte(ver) >= 0x58 ? 1 : 0;
}

int kora_reliable_mcu_file_check(int two_files, const char *path1, const char *path2)
{
    std::lock_guard<std::mutex> g(s_mu);
    return check_locked(two_files, path1, path2);
}

int kora_reliable_mcu_file_read(uint32_t offset, int size, uint8_t *buf, int *out_len)
{
    std::lock_guard<std::mutex> g(s_mu);
    return file_read_locked(offset, size, buf, out_len);
}

int kora_reliable_mcu_file_sum(int two_files, const char *path1, const char *path2, uint32_t *out)
{
    if (!path1 || !out || (two_files && !path2))
        return -1;
    uint32_t sum = 0;
    if (sum_file(path1, &sum) != 0 || (two_files && sum_file(path2, &sum) != 0))
        return -1;
    if (two_files)
        PR_DEBUG("File: %s ,file2:%s,calc: %08x", path1, path2, sum);
    else
        PR_DEBUG("File: %s calc: %08x", path1, sum);
    *out = sum;
    return 0;
}

int kora_reliable_mcu_notify(const subdev_dev_if *dev)
{
    if (!dev)
        return -2;
    mcu_update_info info;
    {
        std::lock_guard<std::mutex> g(s_mu);
        info = s_info;
    }
    uint32_t sum = 0;
    if (kora_reliable_mcu_file_sum(info.two_files, info.path1, info.path2, &sum) != 0)
        return -1;
    kora_encrypt_cmd c = mcu_cmd(dev->id, 0x12);
    memcpy(c.data + 2, info.fw_key, 8);
    c.data[10] = info.up_ver;
    uni_put_be32(c.data + 11, info.total);
    uni_put_be32(c.data + 15, sum);
    c.data_len = 19;
    c.urgent = 1;
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

int kora_reliable_mcu_ver_query(const char *dev_id)
{
    if (!dev_id || !dev_id[0])
        return -2;
    kora_encrypt_cmd c = mcu_cmd(dev_id, 0x10);
    c.data_len = 2;
    c.max_sends = 2;
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

void kora_reliable_mcu_ota_reset(void)
{
    kora_z3_mcu_ota_end();
    std::lock_guard<std::mutex> g(s_mu);
    clear_locked();
}

int kora_reliable_mcu_update_start(const char *dev_id, const ug_info *info, int two_files, const char *path1,
                                   const char *path2)
{
    PR_DEBUG("Zigbee Dev Mcu Update.");
    if (!dev_id || !info || !path1 || strlen(path1) > MCU_OTA_PATH_MAX)
        return -2;
    if (two_files && (!path2 || strlen(path2) > MCU_OTA_PATH_MAX)) {
        PR_DEBUG("file_path_2.");
        return -2;
    }
    subdev_dev_if *dev = kora_iot_get_dev_if(dev_id);
    if (!dev || !kora_z3_uddd_mcu_update_support(dev->uddd))
        return -4;
    {
        std::lock_guard<std::mutex> g(s_mu);
        clear_locked();
        if (check_locked(two_files, path1, path2) != 0)
            return -1;
        s_info.total = info->file_size;
        s_info.up_ver = kora_reliable_mcu_ver_to_byte(info->sw_ver);
        snprintf(s_info.fw_key, sizeof s_info.fw_key, "%.8s", dev->pk);
        s_info.two_files = two_files ? 1 : 0;
        snprintf(s_info.path1, sizeof s_info.path1, "%s", path1);
        if (two_files)
            snprintf(s_info.path2, sizeof s_info.path2, "%s", path2);
    }
    if (kora_reliable_mcu_notify(dev) != 0) {
        PR_ERR("mcu ota notify send error.");
        kora_reliable_mcu_ota_reset();
        return -1;
    }
    if (kora_z3_mcu_ota_begin(dev_id) != 0) {
        PR_ERR("sys_start_timer error.");
        kora_reliable_mcu_ota_reset();
        return -1;
    }
    kora_iot_dev_upgd_progress_rept(2, dev_id, MCU_OTA_FW_TYPE, 0);
    return 0;
}

int kora_reliable_mcu_block_request(subdev_dev_if *dev, const uint8_t *data, int len)
{
    if (!dev || !data || len < 16)
        return -2;
    int r = kora_iot_fresh_dev_hb(dev->id);
    if (r != 0)
        PR_ERR("kora_iot_fresh_dev_hb err:%d", r);
    uint32_t offset = (uint32_t)data[11] << 24 | (uint32_t)data[12] << 16 | (uint32_t)data[13] << 8 | data[14];
    int size = data[15];
    char cur[17];
    kora_z3_dev_ota_cur_id(cur);
    kora_encrypt_cmd c = mcu_cmd(dev->id, 0x14);
    c.urgent = 1;
    c.reply = 1;
    c.data[0] = data[0];
    c.data[1] = data[1];
    int n = 0;
    bool served = false;
    uint32_t total = 0;
    {
        std::lock_guard<std::mutex> g(s_mu);
        total = s_info.total;
        bool match = kora_z3_dev_ota_is_running() && kora_z3_dev_ota_is_mcu() && strncmp(cur, dev->id, 16) == 0 &&
                     memcmp(data + 2, s_info.fw_key, 8) == 0 && data[10] == s_info.up_ver &&
                     check_locked(s_info.two_files, s_info.path1, s_info.path2) == 0;
        served = match && file_read_locked(offset, size, c.data + 16, &n) == 0;
        if (!served) {
            PR_DEBUG("Dev mcu %s ug error", dev->id);
            PR_DEBUG("g_qxz3Globals.curUgId = %s", cur);
            PR_DEBUG("g_qxz3Globals.isUg = %d", kora_z3_dev_ota_is_running());
            PR_DEBUG("g_qxz3Globals.isMcuUg = %d", kora_z3_dev_ota_is_mcu());
            PR_DEBUG("g_qxz3Globals.isVantorOta = %d", 0);
            PR_DEBUG("req fw_key = %.8s", (const char *)data + 2);
            PR_DEBUG("g_mcu_update_info.fw_key = %s", s_info.fw_key);
            PR_DEBUG("g_mcu_update_info.up_ver = %d", s_info.up_ver);
            PR_DEBUG("req vsrsion = %d", data[10]);
            PR_DEBUG("offset = %u, size = %d", offset, size);
            if (!kora_z3_dev_ota_is_mcu())
                clear_locked();
        }
    }
    if (served) {
        c.data[2] = 0;
        memcpy(c.data + 3, data + 2, 13);
        c.data_len = (uint16_t)(16 + n);
        if (kora_z3_mcu_ota_block_served() != 0) {
            PR_ERR("sys_start_timer error.");
            return -1;
        }
        uint32_t pct = total ? (uint32_t)((uint64_t)offset * 100 / total) : 0;
        if (pct < 2)
            pct = 2;
        if (pct > 97)
            pct = 97;
        uint32_t now = uni_time_get_posix();
        if ((int)pct != s_last_percent || now - s_last_rept_time > 4) {
            kora_iot_dev_upgd_progress_rept(pct, dev->id, MCU_OTA_FW_TYPE, 0);
            PR_DEBUG("Dev mcu %s updating, %u/%u, percent: %u%%,", dev->id, offset, total, pct);
            s_last_rept_time = now;
            s_last_percent = (int)pct;
        }
    } else {
        c.data[2] = 1;
        c.data_len = 3;
    }
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

int kora_reliable_mcu_update_result(subdev_dev_if *dev, const uint8_t *data, int len)
{
    if (!dev || !data || len < 3)
        return -2;
    if (data[2] != 0) {
        PR_DEBUG("mcu update fail, dev:%s, status:0x%x, waiting timeout.", dev->id, data[2]);
        kora_reliable_mcu_ver_query(dev->id);
        return 0;
    }
    if (len < 12) // a success result carries the new version at position 11
        return -2;
    char ver[12];
    kora_reliable_mcu_byte_to_ver(data[11], ver);
    update_mcu_attr(dev, ver, 1);
    PR_DEBUG("mcu update end %s", ver);
    kora_reliable_mcu_ota_reset();
    return 0;
}

int kora_reliable_mcu_ver_report(subdev_dev_if *dev, const uint8_t *data, int len)
{
    if (!dev || !data || len < 3)
        return -2;
    char ver[12];
    kora_reliable_mcu_byte_to_ver(data[len - 1], ver);
    PR_DEBUG("Dev[%s] recv mcu version %s.", dev->id, ver);
    if (dev->attr_num > 0 && dev->attr[0].tp == MCU_OTA_FW_TYPE && strcmp(dev->attr[0].ver, ver) != 0) {
        update_mcu_attr(dev, ver, 0);
        PR_DEBUG("Dev[%s] mcu version is update to %s.", dev->id, ver);
    }
    return 0;
}
