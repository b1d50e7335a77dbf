// The item tables of the data centre: names, defaults, reporting attributes and DP ids, as data.
#include <string>

#include "data_center.h"
#include "data_center_priv.h"

namespace app {
namespace {

enum Kind { K_BOOL, K_NUM, K_STR };

// One plain item: table, name, kind, default (number/bool in num, text in str).
struct Plain {
    const char *name;
    Kind kind;
    long long num;
    const char *str;
};

// One item with reporting attributes and a DP id (-1: none).
struct Reported {
    const char *name;
    Kind kind;
    long long num;
    const char *str;
    bool rp_cng;
    int rp_per;
    bool owner;
    DP_PROP_TP_E type;
    int dpid;
};

const Plain k_cfg_items[] = {
    {"workmode", K_BOOL, 0, nullptr},
    {"isEngrFinished", K_BOOL, 0, nullptr},
    {"switch_mode", K_BOOL, 0, nullptr},
    {"normal_mode_fg", K_BOOL, 0, nullptr},
    {"eng_mode_fg", K_BOOL, 0, nullptr},
    {"open_network_fg", K_BOOL, 0, nullptr},
    {"ota_download_flag", K_BOOL, 0, nullptr},
    {"ota_update_flag", K_BOOL, 0, nullptr},
    {"ota_reboot_flag", K_BOOL, 0, nullptr},
    {"engr_fd", K_NUM, 4, nullptr},
    {"engr_ip", K_STR, 0, "192.168.33.44"},
    {"engr_port", K_NUM, 3341, nullptr},
    {"engr_version", K_STR, 0, ""},
};

const Plain k_sys_items[] = {
    {"ui_theme", K_NUM, 0, nullptr},
    {"weather_addr", K_NUM, 1, nullptr},
    {"weather_index", K_NUM, 100, nullptr},
    {"weather_temp", K_NUM, 3000, nullptr},
    {"local_dev_type", K_NUM, 1, nullptr},
    {"local_havc_uh_type", K_NUM, 1, nullptr},
    {"is_1st_startup", K_BOOL, 1, nullptr},
    {"local_temp", K_NUM, 2000, nullptr},
    {"setAsrEn", K_BOOL, 1, nullptr},
    {"setScrLumIsAuto", K_BOOL, 1, nullptr},
    {"setStandyLumIsAuto", K_BOOL, 1, nullptr},
    {"setScrOffIsEn", K_BOOL, 1, nullptr},
    {"setProv", K_STR, 0, ""},
    {"setArea", K_STR, 0, ""},
    {"setPwdIsEn", K_BOOL, 0, nullptr},
    {"wifi_onoff", K_BOOL, 1, nullptr},
    {"set_lum", K_NUM, 800, nullptr},
    {"set_vol", K_NUM, 80, nullptr},
    {"set_addr_select", K_STR, 0, " "},
    {"set_lan", K_NUM, 0, nullptr},
    {"update_flag", K_NUM, 0, nullptr},
    {"set_calib", K_NUM, 1, nullptr},
    {"set_uh_nv", K_BOOL, 1, nullptr},
    {"asr_en", K_BOOL, 1, nullptr},
    {"qr_code4bind", K_STR, 0, ""},
    {"weather", K_STR, 0, "22"},
    {"fct_info", K_STR, 0, "22"},
    {"set_addr_coor", K_STR, 0, "42.771030+129.425750"},
    {"shotcut1", K_STR, 0, ""},
    {"shotcut2", K_STR, 0, ""},
    {"set_lum_auto", K_BOOL, 0, nullptr},
    {"set_shotcut_his1_s", K_STR, 0, ""},
    {"set_shotcut_his1_d", K_STR, 0, ""},
    {"set_shotcut_his2_s", K_STR, 0, ""},
    {"set_shotcut_his2_d", K_STR, 0, ""},
    {"is_binded", K_BOOL, 0, nullptr},
};

// Local device type 1 (switch panel).
const Reported k_switch_items[] = {
    {"lswitch_3", K_BOOL, 0, nullptr, true, 0, true, PROP_BOOL, 3},
    {"lswitch_1", K_BOOL, 0, nullptr, true, 0, true, PROP_BOOL, 16},
    {"lswitch_2", K_BOOL, 0, nullptr, true, 0, true, PROP_BOOL, 17},
    {"countdown_1", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, 101},
    {"countdown_2", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, 102},
    {"countdown_3", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, 103},
};

const Plain k_switch_names[] = {
    {"lswitch_name_1", K_STR, 0, "开关1"},
    {"lswitch_name_2", K_STR, 0, "开关2"},
    {"lswitch_name_3", K_STR, 0, "开关3"},
};

// Local device type 2 (HVAC panel). "ver_master" and "485_double" take class constants.
const Reported k_havc_items[] = {
    {"ver_master", K_STR, 0, nullptr, false, 0, true, PROP_VALUE, -1},
    {"ver_havc", K_STR, 0, "0.0.0", false, 0, false, PROP_VALUE, -1},
    {"485_double", K_STR, 0, nullptr, false, 0, false, PROP_VALUE, -1},
    {"hal_temp_board", K_NUM, 10000, nullptr, true, 10000, true, PROP_VALUE, -1},
    {"hal_temp_outside", K_NUM, 10000, nullptr, true, 10000, true, PROP_VALUE, -1},
    {"brand", K_NUM, 1, nullptr, false, 0, false, PROP_ENUM, 105},
    {"temp_current", K_NUM, 400, nullptr, false, 0, false, PROP_VALUE, 102},
    {"temp_set", K_NUM, 25, nullptr, true, 5000, true, PROP_VALUE, 101},
    {"speed_set", K_NUM, 3, nullptr, true, 0, true, PROP_ENUM, 106},
    {"speed_cfg", K_NUM, 84, nullptr, true, 0, true, PROP_VALUE, 118},
    {"UD_swing_set", K_NUM, 3, nullptr, true, 0, true, PROP_ENUM, 108},
    {"LR_swing_set", K_NUM, 4, nullptr, true, 0, true, PROP_ENUM, 109},
    {"humidity", K_NUM, 30, nullptr, false, 0, false, PROP_VALUE, 103},
    {"UD_swing_cfg", K_NUM, 7, nullptr, true, 0, true, PROP_VALUE, 111},
    {"LR_swing_cfg", K_NUM, 7, nullptr, true, 0, true, PROP_VALUE, 112},
    {"temp_cold_cfg", K_NUM, 8213, nullptr, false, 0, false, PROP_VALUE, 113},
    {"temp_hot_cfg", K_NUM, 8213, nullptr, false, 0, false, PROP_VALUE, 114},
    {"AC_central_cfg", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, -1},
    {"AC_CH_switch", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, -1},
    {"mode_set", K_NUM, 2, nullptr, true, 0, true, PROP_ENUM, 107},
    {"mode_cfg", K_NUM, 15, nullptr, true, 0, true, PROP_VALUE, 117},
    {"AC_error_code", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, 119},
    {"AC_state_cfg", K_BOOL, 1, nullptr, false, 0, false, PROP_BOOL, 110},
    {"AC_power_set", K_BOOL, 1, nullptr, true, 0, true, PROP_BOOL, 121},
    {"communication_state", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, 120},
    {"Heart_state_cfg", K_BOOL, 1, nullptr, false, 0, false, PROP_BOOL, 127},
    {"Heart_power_set", K_BOOL, 1, nullptr, true, 0, true, PROP_BOOL, 122},
    {"Heart_temp_set", K_NUM, 26, nullptr, true, 0, true, PROP_VALUE, 123},
    {"Heart_sceneMode_set", K_NUM, 2, nullptr, true, 0, true, PROP_ENUM, 124},
    {"ac_scene_set", K_NUM, 2, nullptr, true, 0, true, PROP_ENUM, 144},
    {"ac_scene_cfg", K_NUM, 3, nullptr, true, 0, true, PROP_VALUE, 145},
    {"VT_scene_mode", K_NUM, 1, nullptr, true, 0, true, PROP_ENUM, 142},
    {"VT_scene_cfg", K_NUM, 3, nullptr, true, 0, true, PROP_VALUE, 143},
    {"Valve_state", K_NUM, 0, nullptr, true, 0, true, PROP_VALUE, 125},
    {"wztt_ng", K_BOOL, 0, nullptr, false, 0, false, PROP_VALUE, -1},
    {"nztt_ng", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, -1},
    {"Heart_deviceProtect", K_BOOL, 1, nullptr, false, 0, false, PROP_VALUE, -1},
    {"Heart_tempProtect_status", K_BOOL, 0, nullptr, false, 0, false, PROP_VALUE, -1},
    {"VT_state_cfg", K_BOOL, 1, nullptr, false, 0, false, PROP_BOOL, 132},
    {"VT_power_set", K_BOOL, 1, nullptr, true, 0, true, PROP_BOOL, 128},
    {"VT_mode_set", K_NUM, 5, nullptr, true, 0, true, PROP_ENUM, 129},
    {"VT_fan_set", K_NUM, 5, nullptr, true, 0, true, PROP_ENUM, 130},
    {"VT_error_code", K_NUM, 0, nullptr, false, 0, false, PROP_VALUE, 131},
    {"VT_filterAlarm_cfg", K_BOOL, 1, nullptr, true, 0, true, PROP_VALUE, -1},
    {"VT_filterAPeriod_cfg", K_NUM, 1, nullptr, true, 0, true, PROP_VALUE, -1},
    {"VT_filterAState_set", K_NUM, 0, nullptr, true, 0, true, PROP_ENUM, 133},
    {"KeyLock_cfg", K_NUM, 0, nullptr, true, 0, true, PROP_ENUM, 115},
    {"VT_fan_cfg", K_NUM, 42, nullptr, true, 0, true, PROP_VALUE, 134},
    {"VT_mode_cfg", K_NUM, 112, nullptr, true, 0, true, PROP_VALUE, 135},
    {"air_quality_cfg", K_NUM, 31, nullptr, false, 0, false, PROP_VALUE, 137},
    {"pm_state", K_NUM, 200, nullptr, false, 0, false, PROP_VALUE, 138},
    {"hcho_state", K_NUM, 300, nullptr, false, 0, false, PROP_VALUE, 139},
    {"co2_state", K_NUM, 400, nullptr, false, 0, false, PROP_VALUE, 140},
    {"heat_dev_protect_set_temp", K_NUM, 35, nullptr, true, 0, true, PROP_VALUE, -1},
    {"uh_lowProtect", K_BOOL, 0, nullptr, true, 0, true, PROP_VALUE, -1},
    {"uh_heat_type", K_BOOL, 0, nullptr, true, 0, true, PROP_VALUE, -1},
    {"uh_panel_temp_adj", K_NUM, 60, nullptr, true, 0, true, PROP_VALUE, -1},
    {"__ac_timer_off", K_NUM, 0, nullptr, true, 0, true, PROP_VALUE, -1},
    {"__fa_timer_off", K_NUM, 0, nullptr, true, 0, true, PROP_VALUE, -1},
    {"__uh_timer_off", K_NUM, 0, nullptr, true, 0, true, PROP_VALUE, -1},
    {"set_ac_addr", K_NUM, 1, nullptr, false, 0, false, PROP_VALUE, -1},
};

cJSON *make_default(Kind kind, long long num, const char *str)
{
    switch (kind) {
    case K_BOOL:
        return cJSON_CreateBool(num != 0);
    case K_NUM:
        return cJSON_CreateNumber((double)num);
    case K_STR:
        return cJSON_CreateString(str ? str : "");
    }
    return nullptr;
}

} // namespace

void Data_center::reg_cfg_items()
{
    for (const Plain &p : k_cfg_items)
        z8_dbRam_regItem(const_db_table_cfg, p.name, make_default(p.kind, p.num, p.str), PROP_VALUE, -1);
}

void Data_center::reg_sys_items()
{
    for (const Plain &p : k_sys_items)
        z8_dbRam_regItem(const_db_table_sys, p.name, make_default(p.kind, p.num, p.str), PROP_VALUE, -1);
}

void Data_center::reg_switch_items()
{
    for (const Reported &r : k_switch_items)
        z8_dbRam_regItem(const_db_table_switch, r.name, make_default(r.kind, r.num, r.str), r.rp_cng,
                         r.rp_per, r.owner, r.type, r.dpid);
    for (const Plain &p : k_switch_names)
        z8_dbRam_regItem(const_db_table_sys, p.name, make_default(p.kind, p.num, p.str), PROP_VALUE, -1);
}

void Data_center::reg_havc_items()
{
    const std::string serial_pair = std::string(serial_dev_1) + "&" + serial_dev_2;
    for (const Reported &r : k_havc_items) {
        const char *str = r.str;
        if (r.kind == K_STR && !str)
            str = (std::string("ver_master") == r.name) ? havc_ver_master : serial_pair.c_str();
        z8_dbRam_regItem(const_db_table_havc, r.name, make_default(r.kind, r.num, str), r.rp_cng,
                         r.rp_per, r.owner, r.type, r.dpid);
    }
}

} // namespace app
