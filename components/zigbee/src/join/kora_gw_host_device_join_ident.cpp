// Zigbee host: the kit product identification from the Basic manufacturer name and model, and the
// work of interview state 6 (binding, Configure Reporting, the tx-power and safe-mode writes).
#include "kora_gw_host_device_join.h"

#include "kora_z3_dev_join.h"
#include "pal_log.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

namespace {

// The rows the kit publishes with the scheme; the rest of the catalogue is product data.
const z3_join_model_row k_ability_model[] = {
    {0x2000800, "VK0602", ""}, {0x1000900, "QX0A01", ""}, {0x1000903, "QX0A02", ""}, {0x1000904, "QX0A03", ""}};
const z3_join_model_map_row k_model_map[] = {{"S2100-E700-010-3101", "S2100-3101"}};
const char *const k_need_bind[] = {"Bosch"};

const z3_join_catalogue k_default = {
    nullptr, 0, nullptr, 0, k_ability_model, 4, nullptr, 0, k_model_map, 1, nullptr, 0, nullptr, 0, k_need_bind, 1,
};
const z3_join_catalogue *s_cat = &k_default;

bool starts(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

bool rexense(const char *m) { return !strcmp(m, "REXENSE") || !strcmp(m, "REXENS") || !strcmp(m, "SEC"); }

// Every row is compared; a later match overrides an earlier one.
bool lookup(const z3_join_model_row *rows, int n, const char *key, uint32_t *uddd, char *pid)
{
    bool found = false;
    for (int i = 0; rows && i < n; i++)
        if (rows[i].model && !strcmp(rows[i].model, key)) {
            *uddd = rows[i].uddd;
            if (pid)
                snprintf(pid, 17, "%s", rows[i].pid ? rows[i].pid : "");
            found = true;
        }
    return found;
}

bool listed(const char *const *list, int n, const char *s)
{
    for (int i = 0; list && i < n; i++)
        if (list[i] && !strcmp(list[i], s))
            return true;
    return false;
}

int not_identified(z3_dev_join_info *r)
{
    r->isFastJoin = 0;
    return 0;
}

bool reset_answered(const z3_dev_join_info *r) { return (r->ucFullBasicFlag & Z3_BASIC_RESET_FLAG) != 0; }

} // namespace

const z3_join_catalogue *kora_gw_host_join_catalogue_default(void) { return &k_default; }
void kora_gw_host_join_catalogue_set(const z3_join_catalogue *cat) { s_cat = cat ? cat : &k_default; }

uint8_t kora_z3_hexchar_upper_value(char c)
{
    if (c >= '0' && c <= '9')
        return (uint8_t)(c - '0');
    if (c >= 'A' && c <= 'F')
        return (uint8_t)(c - 'A' + 10);
    return 255;
}

uint8_t kora_z3_hexchar_value(char c)
{
    if (c >= 'a' && c <= 'f')
        return (uint8_t)(c - 'a' + 10);
    uint8_t v = kora_z3_hexchar_upper_value(c);
    return v == 255 ? 0 : v;
}

int kora_z3_manu_ability_parse(const char *name, char *pid, int pid_cap, uint8_t ability[8])
{
    if (!name || !starts(name, "_VN"))
        return 0;
    size_t n = strlen(name);
    if (n < 16 || n > 32)
        return 0;
    size_t i = 3;
    while (i < n && kora_z3_hexchar_upper_value(name[i]) != 255)
        i++;
    size_t digits = i - 3;
    if (digits > 11 || i >= n || name[i] != '_')
        return 0;
    const char *p = name + i + 1;
    if ((int)strlen(p) > pid_cap)
        return 0;
    uint8_t ab[8];
    memset(ab, 0, sizeof(ab));
    for (size_t k = 0; k < digits; k++)
        ab[k / 2] |= (uint8_t)(kora_z3_hexchar_upper_value(name[3 + k]) << (k % 2 ? 4 : 0));
    if (ability)
        memcpy(ability, ab, 8);
    if (pid)
        snprintf(pid, (size_t)pid_cap + 1, "%s", p);
    return 1;
}

int kora_z3_ability_bit_get(const uint8_t *ability, int n)
{
    if (!ability || n < 0 || n >= 16)
        return 0;
    return ability[n / 8] >> (n % 8) & 1;
}

int kora_z3_manu_ability_bit_get(const char *name, int n)
{
    if (n < 0 || n >= 16 || !kora_z3_manu_ability_parse(name, nullptr, 16, nullptr))
        return 0;
    uint8_t d = kora_z3_hexchar_upper_value(name[3 + n / 4]);
    return d == 255 ? 0 : d >> (n % 4) & 1;
}

int kora_gw_host_rexense_model_map(const char *model, char *out)
{
    for (int i = 0; model && i < s_cat->model_map_num; i++)
        if (!strcmp(s_cat->model_map[i].long_model, model)) {
            if (out)
                memcpy(out, s_cat->model_map[i].short_model, strlen(s_cat->model_map[i].short_model));
            return 1;
        }
    return 0;
}

int kora_gw_host_manu_identify(z3_join_table_entry *e)
{
    if (!e)
        return 0;
    z3_dev_join_info *r = &e->dev_if;
    const char *m = r->manuName;
    char key[33];
    memset(key, 0, sizeof(key));
    if (rexense(m)) {
        size_t n = strnlen(r->modeId, 32);
        if (kora_gw_host_rexense_model_map(r->modeId, key))
            ;
        else if (n < 7)
            memcpy(key, r->modeId, n);
        else if (r->modeId[0] == '0')
            memcpy(key, r->modeId + n - 6, 6);
        else
            memcpy(key, r->modeId, 6);
        memcpy(r->modeId, key, sizeof(r->modeId));
    } else {
        memcpy(key, r->modeId, 32);
    }
    if (!key[0])
        return not_identified(r);

    const z3_join_catalogue *c = s_cat;
    uint32_t uddd = 0;
    char pid[17];
    memset(pid, 0, sizeof(pid));
    if (starts(m, "_VN")) {
        uint8_t ab[8];
        if (!kora_z3_manu_ability_parse(m, pid, 16, ab)) {
            PR_ERR(" TYP5 Manu name error: %s.", m);
            return not_identified(r);
        }
        PR_DEBUG(" TYP5 Manu match:pid:%s ability:%02x%02x%02x%02x%02x%02x%02x%02x.", pid, ab[0], ab[1], ab[2],
                 ab[3], ab[4], ab[5], ab[6], ab[7]);
        if (!lookup(c->product_model, c->product_model_num, key, &uddd, nullptr) &&
            !lookup(c->ability_model, c->ability_model_num, key, &uddd, nullptr) &&
            !lookup(c->kit_model, c->kit_model_num, key, &uddd, nullptr))
            return not_identified(r);
        static const struct {
            int bit;
            uint32_t uddd, uddd2;
        } k_bits[] = {{0, 1u << 21, 0}, {2, 1u << 20, 0}, {3, 1u << 23, 0},  {4, 1u << 26, 0},
                      {5, 1u << 27, 0}, {8, 1u << 30, 0}, {9, 1u << 31, 0}, {10, 0, 1u << 29},
                      {15, 0, 1u << 25}};
        uint32_t uddd2 = 0;
        for (const auto &b : k_bits)
            if (kora_z3_ability_bit_get(ab, b.bit)) {
                uddd |= b.uddd;
                uddd2 |= b.uddd2;
            }
        r->isOem = kora_z3_ability_bit_get(ab, 6) ? 1 : 0;
        uddd |= 1u << 25;
        if (reset_answered(r))
            uddd |= 1u << 22;
        if (kora_z3_ability_bit_get(ab, 2))
            r->isOem = 0;
        r->uddd2 = uddd2;
        memcpy(r->type5_flags, ab, 8);
    } else if (starts(m, "KORATEC-") || starts(m, "_QXZB")) {
        if (strlen(m) > 24) {
            PR_ERR(" Manu name error: %s.", m);
            return not_identified(r);
        }
        snprintf(pid, sizeof(pid), "%s", m + 8);
        if (!lookup(c->fixed_pid, c->fixed_pid_num, pid, &uddd, nullptr) &&
            !lookup(c->product_model, c->product_model_num, key, &uddd, nullptr) &&
            !lookup(c->kit_model, c->kit_model_num, key, &uddd, nullptr))
            return not_identified(r);
        if (uddd == 0x815 || uddd == 0x1000A18 || uddd == 0x835)
            uddd &= ~0x10u;
        if (uddd == 0x605 || uddd == 0x60F || uddd == 0x50B)
            uddd |= 0x80u;
        if (starts(m, "_QXZB")) {
            if (!strncmp(m + 5, "02_", 3)) {
                PR_DEBUG(" oem device[%s].", r->EuiStr);
                r->isOem = 1;
            }
            uddd |= 1u << 21;
            if (listed(c->clear_std, c->clear_std_num, pid)) {
                PR_DEBUG(" clear std flag [%s]", r->EuiStr);
                uddd &= ~(1u << 21);
            }
        }
        if (reset_answered(r))
            uddd |= 1u << 22;
        uddd |= 1u << 25;
    } else if (!strcmp(m, "KORA-TEC")) {
        if (!lookup(c->type3, c->type3_num, key, &uddd, pid))
            return not_identified(r);
        uddd |= 1u << 25;
    } else if (rexense(m)) {
        if (!lookup(c->product_model, c->product_model_num, key, &uddd, pid))
            return not_identified(r);
    } else if (starts(m, "_QXST")) {
        if (strlen(m) > 24) {
            PR_ERR(" Manu name error: %s.", m);
            return not_identified(r);
        }
        snprintf(pid, sizeof(pid), "%s", m + 8);
        if (!strcmp(pid, key))
            uddd = 0x02000000;
        else if (!lookup(c->ability_model, c->ability_model_num, key, &uddd, nullptr))
            return not_identified(r);
        uddd |= 0x02100000;
        uddd = (uddd & ~(7u << 27)) | (uint32_t)(kora_z3_hexchar_value(m[5]) & 7) << 27;
        if (!(kora_z3_hexchar_value(m[6]) & 1))
            uddd |= 1u << 26;
        if (!strcmp(key, "QX0A01"))
            uddd |= 1u << 23;
    } else {
        return not_identified(r);
    }
    if (r->power_source == 3)
        uddd |= 1u << 24;
    else
        uddd &= ~(1u << 24);
    r->uddd = uddd;
    memset(r->product_id, 0, sizeof(r->product_id));
    memcpy(r->product_id, pid, 16);
    r->isFastJoin = 1;
    return 1;
}

// ---- Binding and reporting ----

namespace {

const uint16_t k_bindable[] = {0x0000, 0x0001, 0x0006, 0x0009, 0x000A, 0x0008, 0x0020, 0x0101, 0x0102, 0x0300, 0x0402,
                               0x0405, 0x0400, 0x0406, 0x0702, 0x042A, 0x042B, 0x0B04, 0xFC81, 0x0201, 0x0204};

bool bindable(uint16_t c)
{
    for (uint16_t b : k_bindable)
        if (b == c)
            return true;
    return false;
}

struct report_set {
    uint16_t cluster;
    bool bosch_only;
    uint8_t len;
    uint8_t bytes[30];
};

const report_set k_reports[] = {
    {0x0001, false, 18, {0x00, 0x20, 0x00, 0x20, 0x05, 0x00, 0x40, 0x38, 0x01, 0x00, 0x21, 0x00, 0x20, 0x05, 0x00, 0x40, 0x38, 0x01}},
    {0x0006, false, 8, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xAA, 0x00}},
    {0x0102, false, 9, {0x00, 0x08, 0x00, 0x20, 0x00, 0x00, 0xAA, 0x00, 0x01}},
    {0x0300, false, 28, {0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0xAA, 0x00, 0x01, 0x00, 0x01, 0x00, 0x20, 0x00,
                         0x00, 0xAA, 0x00, 0x01, 0x00, 0x07, 0x00, 0x21, 0x00, 0x00, 0xAA, 0x00, 0x01, 0x00}},
    {0x0400, true, 10, {0x00, 0x00, 0x00, 0x21, 0x02, 0x00, 0x10, 0x0E, 0xE1, 0x06}},
    {0x0402, false, 10, {0x00, 0x00, 0x00, 0x29, 0x05, 0x00, 0x10, 0x0E, 0x3C, 0x00}},
    {0x0405, false, 10, {0x00, 0x00, 0x00, 0x21, 0x05, 0x00, 0x10, 0x0E, 0x58, 0x02}},
    {0x0406, false, 8, {0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x40, 0x38}},
};

// The coordinator's EUI-64 text, cached in the host's state record after its first use.
const char *coo_eui(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->coo_eui_str[0])
        return g->coo_eui_str;
    z3_net_info info;
    memset(&info, 0, sizeof(info));
    if (pal_zigbee_host_get_network_info(0, &info) != 0 || !info.node_eui_str[0])
        return nullptr;
    snprintf(g->coo_eui_str, sizeof(g->coo_eui_str), "%.16s", info.node_eui_str);
    return g->coo_eui_str;
}

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

