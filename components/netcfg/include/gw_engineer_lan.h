// The engineering mode's side of the engineering LAN agent: the "3.3" data form of its LAN
// commands and reports, the engineering folder's helpers, and the start of the agent in place of
// the LAN control service.
#pragma once

#include <stdint.h>

struct sf_dp_cmd_desc;
struct cJSON;
struct dev_cntl_s;

// cmd 0 (LAN): 0 with a new buffer (pal_free) in the "3.3" form, encrypted under the local key;
// -1 another cmd; -2 null arguments.
int com_protocol_engr_pack(uint8_t cmd, const char *text, uint32_t flags, uint32_t protocol, uint8_t **out,
                           uint32_t *out_len);
// 0 with a new zero-terminated JSON text (pal_free); -2 null data or 14 bytes or fewer; -1 another
// cmd; else the cipher's or parser's code.
int com_protocol_engr_unpack(uint8_t cmd, const uint8_t *data, uint32_t len, char **out);

// The engineering folder, ending with a separator.
const char *util_engr_path_get(void);
// 0 (also without a get-channel callback), or its code.
int engr_zigbee_channel_get(int *channel);
// {"channel": number}: 0; -2 for bad JSON; the set-channel callback's code when it fails.
int engr_zigbee_channel_set(const char *text, uint32_t len);
// The local activation (gw_engineer_active_set): 2 starts the LAN modules, stores the working
// state 2 and tells the activation callback; other values do nothing. 0.
int util_engr_stat_set(int stat);
// Stores the station's name and password in the working state (network-configuration type 6),
// writes it and connects the station: 0, -2 without a name, or the failing step's code.
int kora_wifi_user_ap_set(const char *ssid, const char *passwd);
// Writes the text as "sub_dev.config" in the engineering folder: 0 or -1.
int util_engr_sub_dev_list_save(const char *text, uint32_t len);
// 0 with the file's text (freed with free), -1 no path, -2 unreadable, -3 no memory.
int util_engr_app_config_read(const char *path, char **out);
// Hands a command {source 0, JSON with "dps"} to the engineering DP handler: 0 when it took it.
int smart_frame_engr_dev_cmd_send(struct sf_dp_cmd_desc *req);
// A new text (pal_free) of the device's current data-point values, or null.
char *smart_frame_engr_dp_json_get(struct dev_cntl_s *dev);
// Reports the data points named (the gateway's own without "cid"): 0, or the engine's error.
int smart_frame_engr_dp_query(const struct cJSON *cid, const struct cJSON *dp_id);
// Hands a scene-panel command to the application's scene-panel callback (the tree is taken over).
int smart_frame_engr_scene_panel_send(struct cJSON *tree);

// Fills the engineering LAN agent's slots that engineering mode serves (codec, DP commands, files,
// the engineering callbacks: LAN upgrades, Zigbee channel, log file).
void gw_engineer_lan_cbs_register(void);

// Engineering mode's LAN step: fills the agent's and the cluster's engineering slots, brings the
// stored description's versions to engineering mode's, hands the sub-device manager its
// engineering hooks, registers the group and scene reply senders, switches the LAN control
// service off, starts the engineering LAN agent on its port with the cluster's extension
// commands, and repeats an earlier local activation. The agent's result; 0 at once
// outside engineering mode (the service not started as the engineering one).
int gw_engineer_pre_proc(void);
// The cluster's node-change hook in engineering mode: the node ids (26-byte entries) to every
// tool as {"reqType":"eng_lan_gw_node","data":{"num":N,"slaver_node":["id",...]}}, frame 64.
void engr_lan_gw_node_report(const char (*ids)[26], uint32_t num);
