// The panel's three status LEDs (system, cloud, Zigbee).
//
// A state thread derives each LED's mode once a second from the "cfg" settings of "dc_cfg" and from
// a check of the Ethernet link and the internet; a blink thread drives the GPIO lines every 10 ms.
// The state thread also keeps a DHCP client running while the cable is in, and sets the clock from
// an NTP server when the internet becomes reachable. A lit LED is GPIO value 0, a dark one 1.
#pragma once

#include "nubra_md.h"

#include <atomic>
#include <stdint.h>
#include <string>
#include <vector>

namespace app {
class Data_center;
}

namespace com {

enum led_mode_t { LED_MODE_OFF = 0, LED_MODE_ON = 1, LED_MODE_BLINK = 2 };

class LED_T : public nubra::MD {
public:
    LED_T(const char *name, uint16_t gpio, led_mode_t mode, int state);
    ~LED_T() override = default;

    // Sets the mode and both blink times; the time pair is one 32-bit store, so the blink thread
    // sees the old or the new pair.
    void set(led_mode_t mode, uint16_t on_ms, uint16_t off_ms);
    // One step of the blink thread at monotonic time now_ns: writes the line when a steady mode
    // changes or a blink phase ends.
    void step(int64_t now_ns);
    // quarn_set_gpio_value of "gpio"; -1 when "gpio" is not registered.
    int write_gpio(uint16_t line, unsigned value);

    led_mode_t get_mode() const { return mode.load(); }
    uint16_t get_on_ms() const { return (uint16_t)(times.load() >> 16); }
    uint16_t get_off_ms() const { return (uint16_t)(times.load() & 0xFFFF); }

    const std::string name;
    const uint16_t gpio;
    int state;
    std::atomic<led_mode_t> mode;
    std::atomic<uint32_t> times; // on_ms << 16 | off_ms
    uint8_t inited = 0;
    int64_t last_toggle = 0;
};

// Outside addresses of the network check. Defaults are the board's; the file /appconfigs/netcheck.json
// ({"ping_targets": ["a.b.c.d", ...], "ntp_host": "name"}) replaces them when present.
struct led_net_settings {
    std::vector<std::string> ping_targets{"1.2.4.8", "210.2.4.8", "114.114.114.114", "8.8.8.8"};
    std::string ntp_host{"pool.ntp.org"};
};
#define COM_LED_SETTINGS_FILE "/appconfigs/netcheck.json"

// Reads the settings file (logical path); missing or invalid members keep their defaults. Ping
// targets must be numeric IPv4 or IPv6 addresses, the NTP host a host name or address.
led_net_settings led_net_settings_load(const char *path = COM_LED_SETTINGS_FILE);

class Com_LED : public nubra::MD {
public:
    // Builds the LEDs, looks up "dc_cfg", makes all three blink 500/500 and starts the threads
    // (tests pass false to drive state_pass and blink_pass themselves).
    explicit Com_LED(bool start_threads = true);
    ~Com_LED() override = default;

    void set_all_led(int mode);
    // One pass of the state thread (it sleeps 1 s before each).
    void state_pass();
    // One pass of the blink thread (it sleeps 10 ms after each).
    void blink_pass();
    // The cloud LED from the Ethernet link and the internet.
    void net_check();
    // True when one of the ping targets answers.
    bool ping_check();

    // Replaces the outside addresses (tests; the constructor reads them from the settings file).
    void set_net_settings(const led_net_settings &s);

    LED_T system_led;
    LED_T cloud_led;
    LED_T zigbee_led;
    app::Data_center *dc_cfg;
    std::atomic<int> net_ok{0};
    int net_ok_prev = -1;

private:
    static void *state_thread(void *self);
    static void *blink_thread(void *self);
    led_net_settings settings;
};

// Number of running DHCP client processes, -1 when it cannot be counted.
int udhcpc_count();
// Ends every DHCP client process.
void udhcpc_kill_all();

} // namespace com
