// Records shared by the translation engine: a parsed translation file (its transition nodes and
// optional parts), the frames of the cluster side, and the two sides of one transition.
#pragma once

#include "smart_frame.h"

#include <stdint.h>

#define MATTER_FILE_KEY_LEN 64      // file key text with its terminator (at most 63 characters)
#define MATTER_NODE_KEY_LEN 34      // "%04X_%08X_%08X" (22 characters) with room to spare
#define MATTER_MFMT_LEN 100         // "MFmt" (at most 99 characters)
#define MATTER_EXP_DATA_LEN 256     // "Exp"."Data" (at most 255 characters)
#define MATTER_TRANS_LIST_MAX 100   // transition nodes per direction
#define MATTER_TRANS_KEY_SLOTS 256  // slots of a list's key index (a power of 2)
#define MATTER_SUBSCRIBE_MAX 50     // subscription groups
#define MATTER_FRAME_ATTR_MAX 100   // attributes of one frame
#define MATTER_DP_FRAMES_MAX 100    // frames built from one DP
#define MATTER_FRAME_DPS_MAX 100    // object (and raw) DPs from one frame, and in all
#define MATTER_FMT_PARAM_MAX 32     // parameters of a message format

// Sub-types of a node and kinds of a frame.
#define MATTER_STYPE_COMMAND 1
#define MATTER_STYPE_ATTRIBUTE 2
#define MATTER_STYPE_EVENT 3

// Rule list selectors.
#define MATTER_DIRECT_UP 0
#define MATTER_DIRECT_DOWN 1

// Directions of one rule.
#define MATTER_TRANS_DP_TO_FRAME 0
#define MATTER_TRANS_FRAME_TO_DP 1

// "DPType" values that mark a raw DP: in attribute rules and in command rules.
#define MATTER_DPTYPE_RAW_ATTR 5
#define MATTER_DPTYPE_RAW_CMD 255

// Expand types ("Exp"."EType"); 0: the node has no expand rule.
#define MATTER_EXP_ENUM_MAP 1
#define MATTER_EXP_BIT_MAP 2
#define MATTER_EXP_DP_DEFAULT 3
#define MATTER_EXP_MATH 4
#define MATTER_EXP_SUB_MAP 5
#define MATTER_EXP_HEX 6

// A parsed message format ("MFmt"): parameters in payload order, len the sum of all L.
typedef struct {
    uint8_t L;
    uint8_t T;
    uint8_t F;
} mt_param;

typedef struct {
    uint32_t num;
    uint32_t len;
    mt_param param[MATTER_FMT_PARAM_MAX];
    // Equal for equal format texts of one loaded file and never given to another text (0: none):
    // a report's attributes of one format are known to share it without comparing the texts.
    uint64_t text_id;
} mt_param_fmt;

// One rule of a translation file.
typedef struct {
    char key[MATTER_NODE_KEY_LEN]; // "%04X_%08X_%08X" of EPID, CID, SID
    uint16_t EPID;
    uint32_t CID;
    uint8_t SType;
    uint32_t SID;
    uint32_t Act;
    char MFmt[MATTER_MFMT_LEN];
    uint8_t MFmt_parsed;           // 1: MFmt_params holds MFmt parsed as numeric parameters
    mt_param_fmt MFmt_params;
    uint32_t MFmt_single_type;     // the "T" of a one-element MFmt (an attribute's value type), else 0
    uint32_t MFmt_total_len;       // the sum of MFmt's "L" values (0 when one lacks a numeric "L")
    uint32_t DPID;
    uint32_t DPType;
    uint32_t cluster_mtype;        // always 1
    uint32_t cluster_mname;        // function from DP to frame
    uint32_t dp_mtype;             // always 1
    uint32_t dp_mname;             // function from frame to DP
    uint32_t expand_type;          // 0: no expand rule
    char expand_data[MATTER_EXP_DATA_LEN];
} transition_node;

// The nodes of one direction in file order, with their match numbers beside them in arrays of
// their own, so that a rule search reads a few cache lines instead of every node.
typedef struct {
    uint8_t num;
    transition_node *node[MATTER_TRANS_LIST_MAX];
    uint32_t dpid[MATTER_TRANS_LIST_MAX]; // node[i]->DPID
    uint32_t sid[MATTER_TRANS_LIST_MAX];  // node[i]->SID
    uint32_t cid[MATTER_TRANS_LIST_MAX];  // node[i]->CID
    uint16_t ep[MATTER_TRANS_LIST_MAX];   // node[i]->EPID
    // Index of the nodes by (EPID, CID, SID): key_head[mt_trans_key_slot(...)] is 1 + the first
    // node of that slot, key_next[i] 1 + the next one after node i (0 ends), in list order.
    uint8_t key_head[MATTER_TRANS_KEY_SLOTS];
    uint8_t key_next[MATTER_TRANS_LIST_MAX];
    // The same by DP id: dp_head[id & 255], dp_next[i].
    uint8_t dp_head[256];
    uint8_t dp_next[MATTER_TRANS_LIST_MAX];
} trans_list;

