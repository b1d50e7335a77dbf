// Gateway control block, its accessors, the link operations table, and the activation texts and
// settings kept beside it.
#include "gw_cntl.h"

#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"
#include "ws_db_gw.h"

#include <stdio.h>
#include <string.h>

namespace {

GW_CNTL_S s_gw_cntl;

char *s_udf_info;
char *s_active_attr;
void *s_support_election;
const char *s_active_extra;
uint32_t s_rst_log_report = 1;
void *s_ext_param;
char s_serial_no[33];
void *s_user_ptr;

// The activation API the application chose instead of the default one.
struct {
    char api[64];
    char ver[16];
} s_udf_active;

// The product id and firmware key of a product-changing upgrade, kept until the activation.
struct {
    char pid[17];
    char fw_key[17];
    int kept;
} s_stride;

template <size_t N> void set_text(char (&dst)[N], const char *src)
{
    snprintf(dst, N, "%s", src ? src : "");
}

// The link manager's operations (gw_cntl_reg_link_ops); empty until it registers them.
GW_LINK_OPS_S s_link_ops;

bool inited_or_warn()
{
    if (!s_gw_cntl.inited) {
        PR_WARN("gw intf module is not init");
        return false;
    }
    return true;
}

} // namespace

GW_CNTL_S *get_gw_cntl(void)
{
    return &s_gw_cntl;
}

void gw_cntl_reg_link_ops(const GW_LINK_OPS_S *ops)
{
    if (ops)
        s_link_ops = *ops;
    else
        memset(&s_link_ops, 0, sizeof s_link_ops);
}

int get_gw_nw_status(void)
{
    return s_link_ops.get_nw_status ? s_link_ops.get_nw_status() : GW_NW_STAT_NONE;
}

GW_WORK_STAT_MAG_S *kora_iot_get_gw_wsm(void)
{
    return &s_gw_cntl.gw_wsm;
}

GW_DESC_IF_S *kora_iot_get_gw_if(void)
{
    return &s_gw_cntl.gw_if;
}

GW_ACTV_IF_S *kora_iot_get_gw_actv(void)
{
    return &s_gw_cntl.gw_actv;
}

GW_ENTITY_CBS_S *kora_iot_get_gw_cbs(void)
{
    return &s_gw_cntl.cbs;
}

GW_DESC_IF_S *get_gw_if(void)
{
    if (!inited_or_warn() || s_gw_cntl.gw_wsm.stat == 0)
        return nullptr;
    return &s_gw_cntl.gw_if;
}

char *get_gw_dev_id(void)
{
    return s_gw_cntl.gw_if.id;
}

char *get_gw_local_key(void)
{
    return s_gw_cntl.gw_actv.lckey;
}

char *get_gw_sec_key(void)
{
    return s_gw_cntl.gw_actv.key;
}

char *get_gw_ssid(void)
{
    return s_gw_cntl.gw_wsm.ssid;
}

char *get_gw_region(void)
{
    return s_gw_cntl.gw_wsm.region;
}

char *get_gw_country_code(void)
{
    return s_gw_cntl.gw_base.country_code;
}

char *kora_iot_get_country_code(void)
{
    return get_gw_country_code();
}

char *kora_devos_get_firmware_ver(uint8_t tp)
{
    GW_DESC_IF_S *d = &s_gw_cntl.gw_if;
    if (tp == 0)
        return d->swv;
    uint8_t n = d->attr_num > GW_ATTACH_MAX ? GW_ATTACH_MAX : d->attr_num;
    for (uint8_t i = 0; i < n; i++) {
        if (d->attr[i].tp == tp)
            return d->attr[i].ver;
    }
    return nullptr;
}

void set_gw_base_if(const GW_BASE_IF_S *base)
{
    if (base)
        s_gw_cntl.gw_base = *base;
}

const GW_BASE_IF_S *kora_iot_get_gw_base(void)
{
    return &s_gw_cntl.gw_base;
}

void set_gw_wsm(const GW_WORK_STAT_MAG_S *wsm)
{
    if (wsm)
        s_gw_cntl.gw_wsm = *wsm;
}

void set_gw_desc_if(const GW_DESC_IF_S *di)
{
    if (di)
        s_gw_cntl.gw_if = *di;
}

void set_gw_actv_if(const GW_ACTV_IF_S *ai)
{
    if (ai)
        s_gw_cntl.gw_actv = *ai;
}

