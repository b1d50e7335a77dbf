// IR and RF blasters driven through data points: the control DP 201 (a JSON command: learning,
// key sends, library download, RF actions) turned into time codes for the registered callbacks,
// and the learnt codes, learning state and code capability reported back to the cloud.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define KORA_IR_CTL_DP 201   // control command in, learning state out (string)
#define KORA_IR_STUDY_DP 202 // learnt codes out (raw)
#define KORA_IR_DP_HANDLED (-3584) // the hook's answer: the DP is taken out of the command
#define KORA_IR_CODE_CAP 1024      // durations a library code may decode to (at most 1023)
#define KORA_IR_BUF_LEN 2048       // Base64 and compressed code bytes a key may carry
#define KORA_IR_DUR_MAX 65000      // microseconds; longer durations are cut to this

// One key's time code for a transmitter.
typedef struct {
    uint16_t *codes;     // microseconds, mark first, owned
    uint16_t code_len;
    uint8_t send_count;
    uint32_t feq;        // carrier, Hz
    uint16_t delay;
} ir_timecode;

#define IR_KEY_LIB 0      // header and body of the code library
#define IR_KEY_FASTLZ 1   // compressed time code
#define IR_KEY_NONE 0xFF  // a key of an unknown data type: no code

// One key of a version-3 send command.
typedef struct {
    uint8_t *first; // IR_KEY_LIB: the header text; IR_KEY_FASTLZ: the compressed bytes (owned)
    union {
        char *body; // IR_KEY_LIB: the body text (owned)
        struct {
            uint16_t len;
            uint16_t feq;
        } fz;       // IR_KEY_FASTLZ: compressed length, carrier in Hz
    } second;
    uint8_t send_count; // IR_KEY_FASTLZ only
    uint8_t kind;
    uint16_t delay;
    uint8_t relearn;
    int32_t key_id;
    char *key; // the key's name, owned, may be null
} ir_send_key;

// One RF key.
typedef struct {
    uint32_t feq;
    uint16_t rate;
    uint8_t times;
    uint16_t delay;
    uint16_t intervals;
    uint32_t kind; // 1 learnt code, 0 library code
    uint8_t *code; // owned
    uint16_t code_len;
} rf_send_key;

// The devices a version-3 command names; a member is null when the command lacks it.
typedef struct {
    const char *devid;
    const char *vir_devid;
} ir_dev_ids;

typedef struct {
    void (*study_state)(int mode); // 0 start, 1 end
    void (*send)(ir_timecode *codes, uint32_t cnt); // owns the codes (kora_ir_control_free)
    void (*lib_download)(const char *json, uint32_t len);
    void (*send_lib_rule)(ir_timecode *codes, uint32_t cnt, const char *json, uint32_t len);
} ir_control_cbs;

typedef struct {
    void (*study_state)(int mode); // 0 study, 1 end, 2 short study, 3 short study end
    void (*send)(const char *json, uint32_t len, int kind); // 0 config, 1 pair, 2 command, 3 learnt
} rf_control_cbs;

typedef struct {
    void (*study)(int mode, const ir_dev_ids *ids);
    void (*send)(ir_send_key *keys, uint32_t cnt, const ir_dev_ids *ids); // owns the keys
    void (*lib_download)(const char *json, uint32_t len);
} ir_server_cbs;

// Each copies its table and installs the DP hook once: 0, -2 for no table, or the hook
// registration's error.
int kora_ir_control_init(const ir_control_cbs *cbs);
int kora_rf_control_init(const rf_control_cbs *cbs);
int kora_ir_control_sever_init(const ir_server_cbs *cbs);

// The DP hook: 0 for another DP; for DP 201 the command runs and KORA_IR_DP_HANDLED is returned.
int kora_ir_control_dp_cb(uint16_t dpid, const cJSON *value);

// The learnt data as the study text {"ver":"3","ir_feq":38000,"data":"<Base64>"} on DP 202 for the
// device (null: the gateway): the report's result; -2 without data; -1 for a length of 0 or
// above 2047 (the learning ends and the empty result is sent).
int kora_ir_study_report(const char *dev_id, const uint8_t *data, uint32_t len);
// The empty study result on DP 202: eight 0 bytes and a running counter.
int kora_ir_study_fail_report(void);
// 1 to 1023 samples (cut at 65000) little-endian on DP 202; another count ends the learning: -1.
int kora_ir_study_code_report(const uint16_t *samples, uint32_t cnt);
// The learning state on DP 201: flag 0 the study text, else the exit text.
int kora_ir_study_state_report(int flag);
int kora_rf_study_state_report(int flag);
// RF data on DP 202 when 0 < len < limit; else the RF learning ends: -1.
int kora_rf_study_report(const uint8_t *data, uint32_t len, uint32_t limit);

// A blaster's code capability to the cloud: type index 0-4, version, the device, extra JSON
// members (null: none). 0, -2 for no device or an unknown type, or the post's error.
int kora_ir_attribute_report(uint8_t type, uint32_t ver, const char *dev_id, const char *extra);

// One library key to a time code (*out, freed with kora_ir_control_free(*out, 1)): 0, -2, -3, or
// -1 when the code does not decode.
int kora_ir_lib2timecode(const char *head, const char *body, ir_timecode **out);
// The keys of an RF send text: 0 with the records and their count, or -2, -3, -8, -9.
int kora_rf_data_analysis(const char *json, rf_send_key **out, uint32_t *cnt);

int kora_ir_control_free(ir_timecode *codes, uint32_t cnt);
int kora_ir_control_free_keys(ir_send_key *keys, uint32_t cnt);
int kora_rf_control_free(rf_send_key *keys, uint32_t cnt);

// Hex text to bytes, two digits a byte (either case); 0.
int qx_hexstr2hex(const char *text, uint32_t len, uint8_t *out);
