// The two print forms of the panel application, both written to standard output (which is the
// panel's log file once quarn_log_start has redirected it).
//
// Panel log line: "[Y/M/D hh:mm:ss TAG] file.cpp:LINE (func) #" padded with blanks to 64 characters,
// then the message in the level's ANSI colour, ESC[0m and a newline, written in one call; every
// output stream is flushed afterwards.
//
// Library debug line: "[YYYY-MM-DD hh:mm:ss QUARN] " ESC[33;1m "[MAC][file:LINE]" ESC[0m, then the
// colour, ">>> ", the message, ESC[0m and a newline. The ">>> " is part of the line: pass the message
// without it. QUARN_DBG prints unconditionally; QUARN_DBG_L is gated by quarn_dbg_level and goes to
// the system log instead when quarn_dbg_to_stdout is 0.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Panel log levels and their tags.
#define QUARN_LEVEL_E 0 // "QUARN_E", red, printed at panel log level 0 or more
#define QUARN_LEVEL_W 1 // "QUARN_W", yellow, printed above 0
#define QUARN_LEVEL_I 3 // "QUARN_I", blue, printed above 2
#define QUARN_LEVEL_D 4 // "QUARN_D", green, printed above 3

// Gated debug-line levels.
#define QUARN_DBG_FAIL 0   // red
#define QUARN_DBG_EVENT 2  // blue
#define QUARN_DBG_DETAIL 4 // magenta

// ANSI colour codes of the messages.
#define QUARN_RED "\033[31;1m"
#define QUARN_GREEN "\033[32;1m"
#define QUARN_YELLOW "\033[33;1m"
#define QUARN_BLUE "\033[34;1m"
#define QUARN_MAGENTA "\033[35;1m"
#define QUARN_RESET "\033[0m"

// Width the panel log prefix is padded to.
#define QUARN_LOG_PREFIX_WIDTH 64

// Panel log level (4 at start: every level prints).
extern int quarn_log_level;
// Debug level of the gated library lines (4 at start) and their print switch (1: standard output,
// 0: system log).
extern int quarn_dbg_level;
extern int quarn_dbg_to_stdout;
// The panel's Ethernet MAC text: 17 upper-case characters with colons, filled by main from the wired
// interface ("eth0" on the board) with quarn_get_mac before any component exists; empty when it cannot be read.
extern char quarn_mac_text[18];

void quarn_log_print(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void quarn_dbg_print(const char *colour, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void quarn_dbg_level_print(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Builds the padded panel log prefix for a broken-down local time into out; returns its length.
size_t quarn_log_build_prefix(char *out, size_t out_len, const struct tm *tm, int level,
                              const char *file, int line, const char *func);
// The base name of a source path ("a/b/xipc.cpp" -> "xipc.cpp").
const char *quarn_log_base_name(const char *path);
// The local time of the panel's log lines: the gateway's local time (the home's zone and summer
// time) once its clock is synchronised, so that the panel's and the gateway's lines in one log carry
// one zone; the process's local time before.
void quarn_log_local_now(struct tm *tm);

#define QUARN_LOG_E(fmt, ...) quarn_log_print(QUARN_LEVEL_E, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define QUARN_LOG_W(fmt, ...) quarn_log_print(QUARN_LEVEL_W, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define QUARN_LOG_I(fmt, ...) quarn_log_print(QUARN_LEVEL_I, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define QUARN_LOG_D(fmt, ...) quarn_log_print(QUARN_LEVEL_D, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

// Library debug line, printed at any level, in the given colour (QUARN_RED, QUARN_BLUE, ...).
#define QUARN_DBG(colour, fmt, ...) quarn_dbg_print(colour, __FILE__, __LINE__, fmt, ##__VA_ARGS__)
// Library debug line gated by quarn_dbg_level (QUARN_DBG_FAIL, QUARN_DBG_EVENT, QUARN_DBG_DETAIL).
#define QUARN_DBG_L(level, fmt, ...)                                                               \
    quarn_dbg_level_print(level, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
