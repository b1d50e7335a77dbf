// Gateway control block: the one static record in which the gateway keeps what it knows about
// itself (identity, working state, description). Its records are filled by the device OS service;
// until that service runs every text is empty and every number 0.
#pragma once

#include <stdint.h>

// Attachment: one firmware part of the gateway (module, co-processor).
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
} GW_CNTL_S;

// Network status of the gateway.
#define GW_NW_STAT_NONE 0  // no network link
#define GW_NW_STAT_LAN 1   // link up, no cloud connection
#define GW_NW_STAT_CLOUD 2 // link up and the cloud MQTT connection established

// The control block; lives as long as the process.
GW_CNTL_S *get_gw_cntl(void);

// 0, 1 or 2 as above.
int get_gw_nw_status(void);

// Sets the network status (the network manager and the cloud link report through it); -2 for a
// value outside 0..2.
int gw_set_nw_status(int status);
