#include "com_gpio.h"

#include "data_center.h"
#include "pkl_root.h"
#include "quarn_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace com {

namespace {

const char k_gpio_export[] = "/sys/class/gpio/export";

std::string gpio_file(int line, const char *leaf)
{
    std::string p = "/sys/class/gpio/gpio" + std::to_string(line);
    if (leaf)
        p += std::string("/") + leaf;
    return pkl_path_s(p);
}

// One write of len bytes at the start of a sysfs file; 0, -1 when it cannot be opened, -2 when the
// write fails or is short.
int sysfs_write(const std::string &path, const void *data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n;
    do {
        n = write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == (ssize_t)len ? 0 : -2;
}

} // namespace

Com_gpio::Com_gpio() : dc(static_cast<app::Data_center *>(nubra::MD::get("dc")))
{
    if (!dc)
        return;
    const int leds[] = {GPIO_LED_SYSTEM, GPIO_LED_CLOUD, GPIO_LED_ZIGBEE};
    for (int line : leds)
        quarn_export_gpio(line);
    for (int line : leds)
        quarn_set_gpio_direction(line, true);
}

int Com_gpio::quarn_export_gpio(int line)
{
    struct stat st;
    if (stat(gpio_file(line, nullptr).c_str(), &st) == 0) {
        QUARN_LOG_I("gpio already exists");
        return 0;
    }
    char buf[100] = {0};
    snprintf(buf, sizeof(buf), "%d", line);
    int rc = sysfs_write(pkl_path_s(k_gpio_export), buf, sizeof(buf));
    if (rc == -1) {
        QUARN_LOG_E("gpioopen failed %d", line);
        return -1;
    }
    if (rc != 0) {
        QUARN_LOG_E("gpio export %d failed: %s", line, strerror(errno));
        return -1;
    }
    return 0;
}

int Com_gpio::quarn_set_gpio_direction(int line, bool output)
{
    // The texts go with their terminating NUL: 4 or 3 bytes.
    const char *dir = output ? "out" : "in";
    int rc = sysfs_write(gpio_file(line, "direction"), dir, strlen(dir) + 1);
    if (rc == -1) {
        QUARN_LOG_E("gpioopen failed");
        return -1;
    }
    return rc == 0 ? 0 : -1;
}

int Com_gpio::quarn_set_gpio_value(int line, unsigned value)
{
    char buf[2] = {0};
    snprintf(buf, sizeof(buf), "%u", value); // one digit and a NUL for the values used
    int rc = sysfs_write(gpio_file(line, "value"), buf, sizeof(buf));
    if (rc == -1) {
        QUARN_LOG_E("gpioopen failed");
        return -1;
    }
    return rc == 0 ? 0 : -1;
}

int quarn_gpio_file_write(quarn_gpio_file *file, int flag)
{
    if (!file || !file->fp)
        return -1;
    const char c = flag ? '1' : '0';
    if (fseek(file->fp, 0, SEEK_SET) != 0 || fwrite(&c, 1, 1, file->fp) != 1)
        return -1;
    return fflush(file->fp) == 0 ? 0 : -1;
}

int quarn_gpio_file_set(quarn_gpio_file *file)
{
    sync();
    return quarn_gpio_file_write(file, 1);
}

} // namespace com
