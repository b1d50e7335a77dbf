// Group and scene commands from the cloud and the LAN, their replies, the execution of a stored
// group scene, and the DPs of group (multicast) and scene transport types.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define GRP_SCE_SRC_LAN 0
#define GRP_SCE_SRC_MQ 1

#define PRO_GRP_OPER 202
#define PRO_GRP_OPER_RET 203
#define PRO_SCE_OPER 204
#define PRO_SCE_OPER_RET 205
#define PRT_DEV_LC_SENCE_EXEC 206
#define LAN_FR_GRP_OPER 208
#define GRP_SCE_DFT_DEV_ID "FFFFFFFFFFFFFFFF"
#define GRP_SCE_OPER_FAILED "scene oper failed"
#define GRP_SCE_GID_LEN_MAX 5 // group and scene ids: decimal texts of 0 to 65535
#define GRP_SCE_SID_LEN_MAX 5

// A group or scene operation: its source and the command object (the handler frees both).
typedef struct {
    uint8_t src;
    cJSON *cmd;
} grp_sce_cmd_req;

// A reply hook: result 0 with the reply text, or -1 with an empty text for a failed command.
typedef void (*GRP_SCE_REPLY_CB)(int result, uint8_t src, const char *text);
typedef struct {
    GRP_SCE_REPLY_CB scene_reply;
    GRP_SCE_REPLY_CB group_reply;
} grp_sce_reply_cbs;

// Copy the request and run its handler on the component's temporary pool: 0, or -3 no memory
// (the caller keeps its command then).
int send_grp_oper_cmd(const grp_sce_cmd_req *req);
int send_scene_oper_cmd(const grp_sce_cmd_req *req);
// The handlers themselves (the pool's work): take over req and its command.
void group_scene_cmd_group_handle(grp_sce_cmd_req *req);
void group_scene_cmd_scene_handle(grp_sce_cmd_req *req);
// Replaces the reply hooks: 0; -2 when either is missing; -3 no memory.
int group_scene_cmd_reply_cbs_register(const grp_sce_reply_cbs *cbs);
// Executes the stored group scene: the scene callback's result, -2 without a scene callback.
int group_scene_cmd_exec(const char *grp_id, const char *sce_id);
// DPs of a command with "ctype" 2 (multicast to "mbid") and 3 (staged for the next scene store):
// 0, or -8 for a command without a device of its own or without "mbid".
int group_scene_cmd_mnc_dp(uint16_t dpid, const cJSON *cmd);
int group_scene_cmd_scene_dp(uint16_t dpid, const cJSON *cmd);
// Registers the transport types 2 and 3 with the DP engine. 0 or its code.
int group_scene_cmd_init(void);
// Registers the cloud protocols 204, 206 and 202. 0.
int group_scene_mq_init(void);
int group_scene_mq_scene_oper(cJSON *root);
int group_scene_mq_scene_exec(cJSON *root);
int group_scene_mq_grp_oper(cJSON *root);
// Drops the reply hooks (tests).
void group_scene_cmd_deinit(void);
