// BLE host over the Bluetooth NCP: user messages, resets, version, probe, hard reset, start-up
// sequences.
#include "kora_ble_host.h"

#include "ble_bytes.h"
#include "ble_host_core_calls.h"
#include "mesh_gw_uart.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "pkl_uart.h"
#include "uni_time.h"

#include <atomic>
#include <pthread.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

std::atomic<bool> s_reset_done{false};
pthread_mutex_t s_ver_mutex = PTHREAD_MUTEX_INITIALIZER;
char s_version[KORA_BLE_VERSION_LEN];

constexpr uint32_t k_soft_timer_time = 229376;
constexpr uint8_t k_soft_timer_handle = 81;

// Waits ms on the gateway layer's monotonic clock.
void delay_ms(uint32_t ms)
{
    uint64_t end = uni_time_get_uptime_ms() + ms;
    while (uni_time_get_uptime_ms() < end)
        usleep(2000);
}

int filter_set(uint8_t first, uint8_t value, const char *err, const char *ok)
{
    uint8_t msg[2] = {first, value};
    int r = kora_ble_host_user_msg_send(2, msg, nullptr, nullptr);
    if (r != 0)
        PR_ERR(err, r);
    else
        PR_INFO("%s", ok);
    return r;
}

int version_number(const char *v)
{
    int a = 0, b = 0, c = 0;
    if (v)
        sscanf(v, "%d.%d.%d", &a, &b, &c);
    return a * 10000 + b * 100 + c;
}

// Waits up to ms on the gateway layer's clock for the line to have bytes: true when it has.
bool line_ready(pkl_uart_port port, uint32_t ms)
{
    uint64_t end = uni_time_get_uptime_ms() + ms;
    for (;;) {
        if (pkl_uart_wait_for_data(port, 0) == 0)
            return true;
        uint64_t now = uni_time_get_uptime_ms();
        if (now >= end)
            return false;
        pkl_uart_wait_for_data(port, end - now < 10 ? (int)(end - now) : 10);
    }
}

// Writes a short text to a rooted sysfs-style file.
int write_text(const char *logical, const char *text)
{
    char path[256];
    if (pkl_path(logical, path, sizeof(path)) != 0)
        return -1;
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

} // namespace

uint16_t kora_ble_host_cmd(uint8_t cls, uint8_t id, const void *payload, uint32_t len)
{
    bglib_lock();
    bglib_cmd_send_wait(BGLIB_HDR(BGLIB_TYPE_CMD, len, cls, id), payload);
    uint16_t r = bglib_rsp_result();
    bglib_unlock();
    return r;
}

int kora_ble_host_user_msg_send(uint8_t len, const uint8_t *data, uint8_t *reply, uint8_t *reply_len)
{
    if (!data && len)
        return -2;
    bglib_lock();
    bglib_msg *cmd = bglib_cmd_buf();
    cmd->payload[0] = len;
    if (len)
        memcpy(cmd->payload + 1, data, len);
    bglib_cmd_send_wait(BGLIB_HDR(BGLIB_TYPE_CMD, 1u + len, 0xFF, 0x00), cmd->payload);
    uint16_t r = bglib_rsp_result();
    const bglib_msg *rsp = bglib_rsp_buf();
    uint32_t got = BGLIB_HDR_LEN(rsp->header);
    // The reply's length byte is trusted only as far as the response carries bytes.
    uint8_t n = got >= 3 ? rsp->payload[2] : 0;
    if (n > got - 3)
        n = got >= 3 ? (uint8_t)(got - 3) : 0;
    if (reply && n)
        memcpy(reply, rsp->payload + 3, n);
    if (reply_len)
        *reply_len = n;
    bglib_unlock();
    return r;
}

void kora_ble_host_reset(uint8_t type)
{
    PR_INFO("ble host reset,reset type:%d.", type);
    if (type == 0) {
        PR_INFO("ble ncp not support stack reset.");
        return;
    }
    if (s_reset_done.exchange(true)) {
        PR_WARN("ble host have reset , system must reboot.");
        return;
    }
    kora_ble_host_hook_mesh_stack_reset_notify();
    uint8_t msg = BLE_USER_RESET;
    int r = kora_ble_host_user_msg_send(1, &msg, nullptr, nullptr);
    if (r != 0)
        PR_ERR("ble reset is error, result: %d!", r);
    else
        PR_INFO("ble ncp reset success!");
}

