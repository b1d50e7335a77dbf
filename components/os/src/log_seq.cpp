// Log sequences: entries collected per topic, one text line per finished operation, published on
// the cloud MQTT link or spooled in files until the link is up.
//
// Threads: modules record from their own threads (each sequence has its mutex; the list of
// sequences has one of its own). The report job, the upload job and the spooling run on the
// system work queue's single thread, so the spool counters and spool files are touched by that
// thread only. "netcfg_log" is appended by recording threads and read and deleted by the upload
// job, under the netcfg file mutex.
//
// The publish, the network status and the device id come from the table the cloud layer
// registers (log_seq_reg_cloud_cbs); the files go through the OS file calls, their paths
// resolved under the file-system root as the user-file calls of storage resolve them.
#include "log_seq.h"
#include "log_seq_priv.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "pal_fs.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "qx_list.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

const uint8_t LS_MODE_PLAIN = 1;
const uint8_t LS_MODE_REPORT = 2;
const size_t LS_DIR_MAX = 127;
const size_t LS_TOPIC_LEN = 45;
const size_t LS_ENTRY_MAX = 127; // one formatted entry; a longer text is cut
const size_t LS_STAT_LEN = 64;
const char *const LS_STAT_FILE = "log_seq_stat";
const char *const LS_NETCFG_FILE = "netcfg_log";
const uint32_t LS_NOW_DELAY_MS = 500;
const int LS_NW_CLOUD = 2; // the network status with the cloud connected

// One recorded value. It owns text, which ls_data_free releases; the zeroed allocation leaves text
// null for the types that carry a number or nothing.
struct ls_data {
    uint8_t id;
    uint8_t type;
    int32_t value;
    char *text; // type 4
    QX_LIST_HEAD link;
};

} // namespace

// A sequence between two reports. entries holds what was recorded since the last one, and count
// covers the plain entries. last is the final entry of the previous report, owned here but no
// longer in the list; erc counts how often that final entry has repeated.
struct log_seq_obj {
    MUTEX_HANDLE mutex;
    char name[LOG_SEQ_NAME_MAX + 1];
    uint32_t report_time;
    uint32_t count;
    uint8_t mode;
    uint8_t erc;
    ls_data *last;
    QX_LIST_HEAD entries;
    QX_LIST_HEAD link;
};

