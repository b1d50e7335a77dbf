// Key-line decoder of the network-information files.
#include "z3_nwk_info_file.h"

#include <ctype.h>
#include <string.h>

static int hex_nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Plain form: after the blank, 16 two-digit bytes separated by single blanks.
static int decode_plain(const char *text, uint8_t key[16])
{
    if (strlen(text) < 47) return -1;
    for (int i = 0; i < 16; i++) {
        int hi = hex_nibble(text[i * 3]);
        int lo = hex_nibble(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return -1;
        if (i < 15 && text[i * 3 + 2] != ' ') return -1;
        key[i] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

int z3_nwk_info_key_decode(const char *backup_dir, const char *after_colon, uint8_t key[16])
{
    (void)backup_dir;
    if (after_colon == nullptr || key == nullptr || after_colon[0] == '\0') return -1;
    return decode_plain(after_colon + 1, key);
}