int kora_ble_host_broadcast_filter_enable(uint8_t value)
{
    PR_INFO("ble host enable broadcast filter");
    return filter_set(BLE_USER_BROADCAST_FILTER, value, "ble set broadcast filter error: %d!",
                      "ble set broadcast filter success!");
}

int kora_ble_host_adv_filter_set(uint8_t value)
{
    PR_INFO("ble host set adv filter.");
    return filter_set(BLE_USER_ADV_FILTER, value, "ble set adv filter is error, result: %d!",
                      "ble set adv filter success!");
}

int kora_ble_host_rssi_filter_set(uint8_t value)
{
    PR_INFO("ble host set rssi filter.");
    return filter_set(BLE_USER_RSSI_FILTER, value, "ble set adv rssi is error, result: %d!",
                      "ble set adv rssi success!");
}

int kora_ble_host_ncp_reset_set(uint8_t value)
{
    PR_INFO("ble host set ncp reset.");
    return filter_set(BLE_USER_NCP_RESET_SET, value, "ble set ncp reset is error, result: %d!",
                      "ble set ncp reset success!");
}

int kora_ble_host_ncp_version_read(char *ver)
{
    uint8_t msg = BLE_USER_VERSION, reply[255], n = 0;
    int r = kora_ble_host_user_msg_send(1, &msg, reply, &n);
    if (r != 0) {
        PR_ERR("ble get version is error, result: %d!", r);
        return -1;
    }
    if (n != 4 || reply[0] != BLE_USER_VERSION)
        return -1;
    char text[KORA_BLE_VERSION_LEN];
    snprintf(text, sizeof(text), "%d.%d.%d", reply[1], reply[2], reply[3]);
    PR_DEBUG("version:%s", text);
    pthread_mutex_lock(&s_ver_mutex);
    memcpy(s_version, text, sizeof(s_version));
    pthread_mutex_unlock(&s_ver_mutex);
    if (ver)
        memcpy(ver, text, sizeof(text));
    return 0;
}

int kora_ble_host_ncp_version_copy(char *buf, size_t size)
{
    if (!buf || !size)
        return -1;
    pthread_mutex_lock(&s_ver_mutex);
    int rc = -1;
    if (s_version[0]) {
        snprintf(buf, size, "%s", s_version);
        rc = 0;
    }
    pthread_mutex_unlock(&s_ver_mutex);
    return rc;
}

int kora_ble_host_version_newer(const char *a, const char *b)
{
    int na = version_number(a), nb = version_number(b);
    PR_DEBUG("ver1num:%d, ver2num:%d", na, nb);
    return na > nb ? 1 : 0;
}

void kora_ble_host_ncp_update(const char *new_ver)
{
    PR_INFO("update ble ncp");
    char cur[KORA_BLE_VERSION_LEN];
    if (kora_ble_host_ncp_version_copy(cur, sizeof(cur)) == 0 && new_ver && new_ver[0] &&
        kora_ble_host_version_newer("3.21.2", cur) && !kora_ble_host_version_newer("3.21.2", new_ver)) {
        kora_ble_host_hook_mesh_save_iv_seq();
        kora_ble_host_reset(1);
    }
    cmd_host_ncp_upgrade_start();
}

int kora_ble_host_reboot_request(void)
{
    return kora_ble_host_hook_event_publish("ctl.reboot", nullptr);
}

