// The data centre's SQLite mirror: one table per item table, one row, one column per item.
//
// Table and column names are always the registered names, quoted as SQL identifiers; values are
// always bound as statement parameters. Every statement runs under the instance's recursive mutex.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "data_center.h"
#include "data_center_priv.h"
#include "pkl_root.h"
#include "process_utils.h"

namespace app {

namespace {

const char *const k_row_uuid = "00000000-0000-0000-0000-000000000001";

// "name" with every double quote doubled.
std::string quote_ident(const char *name)
{
    std::string q = "\"";
    for (const char *p = name; *p; p++) {
        if (*p == '"')
            q += '"';
        q += *p;
    }
    return q + "\"";
}

// 'text' with every single quote doubled (only for the fixed defaults of the column declarations).
std::string quote_text(const char *text)
{
    std::string q = "'";
    for (const char *p = text; *p; p++) {
        if (*p == '\'')
            q += '\'';
        q += *p;
    }
    return q + "'";
}

// The stored form of a value as text: false 0, true 1, a number's integer, a string's text.
bool stored_text(const cJSON *v, std::string *out)
{
    switch (dc::json_kind(v)) {
    case cJSON_False:
        *out = cJSON_IsTrue(v) ? "1" : "0";
        return true;
    case cJSON_Number:
        *out = std::to_string(dc::num_int(v));
        return true;
    case cJSON_String:
        *out = v->valuestring;
        return true;
    default:
        return false;
    }
}

// A stored text converted by the JSON type of the item; NULL for any other type.
cJSON *from_text(const std::string &text, int json_type)
{
    int kind = json_type == cJSON_True ? cJSON_False : json_type;
    if (kind == cJSON_False)
        return cJSON_CreateBool(strtoll(text.c_str(), nullptr, 10) != 0);
    if (kind == cJSON_Number)
        return cJSON_CreateNumber((double)strtoll(text.c_str(), nullptr, 10));
    if (kind == cJSON_String)
        return cJSON_CreateString(text.c_str());
    return nullptr;
}

[[noreturn]] void dc_fatal(int line, int code)
{
    char msg[64];
    snprintf(msg, sizeof(msg), "line %d return code: %d", line, code);
    nubra::Process_utils::exit(msg, -1);
    abort(); // not reached
}

} // namespace

void Data_center::db_open(const char *db_path)
{
    std::string rooted = pkl_path_s(db_path);
    std::lock_guard<std::recursive_mutex> lk(mtx);
    if (access(rooted.c_str(), F_OK) != 0) {
        QUARN_LOG_W("数据库文件不存在！");
        if (db)
            sqlite3_close(db);
        db = nullptr;
        unlink(rooted.c_str());
        int rc = sqlite3_open_v2(rooted.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK)
            dc_fatal(50, rc);
        db_created = true;
    } else {
        int rc = sqlite3_open_v2(rooted.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc != SQLITE_OK)
            dc_fatal(62, rc);
    }
    if (db_fd >= 0)
        close(db_fd);
    db_fd = open(rooted.c_str(), O_RDONLY | O_CLOEXEC);
    if (db_fd < 0)
        QUARN_LOG_E("%s: no descriptor to flush it: %s", db_path, strerror(errno));
    // Another process may be reading the same file: wait for its lock rather than fail the store.
    sqlite3_busy_timeout(db, 2000);
    // A double-quoted name must never fall back to a string literal when no such column exists.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

// A table of an existing file: a missing one is created after registration, a missing row is
// inserted again now, so the reads and stores that follow have a row to work on.
void Data_center::db_check_table(const std::string &table)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1 "
                                    "COLLATE NOCASE", -1, &st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
        QUARN_LOG_W("Failed to look up table %s: %s", table.c_str(), sqlite3_errmsg(db));
        sqlite3_finalize(st);
        return;
    }
    bool exists = sqlite3_column_int(st, 0) > 0;
    sqlite3_finalize(st);
    if (!exists) {
        QUARN_LOG_W("table %s missing from the database, creating it", table.c_str());
        tables_to_create.insert(table);
        return;
    }