namespace {

// max is the number of spool files waiting, first the next one to publish and last the one being
// appended to: with files 3, 4 and 5 waiting they are 3, 3 and 5. While hold is set, held_delay
// keeps the delay the upload job would have been started with, -1 meaning none.
struct ls_service {
    std::atomic<int> inited{0};
    std::atomic<int> enable{0};
    std::atomic<uint32_t> limit{LOG_SEQ_DEF_LIMIT};
    char dir[LS_DIR_MAX + 1];
    char topic[LS_TOPIC_LEN];
    PAL_FILE stat;
    uint32_t max, first, last;
    DELAYED_WORK_HANDLE job;
    QX_LIST_HEAD seqs = QX_LIST_HEAD_INIT(seqs);
    std::atomic<int> hold{0};
    std::atomic<int> held_delay{-1};
};

ls_service s_ls;
log_seq_cloud_cbs s_cloud;

// Made once, for the process's life.
MUTEX_HANDLE make_mutex()
{
    MUTEX_HANDLE m = nullptr;
    return pal_mutex_create_init(&m) == 0 ? m : nullptr;
}

MUTEX_HANDLE list_mutex()
{
    // The language runs this initialiser once even if several threads arrive together. If the
    // creation fails, the null stays for good, which is why log_seq_init tests the result.
    static MUTEX_HANDLE m = make_mutex();
    return m;
}

MUTEX_HANDLE netcfg_mutex()
{
    static MUTEX_HANDLE m = make_mutex();
    return m;
}

MUTEX_HANDLE cloud_mutex()
{
    static MUTEX_HANDLE m = make_mutex();
    return m;
}

// Hands out a copy so that the callbacks run without the lock and one operation sees a single
// consistent table, even if another is registered meanwhile. Without a mutex the copy is empty,
// which cloud_online treats as offline.
log_seq_cloud_cbs cloud_cbs()
{
    log_seq_cloud_cbs cbs = {};
    MUTEX_HANDLE m = cloud_mutex();
    if (m == nullptr)
        return cbs;
    pal_mutex_lock(m);
    cbs = s_cloud;
    pal_mutex_unlock(m);
    return cbs;
}

// True while the line can go out now: every slot filled and the cloud connected.
bool cloud_online(const log_seq_cloud_cbs &cbs)
{
    return cbs.publish != nullptr && cbs.nw_status != nullptr && cbs.dev_id != nullptr &&
           cbs.nw_status() >= LS_NW_CLOUD;
}

// ---------------------------------------------------------------------------------------------
// File calls on logical paths (absolute product paths resolved under the file-system root).

PAL_FILE ls_fopen(const char *path, const char *mode)
{
    char p[PATH_MAX];
    if (pkl_path(path, p, sizeof p) != 0)
        return nullptr;
    return pal_fopen(p, mode);
}

int ls_fgetsize(const char *path)
{
    char p[PATH_MAX];
    if (pkl_path(path, p, sizeof p) != 0)
        return -1;
    return pal_fgetsize(p);
}

int ls_fdelete(const char *path)
{
    char p[PATH_MAX];
    if (pkl_path(path, p, sizeof p) != 0)
        return -1;
    return pal_fs_remove(p);
}

bool ls_fexist(const char *path)
{
    char p[PATH_MAX];
    if (pkl_path(path, p, sizeof p) != 0)
        return false;
    bool exist = false;
    int ret = pal_fs_is_exist(p, &exist);
    if (ret != 0) {
        PR_ERR("fs path:%s, ret:%d", path, ret);
        return false;
    }
    return exist;
}

// No separator is added, so dir has to end in one: "/data/" gives "/data/netcfg_log", while
// "/data" would give "/datanetcfg_log".
void path_of(char *out, size_t len, const char *file)
{
    snprintf(out, len, "%s%s", s_ls.dir, file);
}

void spool_path(char *out, size_t len, uint32_t n)
{
    snprintf(out, len, "%slogseq%u", s_ls.dir, n);
}

// ---------------------------------------------------------------------------------------------
// Entries and sequences.

void ls_data_free(ls_data *d)
{
    if (d == nullptr)
        return;
    pal_free(d->text);
    pal_free(d);
}

// value is wide enough to carry either a number or, for LS_TYPE_STR, a pointer. The text is
// duplicated, so the caller's buffer may go away after the call. Types outside both branches store
// just id and type.
int ls_data_new(uint8_t id, uint8_t type, intptr_t value, ls_data **out)
{
    if (out == nullptr) {
        PR_ERR("%s null", "ls_data_new");
        return -2;
    }
    ls_data *d = (ls_data *)pal_calloc(1, sizeof(ls_data));
    if (d == nullptr)
        return -3;
    d->id = id;
    d->type = type;
    if (type >= LS_TYPE_INT && type <= LS_TYPE_TIME) {
        d->value = (int32_t)value;
    } else if (type == LS_TYPE_STR) {
        d->text = mm_strdup((const char *)value);
        if (d->text == nullptr) {
            pal_free(d);
            return -3;
        }
    }
    *out = d;
    return 0;
}

// The id is not compared. Types with neither number nor text are equal on type alone. A null side
// gives false, so the first report of a sequence counts as a change.
bool ls_data_equal(const ls_data *a, const ls_data *b)
{
    if (a == nullptr || b == nullptr || a->type != b->type)
        return false;
    if (a->type >= LS_TYPE_INT && a->type <= LS_TYPE_TIME)
        return a->value == b->value;
    if (a->type == LS_TYPE_STR)
        return strcmp(a->text, b->text) == 0;
    return true;
}

void seq_free(log_seq_obj *s)
{
    QX_LIST_HEAD *p, *n;
    qx_list_for_each_safe(p, n, &s->entries) {
        ls_data_free(qx_list_entry(p, ls_data, link));
    }
    ls_data_free(s->last);
    pal_mutex_release(s->mutex);
    pal_free(s);
}

// Finds the sequence of name or creates it at the front of the list; null when it cannot be made.
log_seq_obj *seq_get(const char *name)
{
    MUTEX_HANDLE lm = list_mutex();
    if (lm == nullptr)
        return nullptr;
    // The search and the insertion share one hold; otherwise two threads recording the same new
    // name could each create a sequence for it.
    pal_mutex_lock(lm);
    log_seq_obj *found = nullptr;
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &s_ls.seqs) {
        log_seq_obj *s = qx_list_entry(p, log_seq_obj, link);
        if (strcmp(s->name, name) == 0)
            found = s;
    }
    if (found == nullptr) {
        found = (log_seq_obj *)pal_calloc(1, sizeof(log_seq_obj));
        if (found != nullptr && pal_mutex_create_init(&found->mutex) != 0) {
            pal_free(found);
            found = nullptr;
        }
        if (found != nullptr) {
            // The name is not cut here, because record has refused longer ones. A cut name would
            // not match on the next search, and a new sequence would be made for each call.
            snprintf(found->name, sizeof found->name, "%s", name);
            qx_list_init(&found->entries);
            qx_list_add(&found->link, &s_ls.seqs);
        }
    }
    pal_mutex_unlock(lm);
    return found;
}

