// Notification content: uploads through four slots, the notification message and its delivery
// as a raw data point, snapshot URLs and map announcements.
#include "upload_notification.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include <mbedtls/aes.h>

#include "cloud_operation.h"
#include "encrypt_pic.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "uni_time.h"

namespace {

notification_upload_slot s_slots[NOTIFY_CFG_TYPE_NUM];
notification_dp_sender s_sender;
std::atomic<notification_dp_sender> s_raw_report{nullptr};
pthread_once_t s_once = PTHREAD_ONCE_INIT;
int s_init_ret;

// The slot mutexes exist before any slot is handed out, also when no start-up path ran the init.
void init_mutexes(void)
{
    for (int i = 0; i < NOTIFY_CFG_TYPE_NUM; i++) {
        int ret = pal_mutex_create_init(&s_slots[i].mutex);
        if (ret != 0) {
            PR_ERR("upload init mutex fail. %d %d", i, ret);
            s_init_ret = ret;
            return;
        }
    }
}

void seq_int(uint8_t id, int v) { log_seq_record(NOTIFY_LOG_SEQ, id, LS_TYPE_INT, v); }
void seq_str(uint8_t id, const char *v) { log_seq_record(NOTIFY_LOG_SEQ, id, LS_TYPE_STR, (intptr_t)v); }

void lock(notification_upload_slot *s)
{
    if (s->mutex)
        pal_mutex_lock(s->mutex);
}
void unlock(notification_upload_slot *s)
{
    if (s->mutex)
        pal_mutex_unlock(s->mutex);
}

// shown: whether the text may be logged (a snapshot URL carries a signature and a token).
int send_text(const char *dev_id, uint8_t dp, const char *text, uint32_t timeout, const char *time_str,
              bool shown = true)
{
    PR_DEBUG("notify DP:%d timeout:%u", dp, (unsigned)timeout);
    notification_dp_sender f = s_sender ? s_sender : dev_report_dp_raw_sync_with_time;
    int ret = f(dev_id, dp, (const uint8_t *)text, (uint32_t)strlen(text), timeout, 1, time_str);
    if (shown)
        PR_DEBUG("final:%s", text);
    return ret;
}

// A text built in one allocation whose size the caller computed; false once it would overflow.
struct text_buf {
    char *p;
    size_t cap, len;
    bool ok;
};

bool tb_init(text_buf *b, size_t cap)
{
    b->p = (char *)pal_malloc(cap);
    b->cap = cap;
    b->len = 0;
    b->ok = b->p != nullptr;
    if (b->p)
        b->p[0] = 0;
    return b->ok;
}

__attribute__((format(printf, 2, 3))) void tb_add(text_buf *b, const char *fmt, ...)
{
    if (!b->ok)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b->p + b->len, b->cap - b->len, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= b->cap - b->len) {
        b->ok = false;
        return;
    }
    b->len += (size_t)n;
}

size_t slen(const char *s) { return s ? strlen(s) : 0; }

// Room for the fixed parts and the caller's texts of a message.
size_t head_room(const notification_msg *m, const char *cmd, const char *with, const char *type, const char *ext)
{
    return 160 + slen(m->bucket) + slen(cmd) + slen(with) + slen(type) + slen(ext);
}

void add_entries(text_buf *b, const notification_msg *m, bool v5, uint32_t expire_at)
{
    tb_add(b, "\"%s\":[", "files");
    for (int i = 0; i < m->count; i++) {
        const notification_entry *e = &m->entries[i];
        if (v5)
            tb_add(b, "[\"%s\",\"%s\",\"%s\",\"%u\"],", m->bucket, e->object, e->key, (unsigned)expire_at);
        else
            tb_add(b, "[\"%s\",\"%s\"],", e->object, e->key);
    }
    if (b->ok && m->count > 0)
        b->len--; // the last ","
    tb_add(b, "]");
}

size_t entries_room(const notification_msg *m, bool v5)
{
    size_t n = 16;
    for (int i = 0; i < m->count; i++)
        n += slen(m->entries[i].object) + slen(m->entries[i].key) + 12 + (v5 ? slen(m->bucket) + 20 : 0);
    return n;
}

// The versions 4 and 5 after "v" (and "bucket" for 4).
char *text_alarm(const char *v, const notification_msg *m, const char *cmd, const char *with, const char *type,
                 const char *ext, uint32_t alarm, uint32_t time, bool v5, uint32_t expire_at)
{
    if (!m)
        return nullptr;
    text_buf b;
    if (!tb_init(&b, head_room(m, cmd, with, type, ext) + entries_room(m, v5)))
        return nullptr;
    tb_add(&b, "{\"v\":\"%s\",", v);
    if (!v5)
        tb_add(&b, "\"%s\":\"%s\",", "bucket", m->bucket);
    if (ext)
        tb_add(&b, "%s,", ext);
    tb_add(&b, "\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":%s,\"time\":%u", "cmd", cmd ? cmd : "", "type",
           type ? type : "", "with", with ? with : "", "alarm", alarm ? "true" : "false", (unsigned)time);
    if (!type || strcmp(type, "text") != 0) {
        tb_add(&b, ",");
        add_entries(&b, m, v5, expire_at);
    }
    tb_add(&b, "}");
    if (!b.ok) {
        pal_free(b.p);
        return nullptr;
    }
    return b.p;
}

