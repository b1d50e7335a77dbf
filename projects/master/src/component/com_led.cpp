#include "com_led.h"

#include "com_gpio.h"
#include "data_center.h"
#include "pkl_cmd.h"
#include "pkl_root.h"
#include "pkl_wired_if.h"
#include "quarn_log.h"
#include "quarn_log_file.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <mutex>

namespace com {

namespace {

std::mutex s_settings_lock;

int64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Sleeps ms milliseconds; a sleep cut short by a signal continues for the remaining time.
void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t pack_times(uint16_t on_ms, uint16_t off_ms)
{
    return (uint32_t)on_ms << 16 | off_ms;
}

bool is_ip_address(const std::string &s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A host name or address: letters, digits, '.', '-', ':' and not an option.
bool is_host_name(const std::string &s)
{
    if (s.empty() || s.size() > 253 || s[0] == '-')
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != ':')
            return false;
    return true;
}

// The DHCP client of the wired interface ("eth0" on the board).
std::string udhcpc_cmd()
{
    char name[PKL_IFNAME_MAX];
    pkl_wired_ifname(name);
    return std::string("udhcpc -b -i ") + name + " -t 3 -T 3 -R -a -s /etc/init.d/udhcpc.script -R &";
}

// The carrier of the wired interface: 1 when read, 0 when the file cannot be opened or holds no
// number.
bool read_carrier(int *carrier)
{
    FILE *f = fopen(pkl_path_s(pkl_wired_carrier_file()).c_str(), "re");
    if (!f)
        return false;
    int v = 0;
    int n = fscanf(f, "%d", &v);
    fclose(f);
    if (n != 1)
        return false;
    *carrier = v;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// LED_T

LED_T::LED_T(const char *n, uint16_t line, led_mode_t m, int s)
    : name(n), gpio(line), state(s), mode(m), times(0)
{
}

void LED_T::set(led_mode_t m, uint16_t on_ms, uint16_t off_ms)
{
    times.store(pack_times(on_ms, off_ms));
    mode.store(m);
}

int LED_T::write_gpio(uint16_t line, unsigned value)
{
    auto *g = static_cast<Com_gpio *>(nubra::MD::get("gpio"));
    if (!g)
        return -1;
    return g->quarn_set_gpio_value(line, value);
}

void LED_T::step(int64_t now_ns)
{
    switch (mode.load()) {
    case LED_MODE_ON:
        if (state != 1 || !inited) {
            write_gpio(gpio, 0);
            inited = 1;
            state = 1;
        }
        break;
    case LED_MODE_OFF:
        if (state != 0 || !inited) {
            write_gpio(gpio, 1);
            inited = 1;
            state = 0;
        }
        break;
    case LED_MODE_BLINK: {
        uint32_t t = times.load();
        int64_t elapsed_ms = (now_ns - last_toggle) / 1000000;
        if (state == 1 && elapsed_ms >= (int64_t)(t >> 16)) {
            write_gpio(gpio, 1);
            state = 0;
            last_toggle = now_ns;
        } else if (state == 0 && elapsed_ms >= (int64_t)(t & 0xFFFF)) {
            write_gpio(gpio, 0);
            state = 1;
            last_toggle = now_ns;
        }
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// Settings

led_net_settings led_net_settings_load(const char *path)
{
    led_net_settings s;
    FILE *f = path ? fopen(pkl_path_s(path).c_str(), "re") : nullptr;
    if (!f)
        return s;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() < 65536)
        text.append(buf, n);
    fclose(f);
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        QUARN_LOG_E("%s: not JSON, defaults kept", path);
        return s;
    }
    const cJSON *targets = cJSON_GetObjectItem(root, "ping_targets");
    if (cJSON_IsArray(targets)) {
        std::vector<std::string> list;
        const cJSON *t;
        cJSON_ArrayForEach(t, targets)
        {
            if (cJSON_IsString(t) && is_ip_address(t->valuestring))
                list.push_back(t->valuestring);
            else
                QUARN_LOG_E("%s: ping target skipped (not an IP address)", path);
        }
        s.ping_targets = list;
    }
    const cJSON *ntp = cJSON_GetObjectItem(root, "ntp_host");
    if (cJSON_IsString(ntp)) {
        if (is_host_name(ntp->valuestring))
            s.ntp_host = ntp->valuestring;
        else
            QUARN_LOG_E("%s: ntp_host is not a host name, default kept", path);
    }
    cJSON_Delete(root);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Com_LED

Com_LED::Com_LED(bool start_threads)
    : system_led("systemLED", GPIO_LED_SYSTEM, LED_MODE_OFF, 0),
      cloud_led("cloudLED", GPIO_LED_CLOUD, LED_MODE_ON, 1),
      zigbee_led("zigbeeLED", GPIO_LED_ZIGBEE, LED_MODE_ON, 1),
      dc_cfg(static_cast<app::Data_center *>(nubra::MD::get("dc_cfg"))),
      settings(led_net_settings_load())
{
    set_all_led(LED_MODE_OFF);
    system_led.set(LED_MODE_BLINK, 500, 500);
    cloud_led.set(LED_MODE_BLINK, 500, 500);
    zigbee_led.set(LED_MODE_BLINK, 500, 500);
    if (!start_threads)
        return;
    pthread_t th;
    if (pthread_create(&th, nullptr, &Com_LED::state_thread, this) == 0) {
        pthread_setname_np(th, "led_state");
        pthread_detach(th);
    } else {
        QUARN_LOG_E("led state thread not started");
    }
    if (pthread_create(&th, nullptr, &Com_LED::blink_thread, this) == 0) {
        pthread_setname_np(th, "led_blink");
        pthread_detach(th);
    } else {
        QUARN_LOG_E("led blink thread not started");
    }
}

void Com_LED::set_net_settings(const led_net_settings &s)
{
    std::lock_guard<std::mutex> g(s_settings_lock);
    settings = s;
}

void Com_LED::set_all_led(int m)
{
    fprintf(stderr, "[%s:%d (%s)] mode = %d\n", quarn_log_base_name(__FILE__), __LINE__, __func__, m);
    switch (m) {
    case LED_MODE_OFF:
    case LED_MODE_ON:
        system_led.set((led_mode_t)m, 0, 0);
        cloud_led.set((led_mode_t)m, 0, 0);
        zigbee_led.set((led_mode_t)m, 0, 0);
        break;
    case LED_MODE_BLINK:
        system_led.set(LED_MODE_BLINK, 250, 250);
        cloud_led.set(LED_MODE_BLINK, 250, 250);
        zigbee_led.set(LED_MODE_BLINK, 250, 250);
        break;
    default:
        break;
    }
}

void Com_LED::state_pass()
{
    if (!dc_cfg)
        return;
    if (dc_cfg->reset_pending) {
        set_all_led(LED_MODE_BLINK);
        return;
    }
    if (dc_cfg->read_cfgSwitchMode()) {
        set_all_led(LED_MODE_OFF);
        return;
    }
    bool engr = dc_cfg->read_cfgWorkmode();
    if (dc_cfg->read_cfgOtaUpdate(false))
        system_led.set(LED_MODE_BLINK, 250, 250);
    else if (!engr)
        system_led.set(LED_MODE_ON, 0, 0);
    else if (dc_cfg->read_cfgEngrFinished())
        system_led.set(LED_MODE_BLINK, 250, 250);
    else
        system_led.set(LED_MODE_BLINK, 1000, 1000);

    net_check();

    if (dc_cfg->read_cfgOpenNetwork())
        zigbee_led.set(LED_MODE_BLINK, 250, 250);
    else if (engr)
        zigbee_led.set(dc_cfg->read_cfgEngMode() ? LED_MODE_ON : LED_MODE_OFF, 0, 0);
    else
        zigbee_led.set(dc_cfg->read_cfgNormalMode() ? LED_MODE_ON : LED_MODE_OFF, 0, 0);
}

void Com_LED::net_check()
{
    int carrier = 0;
    if (!read_carrier(&carrier))
        return;
    if (carrier == 0) {
        cloud_led.set(LED_MODE_OFF, 0, 0);
        if (udhcpc_count() != 0)
            udhcpc_kill_all();
        return;
    }
    if (carrier != 1)
        return;
    if (udhcpc_count() == 0)
        pkl_system(udhcpc_cmd().c_str());
    if (dc_cfg && dc_cfg->read_cfgWorkmode()) {
        cloud_led.set(LED_MODE_ON, 0, 0);
        return;
    }

    // The ping runs on a thread of its own; after 2 s the LED goes dark, and the check still waits
    // for the ping to end before it returns. The thread is detached: once it has given its answer
    // it only ends, and nobody waits for that.
    struct ping_job {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
    };
    auto job = std::make_shared<ping_job>();
    try {
        std::thread([this, job] {
            pthread_setname_np(pthread_self(), "led_ping");
            bool ok = ping_check();
            std::lock_guard<std::mutex> g(job->m);
            job->ok = ok;
            job->done = true;
            job->cv.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        QUARN_LOG_E("led ping thread not started");
        std::lock_guard<std::mutex> g(job->m);
        job->done = true;
    }
    std::unique_lock<std::mutex> lk(job->m);
    if (!job->cv.wait_for(lk, std::chrono::seconds(2), [&] { return job->done; })) {
        net_ok = 0;
        cloud_led.set(LED_MODE_OFF, 0, 0);
        QUARN_DBG(QUARN_RED, "net connect timeout");
        job->cv.wait(lk, [&] { return job->done; });
    } else if (job->ok) {
        net_ok = 1;
        const quarn_log_info *info = quarn_log_get_info();
        if (info && info->logFlag == 1)
            cloud_led.set(LED_MODE_BLINK, 250, 250);
        else
            cloud_led.set(LED_MODE_ON, 0, 0);
    } else {
        cloud_led.set(LED_MODE_OFF, 0, 0);
    }
    lk.unlock();

    if (net_ok != net_ok_prev) {
        net_ok_prev = net_ok;
        if (net_ok == 1) {
            std::string host;
            {
                std::lock_guard<std::mutex> g(s_settings_lock);
                host = settings.ntp_host;
            }
            // The host goes to ntpd as one argument, never through a shell.
            const char *argv[] = {"ntpd", "-qNn", "-p", host.c_str(), nullptr};
            pkl_run_argv(argv);
        }
    }
}

bool Com_LED::ping_check()
{
    std::vector<std::string> targets;
    {
        std::lock_guard<std::mutex> g(s_settings_lock);
        targets = settings.ping_targets;
    }
    for (const std::string &addr : targets) {
        if (!is_ip_address(addr))
            continue; // only numeric addresses go into the command text
        std::string cmd = "ping -c 1 " + addr + " -W 1";
        std::string out;
        if (nubra_popen_read(cmd.c_str(), out) == 0 && out.find(" 0% packet loss") != std::string::npos)
            return true;
    }
    return false;
}

void Com_LED::blink_pass()
{
    int64_t now = mono_ns();
    system_led.step(now);
    cloud_led.step(now);
    zigbee_led.step(now);
}

void *Com_LED::state_thread(void *self)
{
    auto *led = static_cast<Com_LED *>(self);
    for (;;) {
        sleep_ms(1000);
        led->state_pass();
    }
    return nullptr;
}

void *Com_LED::blink_thread(void *self)
{
    auto *led = static_cast<Com_LED *>(self);
    for (;;) {
        led->blink_pass();
        sleep_ms(10);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// DHCP client helpers

namespace {

// Calls f(pid text, command line with its arguments joined by spaces, at most cap bytes) for every
// process in /proc.
template <typename F> void each_process(size_t cap, F f)
{
    DIR *d = opendir("/proc");
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        const char *nm = e->d_name;
        if (!*nm || strspn(nm, "0123456789") != strlen(nm))
            continue;
        char path[sizeof("/proc//cmdline") + sizeof(e->d_name)];
        snprintf(path, sizeof(path), "/proc/%s/cmdline", nm);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[4096];
        ssize_t r = read(fd, buf, cap < sizeof(buf) ? cap : sizeof(buf));
        close(fd);
        if (r <= 0)
            continue;
        std::string line(buf, (size_t)r);
        while (!line.empty() && line.back() == '\0')
            line.pop_back();
        for (char &c : line)
            if (c == '\0')
                c = ' ';
        f(nm, line);
    }
    closedir(d);
}

bool word_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

// Whether word stands in text as a whole word (grep -w).
bool has_word(const std::string &text, const char *word)
{
    size_t n = strlen(word);
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool open = at == 0 || !word_char(text[at - 1]);
        bool close = at + n == text.size() || !word_char(text[at + n]);
        if (open && close)
            return true;
    }
    return false;
}

} // namespace

// The processes a "ps -ef |grep -w udhcpc|grep -v grep|wc -l" counts: those whose command line has
// the word udhcpc and not grep. Read from /proc: the pass runs each second, and a shell pipeline
// of four programs each second is the panel's largest load when idle.
int udhcpc_count()
{
    if (access("/proc/self/cmdline", R_OK) != 0)
        return -1;
    int n = 0;
    each_process(4096, [&n](const char *, const std::string &line) {
        if (has_word(line, "udhcpc") && line.find("grep") == std::string::npos)
            n++;
    });
    return n;
}

void udhcpc_kill_all()
{
    each_process(50, [](const char *pid, const std::string &line) {
        if (line.find("udhcpc") == std::string::npos)
            return;
        QUARN_DBG(QUARN_BLUE, "PID:  %s", pid);
        std::string cmd = std::string("kill ") + pid;
        pkl_system(cmd.c_str());
    });
}

} // namespace com