uint8_t write_ep(const z3_join_table_entry *e) { return e->dev_if.endpoint[0] ? e->dev_if.endpoint[0] : 1; }

void seq_keep(uint8_t *slots, uint8_t seq)
{
    for (int i = 0; i < Z3_JOIN_SEQ_SLOTS; i++)
        if (slots[i] == 0) {
            slots[i] = seq;
            return;
        }
}

bool seq_has(const uint8_t *slots, uint8_t seq)
{
    for (int i = 0; i < Z3_JOIN_SEQ_SLOTS; i++)
        if (slots[i] && slots[i] == seq)
            return true;
    return false;
}

int seq_used(const uint8_t *slots)
{
    int n = 0;
    for (int i = 0; i < Z3_JOIN_SEQ_SLOTS; i++)
        n += slots[i] != 0;
    return n;
}

} // namespace

int kora_gw_host_dev_need_bind(const z3_join_table_entry *e)
{
    if (!e)
        return 0;
    const char *m = e->dev_if.manuName;
    if (!strcmp(m, "REXENSE") || !strcmp(m, "REXENS"))
        return 0;
    if (listed(s_cat->need_bind, s_cat->need_bind_num, m))
        return 1;
    static const char *const k_no_bind[] = {"_QXST", "KORATEC-", "KORA-TEC", "_QXZB", "ZERIVEVAR", "SEC"};
    for (const char *p : k_no_bind)
        if (starts(m, p))
            return 0;
    if (!starts(m, "_VN"))
        return 1;
    if (kora_z3_manu_ability_bit_get(m, 7)) {
        PR_DEBUG("kora dev need bind, manuName:%s.", m);
        return 1;
    }
    return 0;
}

