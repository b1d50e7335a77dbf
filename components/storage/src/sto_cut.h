// Power-cut model of the storage layer's files, for tests: while it is on, every write and
// truncation made through the key-value store's or the record databases' file access keeps the
// bytes and the length it replaces, per file (by device and inode, so that renames do not matter),
// until that file is synced; a sync then only forgets them (the disk is not asked: the model
// decides what survives). A cut takes back everything not synced, as a power cut leaves the files;
// a write already under way on another thread may still land after it, as an unsynced write may
// survive a power cut. Folder entries (creations, renames, removals) are taken as they stand.
#pragma once

#include <stdint.h>

// 1 switches the model on; 0 switches it off and forgets everything kept.
void sto_cut_model(int on);
int sto_cut_model_on(void);
// Takes back every write and truncation made since its file's last sync.
void sto_cut_now(void);
// The power cut that ends the process: sto_cut_now, and from then on a thread that writes,
// truncates or syncs through the model ends the process there (the power is gone: nothing more
// reaches the files, no sync returns). The caller ends the process next.
void sto_cut_end(void);
// Copies every file of the folder dir into the folder to (made when missing) as the disk holds it
// now, leaving the files themselves as they are: a cut seen from outside while the process goes
// on. Paths are as the system sees them (the product's root already in front). 0 or -1.
int sto_cut_copy_dir(const char *dir, const char *to);

// For the file access layers: fd is about to be written at [off, off + n), or (truncation 1)
// truncated to off; fd has been synced.
void sto_cut_keep(int fd, uint64_t off, uint64_t n, int truncation);
void sto_cut_synced(int fd);