// The name "%d.%s" and content type of a buffer upload; true for a picture.
bool name_of(int number, const char *suffix, char name[32], char ctype[16])
{
    snprintf(name, 32, "%d.%s", number, suffix);
    if (!strncmp(suffix, "media", 5)) {
        snprintf(ctype, 16, "media/av");
        return false;
    }
    snprintf(ctype, 16, "image/%s", suffix);
    return true;
}

uint8_t *read_whole(const char *path, uint32_t *len)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        PR_ERR("File Open Fails:%s", path);
        *len = (uint32_t)-1;
        return nullptr;
    }
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t *buf = n > 0 ? (uint8_t *)pal_malloc((size_t)n) : nullptr;
    if (!buf) {
        PR_ERR("Malloc Fail %d", (int)n);
        fclose(f);
        *len = 0;
        return nullptr;
    }
    if (fread(buf, 1, (size_t)n, f) != (size_t)n) {
        PR_ERR("File Open Fails:%s", path);
        pal_free(buf);
        fclose(f);
        *len = (uint32_t)-1;
        return nullptr;
    }
    fclose(f);
    *len = (uint32_t)n;
    return buf;
}

} // namespace

// ---- The raw data-point report ----

int dev_report_dp_raw_sync_with_time(const char *dev_id, uint8_t dp, const uint8_t *data, uint32_t len,
                                     uint32_t timeout, uint32_t retransmit, const char *time_str)
{
    notification_dp_sender report = s_raw_report.load();
    return report ? report(dev_id, dp, data, len, timeout, retransmit, time_str) : -1;
}

int dev_report_dp_raw_sync(const char *dev_id, uint8_t dp, const uint8_t *data, uint32_t len, uint32_t timeout,
                           uint32_t retransmit)
{
    return dev_report_dp_raw_sync_with_time(dev_id, dp, data, len, timeout, retransmit, nullptr);
}

void notification_set_dp_sender(notification_dp_sender fn) { s_sender = fn; }

void notification_reg_raw_dp_report(notification_dp_sender fn) { s_raw_report = fn; }

// ---- Slots and their configurations ----

int upload_notification_init(void)
{
    pthread_once(&s_once, init_mutexes);
    return s_init_ret;
}

int notification_check_start(void)
{
    pthread_once(&s_once, init_mutexes);
    for (auto &s : s_slots) {
        lock(&s);
        s.inited = 0;
        unlock(&s);
    }
    return 0;
}

notification_upload_slot *notification_slot_get(int index, int cfg_type)
{
    if (index != 0 || cfg_type < 0 || cfg_type >= NOTIFY_CFG_TYPE_NUM) {
        PR_ERR("not found suit upload cfg type %d, dev index %d", cfg_type, index);
        return nullptr;
    }
    pthread_once(&s_once, init_mutexes);
    return &s_slots[cfg_type];
}

int notification_cfg_is_inited(int index, int cfg_type)
{
    notification_upload_slot *s = notification_slot_get(index, cfg_type);
    return s ? s->inited : 0;
}

int notification_cfg_type_get(int cfg_type)
{
    switch (cfg_type) {
    case NOTIFY_CFG_MOTION: return CLOUD_CFG_MOTION;
    case NOTIFY_CFG_COMMON: return CLOUD_CFG_COMMON;
    case NOTIFY_CFG_UNIFY: return CLOUD_CFG_UNIFY;
    default: return 5;
    }
}

int notification_path_type_get(int cfg_type)
{
    return cfg_type == 1 ? CLOUD_PATH_COMMON : cfg_type == 2 ? CLOUD_PATH_UNIFY : CLOUD_PATH_DETECT;
}