    std::string sql = "SELECT count(*) FROM " + quote_ident(table.c_str());
    st = nullptr;
    rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    if (rc == SQLITE_ROW && sqlite3_column_int(st, 0) == 0) {
        QUARN_LOG_W("table %s has no row, inserting it", table.c_str());
        db_insert_row(table.c_str());
    } else if (rc != SQLITE_ROW) {
        QUARN_LOG_W("Failed to count rows of %s: %s", table.c_str(), sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
}

bool Data_center::db_insert_row(const char *table)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    std::string sql = "INSERT OR IGNORE INTO " + quote_ident(table) + "(\"uuid\") VALUES(?1)";
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(st, 1, k_row_uuid, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        QUARN_LOG_E("Failed to insert the row of %s: %s", table, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

bool Data_center::z8_db_createTable(const char *table, std::vector<db_column> columns)
{
    std::string sql = "CREATE TABLE " + quote_ident(table) + " (\"uuid\" TEXT NOT NULL PRIMARY KEY";
    bool ok = true;
    for (db_column &c : columns) {
        std::string col = quote_ident(c.name.c_str());
        std::string dflt;
        switch (c.dft ? (c.dft->type & 0xFF) : cJSON_Invalid) {
        case cJSON_False:
            col += " INTEGER";
            dflt = " DEFAULT 0";
            break;
        case cJSON_True:
            col += " INTEGER";
            dflt = " DEFAULT 1";
            break;
        case cJSON_Number:
            col += " INTEGER";
            dflt = " DEFAULT " + std::to_string(dc::num_int(c.dft));
            break;
        case cJSON_String:
            col += " TEXT";
            dflt = " DEFAULT " + quote_text(c.dft->valuestring);
            break;
        case cJSON_Raw:
            QUARN_LOG_E("Currently, RAW data type is not supported!");
            ok = false;
            break;
        default:
            ok = false;
            break;
        }
        if (c.primary_key)
            col += " NOT NULL PRIMARY KEY";
        if (c.has_default)
            col += dflt;
        sql += ", " + col;
    }
    sql += ");INSERT INTO " + quote_ident(table) + "(\"uuid\") VALUES('" + k_row_uuid + "');";
    for (db_column &c : columns) {
        cJSON_Delete(c.dft);
        c.dft = nullptr;
    }
    if (!ok)
        return false;

    QUARN_LOG_D("%s", sql.c_str());
    std::lock_guard<std::recursive_mutex> lk(mtx);
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        QUARN_LOG_E("sqlite3_exec %s", err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        nubra::Process_utils::exit_code(-1);
    }
    return true;
}

// Reads the column of one item; the last row wins. EMPTY: no row or SQL NULL.
Data_center::DbRead Data_center::db_read_text(const char *table, const char *item, std::string *text)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    std::string sql = "SELECT " + quote_ident(item) + " FROM " + quote_ident(table);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        QUARN_LOG_E("read %s.%s: %s", table, item, sqlite3_errmsg(db));
        sqlite3_finalize(st);
        return DbRead::MISSING;
    }
    DbRead res = DbRead::EMPTY;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        if (sqlite3_column_type(st, 0) == SQLITE_NULL || !t) {
            res = DbRead::EMPTY;
        } else {
            text->assign((const char *)t, (size_t)sqlite3_column_bytes(st, 0));
            res = DbRead::VALUE;
        }
    }
    if (rc != SQLITE_DONE) {
        QUARN_LOG_E("read %s.%s: %s", table, item, sqlite3_errmsg(db));
        res = DbRead::MISSING;
    }
    sqlite3_finalize(st);
    return res;
}

// A column for an item the existing file does not have yet, set to the item's default.
void Data_center::db_add_column(const char *table, const char *item, const cJSON *dft)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    std::string sql = "ALTER TABLE " + quote_ident(table) + " ADD COLUMN " + quote_ident(item) + " TEXT";
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        QUARN_LOG_W("Failed to alter table %s: %s", table, err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);

    sql = "UPDATE " + quote_ident(table) + " SET " + quote_ident(item) + " = ?1";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        QUARN_LOG_W("Failed to prepare update statement: %s", sqlite3_errmsg(db));
        sqlite3_finalize(st);
        return;
    }
    std::string text;
    stored_text(dft, &text);
    sqlite3_bind_text(st, 1, text.c_str(), (int)text.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE)
        QUARN_LOG_W("Failed to update item %s in table %s: %s", item, table, sqlite3_errmsg(db));
    sqlite3_finalize(st);
}

