// Transfers of sub-device replacement: the push of a file set (its archive filled by the radio
// callbacks, finished and, when asked, compressed, encrypted, uploaded and registered with the
// cloud under a device id), the pull (the object registered for a device id downloaded, decrypted,
// unpacked and handed to the radio callbacks), and the step report.
#pragma once

#include "dev_replace.h"

#define DEV_RPL_PUSH_GW 0
#define DEV_RPL_PUSH_DEV 1
#define DEV_RPL_PULL_GW_A 2
#define DEV_RPL_PULL_DEV 4

#define DEV_RPL_DOWNLOAD_FILE "/tmp/gw_fr_download"
#define DEV_RPL_CONTENT_TYPE "application/txt"
#define DEV_RPL_STORAGE_TYPE (-1)

// Results: 0; 1 a push already running or its callback failed; 3 bad kind or the job lacks the id
// (or, for a pull, the answer lacks "url", "encryption" or its "key"); 5 a cloud call or the
// upload failed (also an upload-path answer lacking a member).
int dev_rpl_info_push(dev_replace_inf *ctx, int kind);
// Results: 0; 1 bad kind; 3 as above; 4 unpacking or the pull callback failed; 5 the path request
// failed; 6 the download or its decryption failed.
int dev_rpl_info_pull(dev_replace_inf *ctx, int kind);
// Posts the step report body.
int dev_replace_http_done_notify(const char *body);
