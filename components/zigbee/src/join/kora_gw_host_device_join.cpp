// Zigbee host: the join table and the interview of joining devices (Basic attributes, endpoints,
// descriptors, device-type probes, hand-over of the join record, the supervisor's repeats).
// Identification and the state-6 work live in kora_gw_host_device_join_ident.cpp.
#include "kora_gw_host_device_join.h"

#include "kora_z3_attr.h"
#include "kora_z3_dev_join.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// Keeps a linked list of joining devices and moves each entry through its dev_status steps: Basic
// attributes, the extra 0xFFC0 read, endpoints, descriptors, a type probe and the binding. Answers
// arrive through the hooks set at the end, find their entry by EUI text or node id, and set the
// next state. kora_gw_host_join_supervisor has to run periodically, as it repeats unanswered
// reads, drives the binding and deletes entries that got stuck. The hand-over needs both
// basic_complete and cSpcFlag, which different answers set. The list has no lock of its own, so
// calls into it must not overlap.
z3_join_table_entry *s_head = nullptr;
int s_num = 0;

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

// repeat_due and the timeout of the bind state measure from step_time. A step that moves the
// interview on stamps the entry, otherwise the supervisor would repeat a read too early.
void stamp(z3_join_table_entry *e) { e->dev_if.step_time = now_s(); }

// Gives eight zero bytes when the stored text does not parse, so the caller's buffer is filled in
// either case.
void eui_of(const z3_join_table_entry *e, uint8_t eui[8])
{
    if (kora_gw_host_eui_parse(e->dev_if.EuiStr, eui) != 0)
        memset(eui, 0, 8);
}

z3_join_table_entry *entry_of(const uint8_t eui64[8])
{
    char id[17];
    kora_gw_host_eui_text(eui64, id);
    return get_dev_z3_table(id);
}

// A read with the probes' retries: a failed send is tried again after 100 ms, at most three times.
int probe_read(z3_join_table_entry *e, uint8_t ep, uint16_t cluster, const uint16_t *attrs, uint8_t n)
{
    uint8_t eui[8];
    eui_of(e, eui);
    // The first send is not counted, so up to four sends and 300 ms of sleep can pass in the
    // caller's thread. Z3_SEND_MAX_MESSAGE_LIMIT ends the retries at once. The status of the last
    // send is returned.
    int st = kora_gw_host_zcl_read_attr(eui, ep, e->dev_if.nodeId, cluster, attrs, n);
    for (int i = 1; i <= 3 && st != 0 && st != Z3_SEND_MAX_MESSAGE_LIMIT; i++) {
        PR_ERR(" Error:globa read basic error,status = %d, after 100ms will send:%d.", st, i);
        pal_system_sleep(100);
        st = kora_gw_host_zcl_read_attr(eui, ep, e->dev_if.nodeId, cluster, attrs, n);
    }
    return st;
}

// The first endpoint in table order that lists the cluster wins. ep_out may be null and is written
// only on a match.
bool ep_lists_cluster(const z3_join_table_entry *e, uint16_t cluster, uint8_t *ep_out)
{
    uint8_t n = e->dev_if.ucEndNum > Z3_JOIN_MAX_EP ? Z3_JOIN_MAX_EP : e->dev_if.ucEndNum;
    for (uint8_t i = 0; i < n; i++)
        for (int j = 0; j < Z3_JOIN_MAX_CLUSTER; j++)
            if (e->dev_if.cluster[i][j] == cluster) {
                if (ep_out)
                    *ep_out = e->dev_if.endpoint[i];
                return true;
            }
    return false;
}

// dst must hold 33 bytes: clearing them all and copying at most 32 keeps the text terminated. src
// needs n readable bytes (32 at most), since memcpy does not stop at a NUL.
void copy_text(char *dst, const char *src, size_t n)
{
    memset(dst, 0, 33);
    if (n > 32)
        n = 32;
    memcpy(dst, src, n);
}

// Hand-over after the probe or the descriptors (state 5 to 6).
int hand_over(z3_join_table_entry *e)
{
    // The state is set first because the record sent is dev_if itself, status included. Leaving
    // the probe state also keeps a later answer from handing the same entry over again.
    e->dev_if.dev_status = Z3_JOIN_ST_BIND;
    return kora_gw_host_dev_bind_send((uint8_t *)&e->dev_if, 1);
}

void trace_line(int err, uint16_t node, const char *id)
{
    PR_NOTICE("%s | %s | P:%u | %s | ERR:%d |[ nodeId:0x%04x, devId:%s ]", "SUB_DEV", "ZB_ADD_HOST", 4u,
              "zb_host_fast_dev_join", err, node, id);
}

// The position in this array is also the attribute's bit in ucFullBasicFlag:
// z3_telink_ReadBasicInfo skips entry k when bit k is set. Reordering it means reordering the
// Z3_BASIC_ flags that basic_state1 sets.
const uint16_t k_basic_attrs[6] = {0x0004, 0x0000, 0x0001, 0x0005, 0x0007, 0xFFFE};

} // namespace

// ---- Join table ----

z3_join_table_entry *get_dev_z3_table(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR(" Error: Param is null.");
        return nullptr;
    }
    // The lengths must be equal before the case-blind compare, so a shorter id cannot match as a
    // prefix. The pointer returned leads into the list and is dead once the entry is deleted.
    size_t n = strlen(dev_id);
    for (z3_join_table_entry *e = s_head; e; e = e->next)
        if (strlen(e->dev_if.EuiStr) == n && strncasecmp(e->dev_if.EuiStr, dev_id, n) == 0) {
            PR_DEBUG("get_dev_z3_table: dev:%s, status:%d.", dev_id, (int)e->dev_if.dev_status);
            return e;
        }
    return nullptr;
}

// New entries are put at the head, so if two entries carry the same short address the newer one is
// found.
z3_join_table_entry *get_dev_z3_table_by_nodeid(uint16_t node_id)
{
    PR_DEBUG(" Waring: get_dev_z3_table_by_nodeid nodeid 0x%04x.", node_id);
    for (z3_join_table_entry *e = s_head; e; e = e->next)
        if (e->dev_if.nodeId == node_id) {
            PR_DEBUG(" find nodeid:0x%04x, status:%d.", node_id, (int)e->dev_if.dev_status);
            return e;
        }
    return nullptr;
}

// Copies the record, so the caller's may live on the stack. Duplicates are not looked for here:
// callers search with get_dev_z3_table first. The entry belongs to the list and is freed by
// del_dev_z3_table or the table reset.
z3_join_table_entry *add_dev_z3_table(const z3_dev_join_info *rec)
{
    if (!rec) {
        PR_ERR("add_dev_z3_table param is null.");
        return nullptr;
    }
    z3_join_table_entry *e = (z3_join_table_entry *)calloc(1, sizeof(*e));
    if (!e) {
        PR_ERR(" Malloc error.");
        return nullptr;
    }
    memcpy(&e->dev_if, rec, sizeof(e->dev_if));
    e->next = s_head;
    s_head = e;
    s_num++;
    PR_DEBUG(" NOTE: add new dev, now table num = %d.", s_num);
    return e;
}

