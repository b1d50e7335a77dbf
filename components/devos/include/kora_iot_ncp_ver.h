// NCP version sources: the radio stacks register how to read their co-processor's version, and
// the gateway's NCP version detection asks them.
#pragma once

#include <stdint.h>

#define NCP_VER_DETECT_MAX_S 60
#define NCP_VER_SRC_MAX 10

typedef int (*NCP_VER_GET_CB)(char *ver); // 0 and the text once the version is known

typedef struct {
    uint8_t kind;       // co-processor kind (3 Zigbee NCP, 10 Zigbee with RCP options)
    uint32_t detect_s;  // how long the detection waits for the version
    NCP_VER_GET_CB get; // version function
} ncp_ver_src;

// 0; -2 null record or function; -4 detection time above 60 s or ten sources registered already.
int kora_iot_ncp_ver_reg(const ncp_ver_src *src);
// The registered source of that kind (null when none).
const ncp_ver_src *kora_iot_ncp_ver_find(uint8_t kind);
// Forgets every source (tests).
void kora_iot_ncp_ver_reset(void);

// The registration of the gateway SDK: the same record (NCP type, detection time in seconds, version
// function). 0; -2 ("%s null") without record or function; -4 detection time above 60 s or ten
// registered. kora_iot_ncp_ver_reg is the same call.
typedef ncp_ver_src ncp_version_reg;
int kora_iot_reg_ncp_version_cb(const ncp_version_reg *reg);
// Starts the thread "gw_upload_attach" that asks every registered NCP for its version once a
// second until each has answered a valid version or passed its detection time, then hands the
// versions read to the device OS's attachment update. 0 (also when nothing is registered), -1
// when the table is empty, or the thread's creation code.
int kora_iot_ncp_ver_thread_start(void);