int notification_cfg_init(notification_upload_req *req, int content_len)
{
    if (!req || !req->slot)
        return -1;
    notification_upload_slot *s = req->slot;
    uint32_t now = uni_time_get_posix();
    bool stale = req->cfg_type == NOTIFY_CFG_UNIFY && cloud_unify_cfg_flag_get(0);
    if (!stale && s->inited && now - s->fetched_at < NOTIFY_CFG_MAX_AGE_S)
        return 0;
    PR_DEBUG("cloud config %d Not Inited", req->cfg_type);
    // Taken into a private record: a failed take leaves the slot's configuration whole.
    cloud_storage_cfg *c = (cloud_storage_cfg *)pal_calloc(1, sizeof(cloud_storage_cfg));
    if (!c)
        return -3;
    int ret;
    if (req->dev_id) {
        ret = req->cfg_type == NOTIFY_CFG_UNIFY ? cloud_node_unify_cfg_fetch(req->dev_id, c)
                                                : cloud_node_storage_cfg_fetch(req->dev_id, c, 0);
    } else if (req->cfg_type == NOTIFY_CFG_SIZED) {
        ret = cloud_common_size_cfg_fetch(content_len, c);
    } else {
        ret = cloud_config_init(c, notification_cfg_type_get(req->cfg_type), 0);
    }
    if (ret != 0) {
        PR_ERR("cloud_get_detect_storage_config fail, ret %d", ret);
        seq_str(211, "get_cfg_err");
    } else {
        s->cfg = *c;
        s->inited = 1;
        s->fetched_at = now;
        if (req->cfg_type == NOTIFY_CFG_UNIFY)
            cloud_unify_cfg_flag_clear(0);
        PR_DEBUG("cloud config %d Init Success", req->cfg_type);
    }
    memset(c, 0, sizeof *c);
    pal_free(c);
    return ret;
}

// ---- Messages ----

int kora_notification_message_malloc(int n, notification_msg **msg, uint32_t *size)
{
    if (!msg || !size || n < 0) {
        PR_ERR("invalid arguments");
        return -1;
    }
    uint32_t sz = NOTIFY_MSG_HEAD + NOTIFY_MSG_ENTRY * (uint32_t)n;
    PR_DEBUG("notification malloc size:%d", (int)sz);
    seq_int(200, n);
    notification_msg *m = (notification_msg *)pal_calloc(1, sz);
    if (!m) {
        PR_ERR("kora_notification_message_malloc error. size:%d", (int)sz);
        seq_int(201, (int)sz);
        return -3;
    }
    seq_int(202, (int)sz);
    *msg = m;
    *size = sz;
    return 0;
}

void kora_notification_message_free(notification_msg *msg) { pal_free(msg); }

int __message_pack(const char *bucket, const char *object, const char *key, notification_msg *msg)
{
    if (!bucket || !object || !msg) {
        PR_ERR("input is null");
        return -1;
    }
    snprintf(msg->bucket, sizeof msg->bucket, "%.63s", bucket);
    PR_DEBUG("Bucket:%s", msg->bucket);
    notification_entry *e = &msg->entries[msg->count];
    memset(e, 0, sizeof *e);
    if (key)
        snprintf(e->key, sizeof e->key, "%.32s", key);
    snprintf(e->object, sizeof e->object, "%.255s", object);
    PR_DEBUG("Add Obj %s To Msg[%d]", e->object, (int)msg->count);
    msg->count++;
    return 0;
}

char *kora_notification_message_text_v3(const notification_msg *m, const char *cmd, const char *with,
                                        const char *type, const char *ext)
{
    if (!m)
        return nullptr;
    text_buf b;
    if (!tb_init(&b, head_room(m, cmd, with, type, ext) + entries_room(m, false)))
        return nullptr;
    tb_add(&b, "{\"v\":\"3.0\",\"%s\":\"%s\",", "bucket", m->bucket);
    if (cmd) {
        if (ext)
            tb_add(&b, "%s,", ext);
        tb_add(&b, "\"%s\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\",", "cmd", cmd, "type", type ? type : "", "with",
               with ? with : "");
    }
    add_entries(&b, m, false, 0);
    tb_add(&b, "}");
    if (!b.ok) {
        pal_free(b.p);
        return nullptr;
    }
    return b.p;
}

char *kora_notification_message_text_v4(const notification_msg *m, const char *cmd, const char *with,
                                        const char *type, const char *ext, uint32_t alarm, uint32_t time)
{
    return text_alarm("4.0", m, cmd, with, type, ext, alarm, time, false, 0);
}

char *kora_notification_message_text_v5(const notification_msg *m, const char *cmd, const char *with,
                                        const char *type, const char *ext, uint32_t alarm, uint32_t time,
                                        uint32_t expire_at)
{
    return text_alarm("5.0", m, cmd, with, type, ext, alarm, time, true, expire_at);
}

int kora_notification_message_upload_with_time(uint8_t dp, notification_msg *msg, uint32_t timeout,
                                               const char *time_str)
{
    if (!msg) {
        PR_ERR("notification_message_upload hava nothing to report\n");
        seq_str(220, "msg_null");
        return -1;
    }
    char *t = kora_notification_message_text_v3(msg, nullptr, nullptr, nullptr, nullptr);
    if (!t) {
        PR_ERR("notification_message_upload malloc failed %d\n", (int)(417 + 289 * msg->count));
        seq_str(220, "malloc_err");
        return -3;
    }
    int ret = send_text(nullptr, dp, t, timeout, time_str);
    pal_free(t);
    if (ret != 0) {
        PR_ERR("notification_message_upload failed:%d\n", ret);
        seq_int(220, ret);
        return ret;
    }
    PR_DEBUG("notification_message_upload success");
    return 0;
}

