// Remote reboot: an immediate reboot on request and up to three stored reboot timers (one-shot at a
// time of day, or weekly on chosen week days) checked once a minute against the local time. The
// command "dev_reboot" comes as a protocol-22 extension of the cloud MQTT link or as a LAN extension
// command and is answered on the same kind of link. The service is optional: the kit core init
// starts it only when the application enabled it first.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define RMT_REBOOT_SLOT_NUM 3
#define RMT_REBOOT_TID_LEN 16
#define RMT_REBOOT_KV_KEY "kv_dev_reboot"
#define RMT_REBOOT_META_KEY "rmtReboot.meta.syn"
#define RMT_REBOOT_REQ_TYPE "dev_reboot"
// Published (no data) right before the gateway reboots.
#define EVENT_RMT_DEV_REBOOT "dev_reboot"

// Log-sequence ids of the reboots (sequence "netcfg").
#define RMT_REBOOT_LS_IMMEDIATE 30
#define RMT_REBOOT_LS_TIMER 31

// Periods of the minute check and the meta report (ms).
#define RMT_REBOOT_CHECK_MS 60000
#define RMT_REBOOT_UNSYNCED_MS 30000
#define RMT_REBOOT_IMMEDIATE_DELAY_MS 2000
#define RMT_REBOOT_META_FIRST_MS 5000
#define RMT_REBOOT_META_OFFLINE_MS 1000
#define RMT_REBOOT_META_RETRY_MS 5000

// LAN frame command of the answers (the LAN service's extension answers).
#define RMT_REBOOT_LAN_FR_CMD 64

// One stored timer, 21 bytes; the table is stored whole (63 bytes) under "kv_dev_reboot".
#pragma pack(push, 1)
typedef struct {
    uint8_t valid;   // 1 when the slot holds a timer
    uint8_t enabled; // 1 when the timer's "status" was true
    uint8_t loops;   // week-day bits, bit 6 Sunday .. bit 0 Saturday; 0 for a one-shot timer
    uint8_t hour;    // 0-23
    uint8_t minute;  // 0-59
    char tid[RMT_REBOOT_TID_LEN]; // 16 lower-case hex characters, no terminator
} RMT_REBOOT_SLOT_S;
#pragma pack(pop)

// The service's initialiser (the start below), the one the start hook holds once enabled.
int kora_devos_rmt_reboot_module_init(void);
// Puts the initialiser into the start hook; takes effect for a later kora_devos_rmt_reboot_init.
void kora_devos_rmt_reboot_enable(void);
// Runs the hook's initialiser when the service was enabled and returns its result unchanged;
// otherwise 0 and nothing runs.
int kora_devos_rmt_reboot_init(void *arg);
// Subscribes the service's events ("mqtt.con", "lan.enable", "activate.post", "dev.init",
// "dev.reset") and creates its timers. 0, or the first failing code; a second call gives 0.
int kora_devos_rmt_reboot_start(void);
// Undoes the start: unsubscribes, deletes the timers and forgets the table in memory (what a
// restart of the process forgets). The enable mark stays.
void kora_devos_rmt_reboot_stop(void);

// The MQTT handler: the object holding "reqType" and "data".
int kora_devos_rmt_reboot_mqc_cb(cJSON *root);
// The LAN handler: the command's "data" object as text. -5379 once it has answered the client
// itself, else the command's error.
int kora_devos_rmt_reboot_lan_cb(const char *data, char **err);

// Text forms of the wire: "loops" is 7 characters "0"/"1", Sunday first; "time" is "HH:MM".
// 0 with the value, -8 for a text that is not of that form or out of range.
int kora_devos_rmt_reboot_parse_loops(const char *text, uint8_t *loops);
int kora_devos_rmt_reboot_parse_time(const char *text, uint8_t *hour, uint8_t *minute);

// 1 while the minute check is armed.
int kora_devos_rmt_reboot_check_armed(void);
