// Log manager of the gateway layer.
//
// Every log call of the gateway layer goes through this module: it filters by level, formats one
// line with a fixed prefix into a single pre-allocated buffer, and hands the finished line to every
// registered output, newest output first. A line is printed when its level is lower than or equal
// to the level in force (the global level, or the level of the named module when one is given).
//
// Prefix: "[MM-DD hh:mm:ss TAG L][thread][file:line] " (local wall-clock time, tag "KORA" or the
// module name, level letter E W N I D T, (thread id >> 8) & 0xFFFF in hex, base name of the file).
// With the millisecond flag set: "[MM-DD hh:mm:ss:ms TAG L][%p][file:line] ".
//
// Output callbacks run in the caller's thread while the manager's mutex is held: an output must
// not log through this module.
#pragma once

#include <stdarg.h>
#include <stdint.h>

typedef int LOG_LEVEL;
#define LOG_LEVEL_ERR 0
#define LOG_LEVEL_WARN 1
#define LOG_LEVEL_NOTICE 2
#define LOG_LEVEL_INFO 3
#define LOG_LEVEL_DEBUG 4
#define LOG_LEVEL_TRACE 5

// Result codes of the log manager (besides -2 invalid argument / no manager, -3 no memory).
#define PAL_LOG_ERR_MODULE_UNKNOWN (-1024)
#define PAL_LOG_ERR_FILTERED (-1025)
#define PAL_LOG_ERR_FORMAT (-1026)

// The name of the output given at creation.
#define PAL_LOG_DEF_OUTPUT "def_output"

// Receives one finished, NUL-terminated line (ending in "\r\n", or a raw text).
typedef void (*LOG_OUTPUT_CB)(const char *text);

#define PAL_LOG_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))

int pal_log_create_manage_and_init(LOG_LEVEL level, int buf_len, LOG_OUTPUT_CB output);
void pal_log_destroy_manage(void);

int pal_log_add_output(const char *name, LOG_OUTPUT_CB output);
void pal_log_remove_output(const char *name);

int pal_log_set_level(LOG_LEVEL level);
int pal_log_get_level(LOG_LEVEL *level);
int pal_log_set_ms_info(int flag);

int pal_log_set_module_level(const char *module, LOG_LEVEL level);
int pal_log_update_module_level(const char *module, LOG_LEVEL level);
int pal_log_get_module_level(const char *module, LOG_LEVEL *level);
int pal_log_delete_module(const char *module);

int pal_log_print_va(const char *module, LOG_LEVEL level, const char *file, int line, const char *fmt,
                     va_list ap) PAL_LOG_PRINTF(5, 0);
int pal_log_print_module(const char *module, LOG_LEVEL level, const char *file, int line, const char *fmt,
                         ...) PAL_LOG_PRINTF(5, 6);
int pal_log_print(LOG_LEVEL level, const char *file, int line, const char *fmt, ...) PAL_LOG_PRINTF(4, 5);
int pal_log_print_err(const char *file, int line, const char *fmt, ...) PAL_LOG_PRINTF(3, 4);
int pal_log_print_warn(const char *file, int line, const char *fmt, ...) PAL_LOG_PRINTF(3, 4);
int pal_log_print_notice(const char *file, int line, const char *fmt, ...) PAL_LOG_PRINTF(3, 4);
int pal_log_print_info(const char *file, int line, const char *fmt, ...) PAL_LOG_PRINTF(3, 4);
int pal_log_print_debug(const char *file, int line, const char *fmt, ...) PAL_LOG_PRINTF(3, 4);
int pal_log_print_trace(const char *file, int line, const char *fmt, ...) PAL_LOG_PRINTF(3, 4);
int pal_log_print_raw(const char *fmt, ...) PAL_LOG_PRINTF(1, 2);

// Header line "title length" at the given level, then "%02x " per byte, a line break after every
// width bytes (width as u8, at least 64), and an empty line at the end.
int pal_log_hex_dump(LOG_LEVEL level, const char *file, int line, const char *title, int width,
                     const uint8_t *data, int len);
// The same, one output line per row, each row printed at debug level.
void pal_log_hex_dump_buffered(LOG_LEVEL level, const char *file, int line, const char *title, int width,
                               const uint8_t *data, int len);

// Creates the manager (level 4, 1024-byte lines, the port's standard-output writer) unless it exists.
int kora_hal_log_init(void);

// Logging macros of the gateway layer: the source file and line are those of the call.
#define PR_ERR(fmt, ...) pal_log_print_err(__FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PR_WARN(fmt, ...) pal_log_print_warn(__FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PR_NOTICE(fmt, ...) pal_log_print_notice(__FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PR_INFO(fmt, ...) pal_log_print_info(__FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PR_DEBUG(fmt, ...) pal_log_print_debug(__FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PR_TRACE(fmt, ...) pal_log_print_trace(__FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PR_DEBUG_RAW(fmt, ...) pal_log_print_raw(fmt, ##__VA_ARGS__)
#define PR_HEX_DUMP(level, title, width, data, len)                                                     \
    pal_log_hex_dump(level, __FILE__, __LINE__, title, width, (const uint8_t *)(data), len)
