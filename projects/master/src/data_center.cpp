// The data centre: item model, registry, typed writes and change callbacks.
#include "data_center.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "data_center_priv.h"
#include "pkl_root.h"

namespace app {

namespace {

const char *const k_db_iot = "/customer/hausgear/quarniot.db";
const char *const k_db_cfg = "/customer/hausgear/quarncfg.db";

// The device-type file is a few bytes; anything longer is not one.
const size_t k_devtp_file_max = 256;
// Nine digits at most keep the number within a 32-bit int: 999999999 is below 2147483647.
const size_t k_devtp_word_max = 9;

// DP id -> item name, shared by every instance; written during construction only.
std::mutex g_dpid_mtx;
std::map<int, std::string> g_dpid_map;

} // namespace

// The order matters: the device type is read first because it selects the items to register, and
// the database is opened before registration because registering an item looks up its stored
// value. Only when the whole model stands in dbRam_root are missing tables created, so each is
// created with its full set of columns.
Data_center::Data_center(const char *db_path)
{
    dbRam_root = cJSON_CreateObject();
    local_devtp = z8_get_local_devtp(dev_cfg_path);
    NUBRA_ASSERT(NULL != dbRam_root);
    NUBRA_ASSERT(NULL != db_path);
    db_logical_path = db_path;

    db_open(db_path);
    dbRam_regItems(db_path);

    char *dump = cJSON_Print(dbRam_root);
    QUARN_LOG_I("dbRam:\n%s\n", dump ? dump : "");
    cJSON_free(dump);

    for (cJSON *table = dbRam_root->child; table; table = table->next) {
        std::vector<db_column> columns;
        for (cJSON *item = table->child; item; item = item->next) {
            auto dp = reg_dpids.find({table->string, item->string});
            if (dp != reg_dpids.end() && dp->second >= 0) {
                std::lock_guard<std::mutex> lk(g_dpid_mtx);
                // emplace keeps the first name entered for a DP id; a later item with the same id
                // does not replace it.
                g_dpid_map.emplace(dp->second, item->string);
            }
            columns.push_back({item->string, cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(item, "dft"), 1),
                               true, false});
        }
        if (db_created || tables_to_create.count(table->string))
            z8_db_createTable(table->string, std::move(columns));
        else
            for (db_column &c : columns)
                cJSON_Delete(c.dft);
    }
    reg_dpids.clear();
    tables_to_create.clear();
}

// In the product an instance lives as long as the process; releasing everything keeps short-lived
// instances (tests) clean.
Data_center::~Data_center()
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    dataActive_cbs.clear();
    if (db)
        sqlite3_close(db);
    db = nullptr;
    if (db_fd >= 0)
        close(db_fd);
    db_fd = -1;
    cJSON_Delete(dbRam_root);
    dbRam_root = nullptr;
    cJSON_Delete(spex_root);
    spex_root = nullptr;
}

// The exact path chooses the item set; any other path registers nothing and leaves the model
// empty. A device type other than 1 or 2, including the -1 of an unreadable file, gets the system
// items alone.
void Data_center::dbRam_regItems(const char *db_path)
{
    if (!db_path)
        return;
    if (strcmp(db_path, k_db_iot) == 0) {
        reg_sys_items();
        if (local_devtp == 1)
            reg_switch_items();
        else if (local_devtp == 2)
            reg_havc_items();
        // Starts the shared DP map afresh for this database. It has to happen before the
        // constructor's loop, which fills the map from reg_dpids after this method returns.
        std::lock_guard<std::mutex> lk(g_dpid_mtx);
        g_dpid_map.clear();
    } else if (strcmp(db_path, k_db_cfg) == 0) {
        reg_cfg_items();
    }
}

