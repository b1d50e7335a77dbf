// Gateway control block: the one static record in which the gateway keeps what it knows about
// itself (identity, working state, description, activation record, its own data points and the
// application's entity callbacks), and the accessors through which the gateway layer reads and
// changes it. The device OS service loads and rewrites the stored records; until it runs every text
// is empty and every number 0.
//
// The block has no lock: the device OS service changes the records from its work items, every
// other module only reads them or changes them through the setters below (ext_stat, last_cmd_ms,
// the active state, whole records). The link's state comes from the link manager through the
// link operations table it registers at start.
#pragma once

#include <stdint.h>

// Attachment: one firmware part of the gateway (module, co-processor). 45 bytes.
typedef struct {
    uint8_t tp;
    char ver[11];
    char md5[33];
} GW_ATTACH_ATTR_S;

#define GW_ATTACH_MAX 10

// Factory identity of the gateway.
typedef struct {
    char uuid[33];
    char authkey[65];
    char psk_key[65];
    char ap_ssid[33];
    char ap_passwd[65];
    char country_code[8]; // at most 7 characters; empty when unknown
    char ap_key_seed[9];  // seed of the SoftAP's TLS key, at most 8 characters; empty when none
} GW_BASE_IF_S;

// Working state (stored as "gw_wsm").
typedef struct {
    uint8_t nc_tp;
    uint8_t md;
    char ssid[33];
    char passwd[65];
    int32_t dns_prio;
    uint8_t stat; // 0 not activated, 1 configured, 2 activated, 4 activated from local data
    char token[9];
    char region[3];
    char reg_key[5];
    int32_t is_auto_recover;
    int32_t is_auto_connect;
} GW_WORK_STAT_MAG_S;

// Description (stored as "gw_di").
typedef struct {
    uint8_t abi;
    char id[26]; // device id given by the cloud at activation; empty before
    char swv[11];
    char bv[11];
    char pv[11];
    char lpv[11];
    char cadv[11];
    char cdv[11];
    char pid[17];
    char firmware_key[17];
    char dev_swv[11];
    char s_id[17];
    uint8_t tp;
    uint8_t attr_num;
    GW_ATTACH_ATTR_S attr[GW_ATTACH_MAX];
    int32_t sync;
} GW_DESC_IF_S;

#define GW_URL_LEN 129

// Activation record (stored as "gw_ai").
typedef struct {
    char key[17];   // secret key
    char lckey[17]; // local key: the key of the cloud message envelope
    char psk21_key[45];
    char h_url[GW_URL_LEN];
    char h_ip[GW_URL_LEN];
    char hs_url[GW_URL_LEN];
    char hs_ip[GW_URL_LEN];
    char hs_psk[GW_URL_LEN];
    char hs_psk_ip[GW_URL_LEN];
    char mq_psk[GW_URL_LEN];
    char mq_psk_ip[GW_URL_LEN];
    char mqs_url[GW_URL_LEN];
    char mqs_ip[GW_URL_LEN];
    char mq_url[GW_URL_LEN];
    char mq_ip[GW_URL_LEN];
    char ai_sp[GW_URL_LEN];
    char ai_sp_ip[GW_URL_LEN];
    char lp_url[GW_URL_LEN];
    char lp_ip[GW_URL_LEN];
    char time_z[11];
    char s_time_z[257];
    char wx_app_id[33];
    char wx_uuid[33];
    int32_t cloud_cap;
    uint8_t dy_tls_m;
} GW_ACTV_IF_S;

typedef struct dev_cntl_s DEV_CNTL_N_S;

// The gateway entity callbacks, in their table order. The gateway layer calls them with the
// arguments its callers give; their types are those of the modules that call them.
typedef void (*GW_STATUS_CHANGED_CB)(int status);    // 0: 1 activated, 2 reset, 3 running, 4 local
typedef int (*GW_UG_INFORM_CB)(const void *fw);      // 1: upgrade notice
typedef void (*GW_RESET_IFM_CB)(int type);           // 2: reset notice (4: the cloud orders a reset)
typedef void (*DEV_OBJ_DP_CMD_CB)(const void *cmd);  // 3: object data-point command
typedef void (*DEV_RAW_DP_CMD_CB)(const void *cmd);  // 4: raw data-point command
typedef void (*DEV_DP_QUERY_CB)(const void *query);  // 5: data-point query
typedef int (*DEV_UG_INFORM_CB)(const char *dev_id, const void *fw); // 6: device upgrade
typedef void (*DEV_RESET_IFM_CB)(const char *dev_id, int type);      // 7: sub-device notice
typedef void (*GW_SHORTURL_CB)(const char *url);                     // 8: short-URL notice
typedef int (*GW_UG_EXT_CB)(const void *fw);                         // 9: gateway pre-upgrade check
typedef int (*DEV_UG_EXT_CB)(const char *dev_id, const void *fw);    // 10: device pre-upgrade check

