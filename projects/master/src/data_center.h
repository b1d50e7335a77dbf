// The data centre: the panel's settings and local device states as named items.
//
// Every item lives in RAM in one JSON tree (dbRam) grouped by table, each item an object
// {"cur", "dft", "general3in1"}. Each table is mirrored by one SQLite table of a single row with one
// column per item. Writers tag every change with its source; a per-table change callback lets the UI
// link forward changes. Two instances exist: "dc" over /customer/hausgear/quarniot.db and "dc_cfg"
// over /customer/hausgear/quarncfg.db; the logical database path chooses the item set.
//
// Ownership: a value handed to a write is taken over; reads hand out copies the caller owns, except
// dbRam_readTable, which hands out the table object itself.
#pragma once

#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nubra_md.h"

// Source tag of a data-centre write; 2 to 4 are not used by any writer, callbacks accept them.
typedef enum {
    DAS_LOCAL = 0,       // the panel application itself (key thread, installer, cloud adapter state)
    DAS_CLOUD = 1,       // the cloud adapter
    DAS_UI = 5,          // the UI process through the UI link
    DAS_ONLY_2CLOUD = 6, // re-announcement meant for the cloud only
    DAS_ONLY_2UI = 7,    // re-announcement meant for the UI only
    DAS_ONLY_2SLAVE = 8, // re-announcement meant for the local slave device only
} DataActiveSrc_E;

namespace app {

using ::DataActiveSrc_E;
using ::DAS_LOCAL;
using ::DAS_CLOUD;
using ::DAS_UI;
using ::DAS_ONLY_2CLOUD;
using ::DAS_ONLY_2UI;
using ::DAS_ONLY_2SLAVE;

// Data-point property type handed to the registration (bool 0, value 1, string 2, enum 3, ...).
enum DP_PROP_TP_E {
    PROP_BOOL = 0,
    PROP_VALUE = 1,
    PROP_STR = 2,
    PROP_ENUM = 3,
    PROP_BITMAP = 4,
    PROP_STRUCT = 5,
    PROP_ARRAY = 6,
};

// Change callback of one table: (item name as the writer spelled it, new value, old value or null,
// source). Both values are borrowed for the duration of the call.
using dataActive_cb = std::function<void(const char *item, cJSON *new_value, cJSON *old_value,
                                         DataActiveSrc_E source)>;

// One column of a table to create: name, default (owned by the list, released by the creator),
// whether the default is declared, whether the column is a primary key.
struct db_column {
    std::string name;
    cJSON *dft;
    bool has_default;
    bool primary_key;
};

class Data_center : public nubra::MD {
public:
    // db_path is the logical path of the database file; it also chooses the item set.
    explicit Data_center(const char *db_path);
    ~Data_center() override;
    Data_center(const Data_center &) = delete;
    Data_center &operator=(const Data_center &) = delete;

    // ---- item model and registry ----
    void z8_dbRam_regItem(std::string table, std::string item, cJSON *dft, DP_PROP_TP_E type, int dpid);
    void z8_dbRam_regItem(std::string table, std::string item, cJSON *dft, bool rp_cng, int rp_per,
                          bool owner, DP_PROP_TP_E type, int dpid);
    void dbRam_regItems(const char *db_path);

    // Writes value (taken over) into table/item. True when the value was equal already or the change
    // was stored; false for an unknown item, a value of another JSON type (nothing changes), a change
    // not to be stored, and a failed store (RAM value and callback already updated then).
    bool z8_dbRam_writeItem(const char *table, const char *item, cJSON *value, DataActiveSrc_E source,
                            bool store = true);
    cJSON *dbRam_readItem(const char *table, const char *item);
    cJSON *dbRam_readGeneral3in1(const char *table, const char *item);
    cJSON *dbRam_readTable(const char *table);
    bool quarn_dbRam_read_bool(const char *table, const char *item);

    void reg_dataActiveCb(const char *table, dataActive_cb cb);
    void dbRam_activeCbFromOnlySrc(DataActiveSrc_E source);
    void dbRam_activeCbOfItem(DataActiveSrc_E source, const std::string &table, const char *item);

    int read_localDevtp() const { return local_devtp; }
    static int get_localDev_dpid_by_nm(const char *item);
    static const char *get_localDev_nm_by_dpid(int dpid);
    static int z8_get_local_devtp(const char *path);
    static void z8_set_local_devtp(const char *path, int type);