int kora_notification_message_upload(uint8_t dp, notification_msg *msg, uint32_t timeout)
{
    return kora_notification_message_upload_with_time(dp, msg, timeout, nullptr);
}

static int upload_other(const char *dev_id, uint8_t dp, notification_msg *msg, uint32_t timeout, char *t)
{
    if (!t) {
        PR_ERR("notification_message_upload malloc failed\n");
        seq_str(221, "malloc_err");
        return -3;
    }
    int ret = send_text(dev_id, dp, t, timeout, nullptr);
    pal_free(t);
    if (ret != 0) {
        PR_ERR("notification_message_upload failed:%d\n", ret);
        seq_int(221, ret);
        return ret;
    }
    (void)msg;
    PR_DEBUG("notification_message_upload success");
    return 0;
}

int kora_notification_message_upload_with_cmd(uint8_t dp, notification_msg *msg, uint32_t timeout, const char *cmd,
                                              const char *with, const char *type, const char *ext)
{
    if (!msg || !cmd || !with || !type) {
        PR_ERR("notification_message_upload hava nothing to report\n");
        seq_str(221, "msg_null");
        return -1;
    }
    PR_DEBUG("count:%d and len:%d", (int)msg->count, (int)(545 + 289 * msg->count));
    return upload_other(nullptr, dp, msg, timeout, kora_notification_message_text_v3(msg, cmd, with, type, ext));
}

int kora_notification_message_upload_with_alarm(uint8_t dp, notification_msg *msg, uint32_t timeout,
                                                const char *cmd, const char *with, const char *type,
                                                const char *ext, uint32_t alarm, uint32_t time)
{
    if (!msg || !cmd || !with || !type) {
        PR_ERR("notification_message_upload hava nothing to report\n");
        seq_str(221, "msg_null");
        return -1;
    }
    return upload_other(nullptr, dp, msg, timeout,
                        kora_notification_message_text_v4(msg, cmd, with, type, ext, alarm, time));
}

int kora_notify_message_upload(const notify_message_req *req)
{
    if (!req) {
        PR_ERR("param is null");
        return -2;
    }
    notification_upload_slot *s = notification_slot_get((int)req->index, (int)req->cfg_type);
    if (!s) {
        PR_ERR("invalid index %d or cfg_type %d", (int)req->index, (int)req->cfg_type);
        return -2;
    }
    if (!req->msg || !req->cmd || !req->with || !req->type) {
        PR_ERR("kora_notify_message_upload have nothing to report\n");
        seq_str(221, "msg_null");
        return -2;
    }
    char *t = kora_notification_message_text_v5(req->msg, req->cmd, req->with, req->type, req->ext, req->alarm,
                                                req->time, uni_time_get_posix() + (uint32_t)s->cfg.life_cycle);
    if (!t) {
        PR_ERR("kora_notify_message_upload malloc failed\n");
        seq_str(221, "malloc_err");
        return -3;
    }
    int ret = send_text(req->dev_id, req->dp, t, req->timeout, nullptr);
    pal_free(t);
    if (ret != 0) {
        PR_ERR("kora_notify_message_upload failed:%d\n", ret);
        seq_int(221, ret);
        return ret;
    }
    PR_DEBUG("kora_notify_message_upload success");
    return 0;
}

// ---- Content uploads ----

int __notification_content_upload_from_buffer(notification_upload_req *req)
{
    if (!req) {
        PR_ERR("illegal input");
        return -2;
    }
    if (!req->content_type || !req->name || !req->data || req->data_len <= 0 || !req->msg || !req->slot) {
        PR_ERR("__notification_content_upload_from_buffer illegal input");
        return -2;
    }
    PR_DEBUG("notification from buffer. type:%s name:%s data_len:%d", req->content_type, req->name,
             (int)req->data_len);
    notification_upload_slot *s = req->slot;
    lock(s);
    int ret = notification_cfg_init(req, req->data_len);
    if (ret != 0) {
        PR_ERR("__notification_content_upload_from_buffer init failed:%d", ret);
        seq_str(210, "content_err");
        ret = NOTIFY_ERR_CFG;
    } else if ((ret = kora_imm_cloud_put_data(&s->cfg, notification_cfg_type_get(req->cfg_type), 0, req->name,
                                              req->content_type, req->data, (uint32_t)req->data_len)) != 0) {
        PR_ERR("__notification_content_upload_from_buffer put failed:%d\n", ret);
        seq_str(210, "put_fail");
        ret = NOTIFY_ERR_PUT;
    } else if ((ret = __message_pack(s->cfg.bucket, s->cfg.object_key, req->key, req->msg)) != 0) {
        PR_ERR("__message_pack error:%d", ret);
        seq_str(210, "pack_err");
        ret = NOTIFY_ERR_PACK;
    }
    unlock(s);
    if (ret == 0)
        PR_DEBUG("__notification_content_upload_from_buffer success");
    return ret;
}