// Returns 0 both when an entry was removed and when none had this id; -1 means a null id only.
// After the call no pointer to the entry may be used.
int del_dev_z3_table(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR(" Param is null.");
        return -1;
    }
    size_t n = strlen(dev_id);
    // pp points at the link that leads to the entry, so removing the head and removing a later
    // entry are the same assignment.
    for (z3_join_table_entry **pp = &s_head; *pp; pp = &(*pp)->next) {
        z3_join_table_entry *e = *pp;
        if (strlen(e->dev_if.EuiStr) == n && strncasecmp(e->dev_if.EuiStr, dev_id, n) == 0) {
            PR_DEBUG("will delete temp join table:%s, status:%d.", dev_id, (int)e->dev_if.dev_status);
            *pp = e->next;
            free(e);
            s_num--;
            return 0;
        }
    }
    return 0;
}

void kora_gw_host_join_table_reset(void)
{
    while (s_head) {
        z3_join_table_entry *e = s_head;
        s_head = e->next;
        free(e);
    }
    s_num = 0;
}

int kora_gw_host_join_table_count(void) { return s_num; }
z3_join_table_entry *kora_gw_host_join_table_head(void) { return s_head; }

// ---- Basic reads ----

uint8_t kora_gw_host_basic_endpoint_get(const z3_join_table_entry *e)
{
    uint8_t ep = 0;
    return e && ep_lists_cluster(e, 0x0000, &ep) ? ep : 0;
}

// Sends the first Basic read and its repeats. reset is 1 when a join or rejoin starts the read and
// 0 from the supervisor, whose retry count has to keep growing for the entry to reach its limit.
int z3_telink_ReadBasicInfo(const uint8_t eui64[8], z3_join_table_entry *e, int reset)
{
    if (!eui64 || !e)
        return -1;
    uint8_t ep = kora_gw_host_basic_endpoint_get(e);
    // Before the descriptors are in, no endpoint is known for the Basic cluster, so the read goes
    // to 0xFF, the Zigbee broadcast endpoint.
    if (ep == 0)
        ep = 0xFF;
    PR_DEBUG("read basic info: nodeId[0x%04x] Endpoint[0x%x].", e->dev_if.nodeId, ep);
    int st = 0;
    // Only attributes still missing are asked for here, each in a frame of its own. The loop goes
    // on after a failed send, and st keeps the status of the last failure.
    if (e->dev_if.read_singly) {
        for (int k = 0; k < 6; k++) {
            if (e->dev_if.ucFullBasicFlag & (1u << k))
                continue;
            int r = kora_gw_host_zcl_read_attr(eui64, ep, e->dev_if.nodeId, 0x0000, &k_basic_attrs[k], 1);
            if (r != 0) {
                PR_ERR(" Error: globa read basic error,ERRstatus = 0x%x.", r);
                st = r;
            }
        }
    } else {
        st = kora_gw_host_zcl_read_attr(eui64, ep, e->dev_if.nodeId, 0x0000, k_basic_attrs, 6);
        if (st != 0)
            PR_ERR(" Error: globa read basic error,ERRstatus = 0x%x.", st);
    }
    // The state moves on even when the send failed: the supervisor repeats reads in the BASIC
    // state, while in NEW it does nothing.
    if (e->dev_if.dev_status == Z3_JOIN_ST_NEW) {
        e->dev_if.dev_status = Z3_JOIN_ST_BASIC;
        stamp(e);
    }
    if (reset)
        e->dev_if.retry_cnt = 0;
    return st;
}

// Asks for the single attribute 0xFFC0. The caller must already have set the FFC0 state, because
// that is what routes the answer to basic_state2.
int kora_gw_host_read_basic_extra(const uint8_t eui64[8], z3_join_table_entry *e, int reset)
{
    if (!eui64 || !e)
        return -1;
    uint8_t ep = kora_gw_host_basic_endpoint_get(e);
    if (ep == 0)
        ep = 0xFF;
    PR_DEBUG("read basic attributes:0xFFC0 nodeId[0x%04x] Endpoint[0x%x].", e->dev_if.nodeId, ep);
    const uint16_t a = 0xFFC0;
    int st = kora_gw_host_zcl_read_attr(eui64, ep, e->dev_if.nodeId, 0x0000, &a, 1);
    if (st != 0)
        PR_ERR(" Error: globa read basicExtra error,ERRstatus = 0x%x.", st);
    stamp(e);
    if (reset)
        e->dev_if.retry_cnt = 0;
    return st;
}

// Finds where the model part starts in a combined text: the index after the second underscore
// behind a known prefix, or 0 when there is none. With "_VN12_ab_XY" the search starts at 3, meets
// underscores at 5 and 8 and returns 9; basic_state2 then takes "_VN12_ab" as manufacturer and
// "XY" as model.
int kora_gw_host_manu_name_split(const char *text, int len)
{
    if (!text || len <= 0)
        return 0;
    int start = 0;
    if (strncmp(text, "_QXST", 5) == 0 || strncmp(text, "_QXZB", 5) == 0)
        start = 5;
    else if (strncmp(text, "KORATEC-", 8) == 0 || strncmp(text, "KORA-TEC", 8) == 0)
        start = 8;
    else if (strncmp(text, "_VN", 3) == 0)
        start = 3;
    int seen = 0;
    for (int i = start; start && i < len && text[i]; i++)
        if (text[i] == '_' && ++seen == 2) {
            // An underscore with nothing behind it would give an empty model, so this counts as a
            // format error.
            if (i + 1 >= len || !text[i + 1])
                break;
            return i + 1;
        }
    PR_ERR("koraManuName = %s format error!", text);
    return 0;
}

// ---- Device announce, rejoin, endpoints, descriptors ----

int kora_z3_FastDevJoinCb_handle(const uint8_t eui64[8], uint16_t node_id)
{
    // Short address 0x0000 belongs to the coordinator itself, so such an announce is no joining
    // device.
    if (!eui64 || node_id == 0) {
        PR_DEBUG("rev gw msg, don't handle.");
        return -1;
    }
    char id[17];
    kora_gw_host_eui_text(eui64, id);
    PR_DEBUG(" Fast dev join: %s.nodeId:0x%04x.", id, node_id);
    z3_join_table_entry *e = get_dev_z3_table(id);
    if (!e) {
        z3_dev_join_info rec;
        memset(&rec, 0, sizeof(rec));
        snprintf(rec.EuiStr, sizeof(rec.EuiStr), "%s", id);
        e = add_dev_z3_table(&rec);
    }
    if (!e) {
        PR_ERR(" Error:param is null.");
        trace_line(-1, node_id, id);
        return -1;
    }
    // A repeated announce finds its entry and does not start the interview over; it only brings
    // the new short address. Later reads are addressed with this value, so it is refreshed in any
    // state.
    e->dev_if.nodeId = node_id;
    if (e->dev_if.dev_status == Z3_JOIN_ST_NEW) {
        PR_DEBUG("SPC_TAG:%s %d", "kora_z3_FastDevJoinCb_handle", __LINE__);
        z3_telink_ReadBasicInfo(eui64, e, 1);
        PR_DEBUG("SPC_TAG:%s %d", "kora_z3_FastDevJoinCb_handle", __LINE__);
    }
    // Not reached by a fresh entry, which has just gone to BASIC. It serves a device that
    // announces itself again while its endpoint list is still awaited.
    if (e->dev_if.dev_status == Z3_JOIN_ST_EP)
        pal_zigbee_host_dev_join_standard_procedure(0, node_id, id);
    trace_line(0, node_id, id);
    return 0;
}