int kora_gw_host_report_cfg(uint16_t cluster, const z3_join_table_entry *e, const z3_bind_req *req)
{
    bool bosch = starts(e->dev_if.manuName, "Bosch");
    for (const report_set &s : k_reports)
        if (s.cluster == cluster && (!s.bosch_only || bosch))
            return kora_gw_host_zcl_config_report_send(e->dev_if.EuiStr, req->src_ep, e->dev_if.nodeId, cluster,
                                                       s.bytes, s.len);
    PR_DEBUG(" Don't support report cfg clusterId: 0x%04x.", cluster);
    return 0;
}

namespace {

uint64_t uptime_ms(void)
{
    uint32_t s = 0, ms = 0;
    uni_get_system_time(&s, &ms);
    return (uint64_t)s * 1000 + ms;
}

// A send refused as over the stack's message limit leaves its slot unsent: the walk stops and
// takes it up again after a wait. True while the refusals have not lasted too long.
bool send_refused(z3_join_table_entry *e)
{
    uint64_t now = uptime_ms();
    bool first = e->send_refused_ms == 0;
    if (first) {
        e->send_refused_ms = now;
        PR_DEBUG(" dev:%s: the stack's message limit is reached, the send waits.", e->dev_if.EuiStr);
    } else if (now - e->send_refused_ms >= Z3_JOIN_SEND_WAIT_MAX_MS) {
        PR_ERR(" dev:%s: sends refused for %u s, one is given up.", e->dev_if.EuiStr,
               (unsigned)(Z3_JOIN_SEND_WAIT_MAX_MS / 1000));
        e->send_refused_ms = 0;
        return false;
    }
    e->send_retry_ms = now + Z3_JOIN_SEND_WAIT_MS;
    return true;
}

} // namespace