int kora_notification_content_upload_from_buffer(int cfg_type, int number, const char *suffix, const uint8_t *data,
                                                 int len, int encrypt, notification_msg *msg)
{
    if (!suffix || !data || len <= 0 || !msg) {
        PR_ERR("kora_notification_content_upload_from_buffer illegal input\n");
        seq_str(210, "param_err");
        return -2;
    }
    PR_DEBUG("notification from buffer. suffix:%s data_len:%d", suffix, len);
    notification_upload_req req = {};
    char name[32], ctype[16], key[17] = {0};
    name_of(number, suffix, name, ctype);
    req.cfg_type = cfg_type;
    req.slot = notification_slot_get(0, cfg_type);
    req.name = name;
    req.content_type = ctype;
    req.msg = msg;
    req.data = data;
    req.data_len = len;
    uint8_t *enc = nullptr;
    if (encrypt) {
        // A one-time key of 16 hexadecimal digits from the DRBG, carried in the message entry.
        uint32_t enc_len = 0;
        int ret = encrypt_pic_gen_iv(key, 16);
        if (ret == 0)
            ret = encrypt_pic_encode(data, (uint32_t)len, &enc, &enc_len, key);
        if (ret != 0) {
            seq_str(210, "enpic_err");
            memset(key, 0, sizeof key);
            return ret;
        }
        req.data = enc;
        req.data_len = (int32_t)enc_len;
        req.key = key;
    }
    int ret = __notification_content_upload_from_buffer(&req);
    pal_free(enc);
    memset(key, 0, sizeof key);
    return ret;
}

int kora_notification_content_upload_from_buffer_generic(int number, const char *suffix, const uint8_t *data,
                                                         int len, notification_msg *msg)
{
    if (!suffix || !data || len <= 0 || !msg) {
        PR_ERR("%s illegal input\n", "kora_notification_content_upload_from_buffer_generic");
        seq_str(215, "param_err");
        return -2;
    }
    bool picture = strncmp(suffix, "media", 5) != 0;
    return kora_notification_content_upload_from_buffer(NOTIFY_CFG_MOTION, number, suffix, data, len, picture ? 1 : 0,
                                                        msg);
}

int kora_notify_content_upload(notification_upload_req *r)
{
    if (!r || !r->data || r->data_len <= 0 || !r->suffix || !r->msg) {
        PR_ERR("kora_notify_content_upload illegal input");
        return -2;
    }
    if (r->index != 0) {
        PR_ERR("index %d larger than %d", (int)r->index, 1);
        return -2;
    }
    notification_upload_slot *s = notification_slot_get(r->index, r->cfg_type);
    if (!s) {
        PR_ERR("invalid cfg_type %d", (int)r->cfg_type);
        return -2;
    }
    char name[32], ctype[16], key[33] = {0};
    bool picture = name_of(r->number, r->suffix, name, ctype);
    seq_int(216, picture ? 1 : 0);
    notification_upload_req req = *r;
    req.slot = s;
    req.name = name;
    req.content_type = ctype;
    uint8_t *enc = nullptr;
    if (picture && !r->no_encrypt) {
        uint32_t enc_len = 0;
        int ret = r->dev_id ? encrypt_pic_encode_node(r->dev_id, (uint32_t)r->index, r->data, (uint32_t)r->data_len,
                                                      &enc, &enc_len, nullptr)
                            : encrypt_pic_encode(r->data, (uint32_t)r->data_len, &enc, &enc_len, nullptr);
        if (ret != 0) {
            seq_str(215, "enpic_err");
            return ret;
        }
        ret = r->dev_id ? encrypt_pic_get_node_key((uint32_t)r->index, key, sizeof key)
                        : encrypt_pic_get_cloud_key(key, sizeof key);
        if (ret != 0) {
            seq_str(215, "key_err");
            pal_free(enc);
            return ret;
        }
        req.data = enc;
        req.data_len = (int32_t)enc_len;
        req.key = key;
    }
    int ret = __notification_content_upload_from_buffer(&req);
    pal_free(enc);
    memset(key, 0, sizeof key);
    return ret;
}

int kora_notification_content_upload_from_buffer_unify(int cfg_type, int number, const char *suffix,
                                                       const uint8_t *data, int len, const char *key,
                                                       notification_msg *msg)
{
    if (!suffix || !data || len <= 0 || !msg) {
        PR_ERR("%s illegal input\n", "kora_notification_content_upload_from_buffer_unify");
        seq_str(215, "param_err");
        return -2;
    }
    notification_upload_req req = {};
    req.cfg_type = cfg_type;
    req.number = number;
    req.suffix = suffix;
    req.data = data;
    req.data_len = len;
    req.key = key;
    req.msg = msg;
    return kora_notify_content_upload(&req);
}

