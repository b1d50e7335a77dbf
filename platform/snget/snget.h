// Serial-number reader of the panel (the maker's libsnget; this folder holds the PC stand-in).
#pragma once

extern "C" {

// Fills sn, a buffer of len bytes, with the device's serial number as a NUL-terminated text of at
// most len - 1 characters. Returns 0, or -1 (sn then holds an empty text, when len allows) when no
// serial number is known, sn is null or len is below 2.
int snget(char *sn, int len);

}

// The buffer the panel hands in.
#define SNGET_BUF_LEN 100
