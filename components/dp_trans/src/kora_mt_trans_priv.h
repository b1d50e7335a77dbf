// Helpers shared by the built-in transition functions.
#pragma once

#include "kora_matter_types.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// One diagnostic line for standard output, built without printf (the functions run for every
// rule): pieces go into the buffer, which is written whole by mt_line_end; a piece that does not
// fit writes what is buffered first, so long texts come out whole.
typedef struct {
    size_t n;
    char b[192];
} mt_line;

// Writes what is buffered, then buffers the piece (or writes it at once when it is longer).
void mt_line_flush_put(mt_line *l, const char *s, size_t len);

// The pieces are inline: a rule's lines are made of a few short literals and numbers.
static inline void mt_line_mem(mt_line *l, const char *s, size_t len)
{
    if (l->n + len > sizeof(l->b)) {
        mt_line_flush_put(l, s, len);
        return;
    }
    memcpy(l->b + l->n, s, len);
    l->n += len;
}

static inline void mt_line_str(mt_line *l, const char *s) { mt_line_mem(l, s, strlen(s)); }
#define MT_LINE_LIT(l, lit) mt_line_mem(l, lit, sizeof(lit) - 1)

static inline void mt_line_int(mt_line *l, long v)
{
    char d[24];
    char *p = d + sizeof(d);
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        *--p = '-';
    mt_line_mem(l, p, (size_t)(d + sizeof(d) - p));
}
void mt_line_end(mt_line *l); // appends the line break and writes the line

// Room for n more bytes at the line's end (what is buffered is written first when they do not
// fit; n is at most the buffer's size): where they go. The caller sets n past what it wrote.
static inline char *mt_line_room(mt_line *l, size_t n)
{
    if (l->n + n > sizeof(l->b))
        mt_line_flush_put(l, "", 0);
    return l->b + l->n;
}

// The decimal digits of v at p: past them.
static inline char *mt_put_int(char *p, long v)
{
    // The lines' numbers are mostly lengths and types of one or two digits.
    if (v >= 0 && v < 100) {
        if (v >= 10)
            *p++ = (char)('0' + v / 10);
        *p++ = (char)('0' + v % 10);
        return p;
    }
    char d[24];
    int k = 0;
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
        d[k++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        *p++ = '-';
    while (k > 0)
        *p++ = d[--k];
    return p;
}

// Bool, value, enum and bitmap DPs carry their number in the 32-bit value word.
bool mt_dp_is_num_type(uint8_t type);
int32_t mt_dp_num_get(const mt_obj_value *v);
void mt_dp_num_set(mt_obj_value *v, int32_t num);

// Gives the DP side's string the text (ownership passes), freeing the text it owned before.
void mt_dp_text_replace(mt_obj_value *v, char *text);

// Length of the text at p, at most max bytes (a payload need not hold a zero byte).
uint32_t mt_bounded_strlen(const uint8_t *p, uint32_t max);

// Value of a hexadecimal digit (either case), -1 for any other character.
int mt_hex_val(char c);

// Reads consecutive hexadecimal fields of up to widths[i] digits each, as sscanf's "%0Nx" would
// but without sign, blanks or "0x" prefix; stops at the first field without a digit. Returns the
// number of fields read.
unsigned mt_read_hex_fields(const char *s, const unsigned *widths, unsigned n, uint32_t *vals);

// The argument checks of the built-in functions plus a string DP; 0 or -1.
int mt_trans_str_args_check(const mt_trans_dp *dp, const mt_data *data, int direct, const char *fmt);