// Splits on the rejoin list. A listed device runs through the announce path and needs only its
// Basic attributes; any other is put back to NEW and read again from the start.
int kora_gw_host_join_rejoin_handle(const uint8_t eui64[8], uint16_t node_id)
{
    if (!eui64)
        return -1;
    char id[17];
    kora_gw_host_eui_text(eui64, id);
    z3_join_table_entry *e = get_dev_z3_table(id);
    if (kora_gw_host_rejoin_find(id)) {
        if (!e) {
            z3_dev_join_info rec;
            memset(&rec, 0, sizeof(rec));
            snprintf(rec.EuiStr, sizeof(rec.EuiStr), "%s", id);
            // host_flag marks the entry as temporary: kora_gw_host_basic_rsp_handle deletes it
            // once the Basic attributes are complete, so no endpoint or bind step follows.
            rec.host_flag = 1;
            if (!add_dev_z3_table(&rec))
                return -1;
        }
        return kora_z3_FastDevJoinCb_handle(eui64, node_id);
    }
    if (!e) {
        z3_dev_join_info rec;
        memset(&rec, 0, sizeof(rec));
        snprintf(rec.EuiStr, sizeof(rec.EuiStr), "%s", id);
        e = add_dev_z3_table(&rec);
        if (!e)
            return -1;
    }
    e->dev_if.nodeId = node_id;
    // z3_telink_ReadBasicInfo moves the state to BASIC only from NEW, so an entry found in a later
    // state has to be set back first.
    e->dev_if.dev_status = Z3_JOIN_ST_NEW;
    e->dev_if.retry_cnt = 0;
    z3_telink_ReadBasicInfo(eui64, e, 1);
    return 0;
}

int kora_gw_host_active_ep_handle(const uint8_t eui64[8], uint8_t count, const uint8_t *endpoints)
{
    char id[17] = {0};
    if (eui64)
        kora_gw_host_eui_text(eui64, id);
    PR_DEBUG(" active ep cb: %s.", id);
    // The check has to come before the copy below, since endpoint holds Z3_JOIN_MAX_EP bytes. An
    // answer that is too long is refused whole and not shortened.
    if (count > Z3_JOIN_MAX_EP) {
        PR_ERR(" Error: endpoint num is too big.epNum = %u.", count);
        return -1;
    }
    z3_join_table_entry *e = eui64 ? get_dev_z3_table(id) : nullptr;
    if (!e || (count && !endpoints)) {
        PR_ERR(" Error: sZ3TableTemp is null.");
        return -1;
    }
    // A late or repeated answer is acknowledged with 0 but changes nothing, so it cannot pull an
    // entry back from a later step.
    if (e->dev_if.dev_status != Z3_JOIN_ST_EP) {
        PR_DEBUG(" Waring: dev_status=%d.", (int)e->dev_if.dev_status);
        return 0;
    }
    stamp(e);
    e->dev_if.ucEndNum = count;
    memset(e->dev_if.endpoint, 0, sizeof(e->dev_if.endpoint));
    memcpy(e->dev_if.endpoint, endpoints, count);
    e->dev_if.dev_status = Z3_JOIN_ST_DESC;
    return 0;
}

// The index found here is the device's slot for devid, profileId, cluster and the bit in
// ep_desc_mask. An endpoint missing from the active endpoint list gives -1.
static int endpoint_index(const z3_join_table_entry *e, uint8_t ep)
{
    PR_DEBUG(" ucEndPoint = %x.", ep);
    for (int i = 0; i < e->dev_if.ucEndNum && i < Z3_JOIN_MAX_EP; i++) {
        PR_DEBUG(" sZ3TableTemp->dev_if.ucEnd[%d] = %x.", i, e->dev_if.endpoint[i]);
        if (e->dev_if.endpoint[i] == ep)
            return i;
    }
    return -1;
}

int kora_gw_host_simple_desc_handle(const z3_simple_desc *d)
{
    if (!d)
        return -1;
    char id[17];
    kora_gw_host_eui_text(d->eui64, id);
    PR_DEBUG(" nodeEui64str = %s.", id);
    PR_DEBUG(" deviceId = 0x%x.", d->device_id);
    PR_DEBUG(" nodeId = 0x%x.", d->node_id);
    PR_DEBUG(" endpoint = 0x%x.", d->endpoint);
    z3_join_table_entry *e = get_dev_z3_table(id);
    if (!e) {
        PR_ERR(" Error:table is null.");
        return -1;
    }
    z3_dev_join_info *r = &e->dev_if;
    if (r->dev_status == Z3_JOIN_ST_DESC) {
        int i = endpoint_index(e, d->endpoint);
        if (i < 0) {
            PR_ERR(" Error:don't suspport diffrent devid in the same device.");
            return -1;
        }
        stamp(e);
        r->retry_cnt = 0;
        r->devid[i] = d->device_id;
        r->profileId[i] = d->profile_id;
        r->ep_desc_mask |= 1u << i;
        r->nodeId = d->node_id;
        memcpy(r->cluster[i], d->cluster, sizeof(r->cluster[i]));
        e->cluster_num[i] = d->cluster_num < Z3_JOIN_MAX_CLUSTER ? d->cluster_num : Z3_JOIN_MAX_CLUSTER;
        // One bit per endpoint: with three endpoints all is 0b111, and after slots 0 and 2 the
        // mask is 0b101, so the third descriptor is still awaited. A repeated descriptor sets the
        // same bit again and is not counted twice. The case for 32 avoids a shift by the full
        // width, which C++ leaves undefined.
        uint32_t all = r->ucEndNum >= 32 ? 0xFFFFFFFFu : ((1u << r->ucEndNum) - 1);
        if ((r->ep_desc_mask & all) != all) {
            PR_DEBUG(" Ssimple descriptor respones continue.");
            return 0;
        }
        PR_DEBUG(" Simple descriptor respones finish.");
        r->dev_status = Z3_JOIN_ST_PROBE;
    }
    // A fast join skips the type probe and goes straight to the bind state, sending the record
    // through its own message.
    if (r->isFastJoin) {
        r->dev_status = Z3_JOIN_ST_BIND;
        kora_gw_host_dev_desc_send((const uint8_t *)r);
        return 0;
    }
    // A result of 1 means the probe takes care of cSpcFlag itself, now or when its answer comes.
    // For any other result no answer is waited for, so the special step is closed here.
    if (kora_gw_host_dev_type_probe(e) != 1)
        r->cSpcFlag = 1;
    // The state is tested again because the socket probe may already have handed the entry over
    // inside the call above.
    if (r->basic_complete && r->cSpcFlag && r->dev_status == Z3_JOIN_ST_PROBE)
        hand_over(e);
    return 0;
}

// ---- Basic answers ----

