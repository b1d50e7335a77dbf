// Log manager: level filter, one line buffer, prefix formatting and the output list.
#include "pal_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pal_system.h"
#include "pkl_system.h"
#include "uni_time.h"

namespace {

// A node of a circular list. The head is a node too and points to itself when the list is empty,
// so adding and removing need no null tests.
struct log_link {
    log_link *next;
    log_link *prev;
};

// A level of its own for one module. It replaces the manager's level in both directions: it may
// let through more or less.
struct log_module {
    log_link link; // first: the entry is reached from its link
    LOG_LEVEL level;
    char *name;
};

struct log_output {
    log_link link;
    char *name;
    LOG_OUTPUT_CB cb;
};

struct log_manage {
    LOG_LEVEL level;
    log_link modules;
    log_link outputs;
    // Guards both lists and buf, so that one line at a time is built and sent out.
    MUTEX_HANDLE mutex;
    int buf_len;
    int ms_flag;
    char *buf; // buf_len + 1 bytes behind the header
};

log_manage *s_log = nullptr;

// Indexed by level, so the letters must follow the numeric order of the levels from 0 to
// LOG_LEVEL_TRACE, and a new level needs a letter here.
const char LEVEL_LETTER[] = {'E', 'W', 'N', 'I', 'D', 'T'};

void link_init(log_link *h) { h->next = h->prev = h; }
// The old first node must be relinked before h->next is overwritten, or it could no longer be
// reached from the head. Adding in front means the newest output is called first.
void link_add_front(log_link *h, log_link *n) {
    n->next = h->next;
    n->prev = h;
    h->next->prev = n;
    h->next = n;
}
// Only the neighbours change; the entry still belongs to the caller, who frees it.
void link_del(log_link *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
}

// Gives each entry its own copy of the name, so the caller's string need not outlive the call.
// Returns nullptr when memory runs out.
char *dup_text(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = (char *)pal_malloc(n);
    if (p) memcpy(p, s, n);
    return p;
}

// The caller holds the lock, and may use the entry's fields under that lock only, as another
// thread could delete it afterwards.
log_module *find_module(const char *name) {
    for (log_link *l = s_log->modules.next; l != &s_log->modules; l = l->next) {
        log_module *m = (log_module *)l;
        if (strcmp(m->name, name) == 0) return m;
    }
    return nullptr;
}

log_output *find_output(const char *name) {
    for (log_link *l = s_log->outputs.next; l != &s_log->outputs; l = l->next) {
        log_output *o = (log_output *)l;
        if (strcmp(o->name, name) == 0) return o;
    }
    return nullptr;
}

// Reads the mutex through s_log, so callers test s_log for null first.
void lock() { pal_mutex_lock(s_log->mutex); }
void unlock() { pal_mutex_unlock(s_log->mutex); }

// The callbacks run with the mutex held and get the shared buffer itself. The next line overwrites
// it, so an output that needs the text later has to copy it.
void emit_locked() {
    for (log_link *l = s_log->outputs.next; l != &s_log->outputs; l = l->next) {
        log_output *o = (log_output *)l;
        if (o->cb) o->cb(s_log->buf);
    }
}

// The backslash is tried only when there is no slash: "src/a.c" and "src\a.c" both give "a.c".
const char *base_name(const char *file) {
    if (!file) return "Null";
    const char *p = strrchr(file, '/');
    if (!p) p = strrchr(file, '\\');
    return p ? p + 1 : file;
}

// The calling thread's id through the system port (0 when the port has no such slot).
uint64_t self_thread_id() {
    uint64_t id = 0;
    if (g_pkl_system_port.thread_get_id) g_pkl_system_port.thread_get_id(&id);
    return id;
}

// The port layer's lines, formatted and printed as the gateway layer's own.
int port_log_sink(int level, const char *file, int line, const char *fmt, va_list ap) {
    // With no module given, these lines obey the manager's level and carry the default tag.
    return pal_log_print_va(nullptr, level, file, line, fmt, ap);
}

} // namespace

