// Log archive: packs the gateway's log file, the crash folders and the start records into one
// gzip-compressed tar archive "kora_log.tar.gz" in the cache folder and deletes it two minutes
// later; and the start-record file. The folders come from the application configuration
// (storage_path, log_path as the staging folder archived whole, cache_path).
#pragma once

#include <stdint.h>

#define USER_LOG_ARCHIVE "kora_log.tar.gz"
#define USER_LOG_CLEAR_MS 120000

// Builds the archive and writes its logical path into out. Nothing happens (-2) when out is null or
// shorter than strlen(cache_path) + 16; else 0, whatever single step failed.
int user_log_pack(char *out, uint32_t size);
// Writes a snapshot of the system (processes, memory, disks, interfaces, uptime) to the standard
// output and asks the Zigbee host to print its counters.
void user_log_dump_sys_info(void);
// (Re)starts the two-minute timer that deletes the archive; 0 or the timer's error.
int user_log_clear_later(void);
// Appends /proc/uptime and the output of "uptime" to storage_path + "start_record_file".
int user_log_record_start(void);
// Called by the Zigbee gateway core once it first set the system time; nothing to do.
void user_log_time_hook(void);