namespace {

// Serves a Basic answer from a device without a join entry. A version found in it goes into the
// online refresh; a readable 0xFFE6 is sent as nine bytes, the EUI in 0 to 7 and the first value
// byte in 8.
void online_refresh(const z3_zcl_msg *msg, const uint8_t *payload, uint16_t len)
{
    uint8_t ver = 0;
    int has_ver = kora_gw_host_basic_ver_get(&ver, payload, len, msg->cmd_id, nullptr) == 0;
    uint8_t mcu[Z3_ATTR_VAL_MAX];
    int32_t ml = 0;
    if (kora_z3_GetAttributerVal(payload, len, 0xFFE6, mcu, sizeof(mcu), &ml, msg->cmd_id) == 0 && ml >= 1) {
        uint8_t p[9];
        memcpy(p, msg->eui64, 8);
        p[8] = mcu[0];
        kora_gw_host_msg_send_data(HOST_MSG_MCU_VER, p, sizeof(p));
    }
    kora_z3_DevOnlineFresh(msg, has_ver, ver, 0, 0, 0, msg->lqi);
}

void basic_complete(z3_join_table_entry *e)
{
    e->dev_if.basic_complete = 1;
    stamp(e);
    e->dev_if.retry_cnt = 0;
}

// Walks the records of a read response: attribute id in two bytes, low byte first, then the status
// and, only on success, type and value. The bytes 00 00 00 20 03 mean attribute 0x0000, status 0,
// type 0x20 and value 3; with used 1 the next record starts at 5.
void basic_state1(z3_join_table_entry *e, const uint8_t *payload, uint16_t len)
{
    z3_dev_join_info *r = &e->dev_if;
    uint16_t off = 0;
    while (off < len) {
        if (len - off < 3)
            break;
        const uint8_t *p = payload + off;
        uint16_t attr = (uint16_t)(p[0] | p[1] << 8);
        PR_DEBUG("usAttrbuterId = 0x%04x, uStatus = %d.", attr, p[2]);
        // A record with an error status ends after its three bytes. It sets no flag, so the
        // attribute still counts as missing.
        if (p[2] != 0) {
            off += 3;
            continue;
        }
        // The value is measured against the bytes left before it is decoded, because the decoding
        // call below is given no length. A value cut off by the end of the frame ends the walk,
        // and what was stored before it stays.
        if (len - off < 4 || attributer_analysis_function2(p + 4, len - off - 4, p[3], nullptr) < 0)
            break;
        uint8_t v[Z3_ATTR_VAL_MAX + 1];
        memset(v, 0, sizeof(v));
        int32_t used = 0;
        uint8_t kind = 0;
        attributer_analysis_function(p + 4, p[3], v, &used, &kind);
        PR_DEBUG("attributer analysis: datatype = 0x%x, iLen = %d.", p[3], used);
        bool ok = kind != Z3_ATTR_KIND_ERR;
        switch (attr) {
        case 0x0000:
            r->zclver = v[0];
            r->ucFullBasicFlag |= Z3_BASIC_ZCL_VER;
            PR_DEBUG("zclver = 0x%x.", r->zclver);
            break;
        case 0x0001:
            r->appVer = v[0];
            r->ucFullBasicFlag |= Z3_BASIC_APP_VER;
            PR_DEBUG("appVer = 0x%x.", r->appVer);
            break;
        case 0x0004:
            memset(r->manuName, 0, sizeof(r->manuName));
            // The buffer v is one byte longer than the largest value and cleared, so the text ends
            // in a NUL even when it fills the space. On a decoding error the name stays empty but
            // its flag is set.
            if (ok)
                copy_text(r->manuName, (const char *)v, strnlen((const char *)v, (size_t)used));
            r->ucFullBasicFlag |= Z3_BASIC_MANU_NAME;
            PR_DEBUG("manuName = %s.", r->manuName);
            break;
        case 0x0005:
            memset(r->modeId, 0, sizeof(r->modeId));
            if (ok)
                copy_text(r->modeId, (const char *)v, strnlen((const char *)v, (size_t)used));
            r->ucFullBasicFlag |= Z3_BASIC_MODEL_ID;
            PR_DEBUG("modeId = %s.", r->modeId);
            break;
        case 0x0007:
            r->power_source = v[0];
            r->ucFullBasicFlag |= Z3_BASIC_POWER_SRC;
            PR_DEBUG("power_source = 0x%x.", r->power_source);
            break;
        case 0xFFFE:
            r->resetFactoryFlag = v[0];
            r->ucFullBasicFlag |= Z3_BASIC_RESET_FLAG;
            PR_DEBUG("report_status = 0x%x.", r->resetFactoryFlag);
            break;
        default:
            PR_DEBUG("Waring: don't support attributer id : 0x%04x.", attr);
            break;
        }
        if (!ok)
            break; // the value's size is unknown: nothing after it can be read
        off = (uint16_t)(off + used + 4);
    }
    // Only the first attribute of the list came back, so the device is taken as one that answers a
    // single attribute per frame. From then on z3_telink_ReadBasicInfo asks for the missing ones
    // one by one.
    if (r->ucFullBasicFlag == Z3_BASIC_MANU_NAME)
        r->read_singly = 1;
    const uint8_t five = Z3_BASIC_MANU_NAME | Z3_BASIC_ZCL_VER | Z3_BASIC_APP_VER | Z3_BASIC_MODEL_ID |
                         Z3_BASIC_POWER_SRC;
    // No read is sent from here: the entry stays in BASIC and the supervisor's next repeat asks
    // for what is missing. 0xFFFE is not among the five and is not waited for. Without read_singly
    // the first answer is enough, whatever it contained.
    if (r->read_singly && (r->ucFullBasicFlag & five) != five) {
        PR_DEBUG("ucFullBasicFlag: 0x%x.", r->ucFullBasicFlag);
        return;
    }
    // For such a manufacturer name the 0xFFC0 read is left out. The state stays BASIC, which the
    // caller still treats as ready for identification.
    if (kora_z3_is_kora_dev(r->manuName)) {
        basic_complete(e);
        return;
    }
    if (r->read_singly)
        PR_DEBUG("ucFullBasicFlag: 0x%x.", r->ucFullBasicFlag);
    // The state changes before the read is sent, so the answer is handled by basic_state2 whenever
    // it arrives.
    r->dev_status = Z3_JOIN_ST_FFC0;
    uint8_t eui[8];
    eui_of(e, eui);
    kora_gw_host_read_basic_extra(eui, e, 1);
}

// Looks at the first record only, as the request named one attribute. An answer with another
// attribute id leaves the entry waiting in the FFC0 state.
void basic_state2(z3_join_table_entry *e, const uint8_t *payload, uint16_t len)
{
    z3_dev_join_info *r = &e->dev_if;
    if (len >= 3) {
        uint16_t attr = (uint16_t)(payload[0] | payload[1] << 8);
        if (attr != 0xFFC0) {
            PR_DEBUG("Waring: don't support attributer id : 0x%04x.", attr);
        } else if (payload[2] != 0) {
            r->ucFullBasicFlag |= Z3_BASIC_FFC0;
            PR_DEBUG("Cannot support Basic attributes:0xFFC0. node_id: 0x%x.", r->nodeId);
        } else {
            // Any answer ends the Basic interview; only a well-formed kit text replaces the names.
            r->ucFullBasicFlag |= Z3_BASIC_FFC0;
            uint8_t v[Z3_ATTR_VAL_MAX + 1];
            memset(v, 0, sizeof(v));
            int32_t used = 0;
            // Starting from the error kind means a record that is cut short or cannot be measured
            // leaves both names as basic_state1 stored them.
            uint8_t kind = Z3_ATTR_KIND_ERR;
            if (len >= 4 && attributer_analysis_function2(payload + 4, len - 4, payload[3], nullptr) >= 0)
                attributer_analysis_function(payload + 4, payload[3], v, &used, &kind);
            const char *t = (const char *)v;
            int n = (int)strnlen(t, sizeof(v) - 1);
            if (kind != Z3_ATTR_KIND_ERR && n > 0 && kora_z3_is_kora_dev(t)) {
                int s = kora_gw_host_manu_name_split(t, n);
                // s - 1 leaves out the underscore between the two parts. A text without a model
                // part gives 0 and changes neither name.
                if (s > 0) {
                    copy_text(r->manuName, t, (size_t)(s - 1));
                    copy_text(r->modeId, t + s, (size_t)(n - s));
                    PR_DEBUG("koraManuName = %s.", r->manuName);
                    PR_DEBUG("koraModeId = %s.", r->modeId);
                }
            }
        }
    }
    if (r->ucFullBasicFlag & Z3_BASIC_FFC0)
        basic_complete(e);
    PR_DEBUG("ucFullBasicFlag : 0x%04x.", r->ucFullBasicFlag);
}

} // namespace

