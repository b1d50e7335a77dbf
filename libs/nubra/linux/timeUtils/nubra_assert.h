// An assertion that stays in release builds: the product's fatal invariants must abort on the board,
// where NDEBUG is set. The message has the C library's form.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#define NUBRA_ASSERT(expr)                                                                         \
    do {                                                                                           \
        if (!(expr))                                                                               \
            ::nubra_assert_fail(#expr, __FILE__, __LINE__, __func__);                              \
    } while (0)

[[noreturn]] inline void nubra_assert_fail(const char *expr, const char *file, int line, const char *func)
{
    fflush(stdout);
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    fflush(stderr);
    abort();
}
