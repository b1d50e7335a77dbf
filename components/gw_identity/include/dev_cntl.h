// Device control records: for the gateway and each sub-device, its id and a table of data-point
// records built from the product's schema (a JSON array of DP objects), guarded by one device
// mutex; and the report rate rules kept in them.
#pragma once

#include "pal_system.h"

#include <cjson/cJSON.h>
#include <stdint.h>

// Property type of a DP.
typedef enum {
    PROP_BOOL = 0,
    PROP_VALUE = 1,
    PROP_STR = 2,
    PROP_ENUM = 3,
    PROP_BITMAP = 4,
    PROP_STRUCT = 5,
    PROP_ARRAY = 6,
} DP_PROP_TP_E;

// Kind of a DP: object DPs carry typed values, raw DPs bytes.
typedef enum {
    T_OBJ = 0,
    T_RAW = 1,
    T_FILE = 2, // any other "type" text
} DP_TP_E;

// Parse and release failures.
#define DEV_CNTL_ERR_PARSE (-8)          // a DP object is not JSON
#define DEV_CNTL_ERR_MEMBER (-9)         // a required member is missing
#define DEV_CNTL_ERR_MUTEX (-104)        // a string mutex could not be made
#define DEV_CNTL_ERR_PROP_TYPE (-7169)   // unknown property type
#define DEV_CNTL_ERR_TOO_MANY_DP (-7170) // more than DEV_CNTL_DP_MAX DPs

#define DEV_CNTL_DP_MAX 254
#define DEV_CNTL_SCHEMA_MAX 65535 // schema texts are indexed with 16-bit positions
#define DEV_CNTL_DP_OBJ_MAX 2047  // longest DP object text

typedef struct {
    uint8_t id;
    uint8_t mode;    // 0 "rw", 2 "ro", 1 other
    uint8_t passive; // 0 not passive, 1 passive and dormant, 2 passive and activated
    uint8_t type;    // DP_TP_E
    uint8_t prop_tp; // DP_PROP_TP_E
    uint8_t trig_t;  // 0 "pulse" or absent, 1 other
    uint8_t stat;    // 0 absent, 2 "total", 1 other
    uint8_t route;   // 1 or 2, else 0
} DP_DESC_IF_S;

typedef struct {
    int32_t min;
    int32_t max;
    int16_t rsv;
    int16_t scale;
    int32_t value;
} DP_PROP_VAL_S;

typedef struct {
    uint32_t max_len;
    uint32_t cur_len; // allocated length of value
    MUTEX_HANDLE mutex;
    char *value;
} DP_PROP_STR_S;

typedef struct {
    int32_t cnt;
    char **pp_enum;
    int32_t value;
} DP_PROP_ENUM_S;

typedef struct {
    uint32_t max_len; // in bits
    uint32_t value;
} DP_PROP_BITMAP_S;

// Struct and array DPs: the description belongs to their converter; the current value text is
// the last member.
typedef struct {
    void *desc;
    uint32_t len;
    char *value;
} DP_PROP_CPLX_S;

typedef union {
    int32_t dp_bool;
    DP_PROP_VAL_S prop_value;
    DP_PROP_STR_S prop_str;
    DP_PROP_ENUM_S prop_enum;
    DP_PROP_BITMAP_S prop_bitmap;
    DP_PROP_CPLX_S prop_cplx;
} DP_PROP_VALUE_U;

typedef struct {
    uint32_t period; // seconds
    uint32_t limit;
    uint32_t rept_cnt;
    uint32_t first_t;
} DP_RATE_RULE_S;

typedef struct {
    DP_DESC_IF_S dp_desc;
    DP_PROP_VALUE_U prop;
    uint8_t pv_stat; // 0 unknown, 1 not delivered, 2 awaiting acknowledgement, 3 confirmed
    uint8_t sync_skip;
    // Serial of the last cloud report that carried the DP: only that report's answer confirms
    // it or marks it not delivered; the answers of older ones leave its state alone.
    uint32_t rept_serial;
    DP_RATE_RULE_S short_rule;
    DP_RATE_RULE_S long_rule;
    uint32_t rept_time;
    DP_PROP_VALUE_U set_prop; // the value last commanded
    uint32_t cmd_time;
    uint32_t rept_num;
    uint8_t is_set_flag;
} DP_CNTL_S;

struct dev_cntl_s {
    char id[26];
    uint32_t created;
    uint32_t has_passive;
    uint8_t retrans_pending;
    MUTEX_HANDLE mutex;
    uint8_t dp_num;
    DP_CNTL_S dp[]; // dp_num entries in schema order
};
typedef struct dev_cntl_s DEV_CNTL_N_S;

// Values of one rate rule element: "btime", "blimit" (short rule) and "time", "limit" (long rule).
typedef struct {
    int32_t btime;
    int32_t blimit;
    int32_t time;
    int32_t limit;
} DP_RATE_RULE_CFG_S;

// Boundaries of one top-level object of a schema text.
typedef struct {
    uint16_t start;
    uint16_t end;
} DP_OBJ_POS_S;

// The number of top-level objects found, at most cap.
int kora_devos_json_obj_split(const char *text, DP_OBJ_POS_S *pos, int cap);
int gw_device_schema_parse(const char *schema, const DP_OBJ_POS_S *pos, int num, DP_CNTL_S *dp,
                           uint32_t *has_passive);
int gw_create_dev_cntl(const char *dev_id, const char *schema, DEV_CNTL_N_S **out);
// The copy has an empty device id, which the caller fills.
int gw_dup_dev_cntl(const DEV_CNTL_N_S *src, DEV_CNTL_N_S **out);
int gw_free_dev_cntl(DEV_CNTL_N_S *dev);

DEV_CNTL_N_S *get_gw_dev_cntl(void);
DEV_CNTL_N_S *get_dev_cntl(const char *dev_id);
DP_CNTL_S *get_dev_dp_cntl(const char *dev_id, uint8_t dpid); // null id: the gateway
uint32_t get_gw_dev_cntl_flag(void);

int kora_devos_reset_dp_rate_rule(void);
int set_dp_rate_rule(uint8_t dpid, const DP_RATE_RULE_CFG_S *rule);
int set_all_dp_rate_rule(const DP_RATE_RULE_CFG_S *rule);
int kora_devos_set_rate_rules(const cJSON *rules);
// Resets the rules and applies the "rateRule" of a dynamic configuration; its "ackId" or null.
const char *kora_devos_rate_rule_parse(const cJSON *cfg);
DP_RATE_RULE_S *kora_devos_get_all_dp_rate_rule(void);

// Struct and array DPs are read, copied and released by their converter, which registers here.
// Without one, such DPs keep an empty description.
typedef struct {
    int (*parse)(DP_CNTL_S *dp, const cJSON *property); // 0 or a negative code
    int (*dup)(DP_CNTL_S *dst, const DP_CNTL_S *src);
    void (*release)(DP_CNTL_S *dp);
} DP_CPLX_HOOKS_S;
void gw_dev_cntl_set_cplx_hooks(const DP_CPLX_HOOKS_S *hooks); // null removes them