// Drives the interview up to the endpoint step. Each answer is parsed according to the state, and
// once basic_complete is set the device is either dropped as a rejoin or identified and sent on.
// It returns -1 for a sender without a join entry, after refreshing its online state.
int kora_gw_host_basic_rsp_handle(z3_zcl_msg *msg, const uint8_t *payload, uint16_t len)
{
    if (!msg || (len && !payload))
        return -1;
    z3_join_table_entry *e = nullptr;
    if (kora_gw_host_eui64_is_zero(msg->eui64)) {
        e = get_dev_z3_table_by_nodeid(msg->node_id);
        if (!e) {
            PR_DEBUG("Waring: nodeid:0x%04x table is null.Don't send.", msg->node_id);
            return 0;
        }
        // The address is written back into the message, so the dispatcher's later report names the
        // sender too.
        eui_of(e, msg->eui64);
    } else {
        e = entry_of(msg->eui64);
    }
    if (!e) {
        online_refresh(msg, payload, len);
        return -1;
    }
    z3_dev_join_info *r = &e->dev_if;
    // From the hand-over on, a Basic answer serves as a sign of life and no longer changes the
    // record.
    if (r->dev_status == Z3_JOIN_ST_BIND)
        kora_z3_DevOnlineFresh(msg, 0, 0, 0, 0, 0, msg->lqi);
    PR_DEBUG("dev:%s current dev type = 0x%x.", r->EuiStr, (int)r->dev_status);
    if (r->dev_status == Z3_JOIN_ST_BASIC)
        basic_state1(e, payload, len);
    else if (r->dev_status == Z3_JOIN_ST_FFC0)
        basic_state2(e, payload, len);
    if (r->basic_complete && r->host_flag == 1) {
        PR_DEBUG(" Waring: dev: %s is rejoin and read basic complete,delete dev", r->EuiStr);
        // The id is copied because r points into the entry that the next call frees, while the
        // rejoin list still needs the text afterwards.
        char id[34];
        memcpy(id, r->EuiStr, sizeof(id));
        del_dev_z3_table(id);
        kora_gw_host_rejoin_remove(id);
        return 0;
    }
    // Both states count, since basic_complete can be reached with or without the 0xFFC0 read. The
    // test also keeps a late Basic answer from sending an entry back to the endpoint step.
    bool early = r->dev_status == Z3_JOIN_ST_BASIC || r->dev_status == Z3_JOIN_ST_FFC0;
    if (r->basic_complete && early) {
        // An identified device is announced with its version and product id already here, before
        // its endpoints are known. One that is not identified goes through the same next steps
        // without this message.
        if (kora_gw_host_manu_identify(e)) {
            char ver[16];
            kora_gw_host_ver_text(r->uddd, r->appVer, ver);
            memset(r->version, 0, sizeof(r->version));
            // At most sizeof(version) - 1 bytes are copied into the cleared field, so the version
            // stays terminated.
            memcpy(r->version, ver, strnlen(ver, sizeof(r->version) - 1));
            PR_DEBUG("uddd:0x%04x, sw_ver:%s, pid:%s.", r->uddd, r->version, r->product_id);
            kora_gw_host_dev_bind_send((uint8_t *)r, 1);
        }
        r->dev_status = Z3_JOIN_ST_EP;
        if (r->isFastJoin)
            pal_zigbee_host_device_table_force_update(0, r->nodeId, r->EuiStr);
        r->retry_cnt = 0;
        pal_zigbee_host_dev_join_standard_procedure(0, r->nodeId, r->EuiStr);
    }
    return 0;
}

// Offers a read response to the join step of its cluster first. A nonzero result means the join
// did not use it, for example because the sender has no entry or is not in its probe step, and the
// frame is then sent up as a normal report. The return value is 0 in all cases.
int kora_gw_host_read_rsp_dispatch(z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len)
{
    if (!msg)
        return 0;
    int rc = 0;
    if (cluster != 0x0000 && kora_gw_host_eui64_is_zero(msg->eui64)) {
        // A sender the device table does not know yet: its join-table entry names it.
        z3_join_table_entry *e = get_dev_z3_table_by_nodeid(msg->node_id);
        if (e)
            eui_of(e, msg->eui64);
    }
    switch (cluster) {
    case 0x0000:
        kora_gw_host_basic_rsp_handle(msg, payload, len);
        // Basic answers reach the report path only with a manufacturer code; ordinary ones end in
        // the join handling above.
        if (msg->manufacturer_code != 0)
            kora_gw_host_zcl_report_send(msg, payload, len, msg->cmd_id);
        return 0;
    case 0x0102:
        rc = kora_gw_host_window_cover_rsp(msg, cluster, payload, len);
        break;
    case 0x0406:
        rc = kora_gw_host_occupancy_rsp(msg, cluster, payload, len);
        break;
    case 0x0500:
        rc = kora_gw_host_ias_zone_rsp(msg, cluster, payload, len);
        break;
    case 0x0B04:
        rc = kora_gw_host_socket_measure_rsp(msg, cluster, payload, len);
        break;
    default:
        PR_DEBUG("Waring: other cluster id: 0x%04x.", cluster);
        return 0;
    }
    if (rc != 0)
        kora_gw_host_zcl_report_send(msg, payload, len, msg->cmd_id);
    return 0;
}

// The answer is not matched to one request: seq is only logged, and every cluster slot at 1 moves
// to 2 unless its endpoint is already at 2. An error status moves them as well, so one refused
// binding does not hold up the entry.
int kora_gw_host_bind_rsp_handle(const uint8_t eui64[8], uint8_t seq, uint8_t status)
{
    z3_join_table_entry *e = eui64 ? entry_of(eui64) : nullptr;
    if (!e)
        return -1;
    if (status != 0)
        PR_ERR(" Dev %s bind error.SeqNum:%d, status:0x%x.", e->dev_if.EuiStr, seq, status);
    for (int i = 0; i < Z3_JOIN_MAX_EP; i++) {
        if (e->ucEpBindEnd[i] == 2)
            continue;
        for (int j = 0; j < Z3_JOIN_MAX_CLUSTER; j++)
            if (e->ucBindState[i][j] == 1)
                e->ucBindState[i][j] = 2;
    }
    return 0;
}

// Deleting is harmless when the device has no join entry, and the two reports depend on
// app_deleted alone, not on whether an entry existed.
int kora_gw_host_dev_leave_handle(const uint8_t eui64[8], int app_deleted)
{
    if (!eui64)
        return 0;
    char id[17];
    kora_gw_host_eui_text(eui64, id);
    PR_DEBUG("************ reset, del dev ***************");
    PR_DEBUG(" nodeEuistr = %s, app del: %s.", id, app_deleted ? "true" : "false");
    PR_DEBUG(" Del dev table.");
    del_dev_z3_table(id);
    if (!app_deleted) {
        // A device that left on its own: it is reported gone (0x1012) and then its leave report
        // (0x1002) has the gateway side unbind it, as a removal by the cloud would.
        kora_gw_host_dev_left_send(id, 0);
        kora_gw_host_dev_leave_rpt_send(eui64);
    }
    return 0;
}

// ---- Device-type probes ----

