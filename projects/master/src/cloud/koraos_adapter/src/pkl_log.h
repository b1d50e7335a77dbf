// Log lines of the port layer and of the OS abstraction's own files.
#pragma once

#include <stdio.h>

// fmt must be a string literal, as it is joined to the prefix and line end at compile time. The
// flush brings each line out at once even when stdout is a pipe or file.
#define PKL_LOG_LINE(letter, fmt, ...)                                                             \
    do {                                                                                           \
        printf("[KORA %s][%s:%d] " fmt "\r\n", letter, __FILE__, __LINE__, ##__VA_ARGS__);         \
        fflush(stdout);                                                                            \
    } while (0)

#define PKL_LOG_E(fmt, ...) PKL_LOG_LINE("E", fmt, ##__VA_ARGS__)
#define PKL_LOG_W(fmt, ...) PKL_LOG_LINE("W", fmt, ##__VA_ARGS__)
#define PKL_LOG_N(fmt, ...) PKL_LOG_LINE("N", fmt, ##__VA_ARGS__)
#define PKL_LOG_I(fmt, ...) PKL_LOG_LINE("I", fmt, ##__VA_ARGS__)
// The dead branch keeps the format and arguments compiled, but the arguments are never evaluated.
#define PKL_LOG_D(fmt, ...) do { if (0) printf(fmt, ##__VA_ARGS__); } while (0)
#define PKL_LOG_T(fmt, ...) do { if (0) printf(fmt, ##__VA_ARGS__); } while (0)
