// Typed accessors of the data centre: "sys" settings, "cfg" flags, engineering access, direct
// database helpers and the answers of the UI link's read requests.
#include <stdio.h>
#include <string.h>

#include <string>

#include "data_center.h"
#include "data_center_priv.h"
#include "pkl_root.h"
#include "pkl_wired_if.h"
#include "snget.h"

namespace app {

namespace {

// Type-approval code of the product shown in the system information.
const char *const k_product_cid = "CMIIT2024QX";

} // namespace

// ---- generic "sys" readers ----

int Data_center::read_num_item(const std::string &name)
{
    cJSON *_js = dbRam_readItem(const_db_table_sys, name.c_str());
    NUBRA_ASSERT(cJSON_IsNumber(_js));
    int v = dc::num_as_int(_js);
    cJSON_Delete(_js);
    return v;
}

bool Data_center::read_bool_item(const std::string &name) { return read_bool_item(name.c_str()); }

bool Data_center::read_bool_item(const char *name)
{
    cJSON *_js = dbRam_readItem(const_db_table_sys, name);
    NUBRA_ASSERT(cJSON_IsBool(_js));
    bool v = cJSON_IsTrue(_js);
    cJSON_Delete(_js);
    return v;
}

char *Data_center::read_str_item(const std::string &name) { return read_str_item(name.c_str()); }

char *Data_center::read_str_item(const char *name)
{
    cJSON *_js = dbRam_readItem(const_db_table_sys, name);
    NUBRA_ASSERT(cJSON_IsString(_js));
    char *text = strdup(_js->valuestring);
    cJSON_Delete(_js);
    NUBRA_ASSERT(NULL != text);
    return text;
}

// ---- named "sys" settings ----

bool Data_center::read_sys_bool(const char *item)
{
    cJSON *_js = dbRam_readItem(const_db_table_sys, item);
    NUBRA_ASSERT(NULL != _js);
    bool v = false;
    if (cJSON_IsTrue(_js))
        v = true;
    else if (cJSON_IsFalse(_js))
        v = false;
    else
        NUBRA_ASSERT(0);
    cJSON_Delete(_js);
    return v;
}

std::string Data_center::read_sys_str(const char *item)
{
    cJSON *_js = dbRam_readItem(const_db_table_sys, item);
    NUBRA_ASSERT(NULL != _js);
    NUBRA_ASSERT(cJSON_String == _js->type);
    std::string v = _js->valuestring;
    cJSON_Delete(_js);
    return v;
}

// A refused or unstored write is logged and reported; it never stops the process.
bool Data_center::write_sys(const char *item, cJSON *value, DataActiveSrc_E source)
{
    bool ok = z8_dbRam_writeItem(const_db_table_sys, item, value, source, true);
    if (!ok)
        QUARN_LOG_E("write [%s] [%s] failed", const_db_table_sys, item);
    return ok;
}

void Data_center::read_sysArea(std::string &area) { area = read_sys_str("setArea"); }
bool Data_center::write_sysArea(std::string area, DataActiveSrc_E source)
{
    return write_sys("setArea", cJSON_CreateString(area.c_str()), source);
}

void Data_center::read_sysScrLumIsAuto(bool &on) { on = read_sys_bool("setScrLumIsAuto"); }
bool Data_center::write_sysScrLumIsAuto(bool on, DataActiveSrc_E source)
{
    return write_sys("setScrLumIsAuto", cJSON_CreateBool(on), source);
}

void Data_center::read_sysStandyLumIsAuto(bool &on) { on = read_sys_bool("setStandyLumIsAuto"); }
bool Data_center::write_sysStandyLumIsAuto(bool on, DataActiveSrc_E source)
{
    return write_sys("setStandyLumIsAuto", cJSON_CreateBool(on), source);
}

void Data_center::read_sysScrOffIsEn(bool &on) { on = read_sys_bool("setScrOffIsEn"); }
bool Data_center::write_sysScrOffIsEn(bool on, DataActiveSrc_E source)
{
    return write_sys("setScrOffIsEn", cJSON_CreateBool(on), source);
}

void Data_center::read_sysProv(std::string &prov) { prov = read_sys_str("setProv"); }
bool Data_center::write_sysProv(std::string prov, DataActiveSrc_E source)
{
    return write_sys("setProv", cJSON_CreateString(prov.c_str()), source);
}

void Data_center::read_sysPwdIsEn(bool &on) { on = read_sys_bool("setPwdIsEn"); }
bool Data_center::write_sysPwdIsEn(bool on, DataActiveSrc_E source)
{
    return write_sys("setPwdIsEn", cJSON_CreateBool(on), source);
}

bool Data_center::write_havcSetTemp(int temp, DataActiveSrc_E source)
{
    bool ok = z8_dbRam_writeItem(const_db_table_havc, localNm_ac_set_temp, cJSON_CreateNumber(temp), source, true);
    if (!ok)
        QUARN_LOG_E("write [%s] [%s] failed", const_db_table_havc, localNm_ac_set_temp);
    return ok;
}

bool Data_center::write_sysStr(const char *name, const char *text)
{
    if (!name || !text)
        return false;
    return z8_dbRam_writeItem(const_db_table_sys, name, cJSON_CreateString(text), DAS_CLOUD, true);
}

// ---- "cfg" flags ----

bool Data_center::read_cfgWorkmode() { return quarn_dbRam_read_bool(const_db_table_cfg, item_workmode); }
bool Data_center::read_cfgEngrFinished() { return quarn_dbRam_read_bool(const_db_table_cfg, item_engr_finished); }
bool Data_center::read_cfgOpenNetwork() { return quarn_dbRam_read_bool(const_db_table_cfg, item_open_network); }
bool Data_center::read_cfgSwitchMode() { return quarn_dbRam_read_bool(const_db_table_cfg, item_switch_mode); }
bool Data_center::read_cfgNormalMode() { return quarn_dbRam_read_bool(const_db_table_cfg, item_normal_gw_active); }
bool Data_center::read_cfgEngMode() { return quarn_dbRam_read_bool(const_db_table_cfg, item_engineer_gw_active); }
bool Data_center::read_cfgBool(const char *name) { return quarn_dbRam_read_bool(const_db_table_cfg, name); }

bool Data_center::read_cfgOtaUpdate(bool fromDb)
{
    if (fromDb)
        return quarn_db_read_bool(const_db_table_cfg, item_ota_update);
    return quarn_dbRam_read_bool(const_db_table_cfg, item_ota_update);
}

// ---- direct database helpers ----

void Data_center::db_clearCfgFlag(const char *name)
{
    cJSON *v = cJSON_CreateFalse();
    if (!z8_db_writeItem(const_db_table_cfg, name, v))
        QUARN_LOG_E("clear [%s] failed", name ? name : "(null)");
    cJSON_Delete(v);
}

void Data_center::db_clearShortcutHistory()
{
    static const char *const names[] = {"set_shotcut_his1_s", "set_shotcut_his1_d", "set_shotcut_his2_s",
                                        "set_shotcut_his2_d"};
    cJSON *v = cJSON_CreateString("");
    for (const char *n : names)
        if (!z8_db_writeItem(const_db_table_sys, n, v))
            QUARN_LOG_E("clear [%s] failed", n);
    cJSON_Delete(v);
}

// ---- answers of the UI link ----

cJSON *Data_center::read_havcAttrs()
{
    cJSON *ans = cJSON_CreateObject();
    if (!ans)
        return nullptr;
    cJSON_AddNumberToObject(ans, "__uh_scene_mode_cfg", 15);
    const int limit[2] = {500, 3500};
    cJSON_AddItemToObject(ans, "__uh_set_temp_limit", cJSON_CreateIntArray(limit, 2));
    std::lock_guard<std::recursive_mutex> lk(mtx);
    cJSON *havc = find_table(const_db_table_havc);
    for (cJSON *it = havc ? havc->child : nullptr; it; it = it->next) {
        cJSON *cur = cJSON_GetObjectItemCaseSensitive(it, "cur");
        if (cur)
            cJSON_AddItemToObject(ans, it->string, cJSON_Duplicate(cur, 1));
    }
    return ans;
}

cJSON *Data_center::read_testItems()
{
    cJSON *ans = cJSON_CreateObject();
    if (!ans)
        return nullptr;
    cJSON_AddNumberToObject(ans, "test_items_mask", 2047);
    cJSON_AddStringToObject(ans, "auth_items_desc", "123");
    return ans;
}

cJSON *Data_center::read_weather() { return nullptr; }

cJSON *Data_center::read_lightOnoff()
{
    cJSON *ans = cJSON_CreateArray();
    for (const char *n : {"lswitch_1", "lswitch_2", "lswitch_3"}) {
        cJSON *v = dbRam_readItem(const_db_table_switch, n);
        if (v)
            cJSON_AddItemToArray(ans, v);
    }
    return ans;
}

// Names of the endpoints that exist; an instance without them answers an empty array.
cJSON *Data_center::read_lightNames()
{
    cJSON *ans = cJSON_CreateArray();
    for (const char *n : {"lswitch_name_1", "lswitch_name_2", "lswitch_name_3"}) {
        cJSON *v = dbRam_readItem(const_db_table_sys, n);
        if (cJSON_IsString(v))
            cJSON_AddItemToArray(ans, cJSON_CreateString(v->valuestring));
        cJSON_Delete(v);
    }
    return ans;
}

cJSON *Data_center::read_shortcuts()
{
    cJSON *ans = cJSON_CreateArray();
    for (const char *n : {"shotcut1", "shotcut2"}) {
        cJSON *v = dbRam_readItem(const_db_table_sys, n);
        if (v)
            cJSON_AddItemToArray(ans, v);
    }
    return ans;
}

cJSON *Data_center::read_sysInfo()
{
    char sn[SNGET_BUF_LEN];
    memset(sn, 0, sizeof(sn));
    snget(sn, (int)sizeof(sn));
    sn[sizeof(sn) - 1] = '\0';
    cJSON *ans = cJSON_CreateObject();
    if (!ans)
        return nullptr;
    cJSON_AddStringToObject(ans, "ver_app_new", "1.2.3");
    cJSON_AddStringToObject(ans, "product_name", "Quarn智慧中控屏");
    cJSON_AddStringToObject(ans, "sn", sn);
    cJSON_AddStringToObject(ans, "ver_sys", "5.15.0-52-generic");
    cJSON_AddStringToObject(ans, "ver_gw", "3.2.1");
    cJSON_AddStringToObject(ans, "ver_zb", "2.1.0");
    cJSON_AddStringToObject(ans, "ver_app", "1.2.4");
    cJSON_AddStringToObject(ans, "cid", k_product_cid);
    return ans;
}

// ---- other helpers ----

cJSON *Data_center::z8_get_light_ep_actived(const cJSON *states)
{
    if (!cJSON_IsArray(states))
        return nullptr;
    int i = 0;
    for (const cJSON *el = states->child; el; el = el->next) {
        i++;
        if (!cJSON_IsBool(el))
            continue;
        std::string name = "lswitch_" + std::to_string(i);
        cJSON *cur = dbRam_readItem(const_db_table_switch, name.c_str());
        bool differs = cJSON_IsBool(cur) && (cJSON_IsTrue(cur) != cJSON_IsTrue(el));
        cJSON_Delete(cur);
        if (differs) {
            cJSON *ans = cJSON_CreateObject();
            cJSON_AddBoolToObject(ans, name.c_str(), cJSON_IsTrue(el));
            return ans;
        }
    }
    return nullptr;
}

bool Data_center::get_carrier_stat()
{
    int carrier = 0;
    FILE *fp = fopen(pkl_path_s(pkl_wired_carrier_file()).c_str(), "r");
    if (fp) {
        if (fscanf(fp, "%d", &carrier) != 1)
            carrier = 0;
        fclose(fp);
    }
    printf(">>> get carrier stat[%d]\n", carrier);
    fflush(stdout);
    return carrier != 0;
}

void Data_center::spex_sync()
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    char *text = spex_root ? cJSON_Print(spex_root) : nullptr;
    if (text)
        QUARN_LOG_I("%s", text);
    FILE *fp = fopen(pkl_path_s(spex_path).c_str(), "w");
    if (!fp) {
        QUARN_LOG_E("open %s failed", spex_path);
    } else {
        if (text)
            fputs(text, fp);
        fclose(fp);
    }
    cJSON_free(text);
}

} // namespace app

// ---- engineering access through the component registry ----

namespace {

app::Data_center *dc_cfg_instance()
{
    return dynamic_cast<app::Data_center *>(nubra::MD::get("dc_cfg"));
}

} // namespace

cJSON *engr_dbRam_readItem(const char *name)
{
    app::Data_center *dc = dc_cfg_instance();
    if (!dc) {
        QUARN_LOG_E("dc read error");
        return nullptr;
    }
    return dc->dbRam_readItem(dc->const_db_table_cfg, name);
}

void engr_dbRam_writeItem(const char *name, cJSON *value)
{
    app::Data_center *dc = dc_cfg_instance();
    if (!dc) {
        QUARN_LOG_E("dc write error");
        cJSON_Delete(value);
        return;
    }
    if (!dc->z8_dbRam_writeItem(dc->const_db_table_cfg, name, value, DAS_LOCAL, true))
        QUARN_LOG_W("engineering write [%s] not stored", name ? name : "(null)");
}
