// Record keys of the engine's record tables: a record database key holds at most 31 characters,
// so a longer text key is stored under the first 31 upper-case hex digits of its MD5.
#pragma once

#define DP_ENG_RCD_KEY_LEN 31

// out (32 bytes) receives the MD5 form of text always; 0, -1 when MD5 fails, -2 bad arguments.
int dp_eng_rcd_key_md5(const char *text, char out[DP_ENG_RCD_KEY_LEN + 1]);
// The text itself when it fits a record key, else its MD5 form.
int dp_eng_rcd_key_of(const char *text, char out[DP_ENG_RCD_KEY_LEN + 1]);