// Builds one item as an object with cur, dft and general3in1 under its table, creating the table
// on first use. It takes ownership of dft on every path and puts copies into the tree. The kind of
// dft fixes the kind of the item, which later writes have to match.
void Data_center::z8_dbRam_regItem(std::string table, std::string item, cJSON *dft, DP_PROP_TP_E type,
                                   int dpid)
{
    (void)type;
    NUBRA_ASSERT(NULL != dft);
    cJSON *module = cJSON_GetObjectItem(dbRam_root, table.c_str());
    if (!module) {
        module = cJSON_CreateObject();
        NUBRA_ASSERT(NULL != module);
        cJSON_AddItemToObject(dbRam_root, table.c_str(), module);
        if (!db_created)
            db_check_table(table);
    }
    // cJSON_GetObjectItem ignores case, so names differing only in case are one item. Returning
    // here also drops the repeated call's dpid.
    if (cJSON_GetObjectItem(module, item.c_str())) {
        cJSON_Delete(dft); // the first registration of a name wins
        return;
    }
    cJSON *js_item = cJSON_CreateObject();
    NUBRA_ASSERT(NULL != js_item);

    cJSON *cur = nullptr;
    // A stored value can exist only in a table that was already there; in a new database or a
    // table still to be created, the item starts from its default.
    if (!db_created && !tables_to_create.count(module->string)) {
        std::string text;
        switch (db_read_text(module->string, item.c_str(), &text)) {
        case DbRead::VALUE: {
            // The column comes back as text and is converted by the default's kind: "0" gives
            // false and any other integer true for a boolean, and "12" gives 12 for a number. For
            // another kind cur stays null and the default is used below.
            int kind = dc::json_kind(dft);
            if (kind == cJSON_False)
                cur = cJSON_CreateBool(strtoll(text.c_str(), nullptr, 10) != 0);
            else if (kind == cJSON_Number)
                cur = cJSON_CreateNumber((double)strtoll(text.c_str(), nullptr, 10));
            else if (kind == cJSON_String)
                cur = cJSON_CreateString(text.c_str());
            break;
        }
        case DbRead::EMPTY: // a NULL column reads as the default
            break;
        // An item added to an existing table gets its column now, and its value for this run is
        // the default.
        case DbRead::MISSING:
            db_add_column(module->string, item.c_str(), dft);
            break;
        }
    }
    if (!cur)
        cur = cJSON_Duplicate(dft, 1);
    NUBRA_ASSERT(NULL != cur);
    cJSON_AddItemToObject(js_item, "cur", cur);
    cJSON *dft_copy = cJSON_Duplicate(dft, 1);
    NUBRA_ASSERT(NULL != dft_copy);
    cJSON_AddItemToObject(js_item, "dft", dft_copy);
    cJSON *g3 = cJSON_CreateNull();
    NUBRA_ASSERT(NULL != g3);
    cJSON_AddItemToObject(js_item, "general3in1", g3);
    cJSON_AddItemToObject(module, item.c_str(), js_item);
    cJSON_Delete(dft);
    // Keyed by the table's name as stored in the tree, because the constructor looks it up by that
    // same string.
    if (dpid >= 0)
        reg_dpids.emplace(std::make_pair(std::string(module->string), item), dpid);
}

// Registers the item as above, then swaps its null general3in1 for an object with the report
// settings. dft belongs to the inner call and must not be used after it. For a name registered
// before, the value and default stay, but general3in1 is replaced by this call's.
void Data_center::z8_dbRam_regItem(std::string table, std::string item, cJSON *dft, bool rp_cng, int rp_per,
                                   bool owner, DP_PROP_TP_E type, int dpid)
{
    z8_dbRam_regItem(table, item, dft, type, dpid);
    cJSON *js_item = find_item(table.c_str(), item.c_str());
    NUBRA_ASSERT(NULL != js_item);
    cJSON_DeleteItemFromObjectCaseSensitive(js_item, "general3in1");
    cJSON *g3 = cJSON_CreateObject();
    NUBRA_ASSERT(NULL != g3);
    cJSON_AddBoolToObject(g3, "rp_cng", rp_cng);
    cJSON_AddNumberToObject(g3, "rp_per", rp_per);
    cJSON_AddBoolToObject(g3, "owner", owner);
    cJSON_AddItemToObject(js_item, "general3in1", g3);
}

// Takes no lock itself; the public methods call it with mtx held. The result is a node of the live
// tree, not a copy.
cJSON *Data_center::find_table(const char *table)
{
    if (!table || !cJSON_IsObject(dbRam_root))
        return nullptr;
    cJSON *t = cJSON_GetObjectItem(dbRam_root, table);
    return cJSON_IsObject(t) ? t : nullptr;
}

cJSON *Data_center::find_item(const char *table, const char *item)
{
    cJSON *t = find_table(table);
    if (!t || !item)
        return nullptr;
    cJSON *i = cJSON_GetObjectItem(t, item);
    return cJSON_IsObject(i) ? i : nullptr;
}