int pal_log_create_manage_and_init(LOG_LEVEL level, int buf_len, LOG_OUTPUT_CB output) {
    // A line needs room for at least its "\r\n" and NUL.
    if (level < 0 || level > LOG_LEVEL_TRACE || buf_len < 3 || !output) return -2;
    // A repeated call only changes the level; the existing buffer and outputs stay, and the new
    // buf_len and output are not used.
    if (s_log) {
        s_log->level = level;
        return 0;
    }
    // Header and buffer are one block, so a single pal_free releases both. The extra byte holds
    // the NUL behind buf_len characters.
    log_manage *m = (log_manage *)pal_calloc(1, sizeof(log_manage) + (size_t)buf_len + 1);
    if (!m) return -3;
    m->buf_len = buf_len;
    m->buf = (char *)(m + 1);
    int ret = pal_mutex_create_init(&m->mutex);
    if (ret != 0) {
        pal_free(m);
        return ret;
    }
    link_init(&m->modules);
    link_init(&m->outputs);
    m->level = level;
    m->ms_flag = 0;
    // Must be set before the output is added, because pal_log_add_output finds the list and the
    // mutex through s_log.
    s_log = m;
    ret = pal_log_add_output(PAL_LOG_DEF_OUTPUT, output);
    if (ret != 0) {
        s_log = nullptr;
        pal_mutex_release(m->mutex);
        pal_free(m);
        return ret;
    }
    // Installed last, once the manager has an output for the port's lines.
    pkl_log_set_sink(port_log_sink);
    return 0;
}

void pal_log_destroy_manage(void) {
    if (!s_log) return;
    log_manage *m = s_log;
    // Cleared first, so calls that start from here on see no manager. The lists are emptied
    // without the mutex, so no other log call may be in progress.
    s_log = nullptr;
    while (m->modules.next != &m->modules) {
        log_module *e = (log_module *)m->modules.next;
        link_del(&e->link);
        pal_free(e->name);
        pal_free(e);
    }
    while (m->outputs.next != &m->outputs) {
        log_output *e = (log_output *)m->outputs.next;
        link_del(&e->link);
        pal_free(e->name);
        pal_free(e);
    }
    pal_mutex_release(m->mutex);
    pal_free(m);
}

int pal_log_add_output(const char *name, LOG_OUTPUT_CB output) {
    if (!name || !output || !s_log) return -2;
    lock();
    int ret = 0;
    log_output *o = find_output(name);
    if (o) {
        // A known name gets its callback replaced rather than a second entry, so a line is not
        // sent twice under one name.
        o->cb = output;
    } else {
        o = (log_output *)pal_calloc(1, sizeof(*o));
        // The copy stays null if either allocation failed, so one test covers both.
        char *copy = o ? dup_text(name) : nullptr;
        if (!copy) {
            pal_free(o);
            ret = -3;
        } else {
            o->name = copy;
            o->cb = output;
            link_add_front(&s_log->outputs, &o->link);
        }
    }
    unlock();
    return ret;
}

void pal_log_remove_output(const char *name) {
    if (!name || !s_log) return;
    lock();
    log_output *o = find_output(name);
    // An unknown name is ignored. Unlinking and freeing under the lock keeps emit_locked from
    // walking over a freed entry.
    if (o) {
        link_del(&o->link);
        pal_free(o->name);
        pal_free(o);
    }
    unlock();
}

int pal_log_set_level(LOG_LEVEL level) {
    if (!s_log || level < 0 || level > LOG_LEVEL_TRACE) return -2;
    // Modules with an entry of their own keep their level.
    s_log->level = level;
    return 0;
}

int pal_log_get_level(LOG_LEVEL *level) {
    if (!s_log || !level) return -2;
    *level = s_log->level;
    return 0;
}