    // ---- SQLite persistence ----
    bool z8_db_createTable(const char *table, std::vector<db_column> columns);
    // Stored value of a registered item, converted by the JSON type code; NULL when unreadable.
    cJSON *z8_db_readItem(const char *table, const char *item, int json_type);
    // Stores value (kept by the caller) into the column of a registered item.
    bool z8_db_writeItem(const char *table, const char *item, const cJSON *value);
    bool quarn_db_read_bool(const char *table, const char *item);
    bool db_created_at_start() const { return db_created; }

    // ---- system settings accessors ("sys" table) ----
    int read_num_item(const std::string &name);
    bool read_bool_item(const std::string &name);
    bool read_bool_item(const char *name);
    char *read_str_item(const std::string &name); // caller releases with free()
    char *read_str_item(const char *name);

    void read_sysArea(std::string &area);
    bool write_sysArea(std::string area, DataActiveSrc_E source);
    void read_sysScrLumIsAuto(bool &on);
    bool write_sysScrLumIsAuto(bool on, DataActiveSrc_E source);
    void read_sysStandyLumIsAuto(bool &on);
    bool write_sysStandyLumIsAuto(bool on, DataActiveSrc_E source);
    void read_sysScrOffIsEn(bool &on);
    bool write_sysScrOffIsEn(bool on, DataActiveSrc_E source);
    void read_sysProv(std::string &prov);
    bool write_sysProv(std::string prov, DataActiveSrc_E source);
    void read_sysPwdIsEn(bool &on);
    bool write_sysPwdIsEn(bool on, DataActiveSrc_E source);
    bool write_havcSetTemp(int temp, DataActiveSrc_E source);
    bool write_sysStr(const char *name, const char *text);

    // "cfg" flags (on the "dc_cfg" instance).
    bool read_cfgWorkmode();
    bool read_cfgEngrFinished();
    bool read_cfgOpenNetwork();
    bool read_cfgSwitchMode();
    bool read_cfgNormalMode();
    bool read_cfgEngMode();
    bool read_cfgBool(const char *name);
    bool read_cfgOtaUpdate(bool fromDb);

    // Change the stored column only; the RAM value stays until the next start.
    void db_clearCfgFlag(const char *name);
    void db_clearShortcutHistory();

    // Answers of the UI link's read requests (new JSON values owned by the caller, or NULL).
    cJSON *read_havcAttrs();
    cJSON *read_testItems();
    cJSON *read_weather();
    cJSON *read_lightOnoff();
    cJSON *read_lightNames();
    cJSON *read_shortcuts();
    cJSON *read_sysInfo();

    cJSON *z8_get_light_ep_actived(const cJSON *states);
    static bool get_carrier_stat();
    void spex_sync();

    // ---- constants ----
    const char *const dev_cfg_path = "/appconfigs/dev.cfg";
    const char *const localNm_ui_theme = "ui_theme";
    const char *const localNm_weather_addr = "weather_addr";
    const char *const localNm_weather_index = "weather_index";
    const char *const localNm_weather_temp = "weather_temp";
    const char *const localNm_havc_uh_type = "local_havc_uh_type";
    const char *const spex_path = "./spex.json";
    const char *const havc_ver_master = "1.0.4";
    const char *const serial_dev_1 = "/dev/ttyS3";
    const char *const serial_dev_2 = "/dev/ttyS1";

private:
    std::recursive_mutex mtx;
    sqlite3 *db = nullptr;
    // A descriptor of the database file, for flushing it to the storage after each store.
    int db_fd = -1;

public:
    const char *const localNm_dev_type = "local_dev_type";
    const char *const localNm_1st_startup = "is_1st_startup";
    const char *const localNm_istop = "istop";
    const char *const localNm_ac_set_temp = "temp_set";
    const char *const localNm_temp_current = "temp_current";
    const char *const localNm_humidity = "humidity";
    const char *const localNm_ver_havc = "ver_havc";
    const char *const localNm_brand = "brand";
    const char *const localNm_speed_set = "speed_set";
    const char *const localNm_mode_set = "mode_set";
    const char *const localNm_UD_swing_set = "UD_swing_set";
    const char *const localNm_LR_swing_set = "LR_swing_set";
    const char *const localNm_AC_state_cfg = "AC_state_cfg";
    const char *const localNm_UD_swing_cfg = "UD_swing_cfg";
    const char *const localNm_LR_swing_cfg = "LR_swing_cfg";
    const char *const localNm_ac_set_temp_limit = "ac_set_temp_limit";
    const char *const localNm_temp_cold_cfg = "temp_cold_cfg";
    const char *const localNm_temp_hot_cfg = "temp_hot_cfg";
    const char *const localNm_mode_cfg = "mode_cfg";
    const char *const localNm_speed_cfg = "speed_cfg";
    const char *const localNm_AC_error_code = "AC_error_code";
    const char *const localNm_communication_state = "communication_state";
    const char *const localNm_AC_power_set = "AC_power_set";
    const char *const localNm_Heart_power_set = "Heart_power_set";
    const char *const localNm_Heart_temp_set = "Heart_temp_set";
    const char *const localNm_Valve_state = "Valve_state";
    const char *const localNm_Heart_sceneMode_set = "Heart_sceneMode_set";
    const char *const localNm_Heart_state_cfg = "Heart_state_cfg";
    const char *const localNm_VT_power_set = "VT_power_set";
    const char *const localNm_VT_mode_set = "VT_mode_set";
    const char *const localNm_VT_fan_set = "VT_fan_set";
    const char *const localNm_VT_error_code = "VT_error_code";
    const char *const localNm_VT_state_cfg = "VT_state_cfg";
    const char *const localNm_VT_fan_cfg = "VT_fan_cfg";
    const char *const localNm_VT_mode_cfg = "VT_mode_cfg";
    const char *const localNm_air_quality_cfg = "air_quality_cfg";
    const char *const localNm_pm_state = "pm_state";
    const char *const localNm_hcho_state = "hcho_state";
    const char *const localNm_co2_state = "co2_state";
    const char *const localNm_VT_scene_mode = "VT_scene_mode";
    const char *const localNm_VT_scene_cfg = "VT_scene_cfg";
    const char *const localNm_ac_scene_set = "ac_scene_set";
    const char *const localNm_ac_scene_cfg = "ac_scene_cfg";
    const char *const localNm_fa_timer_off = "__fa_timer_off";
    const char *const localNm_ac_timer_off = "__ac_timer_off";
    const char *const localNm_uh_timer_off = "__uh_timer_off";
    const char *const localNm_set_ac_addr = "set_ac_addr";
    const char *const localNm_VT_filterAState_set = "VT_filterAState_set";
    const char *const localNm_KeyLock_cfg = "KeyLock_cfg";