// Owns value from the call on: it is either freed or becomes the item's new cur. An unknown item
// or a value of another kind is refused with false. An equal value returns true without callback
// or database write; a changed one goes through callback, memory and, with store set, the
// database, and true then means it was stored.
bool Data_center::z8_dbRam_writeItem(const char *table, const char *item, cJSON *value, DataActiveSrc_E source,
                                     bool store)
{
    if (!value)
        return false;
    std::lock_guard<std::recursive_mutex> lk(mtx);
    QUARN_LOG_W("-- 1 dbRam_write-> [%s] [%s]", table ? table : "(null)", item ? item : "(null)");

    cJSON *js_table = find_table(table);
    cJSON *js_item = js_table ? cJSON_GetObjectItem(js_table, item ? item : "") : nullptr;
    cJSON *cur = cJSON_IsObject(js_item) ? cJSON_GetObjectItemCaseSensitive(js_item, "cur") : nullptr;
    if (!cur || dc::json_kind(value) != dc::json_kind(cur)) {
        cJSON_Delete(value);
        return false;
    }

    QUARN_LOG_D("-- 4");
    bool equal = false;
    switch (dc::json_kind(value)) {
    case cJSON_False:
        equal = cJSON_IsTrue(value) == cJSON_IsTrue(cur);
        break;
    case cJSON_Number: {
        long long a = dc::num_int(value), b = dc::num_int(cur);
        // temp_current ignores small moves: from 230, a write of 239 is no update but 240 is. The
        // ignored value is not kept, so a slow drift still counts against 230 and gets through.
        // The unsigned subtraction can't overflow, even for values at opposite ends of the range.
        if (strcasecmp(js_item->string, "temp_current") == 0)
            equal = (a >= b ? (unsigned long long)a - (unsigned long long)b
                            : (unsigned long long)b - (unsigned long long)a) <= 9;
        else
            equal = a == b;
        break;
    }
    case cJSON_String:
        equal = strcmp(value->valuestring, cur->valuestring) == 0;
        break;
    default:
        NUBRA_ASSERT(0);
    }
    QUARN_LOG_W("%s", equal ? " NO update" : "need update");
    if (equal) {
        cJSON_Delete(value);
        return true;
    }

    // The callback gets copies, since a nested write to the same item would free cur. It runs with
    // the lock held and before the replacement, so reading the item inside it still gives the old
    // value.
    cJSON *old_copy = cJSON_Duplicate(cur, 1);
    cJSON *new_copy = cJSON_Duplicate(value, 1);
    auto cb = dataActive_cbs.find(table);
    if (cb != dataActive_cbs.end() && cb->second)
        cb->second(item, new_copy, old_copy, source);

    // The callback may have written this item itself (the lock is recursive): replace what is there now.
    cJSON_ReplaceItemInObjectCaseSensitive(js_item, "cur", value);
    bool result = false;
    if (store) {
        // value now belongs to the tree and stays valid under the lock. If storing fails, memory
        // keeps the new value.
        result = db_store(js_table->string, js_item->string, value);
        if (!result)
            QUARN_LOG_E("db_general1_writeItem ERROR!");
    }
    cJSON_Delete(old_copy);
    cJSON_Delete(new_copy);
    return result;
}

// Returns a copy, which the caller has to release with cJSON_Delete, or null when the item is
// unknown.
cJSON *Data_center::dbRam_readItem(const char *table, const char *item)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    cJSON *js_item = find_item(table, item);
    cJSON *cur = js_item ? cJSON_GetObjectItemCaseSensitive(js_item, "cur") : nullptr;
    return cur ? cJSON_Duplicate(cur, 1) : nullptr;
}

cJSON *Data_center::dbRam_readGeneral3in1(const char *table, const char *item)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    cJSON *js_item = find_item(table, item);
    cJSON *g3 = js_item ? cJSON_GetObjectItemCaseSensitive(js_item, "general3in1") : nullptr;
    return g3 ? cJSON_Duplicate(g3, 1) : nullptr;
}

// Unlike the item reads, this hands out the table node itself. The tree keeps ownership, so the
// caller must not delete it.
cJSON *Data_center::dbRam_readTable(const char *table)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    return find_table(table);
}

bool Data_center::quarn_dbRam_read_bool(const char *table, const char *item)
{
    cJSON *v = dbRam_readItem(table, item);
    // A missing item reads as null, which is not a boolean either, so callers may only ask for
    // registered boolean items.
    NUBRA_ASSERT(cJSON_IsBool(v));
    bool on = cJSON_IsTrue(v);
    cJSON_Delete(v);
    return on;
}

// Takes no lock, so callbacks have to be registered before other threads start using the instance.
void Data_center::reg_dataActiveCb(const char *table, dataActive_cb cb)
{
    if (!table || !cb)
        return;
    dataActive_cbs.emplace(table, std::move(cb)); // a second one for the same table is ignored
}