// Frees every entry but the final one, which is kept for the next report's comparison.
void seq_clear_locked(log_seq_obj *s)
{
    ls_data *final_entry = nullptr;
    if (!qx_list_empty(&s->entries)) {
        final_entry = qx_list_entry(s->entries.prev, ls_data, link);
        // Unlinked before the loop, which frees whatever is still in the list.
        qx_list_del(&final_entry->link);
    }
    QX_LIST_HEAD *p, *n;
    qx_list_for_each_safe(p, n, &s->entries) {
        ls_data_free(qx_list_entry(p, ls_data, link));
    }
    // The loop frees nodes without unlinking them, so the head still points at freed memory until
    // it is reset here. erc is left alone, since it counts across reports.
    qx_list_init(&s->entries);
    ls_data_free(s->last);
    s->last = final_entry;
    s->count = 0;
    s->mode = 0;
    s->report_time = 0;
}

// ---------------------------------------------------------------------------------------------
// Line format.

int format_time(char *out, size_t len, uint32_t posix)
{
    POSIX_TM_S tm;
    memset(&tm, 0, sizeof tm);
    uni_gmtime(posix, &tm);
    return snprintf(out, len, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                    tm.tm_sec);
}

// Writes id and value, cut to len: id 7 with the value 255 becomes "7:255" as LS_TYPE_INT and
// "7:0xff" as LS_TYPE_HEX. A type without a value gives the bare id.
void format_entry(char *out, size_t len, const ls_data *d)
{
    char t[32];
    switch (d->type) {
    case LS_TYPE_INT:
        snprintf(out, len, "%d:%d", d->id, d->value);
        break;
    case LS_TYPE_HEX:
        snprintf(out, len, "%d:0x%x", d->id, (unsigned)d->value);
        break;
    case LS_TYPE_TIME:
        format_time(t, sizeof t, (uint32_t)d->value);
        snprintf(out, len, "%d:%s", d->id, t);
        break;
    case LS_TYPE_STR:
        snprintf(out, len, "%d:%s", d->id, d->text);
        break;
    default:
        snprintf(out, len, "%d", d->id);
        break;
    }
}

