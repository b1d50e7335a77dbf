// File-system root of the product's fixed paths.
//
// Every fixed absolute path of the product (/customer/..., /appconfigs/..., /tmp/..., /sys/class/...,
// /dev/input/...) is resolved through pkl_path, which puts the root folder in front of it. On the
// board the root is empty. A PC build takes its root from the configure-time default, replaced by the
// environment variable PANEL_ROOT when set; a test sets its own root with pkl_root_set. The kernel's
// own pseudo-files (/proc, /dev/null, /dev/urandom, pseudo-terminals, ...) are never rooted.
// Code that compares paths compares the logical path, not the rooted one.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <string>

// The root folder in force ("" on the board). The text stays valid until the next pkl_root_set.
const char *pkl_root_get(void);

// Replaces the root folder at run time (tests). A null or empty root means "no root".
void pkl_root_set(const char *root);

// Resolves a logical path into out. Relative paths and kernel pseudo-files come back unchanged.
// Returns 0, or -1 when an argument is null or out is too small (out is then an empty text).
int pkl_path(const char *logical, char *out, size_t out_len);

// The same as a string.
std::string pkl_path_s(const char *logical);
inline std::string pkl_path_s(const std::string &logical) { return pkl_path_s(logical.c_str()); }

// True when the logical path would be put under the root (an absolute path that is not a kernel file).
bool pkl_path_is_rooted(const char *logical);

// Lays out a PC root with what the board has: its folders, the stand-in UI program
// /customer/bin/omvex (it only sleeps), the GPIO and Ethernet carrier files and the key's event FIFO.
// Existing files are left alone. Does nothing on the board. Returns 0, or -1 on a failure.
int pkl_root_prepare(void);

// Creates the file at a logical path with text, unless it exists (it is then left alone); for the
// board files a PC root must have. Returns 0, or -1 on a failure.
int pkl_root_write_new(const char *logical, const char *text, mode_t mode);