int kora_gw_host_socket_measure_read(z3_join_table_entry *e)
{
    static const uint16_t meas[] = {0x050B, 0x0600, 0x0601, 0x0602, 0x0603, 0x0604, 0x0605, 0x0801, 0x0802, 0x0803};
    static const uint16_t meter[] = {0x0000, 0x0301, 0x0302, 0x0303};
    // Both reads are sent even if the first one fails, and the first failure is the one returned.
    // The last arguments, 10 and 4, must follow the lengths of the two arrays.
    int st = probe_read(e, 1, 0x0B04, meas, 10);
    int st2 = probe_read(e, 1, 0x0702, meter, 4);
    return st ? st : st2;
}

int kora_gw_host_window_cover_read(z3_join_table_entry *e)
{
    static const uint16_t a[] = {0x0000, 0x0008, 0x0017};
    return probe_read(e, 1, 0x0102, a, 3);
}

int kora_gw_host_ias_zone_read(z3_join_table_entry *e)
{
    static const uint16_t a[] = {0x0000, 0x0001};
    return probe_read(e, 1, 0x0500, a, 2);
}

int kora_gw_host_occupancy_read(z3_join_table_entry *e, uint8_t endpoint)
{
    static const uint16_t a[] = {0x0001};
    return probe_read(e, endpoint, 0x0406, a, 1);
}

int kora_gw_host_door_lock_read(z3_join_table_entry *e)
{
    static const uint16_t a[] = {0x0000, 0x0001, 0x0012, 0x0013, 0x0021, 0x0023,
                                 0x0024, 0x0025, 0x0030, 0x0031, 0x0034};
    return probe_read(e, 1, 0x0101, a, 11);
}

// Returns 1 on both paths, so the caller leaves cSpcFlag alone: either an answer will set it, or
// it is set here and the hand-over is tried at once.
int kora_gw_host_socket_probe(z3_join_table_entry *e)
{
    if (ep_lists_cluster(e, 0x0B04, nullptr)) {
        PR_DEBUG(" Socket measure dev.");
        kora_gw_host_socket_measure_read(e);
        return 1;
    }
    // Nothing to measure: the record goes over as it is.
    e->dev_if.cSpcFlag = 1;
    kora_gw_host_join_spc_finish(e);
    return 1;
}

// Reads on the endpoint that lists 0x0406, while the other probes use endpoint 1. The result 0
// means nothing was sent and no answer is to be waited for.
int kora_gw_host_occupancy_probe(z3_join_table_entry *e)
{
    uint8_t ep = 0;
    if (!ep_lists_cluster(e, 0x0406, &ep))
        return 0;
    PR_DEBUG(" Occupancy sensor dev, ep:0x%x.", ep);
    kora_gw_host_occupancy_read(e, ep);
    return 1;
}

// Picks the probe by the device id of the first endpoint slot only. It returns 1 when the probe
// itself settles the special step and 0 when the caller may close it.
int kora_gw_host_dev_type_probe(z3_join_table_entry *e)
{
    if (!e)
        return 0;
    z3_dev_join_info *r = &e->dev_if;
    PR_DEBUG(" Profiled = 0x%04x, devid = 0x%04x, status = 0x%02x, flag = 0x%02x.", r->profileId[0], r->devid[0],
             (int)r->dev_status, r->cSpcFlag);
    // A finished probe is not sent again when another descriptor arrives.
    if (r->cSpcFlag)
        return 0;
    switch (r->devid[0]) {
    case 0x0009:
    case 0x0051:
        stamp(e);
        r->retry_cnt = 0;
        return kora_gw_host_socket_probe(e);
    case 0x0202:
        stamp(e);
        r->retry_cnt = 0;
        kora_gw_host_window_cover_read(e);
        return 1;
    case 0x0402:
    case 0x0403:
        stamp(e);
        r->retry_cnt = 0;
        kora_gw_host_ias_zone_read(e);
        return 1;
    // The lock's attributes are requested, but the result 0 means the hand-over does not wait for
    // them.
    case 0x000A:
        kora_gw_host_door_lock_read(e);
        return 0;
    case 0x0101:
        return kora_gw_host_occupancy_probe(e);
    default:
        PR_DEBUG(" Waring: Don't spc devid: 0x%04x.", r->devid[0]);
        return 0;
    }
}

// The meeting point of the two halves of the interview. It returns 0 only when this call handed
// the entry over; 1 means a half is still missing or the entry is not in the probe state.
int kora_gw_host_join_spc_finish(z3_join_table_entry *e)
{
    if (e && e->dev_if.basic_complete && e->dev_if.cSpcFlag && e->dev_if.dev_status == Z3_JOIN_ST_PROBE) {
        hand_over(e);
        return 0;
    }
    return 1;
}

namespace {

// need_state5 only adds the log line; the state itself is checked in probe_answer_entry.
z3_join_table_entry *probe_entry(const z3_zcl_msg *msg, bool need_state5)
{
    z3_join_table_entry *e = msg ? entry_of(msg->eui64) : nullptr;
    if (!e) {
        PR_ERR(" Error: dev is not found.");
        return nullptr;
    }
    if (need_state5)
        PR_DEBUG(" dev:%s.", e->dev_if.EuiStr);
    return e;
}

// One attribute of a read response into a 32-byte buffer; false (logged) when absent.
bool probe_attr(const uint8_t *payload, uint16_t len, uint16_t attr, uint8_t v[32], int32_t *vl)
{
    // Clearing the buffer first makes a value shorter than expected read as zero in its upper
    // bytes. The 0x01 below is the ZCL command id of a read attributes response.
    memset(v, 0, 32);
    if (kora_z3_GetAttributerVal(payload, len, attr, v, 32, vl, 0x01) != 0) {
        PR_ERR(" Error: sokcet get attrribute:%x.", attr);
        return false;
    }
    return true;
}

// Maps a zone type to the small number kept in ucType, or -1 when it is not in the table. Two zone
// types may share a number: 0x0115 and 0x002C both give 5.
int zone_type_map(uint16_t zt)
{
    static const struct {
        uint16_t zone;
        uint8_t type;
    } k[] = {{0x000D, 0}, {0x0015, 1}, {0x0028, 2}, {0x002A, 3}, {0x002B, 4},  {0x0115, 5},
             {0x002C, 5}, {0x002D, 6}, {0x0225, 7}, {0x8001, 9}, {0x8002, 11}, {0x8003, 10}};
    for (const auto &m : k)
        if (m.zone == zt)
            return m.type;
    return -1;
}

} // namespace