// Stores one value into the column of a registered item (names as registered).
bool Data_center::db_store(const char *table, const char *item, const cJSON *value)
{
    int kind = dc::json_kind(value);
    if (kind == cJSON_Raw) {
        QUARN_LOG_E("Currently, RAW data type is not supported!");
        return true;
    }
    if (kind != cJSON_False && kind != cJSON_Number && kind != cJSON_String)
        return true;

    std::lock_guard<std::recursive_mutex> lk(mtx);
    std::string sql = "UPDATE " + quote_ident(table) + " SET " + quote_ident(item) + " = ?1";
    QUARN_LOG_I("%s", sql.c_str());
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        if (kind == cJSON_False)
            rc = sqlite3_bind_int64(st, 1, cJSON_IsTrue(value) ? 1 : 0);
        else if (kind == cJSON_Number)
            rc = sqlite3_bind_int64(st, 1, dc::num_int(value));
        else
            rc = sqlite3_bind_text(st, 1, value->valuestring, -1, SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    bool no_row = false;
    if (rc == SQLITE_DONE && sqlite3_changes(db) == 0) {
        // The row is gone: insert it again so that the value is not lost.
        QUARN_LOG_W("table %s has no row, inserting it", table);
        no_row = true;
        if (db_insert_row(table)) {
            sqlite3_reset(st);
            rc = sqlite3_step(st);
            no_row = rc == SQLITE_DONE && sqlite3_changes(db) == 0;
        }
    }
    bool ok = rc == SQLITE_DONE && !no_row;
    if (!ok)
        QUARN_LOG_E("sqlite3_exec: %s", no_row ? "no row to store into" : sqlite3_errmsg(db));
    sqlite3_finalize(st);
    // The file reaches the storage before the call returns: one system call on this file, not a
    // flush of every file system by a shell process (milliseconds each, with the tick thread held).
    if (db_fd >= 0 && fdatasync(db_fd) != 0)
        QUARN_LOG_E("fdatasync: %s", strerror(errno));
    return ok;
}

bool Data_center::z8_db_writeItem(const char *table, const char *item, const cJSON *value)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    cJSON *js_table = find_table(table);
    cJSON *js_item = js_table ? cJSON_GetObjectItem(js_table, item ? item : "") : nullptr;
    if (!cJSON_IsObject(js_item)) {
        QUARN_LOG_E("no item [%s] [%s] to store", table ? table : "(null)", item ? item : "(null)");
        return false;
    }
    return db_store(js_table->string, js_item->string, value);
}

cJSON *Data_center::z8_db_readItem(const char *table, const char *item, int json_type)
{
    if (!table || !item)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lk(mtx);
    cJSON *js_table = find_table(table);
    cJSON *js_item = js_table ? cJSON_GetObjectItem(js_table, item) : nullptr;
    if (!cJSON_IsObject(js_item)) {
        QUARN_LOG_E("no item [%s] [%s] to read", table, item);
        return nullptr;
    }
    std::string text;
    switch (db_read_text(js_table->string, js_item->string, &text)) {
    case DbRead::VALUE:
        return from_text(text, json_type);
    case DbRead::EMPTY: {
        cJSON *dft = cJSON_GetObjectItemCaseSensitive(js_item, "dft");
        int kind = json_type == cJSON_True ? cJSON_False : json_type;
        if (dc::json_kind(dft) == kind)
            return cJSON_Duplicate(dft, 1);
        return from_text("", json_type);
    }
    case DbRead::MISSING:
        break;
    }
    return nullptr;
}

bool Data_center::quarn_db_read_bool(const char *table, const char *item)
{
    std::lock_guard<std::recursive_mutex> lk(mtx);
    cJSON *js_item = find_item(table, item);
    NUBRA_ASSERT(NULL != js_item);
    NUBRA_ASSERT(cJSON_IsBool(cJSON_GetObjectItemCaseSensitive(js_item, "dft")));
    cJSON *v = z8_db_readItem(table, item, cJSON_False);
    if (!v) {
        QUARN_LOG_W("stored [%s] [%s] unreadable, using the value in memory", table, item);
        return quarn_dbRam_read_bool(table, item);
    }
    NUBRA_ASSERT(cJSON_IsTrue(v) || cJSON_IsFalse(v));
    bool on = cJSON_IsTrue(v);
    cJSON_Delete(v);
    return on;
}

} // namespace app
