// The scriptable Wi-Fi port.
#include "pal_wifi_script.h"

#include "pal_wifi_priv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

struct script_state {
    int fail[PAL_WIFI_SLOT_NUM];
    int mode;
    int status;
    uint8_t channel;
    uint8_t mac[2][6];
    PAL_IP_INFO_S ip[2];
    int8_t rssi;
    std::vector<AP_IF_S> scan;
    bool has_conn_info;
    AP_IF_S conn_info;
    PAL_WIFI_STATUS_CB event_cb;
    PAL_WIFI_SNIFFER_CB sniffer_cb;
    PAL_WIFI_MGNT_CB mgnt_cb;
    void (*chan_hook)(uint8_t chan, void *ctx);
    void *chan_hook_ctx;
    pal_wifi_script_rec rec;
};

std::mutex s_mu;
script_state s_st;

void reset_locked()
{
    s_st = script_state();
    memset(s_st.fail, 0, sizeof s_st.fail);
    s_st.mode = PAL_WIFI_MODE_UNKNOWN;
    s_st.status = 0;
    s_st.channel = 1;
    const uint8_t sta[6] = {0x02, 0x00, 0x00, 0x00, 0x12, 0xAB};
    memcpy(s_st.mac[0], sta, 6);
    memcpy(s_st.mac[1], sta, 6);
    s_st.mac[1][0] = 0x03;
    memset(s_st.ip, 0, sizeof s_st.ip);
    snprintf(s_st.ip[1].ip, sizeof s_st.ip[1].ip, "192.168.176.1");
    snprintf(s_st.ip[1].mask, sizeof s_st.ip[1].mask, "255.255.255.0");
    snprintf(s_st.ip[1].gw, sizeof s_st.ip[1].gw, "192.168.176.1");
    s_st.rssi = -50;
    s_st.has_conn_info = false;
    s_st.event_cb = nullptr;
    s_st.sniffer_cb = nullptr;
    s_st.mgnt_cb = nullptr;
}

// Records the operation and answers the slot's scripted failure (0 when it works).
int enter(int slot, const std::string &op)
{
    if (!op.empty())
        s_st.rec.ops.push_back(op);
    return s_st.fail[slot];
}

int p_init(PAL_WIFI_STATUS_CB cb)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_st.event_cb = cb;
    return enter(PAL_WIFI_SLOT_INIT, "");
}

int p_scan(const char *, AP_IF_S **list, uint32_t *count)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_SCAN, "scan");
    if (rt != 0)
        return rt;
    *list = nullptr;
    *count = (uint32_t)s_st.scan.size();
    if (!s_st.scan.empty()) {
        *list = (AP_IF_S *)calloc(s_st.scan.size(), sizeof(AP_IF_S));
        if (*list == nullptr)
            return -3;
        memcpy(*list, s_st.scan.data(), s_st.scan.size() * sizeof(AP_IF_S));
    }
    return 0;
}

int p_release_ap(AP_IF_S *list)
{
    free(list);
    return 0;
}

int p_ap_start(const WF_AP_CFG_IF_S *cfg)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_AP_START, std::string("ap_start ") + (cfg ? cfg->ssid : ""));
    if (rt == 0 && cfg)
        s_st.rec.ap_cfgs.push_back(*cfg);
    return rt;
}

int p_ap_stop(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return enter(PAL_WIFI_SLOT_AP_STOP, "ap_stop");
}

int p_set_chan(uint8_t chan)
{
    void (*hook)(uint8_t, void *);
    void *hook_ctx;
    {
        std::lock_guard<std::mutex> g(s_mu);
        hook = s_st.chan_hook;
        hook_ctx = s_st.chan_hook_ctx;
    }
    if (hook)
        hook(chan, hook_ctx);
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_SET_CHAN, "chan " + std::to_string(chan));
    if (rt == 0) {
        s_st.channel = chan;
        s_st.rec.channels.push_back(chan);
    }
    return rt;
}

int p_get_chan(uint8_t *chan)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_GET_CHAN, "");
    if (rt == 0)
        *chan = s_st.channel;
    return rt;
}

int p_sniffer(bool enable, PAL_WIFI_SNIFFER_CB cb)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_SNIFFER, enable ? "sniffer 1" : "sniffer 0");
    if (rt == 0)
        s_st.sniffer_cb = enable ? cb : nullptr;
    return rt;
}

int p_get_ip(int wf, PAL_IP_INFO_S *ip)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_GET_IP, "");
    if (rt == 0)
        *ip = s_st.ip[wf == 1 ? 1 : 0];
    return rt;
}

int p_get_mac(int wf, uint8_t mac[6])
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_GET_MAC, "");
    if (rt == 0)
        memcpy(mac, s_st.mac[wf == 1 ? 1 : 0], 6);
    return rt;
}

int p_set_mode(int mode)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_SET_MODE, "mode " + std::to_string(mode));
    if (rt == 0) {
        s_st.mode = mode;
        s_st.rec.modes.push_back(mode);
    }
    return rt;
}

int p_get_mode(int *mode)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_GET_MODE, "");
    if (rt == 0)
        *mode = s_st.mode;
    return rt;
}

int p_conn_ap_info(AP_IF_S **info)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_CONN_AP_INFO, "");
    if (rt != 0)
        return rt;
    if (!s_st.has_conn_info)
        return -1;
    *info = (AP_IF_S *)malloc(sizeof(AP_IF_S));
    if (*info == nullptr)
        return -3;
    **info = s_st.conn_info;
    return 0;
}

