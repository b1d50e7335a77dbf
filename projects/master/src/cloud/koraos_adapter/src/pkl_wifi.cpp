// Wi-Fi port of a wired panel: stubs that leave every output untouched, except the address query,
// which reads the wired interface.
#include "pkl_network.h"

namespace {

// The callback is not kept, so no Wi-Fi status is ever reported through it; the callbacks of
// sniffer_set and register_recv_mgnt_cb are dropped likewise.
int init(PAL_WIFI_STATUS_CB) { return 0; }
// Success here says nothing about the outputs: list pointer and count keep whatever the caller put
// in them, so they need initial values.
int scan(const char *, struct pal_ap_info_s **, uint32_t *) { return 0; }
int release_ap(struct pal_ap_info_s *) { return 0; }
int ap_start(const struct pal_ap_cfg_s *) { return 0; }
int ap_stop(void) { return 0; }
int set_cur_channel(uint8_t) { return 0; }
int get_cur_channel(uint8_t *) { return 0; }
int sniffer_set(bool, PAL_WIFI_SNIFFER_CB) { return 0; }
int set_mac(int, const uint8_t *) { return 0; }
int get_mac(int, uint8_t *) { return 0; }
int set_work_mode(int) { return 0; }
int get_work_mode(int *) { return 0; }
// Fails, unlike most of its neighbours: a 0 would suggest that the pointer had been filled in.
int get_connected_ap_info(struct pal_ap_info_s **) { return -1; }
int op14(void *, uint32_t) { return 0; }
int set_country_code(int) { return 0; }
int set_lp_mode(bool, uint8_t) { return 0; }
int op17(int, int) { return 0; }
int fast_connect(const struct pal_ap_info_s *) { return -1; }
int station_connect(const char *, const char *) { return 0; }
int station_disconnect(void) { return 0; }
int station_get_conn_ap_rssi(int8_t *) { return 0; }
int station_get_status(int *) { return 0; }
int send_mgnt(const uint8_t *, uint32_t) { return 0; }
int register_recv_mgnt_cb(bool, PAL_WIFI_MGNT_CB) { return 0; }
int op25(void) { return 0; }

} // namespace

// Entries are matched to the struct's fields by position, so their order must follow
// PAL_WIFI_PORT_S. Slot 8 is the one entry defined outside this namespace. The extern is needed
// because a const object at namespace scope otherwise has internal linkage in C++.
extern const PAL_WIFI_PORT_S g_pkl_wifi_port = {
    init,                     // 0
    scan,                     // 1
    release_ap,               // 2
    ap_start,                 // 3
    ap_stop,                  // 4
    set_cur_channel,          // 5
    get_cur_channel,          // 6
    sniffer_set,              // 7
    pkl_wifi_get_ip,          // 8
    set_mac,                  // 9
    get_mac,                  // 10
    set_work_mode,            // 11
    get_work_mode,            // 12
    get_connected_ap_info,    // 13
    op14,                     // 14
    set_country_code,         // 15
    set_lp_mode,              // 16
    op17,                     // 17
    fast_connect,             // 18
    station_connect,          // 19
    station_disconnect,       // 20
    station_get_conn_ap_rssi, // 21
    station_get_status,       // 22
    send_mgnt,                // 23
    register_recv_mgnt_cb,    // 24
    op25,                     // 25
};

// The table is static and constant; callers share it and must not free it.
const PAL_WIFI_PORT_S *pkl_get_wifi_port(void)
{
    return &g_pkl_wifi_port;
}