int kora_ble_host_ncp_probe(const char *dev)
{
    if (!dev)
        return 0;
    if (mesh_gw_uart_port_get() >= 0 || mesh_gw_uart_line_lost()) {
        // The host owns the line (or opens it again); probing it now would steal the host's bytes.
        PR_ERR("dev[%s] is in use by the host", dev);
        return 0;
    }
    static const uint8_t probe[11] = {0x20, 0x02, 0xFF, 0x00, 0x01, 0xA0, 0x20, 0x01, 0x01, 0x01, 0x00};
    for (int attempt = 0; attempt < 2; attempt++) {
        if (mesh_gw_uart_open(dev, 9, 4, 1, 1) != 0) {
            PR_ERR("dev[%s] open failed!", dev);
            return 0;
        }
        int32_t port = mesh_gw_uart_port_get();
        if (port < 0) {
            PR_ERR("get uart handle err!");
            return 0;
        }
        uint8_t buf[64];
        while (pkl_uart_read((pkl_uart_port)port, buf, sizeof(buf)) > 0) {
        }
        mesh_gw_uart_write(sizeof(probe), probe);
        int count = 0;
        for (int reads = 0; reads < 3 && count <= 63; reads++) {
            // Each read waits up to 100 ms for the line: the NCP answers within a few milliseconds.
            if (!line_ready((pkl_uart_port)port, 100)) {
                delay_ms(10);
                continue;
            }
            int n = pkl_uart_read((pkl_uart_port)port, buf + count, (uint32_t)(sizeof(buf) - count));
            if (n > 0)
                count += n;
            else
                delay_ms(10);
        }
        char line[3 * 64 + 2];
        int at = 0;
        for (int i = 0; i < count; i++)
            at += snprintf(line + at, sizeof(line) - at, "%02X ", buf[i]);
        PR_DEBUG_RAW("%s\n", line);
        for (int i = 0; i < count - 6; i++) {
            if (buf[i] == 0x20 && buf[i + 2] == 0xFF && buf[i + 3] == 0x00 && buf[i + 4] == 0x00) {
                mesh_gw_uart_close();
                return 1;
            }
        }
        mesh_gw_uart_close();
    }
    return 0;
}

void bglib_ncp_hard_reset(void)
{
    PR_INFO("hard reset bt ncp!");
    write_text("/sys/class/gpio/export", "31");
    write_text("/sys/class/gpio/gpio31/direction", "out");
    write_text("/sys/class/gpio/gpio31/value", "0");
    delay_ms(500);
    write_text("/sys/class/gpio/gpio31/value", "1");
    delay_ms(500);
}

uint16_t bglib_soft_timer_start(void)
{
    uint8_t p[6];
    ble_put32(p, k_soft_timer_time);
    p[4] = k_soft_timer_handle;
    p[5] = 1;
    return kora_ble_host_cmd(0x0C, 0x00, p, sizeof(p));
}

namespace {
// The TX power of the gateway's region: 190 when its country code is "US", else 180.
uint16_t region_power(void)
{
    const char *cc = kora_ble_host_hook_country_code();
    if (!cc)
        cc = "";
    const char *region = kora_ble_host_hook_region();
    PR_DEBUG("country code:%s, region:%s.", cc, region ? region : "");
    return (uint16_t)(strcmp(cc, "US") == 0 ? 190 : 180);
}
} // namespace

uint16_t kora_ble_host_region_tx_power_set(void)
{
    uint8_t p[2];
    ble_put16(p, region_power());
    return kora_ble_host_cmd(0x01, 0x0A, p, 2);
}

uint16_t kora_ble_host_region_adv_tx_power_set(void)
{
    uint8_t p[3] = {0};
    ble_put16(p + 1, region_power());
    return kora_ble_host_cmd(0x03, 0x1B, p, 3);
}

int kora_gecko_cmd_init_app_boot(void)
{
    kora_ble_host_region_tx_power_set();
    kora_ble_host_region_adv_tx_power_set();
    kora_ble_host_adv_filter_set(1);
    kora_ble_host_rssi_filter_set(1);
    int res = 0;
    res |= kora_ble_host_cmd(0x15, 0x00, nullptr, 0);
    uint8_t timing[5] = {1, 100, 0, 50, 0};
    res |= kora_ble_host_cmd(0x03, 0x16, timing, sizeof(timing));
    uint8_t type[2] = {1, 1};
    res |= kora_ble_host_cmd(0x03, 0x17, type, sizeof(type));
    res |= kora_ble_host_cmd(0x03, 0x03, nullptr, 0);
    uint8_t start[2] = {1, 2};
    res |= kora_ble_host_cmd(0x03, 0x18, start, sizeof(start));
    uint8_t filter[3] = {9, 0, 0};
    res |= kora_ble_host_cmd(0x14, 0x08, filter, sizeof(filter));
    PR_DEBUG("reset res:%d", res);
    return res;
}

