// Small string routines of the nubra library.
#pragma once

#include <stddef.h>

// Two hexadecimal digits per byte ("%02X" or "%02x"), last byte first when reversed, then a NUL.
// len is 1 to 255; out needs 2 * len + 1 bytes. -1 for len 0 or a null pointer.
int nubra_hex_encode(char *out, const unsigned char *bytes, size_t len, int upper, int reversed);
// Zero-fills the word_count buffers of word_size bytes at words, cuts text in place at any of delims
// and copies each piece (at most word_size - 1 characters). Returns the number of pieces, or -1.
int nubra_str_split(char *text, char *words, int word_count, int word_size, const char *delims);
// Removes every c from text in place; returns text.
char *nubra_str_remove_char(char *text, char c);
// Replaces every run of blanks by one blank in place; returns text.
char *nubra_str_squeeze_blanks(char *text);