int kora_notification_content_upload_from_file(int cfg_type, const char *local_path, const char *content_type,
                                               const char *name, int path_type, notification_msg *msg)
{
    if (!local_path || !content_type || !name || !msg) {
        PR_ERR("kora_notification_content_upload_from_file illegal input\n");
        return -2;
    }
    PR_DEBUG("notification from file. local:%s cloud:%s type:%s path:%d", local_path, name, content_type, path_type);
    uint32_t len = 0;
    uint8_t *buf = read_whole(local_path, &len);
    if (!buf)
        return len == 0 ? -3 : -1;
    notification_upload_req req = {};
    req.cfg_type = cfg_type;
    req.slot = notification_slot_get(0, cfg_type);
    req.name = name;
    req.content_type = content_type;
    req.data = buf;
    req.data_len = (int32_t)len;
    req.msg = msg;
    int ret = __notification_content_upload_from_buffer(&req);
    pal_free(buf);
    return ret;
}

int kora_notification_content_upload_from_custom_ctx(int cfg_type, const char *content_type, const char *name,
                                                     int path_type, const http_custom_content_ops *ops,
                                                     notification_msg *msg)
{
    notification_upload_slot *s = notification_slot_get(0, cfg_type);
    if (!content_type || !name || !ops || !msg || !s) {
        PR_ERR("kora_notification_content_upload_from_custom_ctx illegal input");
        return -2;
    }
    PR_DEBUG("notification from custom ctx. type:%s name:%s path:%d ", content_type, name, path_type);
    notification_upload_req req = {};
    req.cfg_type = cfg_type;
    req.slot = s;
    int ret = notification_cfg_init(&req, 0);
    if (ret != 0) {
        PR_ERR("kora_notification_content_upload_from_custom_ctx init failed:%d", ret);
        return NOTIFY_ERR_CFG;
    }
    ret = cloud_put_custom_ctx(&s->cfg, "https", path_type, name, content_type, ops);
    if (ret != 0) {
        PR_ERR("kora_notification_content_upload_from_custom_ctx put failed:%d\n", ret);
        return NOTIFY_ERR_PUT;
    }
    ret = __message_pack(s->cfg.bucket, s->cfg.object_key, nullptr, msg);
    if (ret != 0) {
        PR_ERR("__message_pack error:%d", ret);
        return NOTIFY_ERR_PACK;
    }
    PR_DEBUG("kora_notification_content_upload_from_custom_ctx success");
    return 0;
}

int __notification_content_upload_from_buffer_subpack(notification_upload_req *req)
{
    if (!req) {
        PR_ERR("%s illegal input\n", "__notification_content_upload_from_buffer_subpack");
        return -2;
    }
    if (!req->content_type || req->total_len <= 0 || !req->name || !req->data || req->data_len <= 0 || !req->slot) {
        PR_ERR("__notification_content_upload_from_buffer_subpack illegal input");
        return -2;
    }
    notification_upload_slot *s = req->slot;
    lock(s);
    int ret = notification_cfg_init(req, req->total_len);
    if (ret != 0) {
        PR_ERR("__notification_content_upload_from_buffer init failed:%d", ret);
        seq_str(210, "content_err");
        unlock(s);
        return NOTIFY_ERR_CFG;
    }
    if (s->sent_len == 0) {
        ret = kora_imm_cloud_put_fragment_data_start(&s->cfg, notification_cfg_type_get(req->cfg_type), 0, req->name,
                                                     req->content_type, (uint32_t)req->total_len, &s->fragment);
        if (ret != 0) {
            PR_ERR("kora_imm_cloud_put_fragment_data_start failed:%d", ret);
            seq_str(210, "put_fail");
            unlock(s);
            return NOTIFY_ERR_PUT;
        }
        s->total_len = req->total_len;
    }
    int len = req->data_len;
    if (s->sent_len + len > s->total_len) {
        PR_DEBUG("upload len %d + data_len %d > total_len %d", (int)s->sent_len, len, (int)s->total_len);
        len = s->total_len - s->sent_len;
    }
    // A piece after a failed one finds no open upload: it fails until the counters are reset.
    ret = s->fragment ? kora_imm_cloud_put_fragment_data_process(&s->fragment, req->data, len) : -2;
    if (ret != 0) {
        PR_ERR("kora_imm_cloud_put_fragment_data_process failed:%d", ret);
        if (s->fragment)
            cloud_put_fragment_stop(&s->fragment);
        seq_str(210, "put_fail");
        unlock(s);
        return NOTIFY_ERR_PUT;
    }
    s->sent_len += len;
    if (s->sent_len >= s->total_len) {
        cloud_put_fragment_stop(&s->fragment);
        s->sent_len = 0;
        s->total_len = 0;
        if (req->msg && __message_pack(s->cfg.bucket, s->cfg.object_key, req->key, req->msg) != 0) {
            seq_str(210, "pack_err");
            unlock(s);
            return NOTIFY_ERR_PACK;
        }
    }
    unlock(s);
    return 0;
}

