// The UI link's read and write requests (tick thread).
#include "xipc.h"

#include "nubra_md.h"
#include "pkl_cmd.h"
#include "pkl_root.h"
#include "quarn_log.h"
#include "quarn_utilities.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace xipc {

namespace {

// Configuration file of the gateway layer; the UI link sets only its "log_level".
constexpr const char *k_config_pro = "/appconfigs/config_pro.json";
// Largest configuration or list file read.
constexpr long k_max_file = 1024 * 1024;

// "sys" items answered with their integer value, their boolean value and their text.
const char *const k_rd_numbers[] = {
    "update_flag", "ui_theme", "weather_addr", "weather_index", "weather_temp", "local_havc_uh_type",
    "local_temp", "set_lum", "set_vol", "set_lan", "set_calib", "local_dev_type",
};
const char *const k_rd_bools[] = {
    "set_lum_auto", "is_1st_startup", "wifi_onoff", "set_uh_nv", "asr_en", "is_binded",
};
const char *const k_rd_texts[] = {
    "set_shotcut_his1_s", "set_shotcut_his1_d", "set_shotcut_his2_s", "set_shotcut_his2_d",
    "set_addr_select",    "qr_code4bind",
};

template <size_t N> const char *find_name(const char *const (&names)[N], const char *name)
{
    for (const char *n : names)
        if (strcasecmp(n, name) == 0)
            return n;
    return nullptr;
}

bool is(const std::string &name, const char *fixed)
{
    return strcasecmp(name.c_str(), fixed) == 0;
}

const char *json_type_name(const cJSON *v)
{
    if (!v)
        return "none";
    if (cJSON_IsBool(v))
        return "boolean";
    if (cJSON_IsNumber(v))
        return "number";
    if (cJSON_IsString(v))
        return "string";
    if (cJSON_IsArray(v))
        return "array";
    if (cJSON_IsObject(v))
        return "object";
    if (cJSON_IsNull(v))
        return "null";
    return "raw";
}

// Reads a whole file of at most k_max_file bytes; false when it cannot be opened or read.
bool read_whole(const char *logical, std::string *out)
{
    std::string path = pkl_path_s(logical);
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    out->clear();
    char buf[4096];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        out->append(buf, n);
        if ((long)out->size() > k_max_file) {
            ok = false;
            break;
        }
    }
    if (ferror(fp))
        ok = false;
    fclose(fp);
    return ok;
}

} // namespace

// ---- read ---------------------------------------------------------------------------------------

void Xipc::z8_xipcParse_rd(MessageSrc_E src, const item_list &items, const std::string &appid, int seq)
{
    app::Data_center *dc = static_cast<app::Data_center *>(nubra::MD::get("dc"));
    if (!dc || !nubra::MD::get("cloud"))
        return;
    const char *sys = dc->const_db_table_sys;
    const char *havc = dc->const_db_table_havc;
    item_map reply;
    for (const std::string &name : items) {
        if (reply.count(name))
            continue;
        const char *n = name.c_str();
        const char *fixed;
        cJSON *answer = nullptr;
        if ((fixed = find_name(k_rd_numbers, n))) {
            cJSON *cur = dc->dbRam_readItem(sys, fixed);
            if (cJSON_IsNumber(cur))
                answer = cJSON_CreateNumber(cur->valueint);
            else
                QUARN_LOG_E("read [%s]: sys item is %s, not a number", fixed, json_type_name(cur));
            cJSON_Delete(cur);
        } else if ((fixed = find_name(k_rd_bools, n))) {
            cJSON *cur = dc->dbRam_readItem(sys, fixed);
            if (cJSON_IsBool(cur))
                answer = cJSON_CreateBool(cJSON_IsTrue(cur));
            else
                QUARN_LOG_E("read [%s]: sys item is %s, not a boolean", fixed, json_type_name(cur));
            cJSON_Delete(cur);
        } else if ((fixed = find_name(k_rd_texts, n))) {
            cJSON *cur = dc->dbRam_readItem(sys, fixed);
            if (cJSON_IsString(cur))
                answer = cJSON_CreateString(cur->valuestring);
            else
                QUARN_LOG_E("read [%s]: sys item is %s, not a text", fixed, json_type_name(cur));
            cJSON_Delete(cur);
        } else if (is(name, "set_ac_addr")) {
            answer = dc->dbRam_readItem(havc, "set_ac_addr");
        } else if (is(name, "cloud_kora_device_list") || is(name, "cloud_kora_scene_list")) {
            // The home-control program keeps the lists: the read is passed on to it, and its answer
            // reaches the UI as a write.
            z8_mqttPub_4rd(MS_OMVEX, item_list{name}, "xxx", -1);
        } else if (is(name, "weather")) {
            answer = dc->read_weather();
        } else if (is(name, "ft_info")) {
            answer = dc->read_testItems();
        } else if (is(name, "closeto")) {
            answer = cJSON_CreateFalse();
        } else if (is(name, "local_device_havc_attrs")) {
            answer = dc->read_havcAttrs();
        } else if (is(name, "local_device_light_onoff")) {
            answer = dc->read_lightOnoff();
        } else if (is(name, "local_device_light_name")) {
            answer = dc->read_lightNames();
        } else if (is(name, "set_shotcut")) {
            answer = dc->read_shortcuts();
        } else if (is(name, "sys_info")) {
            answer = dc->read_sysInfo();
        } else if (is(name, "set_addr_coor")) {
            answer = cJSON_CreateString("42.771030+129.425750");
        } else {
            answer = dc->dbRam_readItem(havc, n);
            if (!answer)
                QUARN_LOG_W("read [%s] from %s: no such item", n, sender_of(src));
        }
        if (answer)
            reply.emplace(name, answer);
    }
    z8_mqttPub_4wrrp(src, reply, "rp", appid, seq);
}