// Walks the same record layout as basic_state1, but only attribute 0x0001 has an effect. The state
// is not checked on entry; the closing kora_gw_host_join_spc_finish does that and, when it hands
// nothing over, the -1 lets the dispatcher report the frame upwards.
int kora_gw_host_ias_zone_rsp(const z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len)
{
    (void)cluster;
    z3_join_table_entry *e = probe_entry(msg, false);
    if (!e)
        return -1;
    z3_dev_join_info *r = &e->dev_if;
    PR_DEBUG(" current dev type = 0x%x.", (int)r->dev_status);
    uint16_t off = 0;
    while (payload && off + 3 <= len) {
        const uint8_t *p = payload + off;
        uint16_t attr = (uint16_t)(p[0] | p[1] << 8);
        PR_DEBUG("usAttrbuterId = 0x%04x, uStatus = %d.", attr, p[2]);
        if (p[2] != 0) {
            off += 3;
            continue;
        }
        if (off + 4 > len || attributer_analysis_function2(p + 4, len - off - 4, p[3], nullptr) < 0)
            break;
        uint8_t v[Z3_ATTR_VAL_MAX + 1];
        memset(v, 0, sizeof(v));
        int32_t used = 0;
        uint8_t kind = 0;
        attributer_analysis_function(p + 4, p[3], v, &used, &kind);
        PR_DEBUG(" attributer analysis: datatype = 0x%x, iLen = %d.", p[3], used);
        if (kind == Z3_ATTR_KIND_ERR)
            break;
        if (attr == 0x0000) {
            PR_DEBUG(" zone state =  0x%x.", v[0]);
        } else if (attr == 0x0002) {
            PR_DEBUG(" ucZoneStatus =  0x%02x.", v[0]);
        } else if (attr == 0x0001) {
            // Low byte first: the value bytes 15 00 give 0x0015, which the table turns into type
            // 1.
            uint16_t zt = (uint16_t)(v[0] | v[1] << 8);
            PR_DEBUG(" ucZoneType =  0x%02x.", zt);
            int t = zone_type_map(zt);
            // The answer is consumed with 0, and cSpcFlag stays as it was, so an unknown zone type
            // does not complete the probe.
            if (t < 0) {
                PR_WARN(" Waring: don't support zone type : 0x%02x.", zt);
                return 0;
            }
            r->ucType = (uint8_t)t;
            r->ucIsTypeVaild = 1;
            r->cSpcFlag = 1;
        } else {
            PR_DEBUG(" Waring: don't support attributer id : 0x%04x.", attr);
        }
        off = (uint16_t)(off + used + 4);
    }
    if (kora_gw_host_join_spc_finish(e) != 0)
        return -1;
    PR_DEBUG(" Waring: Join process.");
    return 0;
}

namespace {

// The join entry a type probe's answer is for: null with *rc -1 when none, 1 when the entry is not
// in its probe step (the answer is ignored).
z3_join_table_entry *probe_answer_entry(const z3_zcl_msg *msg, int *rc)
{
    z3_join_table_entry *e = probe_entry(msg, true);
    if (!e) {
        *rc = -1;
        return nullptr;
    }
    // A plug or cover that is already past its probe answers normal reads too; 1 makes the
    // dispatcher pass them on as reports.
    if (e->dev_if.dev_status != Z3_JOIN_ST_PROBE) {
        *rc = 1;
        return nullptr;
    }
    return e;
}

// The probe found the device's type: it is kept and the interview's special step ends.
void probe_typed(z3_join_table_entry *e, uint8_t type)
{
    e->dev_if.ucType = type;
    e->dev_if.ucIsTypeVaild = 1;
    e->dev_if.cSpcFlag = 1;
    kora_gw_host_join_spc_finish(e);
}

} // namespace

int kora_gw_host_socket_measure_rsp(const z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len)
{
    (void)cluster;
    int rc = 0;
    z3_join_table_entry *e = probe_answer_entry(msg, &rc);
    if (!e)
        return rc;
    uint8_t v[32];
    int32_t vl = 0;
    // Types a plug by its overload current in whole units, the raw value divided by the device's
    // own divisor. 16000 with a divisor of 1000 gives 16, above 15, so type 1; 15900 gives 15
    // after integer division, so type 0. If either attribute is missing the entry keeps waiting.
    if (!probe_attr(payload, len, 0x0802, v, &vl))
        return 1;
    int16_t over = (int16_t)(v[0] | v[1] << 8);
    PR_DEBUG(" iACCurOverLodadVal = %d.", over);
    if (!probe_attr(payload, len, 0x0603, v, &vl))
        return 1;
    uint16_t div = (uint16_t)(v[0] | v[1] << 8);
    PR_DEBUG("iACCurDivisor = %d.", div);
    // A divisor of 0 gives no current scale: such a plug counts as a plain one.
    probe_typed(e, div != 0 && over / (int)div > 15 ? 1 : 0);
    return 0;
}

int kora_gw_host_window_cover_rsp(const z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len)
{
    (void)cluster;
    int rc = 0;
    z3_join_table_entry *e = probe_answer_entry(msg, &rc);
    if (!e)
        return rc;
    uint8_t v[32];
    int32_t vl = 0;
    if (!probe_attr(payload, len, 0x0000, v, &vl))
        return 1;
    PR_DEBUG("cWinCoverType = %d.", v[0]);
    // A missing position is not an error: 255 lies outside 0 to 100 and leads to type 0, while a
    // position such as 40 gives type 1.
    uint8_t pos = probe_attr(payload, len, 0x0008, v, &vl) ? v[0] : 255;
    PR_DEBUG(" cWinCoverPos = %d.", pos);
    // The mode is only logged, but its absence still returns before the type is set.
    if (!probe_attr(payload, len, 0x0017, v, &vl))
        return 1;
    PR_DEBUG(" cWinCoverMode = 0x%x.", v[0]);
    probe_typed(e, pos <= 100 ? 1 : 0);
    return 0;
}

int kora_gw_host_occupancy_rsp(const z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len)
{
    (void)cluster;
    int rc = 0;
    z3_join_table_entry *e = probe_answer_entry(msg, &rc);
    if (!e)
        return rc;
    uint8_t v[32];
    int32_t vl = 0;
    if (!probe_attr(payload, len, 0x0001, v, &vl))
        return 1;
    PR_DEBUG(" cOccupancySensorType = %d.", v[0]);
    // Sensor types 0, 1 and 2 become 2, 3 and 4 in ucType.
    if (v[0] <= 2) {
        probe_typed(e, (uint8_t)(v[0] + 2));
    } else {
        e->dev_if.ucIsTypeVaild = 1;
        e->dev_if.cSpcFlag = 1;
        PR_DEBUG("UnsupportType = %d.", v[0]);
    }
    return 0;
}

// ---- Supervisor ----

