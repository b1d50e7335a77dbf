// Serial-number reader of the panel (the maker's libsnget; this folder holds the PC stand-in).
#pragma once

extern "C" {

// Fills sn, a buffer of at least SNGET_BUF_LEN bytes, with the device's serial number as a
// NUL-terminated text of at most SNGET_BUF_LEN - 1 characters. Returns 0, or -1 (sn then holds an
// empty text) when no serial number is known or sn is null.
int snget(char *sn);

}

#define SNGET_BUF_LEN 100