typedef struct {
    GW_STATUS_CHANGED_CB gw_status_cb;
    GW_UG_INFORM_CB gw_ug_cb;
    GW_RESET_IFM_CB gw_reset_cb;
    DEV_OBJ_DP_CMD_CB dev_obj_dp_cb;
    DEV_RAW_DP_CMD_CB dev_raw_dp_cb;
    DEV_DP_QUERY_CB dev_dp_query_cb;
    DEV_UG_INFORM_CB dev_ug_cb;
    DEV_RESET_IFM_CB dev_reset_cb;
    GW_SHORTURL_CB gw_shorturl_cb;
    GW_UG_EXT_CB gw_ug_ext_cb;
    DEV_UG_EXT_CB dev_ug_ext_cb;
} GW_ENTITY_CBS_S;

// The sub-device manager's look-up of a device control record by device id.
typedef DEV_CNTL_N_S *(*GET_SUBDEV_CNTL_CB)(const char *dev_id);

// Values of ext_stat.
#define GW_EXT_STAT_NONE 0
#define GW_EXT_STAT_NORMAL 2
#define GW_EXT_STAT_UPGRADE 3
#define GW_EXT_STAT_SUBDEV_UPGRADE 4
#define GW_EXT_STAT_ALREADY_BIND 6
#define GW_EXT_STAT_BACKUP 8
#define GW_EXT_STAT_RESTORE 9

typedef struct {
    char *serial_no;
    uint32_t attribute;
    uint8_t ext_stat;
    void *ext_param;
    int32_t inited;
    int32_t is_stride;
    int32_t data_lost;
    GW_BASE_IF_S gw_base;
    GW_WORK_STAT_MAG_S gw_wsm;
    GW_DESC_IF_S gw_if;
    GW_ACTV_IF_S gw_actv;
    DEV_CNTL_N_S *gw_dev_cntl;
    GW_ENTITY_CBS_S cbs;
    uint32_t last_cmd_ms;
    GET_SUBDEV_CNTL_CB get_subdev_cntl;
} GW_CNTL_S;

// Network status of the gateway.
#define GW_NW_STAT_NONE 0  // no network link
#define GW_NW_STAT_LAN 1   // link up, no cloud connection
#define GW_NW_STAT_CLOUD 2 // link up and the cloud MQTT connection established

// The control block; lives as long as the process.
GW_CNTL_S *get_gw_cntl(void);

// 0 no link, 1 a link up without the cloud, 2 the link manager reports the cloud and the MQTT
// session is connected (0 when it reports the cloud but the session is down).
int get_gw_nw_status(void);

// Embedded records, unconditionally.
GW_WORK_STAT_MAG_S *kora_iot_get_gw_wsm(void);
GW_DESC_IF_S *kora_iot_get_gw_if(void);
GW_ACTV_IF_S *kora_iot_get_gw_actv(void);
GW_ENTITY_CBS_S *kora_iot_get_gw_cbs(void);

// The description; null (with a warning) before the device OS start-up finished, and null while
// the gateway is not activated.
GW_DESC_IF_S *get_gw_if(void);
char *get_gw_dev_id(void);
char *get_gw_local_key(void);
char *get_gw_sec_key(void);
char *get_gw_ssid(void);
char *get_gw_region(void);
char *get_gw_country_code(void);
char *kora_iot_get_country_code(void);
// Type 0: the firmware version; otherwise the version of the first attachment of that type, or null.
char *kora_devos_get_firmware_ver(uint8_t tp);

// Whole records copied in, for the modules outside the device OS that set the gateway up
// themselves (the engineering mode, the panel's factory identity, tests and benchmarks); null is
// ignored. set_gw_wsm tells no status callback (set_gw_active_stat does).
void set_gw_base_if(const GW_BASE_IF_S *base);
const GW_BASE_IF_S *kora_iot_get_gw_base(void);
void set_gw_wsm(const GW_WORK_STAT_MAG_S *wsm);
void set_gw_desc_if(const GW_DESC_IF_S *di);
void set_gw_actv_if(const GW_ACTV_IF_S *ai);
// The device id (at most 25 characters kept).
void set_gw_dev_id(const char *id);
// The gateway's own DP record (get_gw_dev_cntl reads it); the previous one is not freed.
void set_gw_dev_cntl(DEV_CNTL_N_S *cntl);
// 1 once the stored records are loaded (the device OS start-up finished).
void set_gw_inited(int32_t inited);
int32_t get_gw_inited(void);
// When the last command reached the gateway's own entity (ms of the gateway's clock).
void set_gw_last_cmd_ms(uint32_t ms);
uint32_t get_gw_last_cmd_ms(void);

