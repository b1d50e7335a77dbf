// Log sequences: short structured diagnostic records sent to the cloud.
//
// A module records numbered entries (an id and a typed value) into a sequence named after its topic;
// the entry recorded in report mode turns the sequence into one text line and clears it. The line is
// published on "log/log_seq/<device id>"; while the gateway is not connected to the cloud it is
// spooled in at most four files ("logseq0".."logseq3", 3840 bytes each, counters in "log_seq_stat")
// and published later, oldest first, by a job that runs every 5 s on the system work queue.
// Sequences whose name contains "netcfg" go to the file "netcfg_log" and are published by the same
// job. Repeated identical outcomes are throttled (one line in five, one in ten for "mqtt").
#pragma once

#include <stdint.h>

// Entry types.
#define LS_TYPE_NONE 0
#define LS_TYPE_INT 1
#define LS_TYPE_HEX 2  // an integer shown in hexadecimal
#define LS_TYPE_TIME 3 // posix seconds, shown as UTC "MM-DD hh:mm:ss"
#define LS_TYPE_STR 4

// Result codes.
#define LOG_SEQ_ERR_OPEN_APPEND (-1027) // a file cannot be opened for appending
#define LOG_SEQ_ERR_SHORT_WRITE (-1028)
#define LOG_SEQ_ERR_FILE_FULL (-1029)
#define LOG_SEQ_ERR_OPEN_READ (-1030) // a file cannot be opened for reading
#define LOG_SEQ_ERR_NAME_LEN (-1031)  // a name of 16 characters or more
#define LOG_SEQ_ERR_NO_OBJ (-1032)    // the sequence cannot be created

#define LOG_SEQ_NAME_MAX 15
#define LOG_SEQ_DEF_LIMIT 10
#define LOG_SEQ_FILE_MAX 3840
#define LOG_SEQ_SPOOL_FILES 4
#define LOG_SEQ_UPLOAD_PERIOD_MS 5000
#define LOG_SEQ_SW_VERSION "3.11.2"
#define LOG_SEQ_TOPIC_PREFIX "log/log_seq/"

// What the service asks of the cloud layer, which registers it once at its start. The uploader
// publishes only while every slot is filled and the network status is 2; otherwise it behaves as
// offline: report lines are spooled and the upload job waits for the next period.
typedef struct {
    // Publishes len bytes unchanged on topic, waiting for the acknowledgement: 0, or the error.
    int (*publish)(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s);
    // The gateway's network status: 0 no link, 1 link up without the cloud, 2 cloud connected.
    int (*nw_status)(void);
    // The gateway's device id, the last part of the topic ("" while unknown).
    const char *(*dev_id)(void);
} log_seq_cloud_cbs;

// Keeps a copy of the table; null empties every slot.
void log_seq_reg_cloud_cbs(const log_seq_cloud_cbs *cbs);

// Starts the service on the folder dir (a prefix ending in "/", at most 127 characters): creates the
// upload job, loads the stat file and schedules the job in 5 s. A second call answers 0 and changes
// nothing. 0, -2 for a bad folder, or the work-queue error.
int log_seq_init(const char *dir);
// Stops the service: the upload job is cancelled, the jobs already queued have run, the stat file is
// closed and every sequence freed. Not to be called from the system work queue.
void log_seq_deinit(void);

// Records an entry in plain mode. value is the integer for types 1-3, (intptr_t) of the text for
// type 4 (copied), ignored for others. 0 also while disabled; -2 null name or text, -1031 name too
// long, -1032 no sequence, -3 no memory. Plain entries beyond the limit are dropped (answer 0).
int log_seq_record(const char *name, uint8_t id, uint8_t type, intptr_t value);
// Records the final entry of an operation: sends (or spools) the sequence and clears it.
int log_seq_record_report(const char *name, uint8_t id, uint8_t type, int32_t value);
int log_seq_record_report_str(const char *name, uint8_t id, uint8_t type, const char *text);

int log_seq_set_enable(int flag);
// Entries kept per sequence between reports (at least 10).
void log_seq_set_limit(uint32_t n);
// Hands a copy of a finished text to the report job; -2 null text, -3 no memory.
int log_seq_post_text(const char *text);
// Schedules the upload job in 500 ms.
int log_seq_upload_now(void);
// Reads "netcfg_log" into a new text (freed with pal_free) and its length. 0 and nothing read while
// disabled; -2 null outputs; -1030 no file; -1 a file of bad size or without its final "/".
int log_seq_get_netcfg_log(char **text, uint32_t *len);
// Frees every sequence; not to be called while modules record.
void log_seq_free_all(void);