// Replays the current value of each item in the tables that have a callback, without writing
// anything. The old value is passed as null because nothing changed, so a callback has to accept
// that.
void Data_center::dbRam_activeCbFromOnlySrc(DataActiveSrc_E source)
{
    NUBRA_ASSERT(DAS_ONLY_2CLOUD == source || DAS_ONLY_2UI == source || DAS_ONLY_2SLAVE == source);
    std::lock_guard<std::recursive_mutex> lk(mtx);
    for (auto &cb : dataActive_cbs) {
        cJSON *js_table = find_table(cb.first.c_str());
        if (!js_table || !cb.second)
            continue;
        for (cJSON *it = js_table->child; it; it = it->next) {
            cJSON *cur = cJSON_GetObjectItemCaseSensitive(it, "cur");
            if (cur)
                cb.second(it->string, cur, nullptr, source);
        }
    }
}

// The same replay for a single item. An unknown table or item, or a table without a callback, is
// passed over silently.
void Data_center::dbRam_activeCbOfItem(DataActiveSrc_E source, const std::string &table, const char *item)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    if (!cJSON_IsObject(dbRam_root))
        return;
    auto cb = dataActive_cbs.find(table);
    if (cb == dataActive_cbs.end() || !cb->second)
        return;
    cJSON *js_item = find_item(table.c_str(), item);
    cJSON *cur = js_item ? cJSON_GetObjectItemCaseSensitive(js_item, "cur") : nullptr;
    if (cur)
        cb->second(js_item->string, cur, nullptr, source);
}

int Data_center::get_localDev_dpid_by_nm(const char *item)
{
    if (!item) {
        QUARN_LOG_E("input err");
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_dpid_mtx);
    // The map is ordered by DP id, so if two ids share a name the lowest is returned. The name
    // must match exactly, including case.
    for (const auto &e : g_dpid_map)
        if (e.second == item)
            return e.first;
    return -1;
}

// The pointer refers to the map's own string and lasts until the map is cleared, which happens
// when another instance is built for k_db_iot.
const char *Data_center::get_localDev_nm_by_dpid(int dpid)
{
    std::lock_guard<std::mutex> lk(g_dpid_mtx);
    auto it = g_dpid_map.find(dpid);
    return it == g_dpid_map.end() ? nullptr : it->second.c_str();
}

// The last white-space separated word of the file, as a decimal int. -1 when the file can't be read,
// is longer than a device-type file can be, holds a word longer than nine characters, or its last
// word is not a decimal number in int range.
int Data_center::z8_get_local_devtp(const char *path)
{
    char rooted[512];
    FILE *fp = (path && pkl_path(path, rooted, sizeof(rooted)) == 0) ? fopen(rooted, "r") : nullptr;
    if (!fp) {
        QUARN_LOG_E("file open failed");
        return -1;
    }
    // The extra byte serves twice: reading 257 bytes shows the file is too long, and for a file of
    // exactly 256 it leaves room for the terminator.
    char buf[k_devtp_file_max + 1];
    size_t n = fread(buf, 1, sizeof(buf), fp);
    fclose(fp);
    if (n > k_devtp_file_max) {
        QUARN_LOG_E("device type file too long");
        return -1;
    }
    buf[n] = '\0';

    std::string last;
    const char *p = buf;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
            p++;
        const char *start = p;
        while (*p && !(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
            p++;
        // Only trailing blanks were left, so the previous word stays the last one.
        if (p == start)
            break;
        last.assign(start, (size_t)(p - start));
        QUARN_LOG_D("dev.cfg word [%s]", last.c_str());
        if (last.size() > k_devtp_word_max) {
            QUARN_LOG_E("device type word too long");
            return -1;
        }
    }
    if (last.empty())
        return -1;
    char *end = nullptr;
    // strtol sets errno only on failure, so an old value has to be cleared first. The check of
    // *end refuses a word such as "12a", which would otherwise read as 12.
    errno = 0;
    long v = strtol(last.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        QUARN_LOG_E("device type [%s] is not a number", last.c_str());
        return -1;
    }
    return (int)v;
}

// Replaces the whole file with one number, the form z8_get_local_devtp reads back. local_devtp and
// the registered items don't change here; the constructor picks up the new type when an instance
// is next built.
void Data_center::z8_set_local_devtp(const char *path, int type)
{
    char rooted[512];
    FILE *fp = (path && pkl_path(path, rooted, sizeof(rooted)) == 0) ? fopen(rooted, "w") : nullptr;
    if (!fp) {
        QUARN_LOG_E("open file failed");
        return;
    }
    fprintf(fp, "%d\n", type);
    fclose(fp);
}

} // namespace app
