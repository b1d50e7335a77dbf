// What the engineering LAN agent needs of the engineering mode and of the layers above the LAN
// services: one table, filled at start by the engineering mode (network configuration) and the
// gateway manager. A handler whose slot is empty answers as when the service failed (-4).
#pragma once

#include <stdint.h>

struct cJSON;
struct dev_cntl_s;

typedef struct {
    // The engineering codec and smart frame.
    int (*unpack)(const uint8_t *data, uint32_t len, char **out); // the "3.3" data form: new JSON text
    int (*pack)(const char *text, uint32_t protocol, uint8_t **out, uint32_t *out_len);
    int (*dev_cmd_send)(struct cJSON *tree);      // takes the tree over; 0 when handed to the device
    char *(*dp_json_get)(struct dev_cntl_s *dev); // new text (pal_free) of the device's DP values
    int (*dp_query)(const struct cJSON *cid, const struct cJSON *dp_id);
    int (*scene_panel_send)(struct cJSON *tree); // takes the tree over
    int (*linkage_sync_check)(int mode, const struct cJSON *data, const char **err); // err: a fixed text
    int (*wifi_ap_set)(const char *ssid, const char *passwd);
    // The engineering folder (ends with a separator), state and files.
    const char *(*path_get)(void);
    int (*stat_set)(int stat);
    int (*sub_dev_list_save)(const char *text, uint32_t len);
    int (*gw_cntl_init_local)(void);
    int (*config_sync)(void); // empty: the default sync
    int (*config_sync_default)(void);
    int (*finished)(void);
    // The engineering callbacks: LAN upgrades, the Zigbee channel, the log file.
    int (*gw_lan_ug)(const void *ug_info);
    int (*dev_lan_ug)(const char *dev_id, const void *ug_info);
    int (*channel_set)(int channel);
    int (*channel_get)(int *channel);
    int (*log_path)(char *out, int cap);
    // The gateway's services.
    int (*gw_unactive)(int reset_type);
    int (*scene_exe_by_id)(const char *scene_id);
    int (*group_post)(struct cJSON *tree); // takes the tree over
    int (*scene_post)(struct cJSON *tree); // takes the tree over
    // Sub-devices: the count, a walk over (id, product key, bound), the online lists (arrays of
    // texts freed with pal_free), the software version, its update and the unbind.
    int (*dev_count)(void);
    void (*dev_walk)(void (*cb)(const char *id, const char *pid, int bound, void *arg), void *arg);
    int (*online_list)(char ***online, int *n_on, char ***offline, int *n_off);
    int (*dev_sw_ver)(const char *id, char *out, int cap);
    int (*dev_sw_ver_set)(const char *id, const char *ver); // stores the record; -6 unknown device
    int (*dev_remove)(const char *id);                      // the unbind
} lan_engr_cbs;

// Copies the slots that are set in cbs into the table (null clears it): each filler sets its own.
void lan_engr_cbs_register(const lan_engr_cbs *cbs);
// The table (a copy).
lan_engr_cbs lan_engr_cbs_get(void);
