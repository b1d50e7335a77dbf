// Zigbee gateway core: product identification (uddd build and catalogue lookups).
#include "kora_z3_product.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

const z3_product_tables *kora_z3_product_builtin_tables(void);

namespace {

std::atomic<const z3_product_tables *> s_tables{nullptr};

const z3_product_tables &tbl(void)
{
    const z3_product_tables *t = s_tables.load();
    return t ? *t : *kora_z3_product_builtin_tables();
}

bool eq(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }
bool eq7(const char *a, const char *b) { return a && b && strncmp(a, b, 7) == 0 && strlen(b) >= 7 && strlen(a) >= 7; }

uint32_t ep_count(const z3_dev_join_info *r) { return r->ucEndNum > Z3_JOIN_MAX_EP ? Z3_JOIN_MAX_EP : r->ucEndNum; }

bool has_cluster(const z3_dev_join_info *r, uint32_t ep, uint16_t cl)
{
    for (uint32_t j = 0; j < Z3_JOIN_MAX_CLUSTER; j++)
        if (r->cluster[ep][j] == cl)
            return true;
    return false;
}

bool any_cluster(const z3_dev_join_info *r, uint16_t cl)
{
    for (uint32_t i = 0; i < ep_count(r); i++)
        if (has_cluster(r, i, cl))
            return true;
    return false;
}

// A text field read within its size.
void field(char *out, const char *src, size_t n)
{
    memcpy(out, src, n);
    out[n - 1] = 0;
}

int socket_rule(const z3_dev_join_info *r, const char *model)
{
    bool meter = any_cluster(r, 0x0B04), onoff = any_cluster(r, 0x0006);
    int st = meter && onoff ? 0x28 : meter ? 0x08 : onoff ? 0x20 : 0;
    if (r->ucIsTypeVaild != 1) {
        if (eq(model, "HY0013"))
            st |= 0x10;
        else if (!eq(model, "HY0012"))
            PR_WARN("Don't recognition modeid:%s. will be used as 10A", model);
    } else if (r->ucType != 0) {
        st |= 0x10;
    }
    if (eq(model, "QX0009") || eq(model, "QX0010"))
        st &= ~0x20;
    st |= (int)((ep_count(r) - 1) & 7);
    PR_DEBUG("Dev socket ucType = 0x%04x.", st);
    return st;
}

int thermo_bits(const z3_dev_join_info *r, bool with_0202)
{
    int st = 0;
    st |= any_cluster(r, 0x0402) ? 1 : 0;
    st |= any_cluster(r, 0x0405) ? 2 : 0;
    st |= with_0202 && any_cluster(r, 0x0202) ? 4 : 0;
    st |= any_cluster(r, 0x0201) ? 8 : 0;
    return st;
}

// The sub-type of the deciding endpoint; -1 (or -4) when none decides.
int sub_type(const z3_dev_join_info *r, const char *manu, const char *model)
{
    const z3_product_tables &t = tbl();
    int count = (int)ep_count(r); // more endpoints than the record holds count as 20
    bool rex = kora_z3_is_rexense(manu);
    for (uint32_t i = 0; i < ep_count(r); i++) {
        if (r->profileId[i] == 0xC05E)
            return 0;
        if (r->profileId[i] != 0x0104) {
            PR_WARN("Waring, don't support profileId[%d] = 0x%04x.", (int)i, r->profileId[i]);
            continue;
        }
        switch (r->devid[i]) {
        case 0x0000: {
            size_t n = strlen(model);
            int st = count - 1;
            if (n == 7 && model[6] == 'A')
                st |= 0x10;
            else if (n == 6)
                st |= 0x21;
            return st;
        }
        case 0x0004:
            if (rex) {
                if (eq(model, "HY0017") || eq(model, "5f0c3b"))
                    return 21;
                if (eq(model, "QX0404"))
                    return 3;
                if (eq(model, "QX0018"))
                    return 53;
                PR_ERR("Don't support scene dev: manu:%s, modeid:%s.", manu, model);
                return -1;
            }
            return eq(model, "VK0726") ? 149 : count - 1;
        case 0x0009:
        case 0x0051:
            return socket_rule(r, model);
        case 0x000A:
            return eq(manu, "ASSA ABLOY iRevo") || eq(manu, "Yale") ? 2 : 0;
        case 0x000C:
        case 0x0104:
        case 0x0106:
        case 0x0107:
        case 0x0102:
            return 0;
        case 0x0100:
            if (eq(model, "VK0801"))
                return 128;
            if (eq(model, "VK0901"))
                return 129;
            if (eq(model, "VK0220"))
                return 131;
            if (eq(model, "VK0802"))
                return 130;
            if (eq(model, "VK0803"))
                return 48;
            if (count > 10) {
                PR_ERR("Error: don't support type = %d.", count);
                return -1;
            }
            return count - 1;
        case 0x0101:
            if (eq(manu, "Philips Lighting"))
                return 16;
            if (r->ucType != 0)
                return r->ucType;
            if (eq(model, t.qv_dim_light[0]))
                return 144;
            if (eq(model, t.qv_dim_light[1]))
                return 145;
            if (eq(model, "VK110F"))
                return 143;
            if (eq(model, "VK110E"))
                return 142;
            if (eq(model, "VK110D"))
                return 141;
            return 0;
        case 0x0202:
            if (count != 1) {
                PR_ERR("Don't suport endpoint num:%d.", count);
                return -4;
            }
            if (r->ucIsTypeVaild != 1) {
                PR_ERR("Error, don't support devid = 0x%04x, ucIsTypeVaild = %d.", r->devid[i], r->ucIsTypeVaild);
                return -1;
            }
            return eq(model, "DY0001") ? 2 : eq(model, "VK130F") ? 3 : r->ucType;
        case 0x0300: {
            int st = any_cluster(r, 0x0402) ? 1 : 0;
            st |= any_cluster(r, 0x0405) ? 2 : 0;
            st |= any_cluster(r, 0x0201) ? 8 : 0;
            if (strncmp(manu, "KORATEC-", 8) == 0)
                st |= 0x80;
            return st;
        }
        case 0x0301: {
            if (eq(model, "VK0603")) {
                PR_DEBUG("QX_RPT_485_CONTROLLER match.");
                return 0;
            }
            if (eq7(model, t.qv_thermo_x))
                return 0x20;
            int st = thermo_bits(r, true);
            if (eq7(model, t.qv_thermo_a))
                st = 33;
            else if (eq7(model, t.qv_thermo_b))
                st = 34;
            if (eq7(model, t.qv_thermo_0309))
                st |= 0x10;
            if (strncmp(manu, "KORATEC-", 8) == 0)
                st |= 0x80;
            return st;
        }
        case 0x0302:
            if (eq(model, "VK0217"))
                return 3;
            if (eq(model, "VK0223"))
                return 4;
            return has_cluster(r, 0, 0x0405) ? 1 : 0;
        case 0x0401:
            if (rex) {
                if (eq(model, "HY0110") || eq(model, "5f1367"))
                    return 24;
                PR_ERR("Don't support scene dev: manu:%s, modeid:%s.", manu, model);
                return -1;
            }
            if (eq(model, "RC-EFR"))
                return 3;
            if (eq(model, "VK0215A"))
                return 128;
            return count - 1;
        case 0x0402:
            if (r->ucIsTypeVaild != 1) {
                PR_ERR("Error, don't support devid = 0x%04x, ucIsTypeVaild = %d.", r->devid[i], r->ucIsTypeVaild);
                return -1;
            }
            return eq(model, "RH3070") ? 4 : eq(model, "RH3011") ? 2 : r->ucType;
        case 0x0403:
            return eq(model, "VK0224") ? 145 : 7;
        case 0xF000:
            return eq(model, "VK1200") ? 17 : eq(model, "VK1201") ? 1 : 0;
        default:
            PR_WARN("Waring, don't support devid[%d] = 0x%04x.", (int)i, r->devid[i]);
            break;
        }
    }
    PR_ERR("Don't match devid.");
    return -1;
}

int core_build(const z3_dev_join_info *r, const char *manu, const char *model, uint32_t *out)
{
    const z3_product_tables &t = tbl();
    int pos = -1, kit = -1;
    for (uint32_t i = 0; i < ep_count(r) && pos < 0; i++) {
        if (r->profileId[i] != 0x0104 && r->profileId[i] != 0xC05E)
            continue;
        for (uint32_t k = 0; k < t.devtype_num; k++)
            if (t.devtype[k].devid == r->devid[i]) {
                pos = (int)i;
                kit = t.devtype[k].kit_type;
                break;
            }
        if (pos < 0)
            PR_WARN("Don't suspport devid: 0x%04x.", r->devid[i]);
    }
    if (pos < 0) {
        PR_ERR("ERROR: Don't Find devid.");
        return -1;
    }
    int st = sub_type(r, manu, model);
    if (st < 0)
        return -1;
    uint32_t u = (uint32_t)kit << 8 | ((uint32_t)st & 0xFF);
    if (r->power_source == 3)
        u |= Z3_UDDD_BATTERY;
    if (any_cluster(r, 0x0019))
        u |= Z3_UDDD_OTA;
    uint32_t kind = r->profileId[pos] == 0xC05E ? 1 : 0;
    if (r->devid[0] == 0x0301 && eq(model, "VK0603"))
        kind = 2;
    *out = u | kind << 16;
    return 0;
}

void bosch_rule(const z3_dev_join_info *r, const char *manu, const char *model, uint32_t *u)
{
    if (!eq(manu, "Bosch")) {
        PR_DEBUG("uddd don't special treatment:%s", manu);
        return;
    }
    PR_DEBUG("Build special uddd for manuName:%s", manu);
    if (eq(model, "RFMS-ZBA-CHI")) {
        if (r->ucType == 1)
            *u |= Z3_UDDD_STD | 0x11;
        else if (r->ucType == 3)
            *u |= 1u << 30 | Z3_UDDD_STD | 0x13;
        else {
            PR_NOTICE("Notice: Bosch sensor not have type,will user default type");
            *u |= r->ucType;
        }
    } else if (eq(model, "RFPR-ZBA-CHI")) {
        *u |= 1u << 30 | Z3_UDDD_STD | 0x10;
    }
    PR_DEBUG("%s uddd = 0x%08x", manu, *u);
}

bool table_of(const char *maker, const z3_pid_row **rows, uint32_t *num)
{
    const z3_product_tables &t = tbl();
    if (eq(maker, "REXENSE")) {
        *rows = t.rexense;
        *num = t.rexense_num;
        return true;
    }
    if (eq(maker, "Bosch")) {
        *rows = t.bosch;
        *num = t.bosch_num;
        return true;
    }
    return false;
}

void copy_id(char *out, const char *id)
{
    snprintf(out, 17, "%s", id ? id : "");
}

} // namespace