// The line of the sequence (caller holds its mutex); null when it does not fit or without memory.
char *format_line_locked(const log_seq_obj *s, bool netcfg)
{
    // The buffer grows with the entry limit: a limit of 20 gives 69 * 20 + 92 = 1472 bytes. One
    // entry may take up to 127 characters plus 3 for the separator, so several long texts can
    // exceed the buffer, and then the whole line is given up, not shortened.
    size_t size = 69 * (size_t)s_ls.limit.load() + 92;
    char *buf = (char *)pal_malloc(size);
    if (buf == nullptr)
        return nullptr;
    int pos;
    if (netcfg) {
        pos = snprintf(buf, size, "%s | %s | [", s->name, LOG_SEQ_SW_VERSION);
    } else {
        char t[32];
        format_time(t, sizeof t, s->report_time);
        // erc goes out as a signed byte, so 130 repeats are printed as -126.
        pos = snprintf(buf, size, "%s | %s | %s | erc:%d | [", s->name, LOG_SEQ_SW_VERSION, t, (int)(int8_t)s->erc);
    }
    size_t used = (size_t)pos;
    bool first = true;
    const QX_LIST_HEAD *p;
    qx_list_for_each(p, &s->entries) {
        char e[LS_ENTRY_MAX + 1];
        format_entry(e, sizeof e, qx_list_entry(p, ls_data, link));
        size_t elen = strlen(e) + (first ? 0 : 3);
        // Room is kept for the closing "]" and the terminator.
        if (used + elen + 1 >= size) {
            PR_ERR("make log err");
            pal_free(buf);
            return nullptr;
        }
        used += (size_t)snprintf(buf + used, size - used, "%s%s", first ? "" : " | ", e);
        first = false;
    }
    snprintf(buf + used, size - used, "]");
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Files.

// Appends the line and a "/" to file; the file stays at most 3840 bytes.
int append_line(const char *path, const char *line)
{
    PAL_FILE fp = ls_fopen(path, "a+");
    if (fp == nullptr)
        return LOG_SEQ_ERR_OPEN_APPEND;
    // Taken before anything is written, so it is both the base for the size check and the length
    // to cut back to after a short write.
    int size = ls_fgetsize(path);
    if (size < 0)
        size = 0;
    size_t len = strlen(line);
    // The extra 1 is the "/". With 3800 bytes in the file a line of 39 characters just fits at
    // 3840; one of 40 is refused and the file stays as it was.
    if ((size_t)size + len + 1 > LOG_SEQ_FILE_MAX) {
        pal_fclose(fp);
        return LOG_SEQ_ERR_FILE_FULL;
    }
    // Line and "/" go out in one write, so a single count tells whether the record is complete.
    char *rec = (char *)pal_malloc(len + 1);
    if (rec == nullptr) {
        pal_fclose(fp);
        return -3;
    }
    memcpy(rec, line, len);
    rec[len] = '/';
    int n = kora_hal_fwrite(rec, (int)len + 1, fp);
    pal_free(rec);
    int ret = 0;
    if (n != (int)len + 1) {
        // A half-written line is taken back so that the file keeps whole lines only.
        pal_fflush(fp);
        // The flush has to come first: bytes still in the stream's buffer would otherwise reach
        // the file after the cut.
        pal_ftruncate(pal_fileno(fp), size);
        ret = LOG_SEQ_ERR_SHORT_WRITE;
    }
    pal_fclose(fp);
    return ret;
}

// Reads a spool file whole; the final "/" becomes the terminator.
int read_spool(const char *path, char **out)
{
    *out = nullptr;
    PAL_FILE fp = ls_fopen(path, "r");
    if (fp == nullptr)
        return LOG_SEQ_ERR_OPEN_READ;
    int size = ls_fgetsize(path);
    // An empty or oversized file is deleted on the spot. A short read or a missing final "/"
    // returns an error too but leaves the file for the caller to deal with.
    if (size < 1 || size > (int)LOG_SEQ_FILE_MAX) {
        pal_fclose(fp);
        ls_fdelete(path);
        return -1;
    }
    char *buf = (char *)pal_malloc((size_t)size + 1);
    if (buf == nullptr) {
        pal_fclose(fp);
        return -3;
    }
    int n = kora_hal_fread(buf, size, fp);
    pal_fclose(fp);
    if (n != size || buf[size - 1] != '/') {
        pal_free(buf);
        return -1;
    }
    // Inner separators stay: a file holding "A/B/" is returned as "A/B", two lines in one text.
    // The caller frees it.
    buf[size - 1] = '\0';
    *out = buf;
    return 0;
}

void stat_write()
{
    if (s_ls.stat == nullptr)
        return;
    char buf[LS_STAT_LEN];
    // The record has a fixed 64 bytes, zero-padded, and is rewritten in place, so a shorter text
    // leaves no tail of a longer one behind. Even three ten-digit counters need just 55
    // characters.
    memset(buf, 0, sizeof buf);
    snprintf(buf, sizeof buf, "{\"max\":%u,\"last\":%u,\"first\":%u}", s_ls.max, s_ls.last, s_ls.first);
    pal_fseek(s_ls.stat, 0, SEEK_SET);
    kora_hal_fwrite(buf, (int)sizeof buf, s_ls.stat);
    pal_fflush(s_ls.stat);
}

bool stat_member(const cJSON *root, const char *name, uint32_t *out)
{
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, name);
    // The range is tested before the cast, because converting a double that does not fit uint32_t
    // is undefined. A missing member fails the number test.
    if (!cJSON_IsNumber(m) || m->valuedouble < 0 || m->valuedouble > 0xFFFFFFFFu)
        return false;
    *out = (uint32_t)m->valuedouble;
    return true;
}