int pal_log_set_ms_info(int flag) {
    if (!s_log) return -2;
    s_log->ms_flag = flag;
    return 0;
}

// Creates the entry when the module is new, unlike pal_log_update_module_level, which then answers
// PAL_LOG_ERR_MODULE_UNKNOWN.
int pal_log_set_module_level(const char *module, LOG_LEVEL level) {
    if (!s_log || !module || level < 0 || level > LOG_LEVEL_TRACE) return -2;
    lock();
    int ret = 0;
    log_module *m = find_module(module);
    if (m) {
        m->level = level;
    } else {
        m = (log_module *)pal_calloc(1, sizeof(*m));
        char *copy = m ? dup_text(module) : nullptr;
        if (!copy) {
            pal_free(m);
            ret = -3;
        } else {
            m->name = copy;
            m->level = level;
            link_add_front(&s_log->modules, &m->link);
        }
    }
    unlock();
    return ret;
}

int pal_log_update_module_level(const char *module, LOG_LEVEL level) {
    if (!s_log || !module || level < 0 || level > LOG_LEVEL_TRACE) return -2;
    lock();
    log_module *m = find_module(module);
    if (m) m->level = level;
    unlock();
    // Outside the lock the pointer is only compared with null, not followed.
    return m ? 0 : PAL_LOG_ERR_MODULE_UNKNOWN;
}

int pal_log_get_module_level(const char *module, LOG_LEVEL *level) {
    if (!s_log || !module || !level) return -2;
    lock();
    log_module *m = find_module(module);
    if (m) *level = m->level;
    unlock();
    return m ? 0 : PAL_LOG_ERR_MODULE_UNKNOWN;
}

int pal_log_delete_module(const char *module) {
    if (!s_log || !module) return -2;
    lock();
    log_module *m = find_module(module);
    // Once unlinked under the lock, the entry can no longer be found by a lookup, so it can be
    // freed after the unlock.
    if (m) link_del(&m->link);
    unlock();
    if (!m) return PAL_LOG_ERR_MODULE_UNKNOWN;
    pal_free(m->name);
    pal_free(m);
    return 0;
}

// Every prefixed line passes through here: filter, prefix, text, line end, then the outputs, all
// in the one buffer. The caller starts and ends ap.
int pal_log_print_va(const char *module, LOG_LEVEL level, const char *file, int line, const char *fmt,
                     va_list ap) {
    if (!s_log || level < 0 || level > LOG_LEVEL_TRACE) return -2;
    // The common case (no module) filters without the lock.
    if (!module && level > s_log->level) return PAL_LOG_ERR_FILTERED;
    lock();
    LOG_LEVEL in_force = s_log->level;
    const char *tag = "KORA";
    if (module) {
        log_module *m = find_module(module);
        // A module without an entry falls back to the manager's level and the default tag; its
        // name is not printed. The tag points into the entry, which is one reason the lock is held
        // until the line is done.
        if (m) {
            in_force = m->level;
            tag = m->name;
        }
    }
    // Higher numbers are more detailed: with level 3 ('I') in force, 3 passes and 4 ('D') is
    // dropped.
    if (level > in_force) {
        unlock();
        return PAL_LOG_ERR_FILTERED;
    }
    const char *fname = base_name(file);
    uint64_t tid = self_thread_id();

    char *buf = s_log->buf;
    int len = s_log->buf_len;
    int n;
    POSIX_TM_S tm;
    if (!s_log->ms_flag) {
        uni_sum_time_get(0, &tm);
        // Prints 16 bits of the thread id, leaving out the lowest 8: 0x12345678 appears as 3456.
        n = snprintf(buf, (size_t)len + 1, "[%02d-%02d %02d:%02d:%02d %s %c][%x][%s:%d] ", tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag, LEVEL_LETTER[level],
                     (unsigned)((tid >> 8) & 0xFFFF), fname, line);
    } else {
        uint64_t ms = uni_time_get_posix_ms();
        uni_sum_time_get((uint32_t)(ms / 1000), &tm);
        // Milliseconds are split into seconds for the calendar and a remainder: 1700000000123
        // gives 1700000000 and 123. The remainder is not padded, so 5 ms prints as ":5".
        n = snprintf(buf, (size_t)len + 1, "[%02d-%02d %02d:%02d:%02d:%d %s %c][%p][%s:%d] ", tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ms % 1000), tag, LEVEL_LETTER[level],
                     (void *)(uintptr_t)tid, fname, line);
    }
    if (n <= 0) {
        unlock();
        return PAL_LOG_ERR_FORMAT;
    }
    // snprintf returns the length the whole prefix would have had, so a cut prefix must be clamped
    // before n serves as an offset.
    if (n > len) n = len;
    int room = len - n;
    // With no room left the text is only measured, so that an empty text or a format error is
    // still detected below. Here too m is the uncut length.
    int m = room > 0 ? vsnprintf(buf + n, (size_t)room, fmt ? fmt : "", ap) : vsnprintf(nullptr, 0, fmt ? fmt : "", ap);
    if (m <= 0) {
        unlock();
        return PAL_LOG_ERR_FORMAT;
    }
    long end = (long)n + m;
    // Leaves space for the line end and NUL. With buf_len 1024, a prefix of 60 and a text of 2000
    // give 2060, cut to 1021, so the NUL lands at 1023. With the smallest buf_len, 3, end becomes
    // 0.
    if (end >= len - 2) end = len - 3;
    buf[end] = '\r';
    buf[end + 1] = '\n';
    buf[end + 2] = '\0';
    emit_locked();
    unlock();
    return 0;
}