const z3_product_tables *kora_z3_product_tables(void) { return &tbl(); }

void kora_z3_product_tables_set(const z3_product_tables *t) { s_tables = t; }

int kora_z3_is_rexense(const char *manu) { return eq(manu, "REXENSE") || eq(manu, "REXENS") || eq(manu, "SEC"); }

int kora_uddd_build(const z3_dev_join_info *rec, uint32_t *uddd)
{
    if (!rec || !uddd)
        return -1;
    char manu[sizeof rec->manuName], model[sizeof rec->modeId];
    field(manu, rec->manuName, sizeof manu);
    field(model, rec->modeId, sizeof model);
    int r = core_build(rec, manu, model, uddd);
    bosch_rule(rec, manu, model, uddd);
    return r;
}

int kora_z3_uddd_is_qv_model(uint32_t uddd)
{
    const z3_product_tables &t = tbl();
    for (uint32_t i = 0; i < t.model_num; i++)
        if ((t.model[i].uddd & 0xFFFFF) == (uddd & 0xFFFFF))
            return 1;
    return 0;
}

int kora_z3_model_short_id(const char *model, char *short_id, uint32_t size)
{
    const z3_product_tables &t = tbl();
    if (!model || !short_id || size == 0)
        return 0;
    for (uint32_t i = 0; i < t.model_num; i++)
        if (eq(model, t.model[i].long_id) || eq(model, t.model[i].short_id)) {
            snprintf(short_id, size, "%s", t.model[i].short_id);
            return 1;
        }
    return 0;
}