void stat_load()
{
    s_ls.max = s_ls.first = s_ls.last = 0;
    char path[LS_DIR_MAX + 32];
    path_of(path, sizeof path, LS_STAT_FILE);
    // "r+" keeps the saved record, "w+" creates the file. The stream stays open for stat_write
    // until log_seq_deinit closes it.
    s_ls.stat = ls_fopen(path, ls_fexist(path) ? "r+" : "w+");
    if (s_ls.stat == nullptr) {
        PR_ERR("open err");
        return;
    }
    // One byte more than is read, so the text is terminated even when all 64 bytes are filled.
    char buf[LS_STAT_LEN + 1];
    memset(buf, 0, sizeof buf);
    pal_fseek(s_ls.stat, 0, SEEK_SET);
    if (kora_hal_fread(buf, (int)LS_STAT_LEN, s_ls.stat) <= 0) {
        PR_DEBUG("logseq empty");
        return;
    }
    cJSON *root = cJSON_Parse(buf);
    if (root == nullptr) {
        PR_ERR("parse err %s", buf);
        return;
    }
    uint32_t m, l, f;
    // The three counters are taken together or not at all; a partial set would point at the wrong
    // files. On failure they keep the zeros set at the top.
    if (stat_member(root, "max", &m) && stat_member(root, "last", &l) && stat_member(root, "first", &f)) {
        s_ls.max = m;
        s_ls.last = l;
        s_ls.first = f;
        PR_DEBUG("read m:%u f:%u l:%u", m, f, l);
    } else {
        PR_ERR("format err");
    }
    cJSON_Delete(root);
}

// ---------------------------------------------------------------------------------------------
// Jobs.

void schedule_upload(uint32_t ms)
{
    if (s_ls.hold.load()) {
        s_ls.held_delay = (int)ms;
        return;
    }
    if (s_ls.job != nullptr)
        pal_workq_start_delayed(s_ls.job, ms, TIMER_ONCE);
}

// Called only while cloud_online(cbs).
int publish(const log_seq_cloud_cbs &cbs, const char *text)
{
    if (text == nullptr || text[0] == '\0') {
        PR_ERR("runstat log invalid");
        return -2;
    }
    // A topic equal to the bare prefix means the id was empty last time, so it is built again.
    // Once an id is in, the topic is kept until the next log_seq_init.
    if (s_ls.topic[0] == '\0' || strcmp(s_ls.topic, LOG_SEQ_TOPIC_PREFIX) == 0) {
        // Built once the device id is known.
        const char *id = cbs.dev_id();
        snprintf(s_ls.topic, sizeof s_ls.topic, LOG_SEQ_TOPIC_PREFIX "%s", id ? id : "");
    }
    return cbs.publish((const uint8_t *)text, (uint32_t)strlen(text), s_ls.topic, 1, 6);
}

void spool(const char *line)
{
    // The extra 32 bytes hold the file name: "logseq" with a ten-digit number is 16 characters,
    // plus the terminator.
    char path[LS_DIR_MAX + 32];
    spool_path(path, sizeof path, s_ls.last);
    int ret = append_line(path, line);
    if (ret == 0) {
        // The first line in an empty spool makes its file count as waiting. Further lines in the
        // same file change no counter, so nothing is saved for them.
        if (s_ls.max == 0) {
            s_ls.max = 1;
            stat_write();
        }
        return;
    }
    // Moves on to the next file while fewer than LOG_SEQ_SPOOL_FILES are waiting. At that number
    // the newest line is dropped with just the error message, and older files are kept.
    if (ret == LOG_SEQ_ERR_FILE_FULL && s_ls.max <= LOG_SEQ_SPOOL_FILES - 1) {
        spool_path(path, sizeof path, s_ls.last + 1);
        ret = append_line(path, line);
        if (ret == 0) {
            // The counters move after the append has succeeded; if the new file cannot be written
            // they still name the old one.
            s_ls.max++;
            s_ls.last++;
            PR_DEBUG("write:%s m:%u l:%u", path, s_ls.max, s_ls.last);
            stat_write();
            return;
        }
    }
    PR_ERR("ret:%d", ret);
}

// Runs on the system work queue with one line, which it frees.
void report_job(void *data)
{
    char *line = (char *)data;
    log_seq_cloud_cbs cbs = cloud_cbs();
    // While online a new line goes straight out, even if older ones are still spooled, so lines
    // can arrive out of order.
    if (cloud_online(cbs)) {
        int ret = publish(cbs, line);
        if (ret == 0) {
            pal_free(line);
            return;
        }
        PR_ERR("upload fail. %d", ret);
    }
    // Reached both offline and after a failed publish. The upload job is then started so that the
    // spooled line is sent later.
    spool(line);
    pal_free(line);
    schedule_upload(LOG_SEQ_UPLOAD_PERIOD_MS);
}

// Takes over line in both outcomes: report_job frees it when queued, this function when not. The
// caller must not touch it afterwards.
int queue_report(char *line)
{
    int ret = pal_workq_schedule(WORKQ_SYSTEM, report_job, line);
    if (ret != 0)
        pal_free(line);
    return ret;
}

