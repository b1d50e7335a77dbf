// Device OS service: loads the gateway's stored records at start, takes the factory path when they
// do not fit, starts the health monitor, publishes "dev.init" and keeps the device OS state: 1 not
// activated, 2 activation running or awaiting confirmation, 3 activated with the cloud services
// started. Activation requests arrive as "link.activate" events (token method: pairing token and the
// cloud's activation call; meta method: an answer handed over locally, confirmed later).
#pragma once

#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"

#include <stdint.h>

#define EVENT_DEV_INIT "dev.init"
#define EVENT_DEV_RUN "dev.run"
#define EVENT_DEVOS_STATE_CHANGE "devos.stat.chg"
#define EVENT_CAD_UPDATE "cad.update"
#define EVENT_DEVOS_RECOVER "devos.recover"
#define EVENT_ACTIVATE_POST "activate.post"
#define EVENT_DEV_RECOVER_DB "dev.recover.db"
#define EVENT_LINK_UP "link.up"

#define DEVOS_STATE_LOADING 0
#define DEVOS_STATE_UNACTIVE 1
#define DEVOS_STATE_ACTIVATING 2
#define DEVOS_STATE_ACTIVE 3
#define DEVOS_STATE_MAX 4

#define DEVOS_CAD_VER "1.0.5"
#define DEVOS_CD_VER "1.0.0"
#define DEVOS_PV "2.3"
#define DEVOS_BV "40.00"
#define DEVOS_LPV "3.5"
#define KORA_SDK_FULL_VER "koraos-gw-integrated_3.11.2_ssd201_eth-wifi-ble-gw-devrpl_0.0.8"

#define OPRT_DEVICE_ALREADY_BIND (-4374)

typedef struct {
    uint8_t wifi_reset;
    uint8_t abi;
    uint8_t tp;
    const char *firmware_key;
    const char *product_id;
    const char *sw_ver;
    uint32_t attr_num;
    const GW_ATTACH_ATTR_S *attrs;
} kora_svc_devos_init_param;

int kora_svc_devos_init(const kora_svc_devos_init_param *param);
int kora_svc_devos_get_state(void);
// Stops a running activation and forgets the state, so that kora_svc_devos_init can run again.
int kora_svc_devos_uninit(void);
int kora_svc_devos_set_state(int state);
void kora_svc_devos_set_attach_update(int enable);

int kora_svc_devos_auto_recover_set(uint32_t short_s, uint32_t long_s);
void kora_svc_devos_auto_recover_off(void);
int kora_svc_devos_is_auto_recover(void);
int kora_svc_devos_auto_recover_start(void);
void kora_svc_devos_auto_recover_stop(void);

// Activation.
int kora_svc_devos_activate_switch(void *evt); // netmgr_link_activate_evt
int kora_svc_devos_activate_is_running(void);
void kora_svc_devos_activate_end(int arg);
int kora_svc_devos_activate_apply(void *answer, uint8_t stat); // cJSON answer, freed here

// The activation call goes through the gw_active slot of the device OS's table (kora_devos_utils.h);
// a user activation function registered here replaces it.
typedef int (*KORA_DEVOS_USER_ACTIVATE_CB)(void **answer);
void kora_devos_set_user_activate_cb(KORA_DEVOS_USER_ACTIVATE_CB cb);
KORA_DEVOS_USER_ACTIVATE_CB kora_devos_get_user_activate_cb(void);

// Firmware upgrades that change the product ("stride"); the kept keys are the control block's.
int kora_devos_stride_check(const char *sw_ver, const char *pid, const char *fw_key);
int kora_devos_stride_write(void);
int kora_devos_stride_delete(void);

// Daemons and cloud commands.
int kora_svc_devos_daemons_start(void);
int kora_svc_devos_daemons_kick(void);
int kora_svc_devos_ver_report_kick(void);
int kora_svc_devos_attach_update(uint32_t cnt, const GW_ATTACH_ATTR_S *attrs);
int kora_svc_devos_attach_get(uint8_t tp, GW_ATTACH_ATTR_S *out);
int kora_svc_devos_attach_set(uint8_t tp, const GW_ATTACH_ATTR_S *attr);
int kora_devos_set_sum_time(const char *text);
int kora_devos_mqc_reg(void);
int kora_devos_mqc_reset(void *root);
int kora_devos_mqc_summer_time(void *root);
int kora_devos_mqc_dynamic_cfg(void *root);
int kora_devos_mqc_sig_qry(void *root);
