// Image files of firmware downloads: the folder is emptied and made again (0700, links removed,
// never followed), the image is written piece by piece at each piece's offset (in any order; a
// resent piece overwrites itself), and a finished image is one whose every byte up to its announced
// size was written.
#pragma once

#include <stdint.h>

#define GW_UG_PATH_MAX 127 // folder "/" name
#define GW_UG_ERR_WRITE (-29)

typedef struct {
    int fd;
    uint32_t open;
    char name[33];
} gw_ug_file;

typedef struct {
    char folder[GW_UG_PATH_MAX + 1];
    uint32_t num; // always 1
    gw_ug_file file[1];
    uint32_t size;    // the image's announced size
    uint32_t *ranges; // written byte ranges [start, end) as pairs, sorted, merged
    uint32_t nranges;
} gw_ug_file_hd;

// Empties and remakes folder (a logical product path), creates folder/name for an image of size bytes. 0, -2 missing or
// too long argument, -3 no memory, -1 the folder or the file could not be made.
int create_upgrade_file(const char *folder, const char *name, uint32_t size, gw_ug_file_hd **hd);
// Writes len bytes at offset. 0; -2 no handle; -29 not open, a piece past the size, or a failed
// write.
int write_upgrade_file(uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len, gw_ug_file_hd *hd);
// 1 when the file holds exactly the announced size and every byte of it was written; else 0.
int upgrade_file_complete(const gw_ug_file_hd *hd);
// Closes the file, frees the handle and clears *hd; the image stays on disk. 0, -2, -6 empty.
int release_upgrade_file(gw_ug_file_hd **hd);
// Removes path (a real file-system path) and everything below it without following links (a link is removed itself). 0 or -1.
int gw_ug_remove_tree(const char *path);