int kora_notification_content_upload_from_buffer_subpack(int cfg_type, const char *content_type, int total_len,
                                                         const char *name, const uint8_t *data, int len,
                                                         const char *key, notification_msg *msg)
{
    notification_upload_req req = {};
    req.cfg_type = cfg_type;
    req.slot = notification_slot_get(0, cfg_type);
    req.content_type = content_type;
    req.total_len = total_len;
    req.name = name;
    req.data = data;
    req.data_len = len;
    req.key = key;
    req.msg = msg;
    return __notification_content_upload_from_buffer_subpack(&req);
}

int notification_content_upload_subpack_stop(int cfg_type)
{
    notification_upload_slot *s = notification_slot_get(0, cfg_type);
    if (!s)
        return -1;
    lock(s);
    if (s->fragment)
        cloud_put_fragment_stop(&s->fragment);
    s->sent_len = 0;
    s->total_len = 0;
    unlock(s);
    return 0;
}

int kora_notification_content_upload_from_buffer_aes(int cfg_type, const char *content_type, const char *name,
                                                     int path_type, const uint8_t *data, int len, int *enc_len,
                                                     notification_msg *msg)
{
    notification_upload_slot *s = notification_slot_get(0, cfg_type);
    if (!content_type || !name || !data || len <= 0 || !enc_len || !msg || !s) {
        PR_ERR("%s illegal input\n", "kora_notification_content_upload_from_buffer_aes");
        return -2;
    }
    PR_DEBUG("notification from buffer. type:%s name:%s path:%d data_len:%d", content_type, name, path_type, len);
    notification_upload_req req = {};
    req.cfg_type = cfg_type;
    req.slot = s;
    lock(s);
    int ret = notification_cfg_init(&req, len);
    if (ret != 0) {
        PR_ERR("__notification_content_upload_from_buffer init failed:%d", ret);
        unlock(s);
        return NOTIFY_ERR_CFG;
    }
    uint32_t clen = ((uint32_t)len / 16 + 1) * 16;
    uint8_t *body = (uint8_t *)pal_calloc(1, ENCRYPT_PIC_HEAD_LEN + clen);
    if (!body) {
        unlock(s);
        return NOTIFY_ERR_PUT;
    }
    // The IV is drawn for each upload and carried in the head, so a reader needs no shared value.
    char iv[17] = {0};
    uint8_t key[16] = {0};
    memcpy(key, s->cfg.secret_key, strnlen(s->cfg.secret_key, 16));
    uint32_t out_len = 0;
    ret = encrypt_pic_gen_iv(iv, 16);
    if (ret == 0)
        ret = openssl_aes_cbc_encrypt(data, (uint32_t)len, body + ENCRYPT_PIC_HEAD_LEN, &out_len, key,
                                      (const uint8_t *)iv);
    memset(key, 0, sizeof key);
    if (ret != 0) {
        PR_ERR("aes128_cbc_encode_raw error...:%d", ret);
        pal_free(body);
        unlock(s);
        return ret;
    }
    const uint32_t ver = 1;
    memcpy(body, &ver, 4);
    memcpy(body + 4, iv, 16);
    memcpy(body + 20, &out_len, 4);
    ret = cloud_put_buffer(&s->cfg, "https", path_type, name, content_type, body, ENCRYPT_PIC_HEAD_LEN + out_len);
    pal_free(body);
    if (ret != 0) {
        PR_ERR("__notification_content_upload_from_buffer put failed:%d\n", ret);
        unlock(s);
        return NOTIFY_ERR_PUT;
    }
    *enc_len = (int)out_len;
    ret = __message_pack(s->cfg.bucket, s->cfg.object_key, s->cfg.secret_key, msg);
    unlock(s);
    if (ret != 0) {
        PR_ERR("__message_pack error:%d", ret);
        return NOTIFY_ERR_PACK;
    }
    return 0;
}

// ---- Snapshot ----

int notification_url_encode(char *out, const char *text, uint32_t limit)
{
    if (!out || !text || limit == 0)
        return -1;
    static const char h[] = "0123456789ABCDEF";
    uint32_t o = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        bool keep = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
                    *p == '.' || *p == '_' || *p == '~';
        uint32_t need = keep ? 1 : 3;
        if (o + need >= limit) {
            out[o] = 0;
            return -1;
        }
        if (keep) {
            out[o++] = (char)*p;
        } else if (*p == ' ') {
            memcpy(out + o, "%20", 3);
            o += 3;
        } else {
            out[o++] = '%';
            out[o++] = h[*p >> 4];
            out[o++] = h[*p & 15];
        }
    }
    out[o] = 0;
    return 0;
}