int pal_log_print_module(const char *module, LOG_LEVEL level, const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int ret = pal_log_print_va(module, level, file, line, fmt, ap);
    va_end(ap);
    return ret;
}

int pal_log_print(LOG_LEVEL level, const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int ret = pal_log_print_va(nullptr, level, file, line, fmt, ap);
    va_end(ap);
    return ret;
}

// Makes one variadic function per level, since each needs its own va_start and va_end around the
// shared pal_log_print_va.
#define PAL_LOG_LEVEL_WRAPPER(fn, lvl)                                                                  \
    int fn(const char *file, int line, const char *fmt, ...) {                                         \
        va_list ap;                                                                                    \
        va_start(ap, fmt);                                                                             \
        int ret = pal_log_print_va(nullptr, lvl, file, line, fmt, ap);                                 \
        va_end(ap);                                                                                    \
        return ret;                                                                                    \
    }

PAL_LOG_LEVEL_WRAPPER(pal_log_print_err, LOG_LEVEL_ERR)
PAL_LOG_LEVEL_WRAPPER(pal_log_print_warn, LOG_LEVEL_WARN)
PAL_LOG_LEVEL_WRAPPER(pal_log_print_notice, LOG_LEVEL_NOTICE)
PAL_LOG_LEVEL_WRAPPER(pal_log_print_info, LOG_LEVEL_INFO)
PAL_LOG_LEVEL_WRAPPER(pal_log_print_debug, LOG_LEVEL_DEBUG)
PAL_LOG_LEVEL_WRAPPER(pal_log_print_trace, LOG_LEVEL_TRACE)

int pal_log_print_raw(const char *fmt, ...) {
    // Raw text has no level filter and no prefix, and gets no line end unless it is cut; callers
    // such as the hex dump filter for themselves.
    if (!s_log) return -2;
    lock();
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(s_log->buf, (size_t)s_log->buf_len + 1, fmt ? fmt : "", ap);
    va_end(ap);
    if (n <= 0) {
        unlock();
        return PAL_LOG_ERR_FORMAT;
    }
    // A text cut to the buffer has lost its end: it ends its line, so that what is written next
    // does not run on behind it.
    if (n > s_log->buf_len) {
        // With buf_len 1024 the first 1022 characters survive, the line end takes 1022 and 1023,
        // and the NUL vsnprintf wrote at 1024 stays.
        s_log->buf[s_log->buf_len - 2] = '\r';
        s_log->buf[s_log->buf_len - 1] = '\n';
    }
    emit_locked();
    unlock();
    return 0;
}