void upload_job(void *data)
{
    (void)data;
    log_seq_upload_step();
}

// Publishes "netcfg_log" when it holds text; false when the publish failed.
bool upload_netcfg(const log_seq_cloud_cbs &cbs)
{
    char path[LS_DIR_MAX + 32];
    path_of(path, sizeof path, LS_NETCFG_FILE);
    bool ok = true;
    MUTEX_HANDLE m = netcfg_mutex();
    pal_mutex_lock(m);
    char *text = nullptr;
    // A missing or unreadable file is not a failure: the result stays true and the upload step
    // goes on to the spool files.
    if (read_spool(path, &text) == 0) {
        // Held over the publish: a line appended meanwhile is not deleted unsent.
        int ret = publish(cbs, text);
        if (ret != 0) {
            PR_ERR("upload %s fail %d", LS_NETCFG_FILE, ret);
            ok = false;
        } else {
            ls_fdelete(path);
            PR_DEBUG("upolad: %s", path);
        }
    }
    pal_mutex_unlock(m);
    pal_free(text);
    return ok;
}

// Shared path of the recording calls. A plain entry is just collected; a report entry closes the
// operation, and the collected entries become one line or are suppressed as a repeat.
int record(const char *name, uint8_t id, uint8_t type, intptr_t value, uint8_t mode)
{
    if (!s_ls.enable.load())
        return 0;
    if (name == nullptr) {
        PR_ERR("%s null", "ls_name");
        return -2;
    }
    if (strlen(name) > LOG_SEQ_NAME_MAX)
        return LOG_SEQ_ERR_NAME_LEN;
    if (type == LS_TYPE_STR && value == 0) {
        PR_ERR("%s null", "ls_text");
        return -2;
    }
    log_seq_obj *s = seq_get(name);
    if (s == nullptr) {
        PR_ERR("%s null", "log_seq_obj");
        return LOG_SEQ_ERR_NO_OBJ;
    }
    pal_mutex_lock(s->mutex);
    // Plain entries past the limit are dropped and 0 is returned. The report entry is exempt, so a
    // full sequence can still be closed, with one entry more than the limit.
    if (mode == LS_MODE_PLAIN && s->count >= s_ls.limit.load()) {
        pal_mutex_unlock(s->mutex);
        return 0;
    }
    ls_data *d = nullptr;
    int ret = ls_data_new(id, type, value, &d);
    if (ret != 0) {
        pal_mutex_unlock(s->mutex);
        return ret;
    }
    s->mode = mode;
    qx_list_add_tail(&d->link, &s->entries);
    if (mode == LS_MODE_PLAIN) {
        s->count++;
        pal_mutex_unlock(s->mutex);
        return 0;
    }

    // Report: compare, format and clear in one hold of the mutex, so that an entry recorded by
    // another thread meanwhile is neither lost nor taken for the final one.
    s->report_time = uni_time_get_posix();
    // A changed final entry resets erc to 0, and 0 passes the modulo test below, so a change is
    // sent at once.
    s->erc = ls_data_equal(d, s->last) ? (uint8_t)(s->erc + 1) : 0;
    bool netcfg = strstr(name, "netcfg") != nullptr;
    bool send = true;
    if (!netcfg && strstr(name, "_lqi") == nullptr) {
        // Repeats are thinned out. Seven equal reports in a row give erc 0 to 6, of which 0 and 5
        // are sent, the first and the sixth; with "mqtt" in the name it is the first and the
        // eleventh. Names with "netcfg" or "_lqi" skip this test.
        uint8_t period = strstr(name, "mqtt") != nullptr ? 10 : 5;
        send = s->erc % period == 0;
    }
    char *line = send ? format_line_locked(s, netcfg) : nullptr;
    // Must follow the formatting, which reads the entries freed here. The entry just added becomes
    // s->last, the one the next report is compared with.
    seq_clear_locked(s);
    pal_mutex_unlock(s->mutex);

    // Null for a suppressed repeat as well as for a line that could not be made. The entries are
    // gone either way, and the caller gets 0.
    if (line == nullptr)
        return 0;
    if (netcfg) {
        char path[LS_DIR_MAX + 32];
        path_of(path, sizeof path, LS_NETCFG_FILE);
        MUTEX_HANDLE m = netcfg_mutex();
        // The sequence's mutex is already released, so a slow file write does not hold up other
        // threads recording to it. The line waits in the file for the next upload step.
        pal_mutex_lock(m);
        ret = append_line(path, line);
        pal_mutex_unlock(m);
        if (ret != 0)
            PR_ERR("ret:%d", ret);
        pal_free(line);
        return 0;
    }
    queue_report(line);
    return 0;
}