void set_gw_dev_id(const char *id)
{
    snprintf(s_gw_cntl.gw_if.id, sizeof s_gw_cntl.gw_if.id, "%s", id ? id : "");
}

void set_gw_dev_cntl(DEV_CNTL_N_S *cntl)
{
    s_gw_cntl.gw_dev_cntl = cntl;
}

void set_gw_inited(int32_t inited)
{
    s_gw_cntl.inited = inited;
}

int32_t get_gw_inited(void)
{
    return s_gw_cntl.inited;
}

void set_gw_last_cmd_ms(uint32_t ms)
{
    s_gw_cntl.last_cmd_ms = ms;
}

uint32_t get_gw_last_cmd_ms(void)
{
    return s_gw_cntl.last_cmd_ms;
}

void set_gw_ext_stat(uint8_t stat)
{
    PR_DEBUG("set gw ext_stat:%d", stat);
    s_gw_cntl.ext_stat = stat;
}

uint8_t get_gw_ext_stat(void)
{
    PR_TRACE("get gw ext_stat:%d", s_gw_cntl.ext_stat);
    return s_gw_cntl.ext_stat;
}

uint8_t get_gw_active_stat(void)
{
    return s_gw_cntl.gw_wsm.stat;
}

void set_gw_active_stat(uint8_t stat)
{
    s_gw_cntl.gw_wsm.stat = stat;
    GW_STATUS_CHANGED_CB cb = s_gw_cntl.cbs.gw_status_cb;
    if (!cb)
        return;
    if (stat == 2)
        cb(1);
    else if (stat == 4)
        cb(4);
}

void kora_devos_set_dev_attribute(uint32_t attr)
{
    s_gw_cntl.attribute = attr;
}

uint32_t kora_devos_get_dev_attribute(void)
{
    return s_gw_cntl.attribute;
}

void kora_devos_set_gw_cbs(const GW_ENTITY_CBS_S *cbs)
{
    if (cbs)
        s_gw_cntl.cbs = *cbs;
}

void kora_devos_set_dp_adapter_cb(GET_SUBDEV_CNTL_CB cb)
{
    s_gw_cntl.get_subdev_cntl = cb;
}

int kora_devos_save_token_info(const char *token, const char *region, const char *reg_key)
{
    if (!s_gw_cntl.inited)
        return -23;
    GW_WORK_STAT_MAG_S *w = &s_gw_cntl.gw_wsm;
    if (token)
        snprintf(w->token, sizeof w->token, "%.8s", token);
    if (region)
        snprintf(w->region, sizeof w->region, "%.2s", region);
    if (reg_key)
        snprintf(w->reg_key, sizeof w->reg_key, "%.4s", reg_key);
    return wd_gw_wsm_write(w);
}

int get_gw_ip(char *ip, uint32_t len)
{
    if (!ip || len == 0) {
        PR_ERR("NULL para");
        return -2;
    }
    return s_link_ops.get_ip ? s_link_ops.get_ip(ip, len) : -6;
}

int get_gw_mac(uint8_t mac[6])
{
    if (!mac) {
        PR_ERR("NULL para");
        return -2;
    }
    return s_link_ops.get_mac ? s_link_ops.get_mac(mac) : -6;
}

int get_gw_rssi(int8_t *rssi)
{
    if (!rssi) {
        PR_ERR("NULL para");
        return -2;
    }
    *rssi = 0;
    int rt = s_link_ops.get_rssi ? s_link_ops.get_rssi(rssi) : -6;
    PR_DEBUG("Get Rssi:%d", *rssi);
    return rt;
}

char *kora_devos_get_serial_no(void)
{
    uint8_t mac[6] = {0};
    if (get_gw_mac(mac) != 0)
        return nullptr;
    uni_bytes2hexstr_case(s_serial_no, mac, 6, 0);
    return s_serial_no;
}

char *kora_devos_get_gw_schema(void)
{
    if (!inited_or_warn())
        return nullptr;
    char *text = nullptr;
    if (wd_gw_schema_read(s_gw_cntl.gw_if.s_id, &text) != 0)
        return nullptr;
    return text;
}

