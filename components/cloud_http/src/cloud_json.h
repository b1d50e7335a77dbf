// A small text builder for JSON bodies whose members the cloud expects in a fixed order and form,
// with outside text escaped as JSON string content.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
    char *p;
    size_t len;
    size_t cap;
    int fail; // an allocation failed: the text is incomplete
} cj_buf;

void cj_init(cj_buf *b);
void cj_free(cj_buf *b);
// Hands the text over (pal_free); null after a failure.
char *cj_take(cj_buf *b);
void cj_raw(cj_buf *b, const char *text);
void cj_rawn(cj_buf *b, const char *text, size_t n);
void cj_printf(cj_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// text as the content of a JSON string (quotes, backslashes and control characters escaped).
void cj_esc(cj_buf *b, const char *text);
// "text" with its content escaped.
void cj_str(cj_buf *b, const char *text);
