// Where the panel's output goes and how big it may grow: the log settings file, the redirection of
// standard output and error to the active log file, the rotation of /tmp/kora.log into gzip
// archives, and the log archive for the gateway layer's upload on request. Paths are logical.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QUARN_LOG_INFO_FILE "/customer/log/logInfo"
#define QUARN_LOG_DIR "/customer/log"
#define QUARN_KORA_LOG "/tmp/kora.log"
#define QUARN_QUARN_LOG "/customer/log/quarn.log"
#define QUARN_LOG_ARCHIVE_FMT "/customer/log/koraLog_%d.gz"
#define QUARN_LOG_ARCHIVES 20
#define QUARN_LOG_ROTATE_SIZE 4194304LL
// Settings file of the rotation: {"rotate_size": bytes}, 16 KiB to 1 GiB; the default is 4 MiB.
#define QUARN_LOG_SETTINGS_FILE "/appconfigs/log.json"
#define QUARN_LOG_ROTATE_SIZE_MIN 16384LL
#define QUARN_LOG_ROTATE_SIZE_MAX 1073741824LL
#define QUARN_LOG_PACK_FILE "/tmp/kora_log.tar.gz"
#define QUARN_LOG_FACTORYRESET "/customer/log_factoryreset"
#define QUARN_CRASH_DIR "/customer/pro/crash"

// The four log settings bytes, in the order of the settings file.
typedef struct quarn_log_info {
    uint8_t logFlag;           // 1: remote logging on (output to quarn.log, uploaded live)
    uint8_t logLevel;          // gateway layer's log level
    uint8_t upMessagesFlag;    // 1: the earlier /tmp/kora.log has been uploaded
    uint8_t quarnLogClearFlag; // times quarn.log was cleared for size (wraps)
} quarn_log_info;

// Log settings, redirection, rotation thread, then the log-server client. Called once by main.
int quarn_log_start(void);
// quarn_log_start without the log-server client: settings, rotation thread, redirection.
int quarn_log_setup(void);
// The settings bytes (process-wide, live for the whole process).
quarn_log_info *quarn_log_get_info(void);
// Writes the settings to /customer/log/logInfo as one indented JSON object.
void setLogInfo(const quarn_log_info *info);
// Reads /customer/log/logInfo into the settings (members missing or not numbers keep their value).
void loadLogInfo(quarn_log_info *info);
// Makes path the process's standard output and error: 1, or -1 on failure.
int quarnLogDup(const char *path);
// Runs a shell command: 1 when it exited with status 0, else 0.
int quarn_system(const char *command);
// Builds /tmp/kora_log.tar.gz; size is the caller's path buffer size (must exceed 20). 0 or -1.
int quarn_log_pack(int size, int engineering);
// One check of the rotation thread: rotates /tmp/kora.log when it reached the rotation size. 1
// rotated, 0 not.
int quarn_log_rotate_check(void);
// The rotation size in force, and its change (values outside the range above are refused, -1).
long long quarn_log_rotate_size(void);
int quarn_log_set_rotate_size(long long bytes);
// Reads the rotation size from the settings file (logical path); a missing file or member keeps the
// size in force.
void quarn_log_load_rotate_size(const char *path);
// Called by the log printers with the bytes each line wrote: once a quarter of the rotation size
// has been written since the last check, the rotation thread checks at once instead of at its next
// 60 s check, so a flood of lines cannot carry the file far past the rotation size.
void quarn_log_note_output(size_t bytes);
