// A scriptable Wi-Fi port for PC runs and tests: installed with pal_wifi_set_port, it records what
// the gateway asks of the radio (work modes, channels, soft access points, station connects, sent
// management frames, monitor mode) and lets a test drive the radio's side (connection events,
// station status, scan results, sniffed frames, received management frames, failing operations).
#pragma once

#include "pal_wifi.h"

#include <stdint.h>

#include <string>
#include <vector>

// Slots of the port table, as in PAL_WIFI_PORT_S.
enum {
    PAL_WIFI_SLOT_INIT = 0,
    PAL_WIFI_SLOT_SCAN = 1,
    PAL_WIFI_SLOT_AP_START = 3,
    PAL_WIFI_SLOT_AP_STOP = 4,
    PAL_WIFI_SLOT_SET_CHAN = 5,
    PAL_WIFI_SLOT_GET_CHAN = 6,
    PAL_WIFI_SLOT_SNIFFER = 7,
    PAL_WIFI_SLOT_GET_IP = 8,
    PAL_WIFI_SLOT_GET_MAC = 10,
    PAL_WIFI_SLOT_SET_MODE = 11,
    PAL_WIFI_SLOT_GET_MODE = 12,
    PAL_WIFI_SLOT_CONN_AP_INFO = 13,
    PAL_WIFI_SLOT_COUNTRY = 15,
    PAL_WIFI_SLOT_FAST_CONNECT = 18,
    PAL_WIFI_SLOT_CONNECT = 19,
    PAL_WIFI_SLOT_DISCONNECT = 20,
    PAL_WIFI_SLOT_RSSI = 21,
    PAL_WIFI_SLOT_STATUS = 22,
    PAL_WIFI_SLOT_SEND_MGNT = 23,
    PAL_WIFI_SLOT_RECV_MGNT = 24,
    PAL_WIFI_SLOT_NUM = 26,
};

// What the gateway did, in order: "mode 2", "chan 6", "ap_start <ssid>", "ap_stop",
// "connect <ssid>", "fast_connect", "disconnect", "sniffer 1", "sniffer 0", "country <n>",
// "mgnt <length>", "mgnt_cb 1", "scan".
struct pal_wifi_script_rec {
    std::vector<std::string> ops;
    std::vector<WF_AP_CFG_IF_S> ap_cfgs;
    std::vector<std::vector<uint8_t>> mgnt;                        // sent management frames
    std::vector<std::pair<std::string, std::string>> connects;     // (ssid, password)
    std::vector<uint8_t> channels;                                 // every channel set
    std::vector<int> modes;                                        // every work mode set
};

// Installs the scriptable port with a fresh state: work mode 5, status 0, channel 1, station MAC
// 02:00:00:00:12:AB (access point: the same with 0x03 first), addresses "192.168.176.1" on the
// access point, no scan results, every operation answering 0.
void pal_wifi_script_install(void);
// Restores the port layer's table.
void pal_wifi_script_uninstall(void);
// Makes a slot answer code (0: works again).
void pal_wifi_script_fail(int slot, int code);
// Calls fn(chan, ctx) on the caller's thread at each channel set, before the set is recorded (a
// test holds a set there); null: none. The install clears it.
void pal_wifi_script_on_channel(void (*fn)(uint8_t chan, void *ctx), void *ctx);
void pal_wifi_script_set_status(int station_status);
void pal_wifi_script_set_mac(int wf, const uint8_t mac[6]);
void pal_wifi_script_set_ip(int wf, const char *ip, const char *mask, const char *gw);
void pal_wifi_script_set_rssi(int8_t rssi);
void pal_wifi_script_set_scan(const std::vector<AP_IF_S> &aps);
// The record the driver hands back as connected-access-point information (none: slot answers -1).
void pal_wifi_script_set_conn_ap_info(const AP_IF_S *info);

// Calls the event callback given at init (false without one).
bool pal_wifi_script_event(int event);
// Hands a frame to the monitor-mode callback (false while monitor mode is off).
bool pal_wifi_script_sniff(const uint8_t *frame, int len, int8_t rssi);
// Hands a frame to the management-frame receive callback (false without one).
bool pal_wifi_script_mgnt_rx(const uint8_t *frame, int len);
// Whether monitor mode is on; the current channel and work mode.
bool pal_wifi_script_sniffing(void);
uint8_t pal_wifi_script_channel(void);
int pal_wifi_script_mode(void);

pal_wifi_script_rec pal_wifi_script_record(void);
void pal_wifi_script_clear_record(void);