int p_country(int index)
{
    std::lock_guard<std::mutex> g(s_mu);
    return enter(PAL_WIFI_SLOT_COUNTRY, "country " + std::to_string(index));
}

int p_fast_connect(const AP_IF_S *)
{
    std::lock_guard<std::mutex> g(s_mu);
    return enter(PAL_WIFI_SLOT_FAST_CONNECT, "fast_connect");
}

int p_connect(const char *ssid, const char *passwd)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_CONNECT, std::string("connect ") + (ssid ? ssid : ""));
    s_st.rec.connects.emplace_back(ssid ? ssid : "", passwd ? passwd : "");
    return rt;
}

int p_disconnect(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return enter(PAL_WIFI_SLOT_DISCONNECT, "disconnect");
}

int p_rssi(int8_t *rssi)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_RSSI, "");
    if (rt == 0)
        *rssi = s_st.rssi;
    return rt;
}

int p_status(int *status)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_STATUS, "");
    if (rt == 0)
        *status = s_st.status;
    return rt;
}

int p_send_mgnt(const uint8_t *buf, uint32_t len)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_SEND_MGNT, "mgnt " + std::to_string(len));
    if (rt == 0)
        s_st.rec.mgnt.emplace_back(buf, buf + len);
    return rt;
}

int p_recv_mgnt(bool enable, PAL_WIFI_MGNT_CB cb)
{
    std::lock_guard<std::mutex> g(s_mu);
    int rt = enter(PAL_WIFI_SLOT_RECV_MGNT, enable ? "mgnt_cb 1" : "mgnt_cb 0");
    if (rt == 0)
        s_st.mgnt_cb = enable ? cb : nullptr;
    return rt;
}

const PAL_WIFI_PORT_S s_port = {
    p_init,    p_scan,       p_release_ap,   p_ap_start,   p_ap_stop,  p_set_chan,     p_get_chan,
    p_sniffer, p_get_ip,     nullptr,        p_get_mac,    p_set_mode, p_get_mode,     p_conn_ap_info,
    nullptr,   p_country,    nullptr,        nullptr,      p_fast_connect, p_connect,  p_disconnect,
    p_rssi,    p_status,     p_send_mgnt,    p_recv_mgnt,  nullptr,
};

} // namespace

void pal_wifi_script_install(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        reset_locked();
    }
    pal_wifi_set_port(&s_port);
}

void pal_wifi_script_on_channel(void (*fn)(uint8_t chan, void *ctx), void *ctx)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_st.chan_hook = fn;
    s_st.chan_hook_ctx = ctx;
}

void pal_wifi_script_uninstall(void)
{
    pal_wifi_set_port(nullptr);
}

void pal_wifi_script_fail(int slot, int code)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (slot >= 0 && slot < PAL_WIFI_SLOT_NUM)
        s_st.fail[slot] = code;
}

void pal_wifi_script_set_status(int station_status)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_st.status = station_status;
}

void pal_wifi_script_set_mac(int wf, const uint8_t mac[6])
{
    std::lock_guard<std::mutex> g(s_mu);
    memcpy(s_st.mac[wf == 1 ? 1 : 0], mac, 6);
}

void pal_wifi_script_set_ip(int wf, const char *ip, const char *mask, const char *gw)
{
    std::lock_guard<std::mutex> g(s_mu);
    PAL_IP_INFO_S &i = s_st.ip[wf == 1 ? 1 : 0];
    snprintf(i.ip, sizeof i.ip, "%s", ip ? ip : "");
    snprintf(i.mask, sizeof i.mask, "%s", mask ? mask : "");
    snprintf(i.gw, sizeof i.gw, "%s", gw ? gw : "");
}

void pal_wifi_script_set_rssi(int8_t rssi)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_st.rssi = rssi;
}

void pal_wifi_script_set_scan(const std::vector<AP_IF_S> &aps)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_st.scan = aps;
}

void pal_wifi_script_set_conn_ap_info(const AP_IF_S *info)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_st.has_conn_info = info != nullptr;
    if (info)
        s_st.conn_info = *info;
}

bool pal_wifi_script_event(int event)
{
    PAL_WIFI_STATUS_CB cb;
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_st.event_cb;
    }
    if (!cb)
        return false;
    cb(event, nullptr);
    return true;
}

// The callbacks run outside the port's mutex, as a driver's receive thread would call them.
bool pal_wifi_script_sniff(const uint8_t *frame, int len, int8_t rssi)
{
    PAL_WIFI_SNIFFER_CB cb;
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_st.sniffer_cb;
    }
    if (!cb)
        return false;
    cb(frame, len, rssi);
    return true;
}

bool pal_wifi_script_mgnt_rx(const uint8_t *frame, int len)
{
    PAL_WIFI_MGNT_CB cb;
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_st.mgnt_cb;
    }
    if (!cb)
        return false;
    cb(frame, len);
    return true;
}

bool pal_wifi_script_sniffing(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_st.sniffer_cb != nullptr;
}

uint8_t pal_wifi_script_channel(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_st.channel;
}

int pal_wifi_script_mode(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_st.mode;
}

pal_wifi_script_rec pal_wifi_script_record(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_st.rec;
}

void pal_wifi_script_clear_record(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_st.rec = pal_wifi_script_rec();
}