namespace {

// Leaves the second of the stamp and the one after it free: stamped at 100, a repeat is due from
// 102 on. Since it tests for inequality, a clock set back makes the repeat due instead of blocking
// it.
bool repeat_due(const z3_dev_join_info *r, uint32_t t) { return t != r->step_time && t != r->step_time + 1; }

// Repeats are counted even when the send failed, so a device that cannot be reached still runs
// into the limit.
void count_repeat(z3_dev_join_info *r, uint32_t t)
{
    r->retry_cnt++;
    r->step_time = t;
}

void repeat_line(const z3_dev_join_info *r, const char *what)
{
    PR_WARN("device join Waring: Repeat %s: %s, status = %d, num = %d.", what, r->EuiStr, (int)r->dev_status,
            r->retry_cnt);
}

void probe_repeat(z3_join_table_entry *e)
{
    switch (e->dev_if.devid[0]) {
    case 0x0402:
    case 0x0403:
        kora_gw_host_ias_zone_read(e);
        break;
    case 0x0051:
        kora_gw_host_socket_measure_read(e);
        break;
    case 0x0202:
        kora_gw_host_window_cover_read(e);
        break;
    case 0x0101:
        // No endpoint lists the cluster, so no answer can come; the flag keeps later passes from
        // probing again.
        if (!kora_gw_host_occupancy_probe(e))
            e->dev_if.cSpcFlag = 1;
        break;
    default:
        break;
    }
}

// The entry's state action: 1 deletes it, 2 ends the pass, 0 goes on.
int state_action(z3_join_table_entry *e, uint32_t t, int *last)
{
    z3_dev_join_info *r = &e->dev_if;
    uint8_t eui[8];
    switch (r->dev_status) {
    case Z3_JOIN_ST_BASIC:
    case Z3_JOIN_ST_FFC0:
    case Z3_JOIN_ST_PROBE:
        // The limit is checked before the time, so an entry over it is deleted on the next pass
        // without waiting for another repeat. Answers that advance the interview set retry_cnt
        // back to 0.
        if (r->retry_cnt > Z3_JOIN_REPEAT_MAX)
            return 1;
        if (!repeat_due(r, t))
            return 0;
        eui_of(e, eui);
        if (r->dev_status == Z3_JOIN_ST_BASIC) {
            repeat_line(r, "z3_telink_ReadBasicInfo");
            if (!r->basic_complete)
                *last = z3_telink_ReadBasicInfo(eui, e, 0);
        } else if (r->dev_status == Z3_JOIN_ST_FFC0) {
            repeat_line(r, "kora_gw_host_read_basic_extra");
            *last = kora_gw_host_read_basic_extra(eui, e, 0);
        } else {
            repeat_line(r, "kora_gw_host_dev_type_probe");
            if (!r->cSpcFlag)
                probe_repeat(e);
        }
        count_repeat(r, t);
        return 0;
    // These two states are only held against the limit: nothing is sent and nothing is counted
    // here.
    case Z3_JOIN_ST_EP:
    case Z3_JOIN_ST_DESC:
        return r->retry_cnt > Z3_JOIN_REPEAT_MAX ? 1 : 0;
    case Z3_JOIN_ST_BIND:
        // The three steps run in order, and a result of 0 ends the pass. The TX power write is
        // therefore reached only when the bind step returns nonzero, and the last write only when
        // both have.
        if (!(*last = kora_gw_host_dev_bind_step(e)))
            return 2;
        if (!(*last = kora_gw_host_tx_power_write(e)))
            return 2;
        if (!(*last = kora_gw_host_encrypt_ack_write(e)))
            return 2;
        // With send_status 2 and no step left to do, the entry is finished and removed: stamped at
        // 100, it goes at 104.
        return r->send_status == 2 && t > r->step_time + 3 ? 1 : 0;
    default:
        return 0;
    }
}

} // namespace

// Runs one pass over the table and returns the status of the last repeated read or bind step, or 0
// if none ran. It is the only place where waiting entries time out, so an entry whose device falls
// silent stays until this is called.
int kora_gw_host_join_supervisor(void)
{
    // One time value serves the whole pass. After a restart, entries whose read was already
    // repeated carry this same time as their stamp and are not due again.
    uint32_t t = now_s();
    int last = 0;
restart:
    for (z3_join_table_entry *e = s_head; e; e = e->next) {
        z3_dev_join_info *r = &e->dev_if;
        int act = state_action(e, t, &last);
        if (act == 1) {
            PR_WARN("device join Waring: del dev table: %s, status = %d.", r->EuiStr, (int)r->dev_status);
            char id[34];
            memcpy(id, r->EuiStr, sizeof(id));
            del_dev_z3_table(id);
            // The entry and its next pointer are gone, so the walk has to begin again at the head.
            goto restart;
        }
        // While send_status is 1, reserved1072 counts passes, not seconds, so the waiting time
        // depends on how often the supervisor is called.
        if (r->send_status == 1) {
            r->reserved1072++;
            if (r->reserved1072 > Z3_JOIN_BIND_WAIT_MAX) {
                PR_WARN("device join Waring: Will del dev: %s, status = %d.", r->EuiStr, (int)r->dev_status);
                char id[34];
                memcpy(id, r->EuiStr, sizeof(id));
                // The node id is saved before the deletion because r points into the freed entry,
                // and the delete request still needs it.
                uint16_t node = r->nodeId;
                del_dev_z3_table(id);
                // Delete request: the id text, then the node id at 18 for a device the device
                // table does not hold yet.
                uint8_t del[22];
                memset(del, 0, sizeof(del));
                memcpy(del, id, 16);
                memcpy(del + 18, &node, 2);
                pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)del);
                goto restart;
            }
            // On passes 100, 200 and so on the bind message is sent again. send_status is cleared
            // before the call and the counter is kept, so repeats do not extend the total wait.
            if (r->reserved1072 % 100 == 0) {
                PR_WARN("device join Waring: Repeat z3_telink_SendBindQuestToQx: %s, status = %d, num = %d.",
                        r->EuiStr, (int)r->dev_status, (int)r->reserved1072);
                r->send_status = 0;
                kora_gw_host_dev_bind_send((uint8_t *)r, 0);
            }
        }
        // Checked after the send wait above, so an entry that ends the pass still has its waiting
        // counted.
        if (act == 2)
            break;
    }
    return last;
}

// ---- Upward table of the host ----

namespace {

// 0xFFFF stands for an unknown device; in Zigbee it is a broadcast address and not the short
// address of any device.
uint16_t hook_node_id(const char *dev_id)
{
    z3_join_table_entry *e = dev_id ? get_dev_z3_table(dev_id) : nullptr;
    return e ? e->dev_if.nodeId : 0xFFFF;
}

// A buffer that is too small gets a shortened but terminated id, and the result is still 0.
int hook_dev_id(uint16_t node_id, char *out, size_t cap)
{
    z3_join_table_entry *e = get_dev_z3_table_by_nodeid(node_id);
    if (!e || !out || cap == 0)
        return -1;
    snprintf(out, cap, "%s", e->dev_if.EuiStr);
    return 0;
}

// The interview's steps as the host's framework callbacks reach them.
int hook_new_device(const uint8_t rec56[56]) { return kora_gw_host_simple_desc_handle((const z3_simple_desc *)rec56); }

int hook_device_removed(const uint8_t eui64[8], bool app_deleted)
{
    return eui64 ? kora_gw_host_dev_leave_handle(eui64, app_deleted) : 0;
}

// Reports 0 to the framework even when the answer was refused; the reason is visible in the log
// only.
int hook_active_ep(const uint8_t eui64[8], uint8_t count, const uint8_t *endpoints)
{
    kora_gw_host_active_ep_handle(eui64, count, endpoints);
    return 0;
}

// The announce of a known device after its rejoin (the host's double join): a device the rejoin
// hook has just listed only re-reads its Basic attributes, any other starts its interview again.
int hook_join_restart(const char *dev_id, uint16_t node_id)
{
    uint8_t eui[8];
    if (!dev_id || kora_gw_host_eui_parse(dev_id, eui) != 0)
        return -1;
    return kora_gw_host_join_rejoin_handle(eui, node_id);
}

} // namespace

// Writes only the join members, so the other hooks in h keep what they held. The functions must be
// in place before the framework delivers its first join event, or the interview gets no answers.
void kora_gw_host_join_core_hooks_fill(KORA_GW_HOST_CORE_HOOKS_S *h)
{
    if (!h)
        return;
    h->join_supervisor = kora_gw_host_join_supervisor;
    // A lambda without captures converts to a plain function pointer. It gives 1 as long as the
    // table holds any entry, whatever its state.
    h->join_pending = [] { return s_head ? 1 : 0; };
    h->join_table_clear = kora_gw_host_join_table_reset;
    h->join_table_node_id = hook_node_id;
    h->join_table_dev_id = hook_dev_id;
    h->join_new_device = hook_new_device;
    h->join_device_removed = hook_device_removed;
    h->join_read_attr_rsp = kora_gw_host_read_rsp_dispatch;
    h->join_active_ep_rsp = hook_active_ep;
    h->join_bind_rsp = kora_gw_host_bind_rsp_handle;
    h->fast_join = kora_z3_FastDevJoinCb_handle;
    h->join_restart = hook_join_restart;
    h->join_write_rsp = kora_gw_host_join_write_rsp_handle;
}