int kora_gw_host_bind_and_report(z3_join_table_entry *e, z3_bind_req *req)
{
    if (!kora_gw_host_dev_need_bind(e)) {
        if (e->iNoBindNum == 0)
            PR_DEBUG("kora dev don't bind.");
        e->iNoBindNum++;
        return 1;
    }
    if (e->send_retry_ms && uptime_ms() < e->send_retry_ms)
        return 0;
    e->send_retry_ms = 0;
    z3_dev_join_info *r = &e->dev_if;
    uint8_t n = r->ucEndNum > Z3_JOIN_MAX_EP ? Z3_JOIN_MAX_EP : r->ucEndNum;
    for (uint8_t i = 0; i < n; i++) {
        if (e->ucEpBindEnd[i] == 2)
            continue;
        for (int j = 0; j < Z3_JOIN_MAX_CLUSTER; j++) {
            uint8_t *st = &e->ucBindState[i][j];
            if (*st != 0)
                continue;
            // Only the slots the descriptor listed: an unused slot's 0 is not the Basic cluster.
            uint16_t cl = r->cluster[i][j];
            if (j >= e->cluster_num[i] || !bindable(cl)) {
                *st = 3;
                continue;
            }
            req->src_ep = r->endpoint[i];
            req->cluster_id = cl;
            int rc = e->cBindEnd ? kora_gw_host_report_cfg(cl, e, req) : pal_zigbee_host_send_bind_request(0, req);
            if (rc == Z3_SEND_MAX_MESSAGE_LIMIT && send_refused(e))
                return 0;
            e->send_refused_ms = 0;
            *st = 1;
        }
        e->ucEpBindEnd[i] = 2;
    }
    if (e->cBindEnd)
        return 1;
    PR_DEBUG(" bind end.");
    e->cBindEnd = 1;
    memset(e->ucBindState, 0, sizeof(e->ucBindState));
    memset(e->ucEpBindEnd, 0, sizeof(e->ucEpBindEnd));
    return 0;
}

