/*
 * Formats the panel's log and debug lines and writes each to standard output, or gated debug lines
 * to the system log. The print functions check their level, build a prefix from the current time
 * and source position, and hand it with the message to emit, which joins the pieces, writes and
 * flushes. Both forms share quarn_log_local_now, so their times come from one clock. The levels,
 * the output switch and the MAC text are plain globals read at each call, so a change takes effect
 * with the next line.
 */
#include "quarn_log.h"

#include "quarn_log_file.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

int quarn_log_level = 4;
int quarn_dbg_level = 4;
int quarn_dbg_to_stdout = 1;
char quarn_mac_text[18];

namespace {

struct level_form {
    const char *tag;
    const char *colour;
};

// A level without a case of its own, such as 2, gets the debug form; level_passes falls back in
// the same way.
const level_form *form_of(int level)
{
    static const level_form e = {"QUARN_E", QUARN_RED};
    static const level_form w = {"QUARN_W", QUARN_YELLOW};
    static const level_form i = {"QUARN_I", QUARN_BLUE};
    static const level_form d = {"QUARN_D", QUARN_GREEN};
    switch (level) {
    case QUARN_LEVEL_E: return &e;
    case QUARN_LEVEL_W: return &w;
    case QUARN_LEVEL_I: return &i;
    default: return &d;
    }
}

bool level_passes(int level)
{
    switch (level) {
    case QUARN_LEVEL_E: return quarn_log_level >= 0;
    case QUARN_LEVEL_W: return quarn_log_level > 0;
    case QUARN_LEVEL_I: return quarn_log_level > 2;
    default: return quarn_log_level > 3;
    }
}


// Formats head, the message and tail into one buffer (on the stack when it fits) and writes it with
// one call, so lines of different threads interleave only between lines.
void emit(const char *head, size_t head_len, const char *tail, const char *fmt, va_list ap)
{
    char stack[1024];
    va_list ap2;
    // Measuring consumes a va_list, so it runs on a copy and ap is left for the real formatting.
    va_copy(ap2, ap);
    int msg_len = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (msg_len < 0)
        msg_len = 0;
    size_t tail_len = strlen(tail);
    size_t total = head_len + (size_t)msg_len + tail_len;
    // The extra byte is for the NUL: a line of up to 1023 bytes uses the stack, a longer one the
    // heap.
    char *buf = total + 1 <= sizeof(stack) ? stack : (char *)malloc(total + 1);
    if (!buf) {
        // No memory for the whole line: write it in pieces rather than lose it.
        fwrite(head, 1, head_len, stdout);
        vfprintf(stdout, fmt, ap);
        fputs(tail, stdout);
    } else {
        memcpy(buf, head, head_len);
        vsnprintf(buf + head_len, (size_t)msg_len + 1, fmt, ap);
        memcpy(buf + head_len + msg_len, tail, tail_len + 1);
        fwrite(buf, 1, total, stdout);
        if (buf != stack)
            free(buf);
    }
    // Flush the output streams only: fflush(NULL) would also wait for the lock of every input
    // stream, so one thread blocked reading a command's pipe would stall every log line.
    fflush(stdout);
    fflush(stderr);
    quarn_log_note_output(total);
}

void dbg_vprint(const char *colour, const char *file, int line, const char *fmt, va_list ap)
{
    struct tm tm;
    quarn_log_local_now(&tm);
    // Exactly 26 bytes: 19 for date and time, 6 for the blank and QUARN, 1 for the NUL.
    char when[26];
    if (strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S QUARN", &tm) == 0)
        when[0] = '\0';
    char head[256];
    int n = snprintf(head, sizeof(head), "[%s] " QUARN_YELLOW "[%s][%s:%d]" QUARN_RESET "%s>>> ", when,
                     quarn_mac_text, quarn_log_base_name(file), line, colour ? colour : "");
    if (n < 0)
        n = 0;
    // snprintf returns the length it wanted, so a cut head is brought back to the 255 bytes really
    // present.
    if ((size_t)n >= sizeof(head))
        n = sizeof(head) - 1;
    emit(head, (size_t)n, QUARN_RESET "\n", fmt, ap);
}

} // namespace

// On the gateway path the fields not copied, such as tm_yday and tm_isdst, stay 0.
void quarn_log_local_now(struct tm *tm)
{
    POSIX_TM_S g;
    if (uni_time_check_status() == 0 && uni_sum_time_get(0, &g) == 0) {
        memset(tm, 0, sizeof(*tm));
        tm->tm_sec = g.tm_sec;
        tm->tm_min = g.tm_min;
        tm->tm_hour = g.tm_hour;
        tm->tm_mday = g.tm_mday;
        tm->tm_mon = g.tm_mon;
        tm->tm_year = g.tm_year;
        tm->tm_wday = g.tm_wday;
        return;
    }
    time_t t = time(nullptr);
    if (!localtime_r(&t, tm))
        memset(tm, 0, sizeof(*tm));
}

const char *quarn_log_base_name(const char *path)
{
    if (!path)
        return "";
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// For 5 January 2024 the text begins "[2024/1/5 09:07:03 QUARN_I]": month and day carry no leading
// zero, the time does.
size_t quarn_log_build_prefix(char *out, size_t out_len, const struct tm *tm, int level,
                              const char *file, int line, const char *func)
{
    if (!out || out_len == 0)
        return 0;
    int n = snprintf(out, out_len, "[%d/%d/%d %02d:%02d:%02d %s] %s:%d (%s) #", tm->tm_year + 1900,
                     tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
                     form_of(level)->tag, quarn_log_base_name(file), line, func ? func : "");
    size_t len = n < 0 ? 0 : (size_t)n;
    if (len >= out_len)
        len = out_len - 1;
    // Pads short prefixes only; one longer than QUARN_LOG_PREFIX_WIDTH keeps its length, limited
    // by out_len.
    while (len < QUARN_LOG_PREFIX_WIDTH && len + 1 < out_len)
        out[len++] = ' ';
    out[len] = '\0';
    return len;
}

void quarn_log_print(int level, const char *file, int line, const char *func, const char *fmt, ...)
{
    if (!fmt || !level_passes(level))
        return;
    struct tm tm;
    quarn_log_local_now(&tm);
    char head[512];
    // The 16 bytes held back make room for the colour code, 7 characters and a NUL, copied in
    // right after the prefix.
    size_t len = quarn_log_build_prefix(head, sizeof(head) - 16, &tm, level, file, line, func);
    size_t clen = strlen(form_of(level)->colour);
    memcpy(head + len, form_of(level)->colour, clen + 1);
    va_list ap;
    va_start(ap, fmt);
    emit(head, len + clen, QUARN_RESET "\n", fmt, ap);
    va_end(ap);
}

void quarn_dbg_print(const char *colour, const char *file, int line, const char *fmt, ...)
{
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    dbg_vprint(colour, file, line, fmt, ap);
    va_end(ap);
}

void quarn_dbg_level_print(int level, const char *file, int line, const char *func, const char *fmt, ...)
{
    if (!fmt)
        return;
    // At quarn_dbg_level 1 only failures pass, at 2 or 3 events too, at 4 also details.
    bool pass = level <= QUARN_DBG_FAIL ? quarn_dbg_level >= 0
                : level <= QUARN_DBG_EVENT ? quarn_dbg_level > 1
                                           : quarn_dbg_level > 3;
    if (!pass)
        return;
    va_list ap;
    va_start(ap, fmt);
    if (quarn_dbg_to_stdout) {
        const char *colour = level <= QUARN_DBG_FAIL ? QUARN_RED : level <= QUARN_DBG_EVENT ? QUARN_BLUE : QUARN_MAGENTA;
        dbg_vprint(colour, file, line, fmt, ap);
    } else {
        // Unlike standard output, where emit allocates for long lines, this path cuts the message
        // at 1023 characters.
        char msg[1024];
        vsnprintf(msg, sizeof(msg), fmt, ap);
        syslog(LOG_USER | LOG_NOTICE, "LOGLEVEL:%d %s:%d:%s", level, func ? func : "", line, msg);
    }
    va_end(ap);
}