int bglib_seq_iv_read(uint32_t *remaining)
{
    uint8_t elem[2] = {0, 0};
    int rc = 0;
    bglib_lock();
    uint16_t r = kora_ble_host_cmd(0x14, 0x0F, elem, 2);
    const bglib_msg *rsp = bglib_rsp_buf();
    uint32_t count = r == 0 && BGLIB_HDR_LEN(rsp->header) >= 6 ? ble_get32(rsp->payload + 2) : 0;
    if (remaining)
        *remaining = count;
    if (r != 0) {
        PR_ERR("get seq_remaining error, result %d.", r);
        rc = -1;
    }
    PR_INFO("remain seq:%u", count);
    uint32_t ivi = 0;
    uint8_t state = 0;
    r = kora_ble_host_cmd(0x14, 0x0D, nullptr, 0);
    if (r == 0 && BGLIB_HDR_LEN(rsp->header) >= 7) {
        ivi = ble_get32(rsp->payload + 2);
        state = rsp->payload[6];
    }
    bglib_unlock();
    PR_INFO("current iv_index:%X, state:%d", ivi, state);
    return rc;
}

int kora_gecko_cmd_init_mesh_prov(void)
{
    uint8_t test[2] = {5, 1};
    kora_ble_host_cmd(0x22, 0x01, test, sizeof(test));
    int res = 0;
    res |= kora_ble_host_cmd(0x1E, 0x04, nullptr, 0);
    res |= kora_ble_host_cmd(0x1E, 0x10, nullptr, 0);
    // Vendor model: element 0, vendor 0x07D0, model 0x0005, publish 1, opcodes 0x00-0x09, 0x0B-0x13.
    uint8_t vm[8 + 19] = {0, 0, 0xD0, 0x07, 0x05, 0x00, 1, 19};
    int k = 8;
    for (uint8_t op = 0x00; op <= 0x13; op++)
        if (op != 0x0A)
            vm[k++] = op;
    res |= kora_ble_host_cmd(0x19, 0x04, vm, sizeof(vm));
    PR_DEBUG("reset res:%d", res);
    kora_ble_host_hook_mesh_local_key_reset();
    uint32_t remain = 0;
    bglib_seq_iv_read(&remain);
    PR_DEBUG("seq remain:%X", remain);
    res |= kora_ble_host_cmd(0x15, 0x19, nullptr, 0);
    bglib_lock();
    kora_ble_host_cmd(0x01, 0x03, nullptr, 0);
    const bglib_msg *rsp = bglib_rsp_buf();
    uint8_t mac[6] = {0};
    if (BGLIB_HDR_LEN(rsp->header) >= 6)
        memcpy(mac, rsp->payload, 6);
    bglib_unlock();
    PR_INFO("bt_mac:%02x:%02x:%02x:%02x:%02x:%02x", mac[5], mac[4], mac[3], mac[2], mac[1], mac[0]);
    return res;
}

void bglib_msg_send_wait(bglib_msg *msg)
{
    if (!msg) {
        PR_ERR("Param is null.");
        return;
    }
    static uint8_t oom_run;
    bglib_lock();
    bglib_cmd_send_wait(msg->header, msg->payload);
    bool answered = bglib_fail_count() == 0; // a matched response clears it, a miss raises it
    uint8_t cls = BGLIB_HDR_CLASS(msg->header), id = BGLIB_HDR_ID(msg->header);
    bool mesh_send = (cls == 0x1E && (id == 0x00 || id == 0x01)) || (cls == 0x19 && id == 0x00);
    bool reset = false;
    if (answered) {
        PR_DEBUG("responese ok=0x%x.", bglib_rsp_result());
        if (mesh_send) {
            uint16_t r = bglib_rsp_result();
            if (r == BGLIB_RESULT_OUT_OF_MEMORY) {
                if (oom_run >= 5) {
                    PR_ERR("ncp out_of_memory, reset ncp.");
                    reset = true;
                    oom_run = 0;
                } else {
                    oom_run++;
                }
            } else if (r == 0) {
                oom_run = 0;
            }
        }
    } else {
        PR_DEBUG("responese.");
    }
    pal_free(msg);
    bglib_unlock();
    if (reset)
        cmd_host_ncp_reset_request(1);
    delay_ms(50);
}

void bglib_msg_send_nowait(bglib_msg *msg)
{
    if (!msg) {
        PR_ERR("Param is null.");
        return;
    }
    bglib_cmd_send_nowait(msg->header, msg->payload);
    pal_free(msg);
}

void kora_ble_host_link_reset(void)
{

    s_reset_done = false;
    pthread_mutex_lock(&s_ver_mutex);
    s_version[0] = 0;
    pthread_mutex_unlock(&s_ver_mutex);
}