int kora_z3_pid_by_uddd_model(uint32_t uddd, const char *model, const char *maker, char *out)
{
    const z3_pid_row *rows;
    uint32_t n;
    if (!model || !out)
        return -1;
    if (!table_of(maker, &rows, &n)) {
        PR_WARN("Waing: Don't support manu name = %s.", maker ? maker : "");
        return -1;
    }
    for (uint32_t i = 0; i < n; i++)
        if (rows[i].uddd == uddd && eq(rows[i].model, model)) {
            copy_id(out, rows[i].pid);
            return 0;
        }
    PR_WARN("Waing: Don't find product key by uddd and modeId: uddd = 0x%x, modeId = %s.", uddd, model);
    return -1;
}

int kora_z3_pid_by_uddd(uint32_t uddd, const char *maker, char *out)
{
    const z3_pid_row *rows;
    uint32_t n;
    if (!out)
        return -1;
    if (!table_of(maker, &rows, &n)) {
        PR_ERR("ERROR: Don't support manu name = %s.", maker ? maker : "");
        return -1;
    }
    for (uint32_t i = 0; i < n; i++)
        if (rows[i].uddd == uddd) {
            copy_id(out, rows[i].pid);
            return 0;
        }
    PR_WARN("Don't find product key by uddd: 0x%08x,", uddd);
    return -1;
}

