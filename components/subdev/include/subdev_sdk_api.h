// Public sub-device API of the gateway layer: bind, unbind, reset and look up sub-devices, report
// their versions, and walk them. Texts handed in are borrowed for the call; records handed out
// stay readable at least 60 s after their device was deleted.
#pragma once

#include "subdev_bind.h"
#include "kora_svc_upgrade.h"
#include "subdev_core.h"
#include "subdev_sigmesh.h"

#include <stdint.h>

typedef struct {
    uint32_t tp;
    uint32_t uddd;
    uint32_t uddd2;
    const char *id;
    const char *pid;
    const char *fk;
    const char *ver;
    const subdev_attr *attr;
    uint32_t attr_num;
    int32_t oem;
    int32_t ver_flag;
    const char *uuid;
    int32_t ota_ch_zero;
} qx_gw_subdev_info;

typedef struct {
    uint32_t tp;
    uint32_t uddd;
    uint32_t uddd2;
    const char *id;
    const char *pid;
    const char *fk;
    const char *ver;
    const subdev_attr *attr;
    uint32_t attr_num;
    int32_t oem;
    const char *uuid;
    const char *mac;
    const char *dev_key;
    const subdev_bt_ext *bt_ext;
} qx_iot_subdev_info;

#define SUBDEV_TP_MAX 20

int kora_iot_gw_bind_dev_attr(uint8_t tp, uint32_t uddd, uint32_t uddd2, const char *id, const char *pk,
                              const char *ver, const subdev_attr *attr, uint32_t attr_num, int oem, const char *fk);
int kora_iot_gw_bind_dev_info(const qx_gw_subdev_info *info);
int kora_iot_subdev_bt_bind(uint8_t bind_type, const qx_iot_subdev_info *info);
int kora_iot_subdev_sigmesh_bind(uint8_t tp, uint32_t uddd, const char *id, const char *pk, const char *ver,
                                 const subdev_attr *attr, uint32_t attr_num, int oem, const char *fk,
                                 const char *mac, const char *uuid, const char *dev_key);
int kora_iot_subdev_ble_bind(uint8_t tp, uint32_t uddd, const char *id, const char *pk, const char *ver,
                             const subdev_attr *attr, uint32_t attr_num, int oem, const char *fk, const char *mac,
                             const char *uuid);
int kora_iot_gw_unbind_dev(const char *id);
int kora_iot_gw_reset_dev(const char *id);

int kora_iot_gw_subdev_update_versions(const char *id, const char *ver, const subdev_attr *attr, uint32_t attr_num,
                                       int force);
int kora_iot_gw_subdev_update_versions_flag(const char *id, const char *ver, const subdev_attr *attr,
                                            uint32_t attr_num, int force, int ver_flag);
int kora_iot_subdev_ver_resync(const char *id);

subdev_dev_if *kora_iot_get_dev_if(const char *id);
subdev_dev_if *kora_iot_dev_traversal(subdev_node **cursor);
int kora_iot_dev_traversal_cb(SUBDEV_TRAVERSE_REC_CB cb, void *data);
int kora_iot_dev_traversal_unbind_cb(SUBDEV_TRAVERSE_REC_CB cb, void *data);
int kora_iot_is_subdev_exist(const char *id);
uint32_t kora_iot_get_subdev_num(void);
uint32_t kora_iot_get_stored_subdev_num(void);
int kora_iot_set_subdev_max_cnt(uint32_t count);
int kora_iot_subdev_cache_dp_publish(const char *id);
int kora_iot_subdev_unsupported_op(const char *id, const char *mac, int value, int *out);
int kora_iot_beacon_get_dev_info(const char *id, subdev_beacon_auth *info);
// The callback told after a device's schema was updated; null is ignored, the first one wins.
typedef void (*SUBDEV_SCHEMA_UPD_CB)(const char *dev_id);
void kora_iot_reg_subdev_schema_upd_cb(SUBDEV_SCHEMA_UPD_CB cb);
SUBDEV_SCHEMA_UPD_CB subdev_get_schema_upd_cb(void);
// Forgets the gateway's own record so that the next request builds it again (tests).
void kora_iot_gw_dev_if_reset(void);
// A sub-device firmware download: in engineering mode through the engineering table's entry when
// one is registered, else the checked download of the upgrade service (the image reaches data_cb
// only after it passed its HMAC check).
int kora_iot_subdev_upgrade_download(const char *id, const ug_info *info, UG_DATA_CB data_cb, UG_FINISH_CB finish_cb,
                                     void *user, uint32_t report, uint32_t buf_size);

// Mesh network data (forwarded to the mesh module; a missing output is -2).
int kora_iot_sigmesh_set_net_info(const subdev_sigmesh_net_info *info);
int kora_iot_sigmesh_get_net_info(subdev_sigmesh_net_info *info);
int kora_iot_sigmesh_read_net_info(subdev_sigmesh_net_info *info);
int kora_iot_sigmesh_alloc_nodes(int count, subdev_sigmesh_nodes *out);
int kora_iot_sigmesh_get_source_node(uint16_t *node);
int kora_iot_sigmesh_get_auth_key(const char *id, subdev_sigmesh_auth_key *out);
int kora_iot_sigmesh_get_auth_key_v2(const char *id, const char *uuid_or_mac, subdev_sigmesh_auth_key *out);
int kora_iot_sigmesh_get_dev_keys(const char *id, subdev_sigmesh_dev_keys *out);
int kora_iot_sigmesh_get_bind_stat(const char *id, const char *text, int *bound);
int kora_iot_sigmesh_rept_bind_stat(const char *id, int result);
int kora_iot_sigmesh_rept_bind_stat_v2(const char *id, int result, const char *ext);

// Gives the gateway SDK start (the device-OS library below) the sub-device side it starts: the
// sub-device manager init, the online/offline notices and the heartbeat parameters. Called once
// before kora_iot_gw_enable.
void kora_iot_subdev_api_init(void);
