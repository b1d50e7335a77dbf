// Test helpers of the data centre: a board-like root with a device-type file, and direct access to
// the SQLite files with a connection of the test's own.
#pragma once

#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "data_center.h"
#include "test_fixtures.h"

namespace dct {

inline const char *const kIot = "/customer/hausgear/quarniot.db";
inline const char *const kCfg = "/customer/hausgear/quarncfg.db";

// A root folder laid out like the board, with /appconfigs/dev.cfg holding the device type
// (none when devtp is empty).
struct Board {
    fx::TempRoot root;
    // An empty devtp: the board has no device-type file.
    explicit Board(const std::string &devtp = "1")
    {
        if (!devtp.empty())
            fx::write_file(root.at("/appconfigs/dev.cfg"), devtp);
        else
            unlink(root.at("/appconfigs/dev.cfg").c_str());
    }
    std::string db(const char *logical = kIot) const { return root.at(logical); }
};

// A connection of the test's own to a database file.
class Sql {
public:
    explicit Sql(const std::string &path) { sqlite3_open(path.c_str(), &db_); }
    ~Sql() { sqlite3_close(db_); }
    Sql(const Sql &) = delete;
    Sql &operator=(const Sql &) = delete;

    bool exec(const std::string &sql)
    {
        char *err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        if (err)
            ADD_FAILURE() << sql << ": " << err;
        sqlite3_free(err);
        return rc == SQLITE_OK;
    }
    // Every row of a query, columns joined by '|' (NULL as "<null>").
    std::vector<std::string> rows(const std::string &sql)
    {
        std::vector<std::string> out;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            out.push_back("<error: " + std::string(sqlite3_errmsg(db_)) + ">");
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                if (i)
                    row += "|";
                const unsigned char *t = sqlite3_column_text(st, i);
                row += t ? (const char *)t : "<null>";
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }
    // The single value of a query, "<none>" without rows.
    std::string one(const std::string &sql)
    {
        std::vector<std::string> r = rows(sql);
        return r.empty() ? "<none>" : r[0];
    }
    // Column names of a table in order, with their declared type and default:
    // "name TYPE dflt" per column.
    std::vector<std::string> columns(const std::string &table)
    {
        std::vector<std::string> out;
        for (const std::string &r : rows("SELECT name, type, dflt_value FROM pragma_table_info('" + table + "')"))
            out.push_back(r);
        return out;
    }
    sqlite3 *handle() { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

// New JSON values for the writes.
inline cJSON *num(double v) { return cJSON_CreateNumber(v); }
inline cJSON *str(const char *s) { return cJSON_CreateString(s); }
inline cJSON *boolean(bool b) { return cJSON_CreateBool(b); }

// The printed form of a JSON value (unformatted); "<null>" for NULL. Releases the value when owned.
inline std::string js(cJSON *v, bool owned = true)
{
    if (!v)
        return "<null>";
    char *t = cJSON_PrintUnformatted(v);
    std::string s = t ? t : "";
    cJSON_free(t);
    if (owned)
        cJSON_Delete(v);
    return s;
}

// Names of the members of a JSON object, in order.
inline std::vector<std::string> member_names(const cJSON *obj)
{
    std::vector<std::string> out;
    for (const cJSON *c = obj ? obj->child : nullptr; c; c = c->next)
        out.push_back(c->string ? c->string : "");
    return out;
}

// One change seen by a data-active callback.
struct Change {
    std::string item;
    std::string new_value;
    std::string old_value;
    int source;
};

// A callback that records every change into a vector.
inline app::dataActive_cb recorder(std::vector<Change> *log)
{
    return [log](const char *item, cJSON *nv, cJSON *ov, DataActiveSrc_E src) {
        log->push_back({item ? item : "", js(nv, false), js(ov, false), (int)src});
    };
}

} // namespace dct
