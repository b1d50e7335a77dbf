// OTA storage of the host: Zigbee OTA upgrade files in the OTA directory, taken only when their
// header checks (magic, header length, total size equal to the file size, tag elements that end
// exactly at the end of the file); the image list, the first image, its tag elements and its bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define OTA_FILE_MAGIC 0x0BEEF11Eu
#define OTA_HEADER_MIN 56   // the header without its optional fields
#define OTA_TAG_UPGRADE_IMAGE 0x0000
#define OTA_STORAGE_IMAGES 8
#define OTA_PATH_MAX 160

typedef struct {
    uint16_t header_version;
    uint16_t header_length;
    uint16_t field_control;
    uint16_t manufacturer_id;
    uint16_t image_type;
    uint32_t firmware_version;
    uint16_t stack_version;
    uint32_t total_size;
} ota_header;

typedef struct {
    char path[OTA_PATH_MAX];
    ota_header header;
} ota_image;

// True when dir is a directory and not a symbolic link (images are taken only from such a folder).
bool ota_dir_plain(const char *dir);
// Reads and checks the header of the OTA file at path (a regular file, not followed through a
// symbolic link). 0, or -1 with the reason logged.
int ota_image_check(const char *path, ota_header *header);
// The element with tag id inside a checked image: its data offset and size. 0, or -1.
int ota_image_tag_find(const ota_image *image, uint16_t tag, uint32_t *offset, uint32_t *size);
// Reads len bytes at offset of the image; the bytes read (short at the end), -1 on an error.
int ota_image_read(const ota_image *image, uint32_t offset, uint8_t *buf, uint32_t len);

// The image list: emptied, then filled from the files of dir that check, in name order.
// Returns how many images it holds.
int ota_storage_rescan(const char *dir);
void ota_storage_clear(void);
int ota_storage_count(void);
// Image index of the list, or null.
const ota_image *ota_storage_get(int index);
// The image of that manufacturer and image type (0xFFFF: any), or null.
const ota_image *ota_storage_find(uint16_t manufacturer_id, uint16_t image_type);