int __notification_snapshot_message_upload(const notification_snapshot_req *req)
{
    if (!req || !req->slot)
        return -2;
    char *url = (char *)pal_malloc(2048);
    if (!url) {
        PR_ERR("Malloc Fail");
        seq_str(13, "malloc_url");
        return -3;
    }
    const cloud_storage_cfg *c = &req->slot->cfg;
    int ret = cloud_snapshot_url(c, uni_time_get_posix(), url, 2048);
    if (ret != 0) {
        PR_ERR("snapshot_message_upload failed:%d\n", ret);
        seq_str(13, ret == -3 ? "malloc_token" : "upload_err");
        pal_free(url);
        return ret;
    }
    if (!strcmp(c->provider, "s3"))
        PR_DEBUG("[%.*s]", (int)strcspn(url, "?"), url); // the query holds the signature and the token
    ret = send_text(req->dev_id, req->dp, url, req->timeout, nullptr, false);
    memset(url, 0, 2048);
    pal_free(url);
    if (ret != 0) {
        PR_ERR("snapshot_message_upload failed:%d\n", ret);
        seq_str(13, "upload_err");
        return ret;
    }
    PR_DEBUG("__notification_snapshot_message_upload success");
    return 0;
}

// ---- Maps ----

int __map_mqtt_send_mapid(int protocol, int map_id, int map_type, const notification_msg *msg)
{
    if (!msg || msg->count < 1) {
        PR_ERR("__map_mqtt_send_mapid hava nothing to report");
        return -1;
    }
    size_t cap = strlen(msg->entries[0].object) + 60;
    char *t = (char *)pal_malloc(cap);
    if (!t) {
        PR_ERR("malloc err %d", (int)cap);
        return -3;
    }
    snprintf(t, cap, "{\"mapType\":%d,\"mapPath\":\"%s\",\"mapId\":%d}", map_type, msg->entries[0].object, map_id);
    PR_DEBUG("map send mqtt:%d %s", protocol, t);
    int ret = mqc_send_custom_mqtt_msg(protocol, t);
    pal_free(t);
    if (ret != 0)
        PR_ERR("mqc_send_custom_mqtt_msg failed:%d", ret);
    else
        PR_DEBUG("__map_mqtt_send_mapid success");
    return ret;
}

int __map_http_update_extend_msg(const char *extend, const notification_msg *msg)
{
    if (!msg || msg->count < 1) {
        PR_ERR("__map_http_update_extend_msg hava nothing to report");
        return -1;
    }
    PR_DEBUG("map update http. extend:%s bucket:%s,info:%s", extend ? extend : "", msg->bucket,
             msg->entries[0].object);
    int ret = cloud_file_upload_complete("pic", extend ? extend : "", msg->bucket, msg->entries[0].object);
    if (ret != 0)
        PR_ERR("__map_http_update_extend_msg failed:%d", ret);
    return ret;
}

int notification_map_upload_from_buffer(int map_id, const uint8_t *data, uint32_t len, const char *name,
                                        int map_type, int mqtt_flag, const char *extend, int http_flag)
{
    notification_msg *msg = nullptr;
    uint32_t size = 0;
    int ret = kora_notification_message_malloc(1, &msg, &size);
    if (ret != 0) {
        PR_ERR("kora_notification_message_malloc err %d", ret);
        return -3;
    }
    PR_DEBUG("map send data. id:%d buf_len:%u cloud_name:%s map_type:%d %d extend:%s %d", map_id, (unsigned)len,
             name ? name : "", map_type, mqtt_flag, extend ? extend : "", http_flag);
    notification_upload_req req = {};
    req.cfg_type = NOTIFY_CFG_COMMON;
    req.slot = notification_slot_get(0, NOTIFY_CFG_COMMON);
    req.content_type = "application/png";
    req.name = name;
    req.data = data;
    req.data_len = (int32_t)len;
    req.msg = msg;
    ret = __notification_content_upload_from_buffer(&req);
    if (ret != 0) {
        PR_ERR("__notification_content_upload_from_buffer fail %d", ret);
    } else {
        if (mqtt_flag)
            ret = __map_mqtt_send_mapid(NOTIFY_MAP_PROTOCOL, map_id, map_type, msg);
        if (ret == 0 && http_flag)
            ret = __map_http_update_extend_msg(extend, msg);
    }
    kora_notification_message_free(msg);
    return ret;
}

int notification_map_upload_from_file(int map_id, const char *local_path, const char *name, int map_type,
                                      int mqtt_flag, const char *extend, int http_flag)
{
    if (!local_path) {
        PR_ERR("local_name is null");
        return -2;
    }
    uint32_t len = 0;
    uint8_t *buf = read_whole(local_path, &len);
    if (!buf)
        return len == 0 ? -3 : -1;
    int ret = notification_map_upload_from_buffer(map_id, buf, len, name, map_type, mqtt_flag, extend, http_flag);
    pal_free(buf);
    return ret;
}