// Queued by log_seq_deinit as a marker: with one worker thread, it runs after the jobs queued
// before it.
void drain_job(void *data)
{
    kora_hal_semaphore_post((SEM_HANDLE)data);
}

} // namespace

// ---------------------------------------------------------------------------------------------

void log_seq_reg_cloud_cbs(const log_seq_cloud_cbs *cbs)
{
    // The table is copied, so cbs need not outlive the call; null empties it, which puts the
    // module offline. A job that took its copy earlier may still call the old functions shortly
    // after this returns.
    MUTEX_HANDLE m = cloud_mutex();
    if (m == nullptr)
        return;
    pal_mutex_lock(m);
    if (cbs != nullptr)
        s_cloud = *cbs;
    else
        s_cloud = log_seq_cloud_cbs{};
    pal_mutex_unlock(m);
}

// One step sends "netcfg_log" and then at most one spool file, and starts the job again while
// there may be more. With no file waiting it does not, so the job rests until a line is spooled or
// log_seq_upload_now is called.
void log_seq_upload_step(void)
{
    log_seq_cloud_cbs cbs = cloud_cbs();
    if (!cloud_online(cbs)) {
        schedule_upload(LOG_SEQ_UPLOAD_PERIOD_MS);
        return;
    }
    if (!upload_netcfg(cbs)) {
        schedule_upload(LOG_SEQ_UPLOAD_PERIOD_MS);
        return;
    }
    if (s_ls.max == 0) {
        s_ls.first = s_ls.last = 0;
        stat_write();
        return;
    }
    char path[LS_DIR_MAX + 32];
    spool_path(path, sizeof path, s_ls.first);
    char *text = nullptr;
    if (read_spool(path, &text) == 0) {
        // On failure first and max stay unchanged, so the same file is tried again next time.
        int ret = publish(cbs, text);
        pal_free(text);
        if (ret != 0) {
            PR_ERR("upload %s fail %d", path, ret);
            schedule_upload(LOG_SEQ_UPLOAD_PERIOD_MS);
            stat_write();
            return;
        }
        PR_DEBUG("upolad: %s", path);
    }
    // Also reached when read_spool refused the file, so a bad one cannot block those behind it. A
    // restart between the delete and stat_write leaves first naming a missing file, which the next
    // step passes over the same way.
    ls_fdelete(path);
    s_ls.first++;
    s_ls.max--;
    if (s_ls.max == 0) {
        // Nothing left: the next spool starts again at file 0, never behind first.
        s_ls.first = s_ls.last = 0;
    }
    stat_write();
    schedule_upload(LOG_SEQ_UPLOAD_PERIOD_MS);
}

// Setting or lifting the hold forgets a noted delay. Lifting it therefore does not start the job;
// the next schedule_upload does.
void log_seq_hold_job(int hold)
{
    s_ls.hold = hold;
    s_ls.held_delay = -1;
}

// Reading takes the value: a second call returns -1 unless another start was requested in between.
int log_seq_job_delay(void)
{
    return s_ls.held_delay.exchange(-1);
}

void log_seq_spool_state(uint32_t *max, uint32_t *first, uint32_t *last)
{
    *max = s_ls.max;
    *first = s_ls.first;
    *last = s_ls.last;
}

int log_seq_init(const char *dir)
{
    if (s_ls.inited.load()) {
        PR_DEBUG("log seq had inited");
        return 0;
    }
    // Both mutexes are created here and a failure refuses the init, because the code that appends
    // and uploads "netcfg_log" locks its mutex without a null test.
    if (dir == nullptr || strlen(dir) > LS_DIR_MAX || list_mutex() == nullptr || netcfg_mutex() == nullptr)
        return -2;
    // The system queues are made here if the start-up has not made them yet.
    int ret = pal_workq_init();
    if (ret == 0)
        ret = pal_workq_init_delayed(WORKQ_SYSTEM, upload_job, nullptr, &s_ls.job);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    snprintf(s_ls.dir, sizeof s_ls.dir, "%s", dir);
    s_ls.topic[0] = '\0';
    log_seq_free_all();
    s_ls.limit = LOG_SEQ_DEF_LIMIT;
    s_ls.enable = 1;
    stat_load();
    s_ls.inited = 1;
    schedule_upload(LOG_SEQ_UPLOAD_PERIOD_MS);
    return 0;
}