// ---- write --------------------------------------------------------------------------------------

void Xipc::z8_xipcParse_wr(MessageSrc_E src, item_map &items, const std::string &, int)
{
    app::Data_center *dc = static_cast<app::Data_center *>(nubra::MD::get("dc"));
    if (!dc || !nubra::MD::get("dc_cfg"))
        return;
    for (auto &kv : items) {
        const std::string &name = kv.first;
        const cJSON *value = kv.second;
        char *pretty = value ? cJSON_Print(value) : nullptr;
        QUARN_LOG_W("%s ---> %s", name.c_str(), pretty ? pretty : "null");
        cJSON_free(pretty);

        if (src != MS_OMVEX && is(name, "cloud_kora_device_active")) {
            if (!cJSON_IsArray(value))
                continue;
            int without_id = 0, activations = 0;
            const cJSON *el = nullptr;
            cJSON_ArrayForEach(el, value) {
                if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(el, "id"))) {
                    without_id++;
                    continue;
                }
                if (cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(el, "attrs")) &&
                    cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(el, "type")))
                    activations++;
            }
            if (without_id)
                QUARN_LOG_W("%s from %s: %d elements without an \"id\" text skipped", name.c_str(),
                            sender_of(src), without_id);
            if (activations) {
                if (!nubra::MD::get("cloud"))
                    return;
                // The whole list goes to the home-control program once, however many devices it
                // activates.
                item_map fwd{{name, cJSON_Duplicate(value, true)}};
                z8_mqttPub_4wrrp(MS_OMVEX, fwd, "wr", "xxx", -1);
            }
            continue;
        }
        if (src != MS_OMVEX && is(name, "cloud_kora_scene_recall")) {
            if (!cJSON_IsString(value))
                continue;
            if (!nubra::MD::get("cloud"))
                return;
            item_map fwd{{name, cJSON_Duplicate(value, true)}};
            z8_mqttPub_4wrrp(MS_OMVEX, fwd, "wr", "xxx", -1);
            continue;
        }

        if (name == "set_reboot") {
            QUARN_LOG_W("system command [set_reboot] from %s", sender_of(src));
            reboot_now();
        }
        if (name == "__sys" && cJSON_IsNumber(value)) {
            int code = value->valueint;
            QUARN_LOG_W("system command [__sys] %d from %s", code, sender_of(src));
            if (code == 1) {
                pkl_system("rm -rf /appconfigs/fct_flag");
                pkl_system("echo '1'>/appconfigs/backdoor_fct_fg");
                pkl_system("sync");
            } else if (code == 2) {
                pkl_system("cd /");
                pkl_system("/etc/fw_setenv ota_upgrade_status 1");
                pkl_system("sync");
            } else {
                pkl_system("sync");
            }
            reboot_now();
        }
        if (name == "log_level" && cJSON_IsNumber(value)) {
            QUARN_LOG_W("system command [log_level] %d from %s", value->valueint, sender_of(src));
            if (!set_log_level(value->valueint))
                return;
            continue;
        }
        write_sys_item(dc, src, name, value);
    }
}

void Xipc::write_sys_item(app::Data_center *dc, MessageSrc_E src, const std::string &name, const cJSON *value)
{
    cJSON *nv = nullptr;
    if (cJSON_IsString(value))
        nv = cJSON_CreateString(value->valuestring);
    else if (cJSON_IsNumber(value))
        nv = cJSON_CreateNumber(value->valueint); // the integer part
    else if (cJSON_IsBool(value))
        nv = cJSON_CreateBool(cJSON_IsTrue(value));
    else {
        QUARN_LOG_W("write [%s] from %s not done: a %s value is not written", name.c_str(), sender_of(src),
                    json_type_name(value));
        return;
    }
    if (!nv)
        return;
    // The reason of a refusal, looked up before the write takes the value over.
    const char *sys = dc->const_db_table_sys;
    cJSON *cur = dc->dbRam_readItem(sys, name.c_str());
    std::string reason;
    if (!cur)
        reason = "the sys table has no such item";
    else if (strcmp(json_type_name(cur), json_type_name(nv)) != 0)
        reason = std::string("a ") + json_type_name(nv) + " value for a " + json_type_name(cur) + " item";
    else
        reason = "the value could not be stored";
    cJSON_Delete(cur);
    if (!dc->z8_dbRam_writeItem(sys, name.c_str(), nv, DAS_UI, true))
        QUARN_LOG_E("write [%s] from %s refused: %s", name.c_str(), sender_of(src), reason.c_str());
}