// Slot of a node's (EPID, CID, SID) in its list's key index.
static inline uint32_t mt_trans_key_slot(uint16_t ep, uint32_t cid, uint32_t sid)
{
    uint32_t h = (sid * 0x9E3779B1u) ^ (cid * 0x85EBCA77u) ^ ((uint32_t)ep * 0xC2B2AE3Du);
    return (h ^ (h >> 15)) & (MATTER_TRANS_KEY_SLOTS - 1);
}

// Description of a Zigbee device ("MTDes").
typedef struct {
    uint32_t len;
    char *text; // len + 1 bytes, zero-terminated
} mt_des_text;

typedef struct {
    uint32_t AID;
    int8_t AType; // -1: none given
    union {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        mt_des_text *text; // types 12 to 19
    } dft;
} mt_des_attr;

typedef struct {
    uint8_t T;
    uint8_t L;
} mt_des_fmt_entry;

typedef struct {
    uint32_t CmdID;
    uint8_t fmt_num;
    mt_des_fmt_entry *fmt; // fmt_num (T, L) pairs
} mt_des_cmd;

typedef struct {
    uint32_t CID;
    uint8_t CType;
    uint32_t FMap;
    uint8_t attr_num;
    mt_des_attr *attrs;
    uint8_t icmd_num;
    mt_des_cmd *icmds;
    uint8_t ocmd_num;
    mt_des_cmd *ocmds;
} mt_des_cluster;

typedef struct {
    uint16_t EPID;
    uint16_t MTDevID;
    uint8_t cluster_num;
    mt_des_cluster *clusters;
} mt_des_ep;

typedef struct {
    char dev_id[26];
    uint8_t ep_num;
    char *basic;
    mt_des_ep *eps;
} mt_des;

// Subscriptions ("SList").
typedef struct {
    uint16_t EPID;
    uint32_t CID;
    uint32_t SID;
} subscribe_member;

typedef struct {
    uint32_t member_num; // "Cnt"
    uint16_t Min;
    uint16_t Max;
    uint8_t SType;
    subscribe_member member[];
} subscribe_node;

typedef struct {
    uint32_t num;
    subscribe_node *node[MATTER_SUBSCRIBE_MAX];
} subscribe_list;

// Read table ("MTRT"): one block of the count and its entries.
typedef struct {
    uint8_t AType;
    uint16_t EPID;
    uint32_t CID;
    uint32_t AID;
    char AName[16];
} read_table_entry;

typedef struct {
    uint32_t num; // "MTRTNum"
    read_table_entry entry[];
} read_table;

// One parsed translation file. A record is never changed once it is in the file map: lookups
// share it and each holds one reference (refs), given back with kora_dp_eng_file_node_free.
typedef struct {
    char file_key[MATTER_FILE_KEY_LEN];
    uint16_t VID;
    uint16_t MPID;
    uint8_t power_source; // 255: unknown
    char KPID[17];
    char FVer[16];
    char EVer[16];
    mt_des *des;
    subscribe_list *sub_list;
    char *pro_data;
    read_table *rd_table;
    trans_list down_list;
    trans_list up_list;
    uint32_t refs;
} MATTER_DP_T;

// One frame of the cluster side. The frame owns dev_id (when set), fmt and msg.
typedef struct {
    char *dev_id;
    void *reserved;
    uint32_t cid;
    uint16_t ep;
    uint8_t subTp;
    uint32_t cmd;
    uint32_t aNum;
    uint32_t evt;
    uint32_t aid[MATTER_FRAME_ATTR_MAX];
    uint32_t alen[MATTER_FRAME_ATTR_MAX];
    uint32_t atype[MATTER_FRAME_ATTR_MAX];
    uint32_t action;
    uint16_t msg_len;
    char *fmt;
    uint8_t *msg;
} matter_frame;

// A list of frames sized by its maker: frames[] has room for matter_frame_cap pointers, and
// nothing is appended beyond it.
typedef struct {
    uint32_t matter_frame_num;
    uint32_t matter_frame_cap;
    matter_frame *frames[];
} matter_frame_list;

// A raw DP produced from frames.
typedef struct {
    uint8_t dpid;
    uint32_t len;
    uint8_t *data;
} mt_raw_dp_record;

// The DP side of one transition.
typedef struct {
    uint8_t type; // DP_PROP_TP_E
    DP_VALUE_U value;
} mt_obj_value;

typedef struct {
    int32_t len;
    uint8_t data[];
} mt_raw_blob;

#define MT_TRANS_DP_OBJ 0
#define MT_TRANS_DP_RAW 1

typedef struct {
    mt_obj_value *mt_obj_dp;
    mt_raw_blob *raw;
    uint32_t type; // MT_TRANS_DP_OBJ or MT_TRANS_DP_RAW
} mt_trans_dp;

// The frame side of one transition. payload_len -1: payload holds a 4-byte sub id.
#define MT_DATA_SUB_ID (-1)
typedef struct {
    uint8_t *payload;
    int32_t payload_len;
} mt_data;

// A built-in transition function: direction MATTER_TRANS_DP_TO_FRAME or MATTER_TRANS_FRAME_TO_DP,
// fmt the rule's "MFmt".
typedef int (*mt_trans_func)(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);

// A user transition function: from DP to frame src is the mt_trans_dp and dst the mt_data, from
// frame to DP the other way round. It may change the DP id.
typedef int (*mt_user_trans_func)(const char *dev_id, uint8_t *dpid, void *src, void *dst);