// Must not be called from the system work queue: it waits for drain_job, which that same thread
// would have to run.
void log_seq_deinit(void)
{
    if (!s_ls.inited.load())
        return;
    s_ls.enable = 0;
    if (s_ls.job != nullptr) {
        pal_workq_cancel_delayed(s_ls.job);
        // With the handle null, a job still running cannot start the timer again through
        // schedule_upload.
        s_ls.job = nullptr;
    }
    // Every job queued before this point runs before the service goes away.
    SEM_HANDLE sem = nullptr;
    if (kora_hal_semaphore_create_init(&sem, 0, 1) == 0) {
        if (pal_workq_schedule(WORKQ_SYSTEM, drain_job, sem) == 0)
            kora_hal_semaphore_wait(sem, PAL_SEM_WAIT_FOREVER);
        pal_semaphore_release(sem);
    }
    // Closed after the drain, since the queued jobs may still write the counters through it. The
    // files stay on disk, and the next init reads the counters back.
    if (s_ls.stat != nullptr) {
        pal_fclose(s_ls.stat);
        s_ls.stat = nullptr;
    }
    log_seq_free_all();
    s_ls.max = s_ls.first = s_ls.last = 0;
    s_ls.inited = 0;
}

// For LS_TYPE_STR value is the text's address cast to intptr_t. The report calls split this in
// two, as the int32_t of log_seq_record_report cannot carry a pointer.
int log_seq_record(const char *name, uint8_t id, uint8_t type, intptr_t value)
{
    return record(name, id, type, value, LS_MODE_PLAIN);
}

int log_seq_record_report(const char *name, uint8_t id, uint8_t type, int32_t value)
{
    return record(name, id, type, value, LS_MODE_REPORT);
}

int log_seq_record_report_str(const char *name, uint8_t id, uint8_t type, const char *text)
{
    return record(name, id, type, (intptr_t)text, LS_MODE_REPORT);
}

int log_seq_set_enable(int flag)
{
    PR_NOTICE("log seq enable: %d", flag);
    s_ls.enable = flag;
    return 0;
}

void log_seq_set_limit(uint32_t n)
{
    // LOG_SEQ_DEF_LIMIT is the floor, so a smaller n sets the default. format_line_locked sizes
    // its buffer from the value in force when the line is made.
    s_ls.limit = n < LOG_SEQ_DEF_LIMIT ? LOG_SEQ_DEF_LIMIT : n;
}

// Sends a ready text by the same way as a finished line, without a sequence: published when
// online, otherwise spooled. The copy lets the caller reuse text at once.
int log_seq_post_text(const char *text)
{
    if (!s_ls.enable.load())
        return 0;
    if (text == nullptr) {
        PR_ERR("%s null", "p_log");
        return -2;
    }
    char *copy = mm_strdup(text);
    if (copy == nullptr)
        return -3;
    return queue_report(copy);
}

int log_seq_upload_now(void)
{
    schedule_upload(LS_NOW_DELAY_MS);
    return 0;
}

// Returns a copy of the text, which the caller frees; the file is kept, so the upload job still
// sends it. While logging is disabled the result is 0 with text and len untouched, so callers
// should preset both.
int log_seq_get_netcfg_log(char **text, uint32_t *len)
{
    if (!s_ls.enable.load())
        return 0;
    if (text == nullptr) {
        PR_ERR("%s null", "log_buff");
        return -2;
    }
    if (len == nullptr) {
        PR_ERR("%s null", "log_len");
        return -2;
    }
    char path[LS_DIR_MAX + 32];
    path_of(path, sizeof path, LS_NETCFG_FILE);
    MUTEX_HANDLE m = netcfg_mutex();
    pal_mutex_lock(m);
    int ret = read_spool(path, text);
    pal_mutex_unlock(m);
    *len = ret == 0 ? (uint32_t)strlen(*text) : 0;
    return ret;
}

void log_seq_free_all(void)
{
    MUTEX_HANDLE lm = list_mutex();
    if (lm == nullptr)
        return;
    pal_mutex_lock(lm);
    QX_LIST_HEAD *p, *n;
    qx_list_for_each_safe(p, n, &s_ls.seqs) {
        log_seq_obj *s = qx_list_entry(p, log_seq_obj, link);
        // Unlinked first, because link lies inside the memory that seq_free releases.
        qx_list_del(&s->link);
        seq_free(s);
    }
    qx_list_init(&s_ls.seqs);
    pal_mutex_unlock(lm);
}