int kora_gw_host_dev_bind_step(z3_join_table_entry *e)
{
    if (!e)
        return 1;
    const char *coo = coo_eui();
    if (!coo) {
        PR_ERR(" Error get inet work info in binding.");
        return 0;
    }
    z3_bind_req req;
    memset(&req, 0, sizeof(req));
    req.node_id = e->dev_if.nodeId;
    kora_gw_host_eui_parse(e->dev_if.EuiStr, req.src_eui64);
    kora_gw_host_eui_parse(coo, req.dst_eui64);
    req.dst_ep = 1;
    return kora_gw_host_bind_and_report(e, &req);
}

int kora_gw_host_tx_power_write(z3_join_table_entry *e)
{
    if (!e) {
        PR_ERR(" Parma is null.\n");
        return 1;
    }
    if (e->cTxPowerEnd)
        return 1;
    z3_dev_join_info *r = &e->dev_if;
    uint16_t d = r->devid[0];
    if (r->power_source == 3 && d != 0x000A && d != 0x0100 && d != 0x0051 && d != 0x0000) {
        e->cTxPowerEnd = 1;
        return 1;
    }
    uint32_t gap;
    if (e->ucWriteNum <= 2)
        gap = 2;
    else if (e->ucWriteNum <= 5)
        gap = 3;
    else if (e->ucWriteNum <= 11)
        gap = 10;
    else {
        e->cTxPowerEnd = 1;
        PR_ERR(":error:country code set time out.");
        return 1;
    }
    uint32_t t = now_s();
    if (e->iTxPowerTime != 0 && t - e->iTxPowerTime <= gap)
        return 0;
    int8_t p = kora_gw_host_globals()->tx_power;
    uint8_t v = p ? (uint8_t)p : 13;
    e->iTxPowerTime = t;
    PR_DEBUG(" Write tx power：%d.", v);
    uint8_t eui[8];
    kora_gw_host_eui_parse(r->EuiStr, eui);
    uint8_t seq = 0;
    kora_gw_host_zcl_write_attr(eui, write_ep(e), r->nodeId, 0x0000, 0xFFDE, 0x20, &v, &seq);
    e->ucWriteNum++;
    seq_keep(e->ucTxPowerSeq, seq);
    return 0;
}

int kora_gw_host_encrypt_ack_write(z3_join_table_entry *e)
{
    if (!e || !get_subdev_safemode() || e->cEncryptAckEnd)
        return 1;
    // One write per 2 s at most; the write is given up once its 12 sequence slots are used.
    if (seq_used(e->ucEncryptAckSeq) >= Z3_JOIN_SEQ_SLOTS) {
        e->cEncryptAckEnd = 1;
        return 1;
    }
    uint32_t t = now_s();
    if (e->iTxPowerTime != 0 && t - e->iTxPowerTime <= 2)
        return 0;
    e->iTxPowerTime = t;
    z3_dev_join_info *r = &e->dev_if;
    uint8_t eui[8];
    kora_gw_host_eui_parse(r->EuiStr, eui);
    uint8_t v = 0, seq = 0;
    kora_gw_host_zcl_write_attr(eui, write_ep(e), r->nodeId, 0x0000, 0xFFC1, 0x20, &v, &seq);
    e->ucWriteNum++;
    seq_keep(e->ucEncryptAckSeq, seq);
    return 0;
}

int kora_gw_host_join_write_rsp_handle(uint16_t node_id, uint16_t cluster_id, uint8_t seq)
{
    if (cluster_id != 0x0000)
        return 0;
    z3_join_table_entry *e = get_dev_z3_table_by_nodeid(node_id);
    if (!e)
        return 0;
    if (seq_has(e->ucTxPowerSeq, seq)) {
        e->cTxPowerEnd = 1;
        PR_DEBUG(" dev:%s write country code flag update.", e->dev_if.EuiStr);
        return 1;
    }
    if (seq_has(e->ucEncryptAckSeq, seq)) {
        e->cEncryptAckEnd = 1;
        PR_DEBUG(" dev:%s write encrypt ack flag.", e->dev_if.EuiStr);
        return 1;
    }
    return 0;
}
