/*
 * Formats and edits C strings in buffers the caller supplies, with the two in-place filters
 * letting a write pointer trail the read pointer so that the text never grows.
 */
#include "nubra_str.h"

#include <stdio.h>
#include <string.h>

int nubra_hex_encode(char *out, const unsigned char *bytes, size_t len, int upper, int reversed)
{
    if (!out || !bytes || len == 0 || len > 255)
        return -1;
    static const char lo[] = "0123456789abcdef";
    static const char up[] = "0123456789ABCDEF";
    const char *digits = upper ? up : lo;
    for (size_t i = 0; i < len; i++) {
        unsigned char b = bytes[reversed ? len - 1 - i : i];
        // High nibble first: with upper set, 0x1A 0x2B gives 1A2B, or 2B1A when reversed, since
        // only the byte order flips.
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0F];
    }
    out[2 * len] = '\0';
    return 0;
}

int nubra_str_split(char *text, char *words, int word_count, int word_size, const char *delims)
{
    if (!text || !words || !delims || word_count < 1 || word_size < 1)
        return -1;
    memset(words, 0, (size_t)word_count * (size_t)word_size);
    int count = 0;
    char *save = nullptr;
    // strtok_r skips empty pieces, so "a,,b" cut at "," counts 2; pieces beyond word_count are
    // left out.
    for (char *tok = strtok_r(text, delims, &save); tok && count < word_count;
         tok = strtok_r(nullptr, delims, &save)) {
        snprintf(words + (size_t)count * (size_t)word_size, (size_t)word_size, "%s", tok);
        count++;
    }
    return count;
}

char *nubra_str_remove_char(char *text, char c)
{
    if (!text)
        return text;
    char *w = text;
    for (char *r = text; *r; r++)
        if (*r != c)
            *w++ = *r;
    *w = '\0';
    return text;
}

char *nubra_str_squeeze_blanks(char *text)
{
    if (!text)
        return text;
    char *w = text;
    // A blank is skipped when the last character written is one, so a leading run still leaves one
    // blank; tabs are kept.
    for (char *r = text; *r; r++)
        if (!(*r == ' ' && w > text && w[-1] == ' '))
            *w++ = *r;
    *w = '\0';
    return text;
}