int kora_z3_pid_by_model(uint32_t *uddd, const char *model, const char *maker, char *out)
{
    const z3_pid_row *rows;
    uint32_t n;
    if (!uddd || !model || !out)
        return -1;
    if (!table_of(maker, &rows, &n)) {
        PR_ERR("ERROR: Don't support manu name = %s.", maker ? maker : "");
        return -1;
    }
    for (uint32_t i = 0; i < n; i++)
        if (eq(rows[i].model, model)) {
            copy_id(out, rows[i].pid);
            if (rows[i].uddd != *uddd) {
                PR_DEBUG("dev uddd:0x%04x change to newuddd:0x%04x.", *uddd, rows[i].uddd);
                *uddd = rows[i].uddd;
            }
            return 0;
        }
    PR_ERR("ERROR: Don't find product key by modeid: modeid = %s,", model);
    return -1;
}

int kora_z3_pid_by_bosch(uint32_t uddd, const char *model, char *out)
{
    return kora_z3_pid_by_uddd_model(uddd, model, "Bosch", out);
}

int kora_z3_pid_by_rexense(uint32_t uddd, const char *model, char *out)
{
    return kora_z3_pid_by_uddd_model(uddd, model, "REXENSE", out);
}

int kora_z3_pid_by_rexense_model(uint32_t *uddd, const char *model, char *out)
{
    return kora_z3_pid_by_model(uddd, model, "REXENSE", out);
}

int kora_z3_pid_by_kora_tec(uint32_t uddd, const char *model, char *out)
{
    const z3_product_tables &t = tbl();
    if (!model || !out)
        return -1;
    for (uint32_t i = 0; i < t.kora_tec_num; i++)
        if (t.kora_tec[i].uddd == uddd && eq(t.kora_tec[i].model, model)) {
            copy_id(out, t.kora_tec[i].pid);
            return 0;
        }
    return -1;
}

int kora_z3_uddd_is_std_dev(uint32_t uddd) { return (uddd & Z3_UDDD_STD) ? 1 : 0; }

int kora_z3_uddd_has_ota(uint32_t uddd) { return (uddd & Z3_UDDD_OTA) ? 1 : 0; }

int kora_z3_basic_has_reset(uint8_t full_basic_flag) { return (full_basic_flag & Z3_BASIC_RESET_FLAG) ? 1 : 0; }