void set_gw_ext_stat(uint8_t stat);
uint8_t get_gw_ext_stat(void);
uint8_t get_gw_active_stat(void);
// In memory only; 2 tells the status callback 1, 4 tells it 4.
void set_gw_active_stat(uint8_t stat);

void kora_devos_set_dev_attribute(uint32_t attr);
uint32_t kora_devos_get_dev_attribute(void);
void kora_devos_set_gw_cbs(const GW_ENTITY_CBS_S *cbs);
void kora_devos_set_dp_adapter_cb(GET_SUBDEV_CNTL_CB cb);

// Copies the given ones (each optional: token 8, region 2, key 4 characters) into gw_wsm and
// stores it; -23 before the device OS start-up finished.
int kora_devos_save_token_info(const char *token, const char *region, const char *reg_key);

// Asks for an activation with a pairing token over the built-in link; the token is not logged.
int kora_devos_user_token_bind(const char *token);

// A pairing text starts with the region (2 characters) and the cloud's pairing token (8), then the
// registration key (up to 4) and whatever follows. 1 when the first len bytes of text hold at
// least region and token; 0 for less (or null), which no activation could succeed with.
#define KORA_TOKEN_TEXT_MIN 10
int kora_devos_token_text_ok(const char *text, uint32_t len);

// The link manager's operations on the active link, registered once at start by the link manager
// (the network link table of the cloud link library, when it sets its table up). Every slot may be
// empty; an empty one answers as if there were no link: status 0, no properties (-6), activation -1.
typedef struct {
    int (*get_nw_status)(void);               // GW_NW_STAT_*
    int (*get_ip)(char *ip, uint32_t len);    // the IP text; 0 or the link's code, -6 no active link
    int (*get_mac)(uint8_t mac[6]);           // 0 or the link's code, -6 no active link
    int (*get_rssi)(int8_t *rssi);            // 0 or the link's code, -6 no active link
    int (*activate)(const char *token, uint32_t len); // an activation request over the built-in link
} GW_LINK_OPS_S;

// Copies the table; null empties every slot.
void gw_cntl_reg_link_ops(const GW_LINK_OPS_S *ops);

// The active network link's properties (IP text, 6-byte MAC, RSSI byte) through the link
// manager; -2 for a null buffer, -6 without an active link.
int get_gw_ip(char *ip, uint32_t len);
int get_gw_mac(uint8_t mac[6]);
int get_gw_rssi(int8_t *rssi);
// The link's MAC as 12 lower-case hex digits in a module buffer; null when it cannot be read.
char *kora_devos_get_serial_no(void);
// The gateway's schema text (caller frees with pal_free); null before start-up finished.
char *kora_devos_get_gw_schema(void);

// User-defined activation information: a JSON object text of 1 to 255 characters; its quotes are
// escaped for the activation request. -2 for a bad text, -3 without memory.
int kora_devos_set_udf_info(const char *udf);
const char *kora_devos_get_udf_info(void);
void kora_devos_set_support_election(void *flag);
void *kora_devos_get_support_election(void);
void kora_devos_set_active_extra(const char *extra); // the pointer is kept, not the text
const char *kora_devos_get_active_extra(void);
// Activation attribute list: fragments joined by commas. -3 without memory (list unchanged).
int kora_devos_active_attr_append(const char *fragment);
const char *kora_devos_active_attr_get(void);
void kora_devos_active_attr_free(void);
void kora_devos_set_rst_log_report(uint32_t on);
uint32_t kora_devos_get_rst_log_report(void);
void kora_devos_set_ext_param(void *param);
void *kora_devos_get_ext_param(void);
// The application's activation API and version instead of the default; -2 for a missing or too
// long text. The getter gives 1 with the kept texts, 0 (outputs untouched) when none is set.
int kora_devos_set_udf_active_api(const char *api, const char *ver);
int kora_devos_get_udf_active_api(const char **api, const char **ver);
// The application's pointer kept for the cloud session (non-null: the user's own status check).
void kora_devos_set_user_ptr(void *ptr);
void *kora_devos_get_user_flag(void);

// The product id and firmware key of a product-changing upgrade ("stride"), kept until the
// activation; apply copies them into the description and forgets them.
void kora_devos_stride_keep_keys(const char *pid, const char *fw_key);
// 34 bytes: the kept product id (17) then the firmware key (17); null when none is kept.
const char *kora_devos_stride_get_keys(void);
void kora_devos_stride_apply(void);