    const char *const item_switch_mode = "switch_mode";
    const char *const item_open_network = "open_network_fg";
    const char *const item_workmode = "workmode";
    const char *const item_engr_finished = "isEngrFinished";
    const char *const item_normal_gw_active = "normal_mode_fg";
    const char *const item_engineer_gw_active = "eng_mode_fg";
    const char *const item_ota_download = "ota_download_flag";
    const char *const item_ota_update = "ota_update_flag";
    const char *const item_ota_reboot = "ota_reboot_flag";
    const char *const item_engr_ip = "engr_ip";
    const char *const item_engr_port = "engr_port";
    const char *const item_engr_fd = "engr_fd";
    const char *const item_engr_version = "engr_version";

    const char *const const_db_table_sys = "sys";
    const char *const const_db_table_switch = "switch";
    const char *const const_db_table_havc = "havc";
    const char *const const_db_table_cfg = "cfg";

    const char *const uiNm_light_name = "local_device_light_name";

private:
    int local_devtp = -1;

public:
    // Set by the key thread when a long press starts a gateway reset; read by the LED thread.
    std::atomic<bool> reset_pending{false};

private:
    cJSON *dbRam_root = nullptr;
    bool db_created = false;
    std::map<std::string, dataActive_cb> dataActive_cbs;

public:
    // The product description document (owned; NULL until someone loads one).
    cJSON *spex_root = nullptr;

private:
    // Result of reading one stored column.
    enum class DbRead { VALUE, EMPTY, MISSING };

    void db_open(const char *db_path);
    void db_check_table(const std::string &table);
    DbRead db_read_text(const char *table, const char *item, std::string *text);
    bool db_store(const char *table, const char *item, const cJSON *value);
    void db_add_column(const char *table, const char *item, const cJSON *dft);
    bool db_insert_row(const char *table);
    // The table / item objects of dbRam, found without regard to case; NULL when absent.
    cJSON *find_table(const char *table);
    cJSON *find_item(const char *table, const char *item);
    bool read_sys_bool(const char *item);
    std::string read_sys_str(const char *item);
    bool write_sys(const char *item, cJSON *value, DataActiveSrc_E source);
    void reg_sys_items();
    void reg_switch_items();
    void reg_havc_items();
    void reg_cfg_items();

    // Tables of an existing file that had to be created anew, and the DP ids given at registration.
    std::set<std::string> tables_to_create;
    std::map<std::pair<std::string, std::string>, int> reg_dpids;
    std::string db_logical_path;
};

} // namespace app

// Engineering access to the "dc_cfg" instance's "cfg" table through the component registry.
cJSON *engr_dbRam_readItem(const char *name);
void engr_dbRam_writeItem(const char *name, cJSON *value);