int kora_devos_set_udf_info(const char *udf)
{
    if (!udf) {
        PR_ERR("param null");
        return -2;
    }
    size_t len = strlen(udf);
    if (len < 1 || len > 255 || udf[0] != '{' || udf[len - 1] != '}') {
        PR_ERR("param err");
        return -2;
    }
    size_t quotes = 0;
    for (size_t i = 0; i < len; i++)
        quotes += udf[i] == '"';
    char *copy = (char *)pal_malloc(len + quotes + 1);
    if (!copy)
        return -3;
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        if (udf[i] == '"' && (i == 0 || udf[i - 1] != '\\'))
            copy[o++] = '\\';
        copy[o++] = udf[i];
    }
    copy[o] = '\0';
    PR_DEBUG("ori[%s] new[%s]", udf, copy);
    pal_free(s_udf_info);
    s_udf_info = copy;
    return 0;
}

const char *kora_devos_get_udf_info(void)
{
    return s_udf_info;
}

void kora_devos_set_support_election(void *flag)
{
    s_support_election = flag;
}

void *kora_devos_get_support_election(void)
{
    return s_support_election;
}

void kora_devos_set_active_extra(const char *extra)
{
    s_active_extra = extra;
}

const char *kora_devos_get_active_extra(void)
{
    return s_active_extra;
}

int kora_devos_active_attr_append(const char *fragment)
{
    if (!fragment)
        return -2;
    char *text;
    if (!s_active_attr) {
        text = mm_strdup(fragment);
        if (!text)
            return -3;
    } else {
        size_t n = strlen(s_active_attr) + strlen(fragment) + 8;
        text = (char *)pal_malloc(n);
        if (!text)
            return -3;
        snprintf(text, n, "%s,%s", s_active_attr, fragment);
        pal_free(s_active_attr);
    }
    s_active_attr = text;
    return 0;
}

const char *kora_devos_active_attr_get(void)
{
    return s_active_attr;
}

void kora_devos_active_attr_free(void)
{
    pal_free(s_active_attr);
    s_active_attr = nullptr;
}

void kora_devos_set_rst_log_report(uint32_t on)
{
    s_rst_log_report = on;
}

uint32_t kora_devos_get_rst_log_report(void)
{
    return s_rst_log_report;
}

void kora_devos_set_ext_param(void *param)
{
    s_ext_param = param;
    s_gw_cntl.ext_param = param;
}

void *kora_devos_get_ext_param(void)
{
    return s_ext_param;
}

int kora_devos_set_udf_active_api(const char *api, const char *ver)
{
    if (!api) {
        PR_ERR("%s null", "active_api");
        return -2;
    }
    if (!ver) {
        PR_ERR("%s null", "active_ver");
        return -2;
    }
    if (strlen(api) >= sizeof s_udf_active.api || strlen(ver) >= sizeof s_udf_active.ver)
        return -2;
    set_text(s_udf_active.api, api);
    set_text(s_udf_active.ver, ver);
    PR_NOTICE("udf_active %s:%s", api, ver);
    return 0;
}

int kora_devos_get_udf_active_api(const char **api, const char **ver)
{
    if (!s_udf_active.api[0])
        return 0;
    if (api)
        *api = s_udf_active.api;
    if (ver)
        *ver = s_udf_active.ver;
    return 1;
}

void kora_devos_set_user_ptr(void *ptr)
{
    s_user_ptr = ptr;
}

void *kora_devos_get_user_flag(void)
{
    return s_user_ptr;
}

void kora_devos_stride_keep_keys(const char *pid, const char *fw_key)
{
    set_text(s_stride.pid, pid);
    set_text(s_stride.fw_key, fw_key);
    s_stride.kept = 1;
}

const char *kora_devos_stride_get_keys(void)
{
    return s_stride.kept ? s_stride.pid : nullptr;
}

void kora_devos_stride_apply(void)
{
    if (!s_stride.kept)
        return;
    GW_DESC_IF_S *di = &s_gw_cntl.gw_if;
    PR_NOTICE("<__tmm_gw_actv_work> after active, update product_key:%s, firmware_key:%s", s_stride.pid,
              s_stride.fw_key);
    set_text(di->pid, s_stride.pid);
    set_text(di->firmware_key, s_stride.fw_key);
    memset(&s_stride, 0, sizeof s_stride);
}

int kora_devos_token_text_ok(const char *text, uint32_t len)
{
    return text && strnlen(text, len) >= KORA_TOKEN_TEXT_MIN ? 1 : 0;
}

int kora_devos_user_token_bind(const char *token)
{
    if (!token)
        return -2;
    PR_NOTICE("user token bind arrived");
    return s_link_ops.activate ? s_link_ops.activate(token, (uint32_t)strlen(token) + 1) : -1;
}