bool Xipc::set_log_level(int level)
{
    std::string text;
    std::string path = pkl_path_s(k_config_pro);
    if (!read_whole(k_config_pro, &text)) {
        QUARN_LOG_E("open failed");
        return false;
    }
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        // Never empty the file of the gateway layer for a setting: leave it as it is.
        QUARN_LOG_E("%s does not parse: log level [%d] not set", k_config_pro, level);
        return true;
    }
    cJSON *cur = cJSON_GetObjectItemCaseSensitive(root, "log_level");
    if (!cJSON_IsNumber(cur)) {
        QUARN_LOG_E("%s has no number \"log_level\": log level [%d] not set", k_config_pro, level);
        cJSON_Delete(root);
        return true;
    }
    cJSON_ReplaceItemInObjectCaseSensitive(root, "log_level", cJSON_CreateNumber(level));
    char *out = cJSON_Print(root);
    cJSON_Delete(root);
    if (!out)
        return true;

    // Written to a temporary file and renamed over the old one: a crash leaves the old or the new file.
    struct stat st {};
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        cJSON_free(out);
        QUARN_LOG_E("open failed");
        return false;
    }
    size_t len = strlen(out), done = 0;
    bool ok = true;
    while (done < len) {
        ssize_t w = write(fd, out + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += (size_t)w;
    }
    cJSON_free(out);
    if (fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        QUARN_LOG_E("%s not written: %s", k_config_pro, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    QUARN_LOG_W("quarn log level set [%d]", level);
    return true;
}

void Xipc::reboot_now()
{
    quarn_reboot();
}

// ---- reply --------------------------------------------------------------------------------------

void Xipc::z8_xipcParse_rp(MessageSrc_E src, item_map &items, const std::string &appid, int seq)
{
    struct copy_guard {
        item_map map;
        ~copy_guard()
        {
            for (auto &kv : map)
                cJSON_Delete(kv.second);
        }
    } guard;
    item_map &copy = guard.map;
    for (auto &kv : items) {
        if (kv.first == "ctlChannel")
            continue;
        cJSON *v = kv.second ? cJSON_Duplicate(kv.second, true) : nullptr;
        if (v)
            copy.emplace(kv.first, v);
    }
    z8_xipcParse_wr(src, copy, appid, seq);
    if (nubra::MD::get("dc")) {
        static const struct {
            const char *name;
            int code;
        } announced[] = {
            {"ver_havc", NOTIFY_VER_HAVC},
            {"brand", NOTIFY_BRAND},
            {"AC_state_cfg", NOTIFY_AC_STATE_CFG},
            {"Heart_state_cfg", NOTIFY_HEART_STATE_CFG},
            {"VT_state_cfg", NOTIFY_VT_STATE_CFG},
        };
        for (auto &kv : copy)
            for (auto &a : announced)
                if (kv.first == a.name)
                    pmq_notify_withNull(a.code);
    }
}

// ---- lists of the home-control program ----------------------------------------------------------

int8_t Xipc::get_List_from_local(const char *item, cJSON **out)
{
    const char *file = nullptr;
    if (item && strcmp(item, "cloud_kora_device_list") == 0)
        file = "/customer/hausgear/om_dev_list";
    else if (item && strcmp(item, "cloud_kora_scene_list") == 0)
        file = "/customer/hausgear/om_scene_list";
    if (!file || !out) {
        QUARN_LOG_E("file not exist");
        return -1;
    }
    std::string cmd = std::string("cat ") + file;
    std::string shown;
    if (nubra_popen_read(cmd.c_str(), shown) == 0)
        QUARN_LOG_I("%s", shown.c_str());

    std::string text;
    if (!read_whole(file, &text)) {
        QUARN_LOG_E("failed open");
        return -1;
    }
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        QUARN_LOG_E("json parse failed");
        return 1;
    }
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(root, item);
    if (!cJSON_IsArray(list)) {
        QUARN_LOG_E("invalid json");
        cJSON_Delete(root);
        return 1;
    }
    cJSON *copy = cJSON_Duplicate(list, true);
    cJSON_Delete(root);
    if (!copy) {
        QUARN_LOG_E("duplicate failed");
        return 1;
    }
    *out = copy;
    return 0;
}

} // namespace xipc