namespace {
// Uses the low byte of the width, with a floor of 64: 16 gives 64, 100 stays 100, and 256 becomes
// 0 and then 64.
int dump_width(int width) {
    int w = (uint8_t)width;
    return w < 64 ? 64 : w;
}
} // namespace

int pal_log_hex_dump(LOG_LEVEL level, const char *file, int line, const char *title, int width,
                     const uint8_t *data, int len) {
    if (!s_log || level > s_log->level) return 0;
    int w = dump_width(width);
    uint16_t n = (uint16_t)len;
    pal_log_print(level, file, line, "%s %d", title ? title : "", (int)n);
    // "%02x " a byte and a line break after every w bytes, written a row at a time (at most 64
    // bytes a write: 192 characters and the line ends fit any line buffer the manager is made with)
    // rather than a byte at a time: a dump on a command's path costs one write a row.
    static const char digits[] = "0123456789abcdef";
    char text[64 * 3 + 2 + 4 + 1];
    int used = 0, in_text = 0;
    // Null data skips the loop, leaving the title line and the closing line breaks.
    for (int i = 0; data && i < n; i++) {
        text[used++] = digits[data[i] >> 4];
        text[used++] = digits[data[i] & 15];
        text[used++] = ' ';
        bool row_end = (i + 1) % w == 0;
        if (row_end) {
            text[used++] = '\r';
            text[used++] = '\n';
        }
        // Rows wider than 64 go out in pieces: width 100 writes 64 bytes without a line break,
        // then 36 with one. A row end skips the count, but the reset below clears it anyway.
        if (row_end || ++in_text == 64) {
            text[used] = 0;
            pal_log_print_raw("%s", text);
            used = in_text = 0;
        }
    }
    // The fifth byte copied is the NUL. The breaks end an unfinished row and add an empty line.
    memcpy(text + used, "\r\n\r\n", 5);
    pal_log_print_raw("%s", text);
    return 0;
}

// Unlike pal_log_hex_dump, each row is a log line with its own prefix. If the row buffer cannot be
// allocated, nothing is printed, not even the title.
void pal_log_hex_dump_buffered(LOG_LEVEL level, const char *file, int line, const char *title, int width,
                               const uint8_t *data, int len) {
    if (!s_log || level > s_log->level) return;
    int w = dump_width(width);
    char *row = (char *)pal_malloc((size_t)w * 3 + 1);
    if (!row) return;
    pal_log_print(level, file, line, "%s %d <%p>", title ? title : "", len, (const void *)data);
    int used = 0;
    for (int i = 0; data && i < len; i++) {
        // Each byte takes three characters, and its NUL is overwritten by the next byte; the last
        // one fits the extra byte of the allocation.
        snprintf(row + used * 3, 4, "%02x ", data[i]);
        if (++used == w) {
            pal_log_print(LOG_LEVEL_DEBUG, "pal_log", __LINE__, "%s", row);
            used = 0;
        }
    }
    // Prints the last, shorter row: 70 bytes at width 64 leave 6.
    if (used > 0) pal_log_print(LOG_LEVEL_DEBUG, "pal_log", __LINE__, "%s", row);
    pal_free(row);
}

int kora_hal_log_init(void) {
    LOG_LEVEL level;
    // Reading the level serves as the test for an existing manager, which is then left as it is.
    if (pal_log_get_level(&level) == 0) return 0;
    int ret = pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 1024, pkl_log_output);
    // Uses printf because there is no log manager to print through at this point.
    if (ret != 0) printf("CreateLogManageAndInit err: %d\n", ret);
    return ret;
}
