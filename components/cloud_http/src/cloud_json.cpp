// Text builder of the cloud bodies.
#include "cloud_json.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "pal_system.h"

namespace {

bool grow(cj_buf *b, size_t n)
{
    if (b->fail)
        return false;
    if (b->len + n + 1 <= b->cap)
        return true;
    size_t cap = b->cap ? b->cap : 128;
    while (cap < b->len + n + 1)
        cap *= 2;
    char *p = (char *)pal_realloc(b->p, cap);
    if (!p) {
        b->fail = 1;
        return false;
    }
    b->p = p;
    b->cap = cap;
    return true;
}

} // namespace

void cj_init(cj_buf *b)
{
    memset(b, 0, sizeof(*b));
}

void cj_free(cj_buf *b)
{
    pal_free(b->p);
    cj_init(b);
}

char *cj_take(cj_buf *b)
{
    if (b->fail || !grow(b, 0)) {
        cj_free(b);
        return nullptr;
    }
    b->p[b->len] = 0;
    char *p = b->p;
    cj_init(b);
    return p;
}

void cj_rawn(cj_buf *b, const char *text, size_t n)
{
    if (!grow(b, n))
        return;
    memcpy(b->p + b->len, text, n);
    b->len += n;
    b->p[b->len] = 0;
}

void cj_raw(cj_buf *b, const char *text)
{
    cj_rawn(b, text ? text : "", text ? strlen(text) : 0);
}

void cj_printf(cj_buf *b, const char *fmt, ...)
{
    char small[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        b->fail = 1;
        return;
    }
    if ((size_t)n < sizeof small) {
        cj_rawn(b, small, (size_t)n);
        return;
    }
    if (!grow(b, (size_t)n))
        return;
    va_start(ap, fmt);
    vsnprintf(b->p + b->len, (size_t)n + 1, fmt, ap);
    va_end(ap);
    b->len += (size_t)n;
}

void cj_esc(cj_buf *b, const char *text)
{
    if (!text)
        return;
    for (const unsigned char *s = (const unsigned char *)text; *s; s++) {
        switch (*s) {
        case '"': cj_rawn(b, "\\\"", 2); break;
        case '\\': cj_rawn(b, "\\\\", 2); break;
        case '\b': cj_rawn(b, "\\b", 2); break;
        case '\f': cj_rawn(b, "\\f", 2); break;
        case '\n': cj_rawn(b, "\\n", 2); break;
        case '\r': cj_rawn(b, "\\r", 2); break;
        case '\t': cj_rawn(b, "\\t", 2); break;
        default:
            if (*s < 0x20)
                cj_printf(b, "\\u%04x", *s);
            else
                cj_rawn(b, (const char *)s, 1);
        }
    }
}

void cj_str(cj_buf *b, const char *text)
{
    cj_rawn(b, "\"", 1);
    cj_esc(b, text);
    cj_rawn(b, "\"", 1);
}
