// The certificate handshake of kit devices with advanced encryption. The link state machine runs
// one step per pass while the link waits for the device information; a step that needs the cloud
// moves the link to its WAIT_CERT stat and posts the call to the owner's queue thread, so the
// node-list mutex is never held across a cloud call. The job builds and sends the message once the
// cloud has answered, unless the link was closed or restarted meanwhile (its token no longer
// matches), in which case the answer is dropped.
#include <string.h>

#include "ble_master_advc.h"
#include "ble_master_log.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#define CMD_CERT_1 0x0015
#define CMD_CERT_2 0x0016
#define CMD_CERT_3 0x0017
#define CERT1_LEN (1 + BLE_ADVC_PUB_KEY_LEN + BLE_ADVC_SIGN_LEN)
#define CERT2_SIGN_LEN 64

static const char *const k_names[] = {"GET_CERT_0", "GET_CERT_1", "WAIT_CERT_1", "GET_CERT_2", "WAIT_CERT_2",
                                      "GET_CERT_3", "WAIT_CERT_3", "GET_CERT_4", "WAIT_CERT_4"};

const char *kora_ble_master_advc_stat_name(uint32_t st)
{
    if (st >= sizeof(k_names) / sizeof(k_names[0])) {
        PR_ERR("advanced enc stat: %d error", (int)st);
        return "UNKNOW";
    }
    return k_names[st];
}

void ble_master_advc_stat_set(ble_link_node *node, uint32_t st)
{
    node->advc_enc_stat = st;
    node->stat_time = uni_time_get_uptime_ms();
    PR_DEBUG("set advanced encrypt stat: %s", kora_ble_master_advc_stat_name(st));
    ble_master_task_wake();
}

static uint8_t cert_mode(const ble_link_node *node) { return node->bound ? 5 : 2; }

// One certificate message: the next sequence number, ack 0, encrypted with the mode's key.
static int cert_msg(ble_link_node *node, uint16_t cmd, const uint8_t *data, uint32_t dlen, uint8_t mode,
                    uint8_t *out, uint32_t *out_len)
{
    node->tx_seq++;
    uint8_t head[QX_BLEP_HEAD_LEN];
    qx_blep_head_set(head, node->tx_seq, 0, cmd, (uint16_t)dlen);
    return qx_blep_pack_encrypt(head, data, dlen, out, out_len, mode, node->sec) == 0 ? 0 : -1;
}

int kora_ble_master_get_cert1_build(ble_link_node *node, const uint8_t *pub_key, uint32_t pub_len,
                                    const uint8_t *sign, uint32_t sign_len, int with_cert, uint8_t *out,
                                    uint32_t *out_len)
{
    if (!node || !node->sec || !out || !out_len)
        return -2;
    if (!with_cert) {
        const uint8_t none = 0x00;
        return cert_msg(node, CMD_CERT_1, &none, 1, 5, out, out_len);
    }
    if (!pub_key || !sign || pub_len != BLE_ADVC_PUB_KEY_LEN || sign_len != BLE_ADVC_SIGN_LEN) {
        PR_ERR("invalid pub_key_len:%d or sign_len:%d", (int)pub_len, (int)sign_len);
        return -2;
    }
    uint8_t d[CERT1_LEN];
    d[0] = 0x01;
    memcpy(d + 1, pub_key, BLE_ADVC_PUB_KEY_LEN);
    memcpy(d + 1 + BLE_ADVC_PUB_KEY_LEN, sign, BLE_ADVC_SIGN_LEN);
    return cert_msg(node, CMD_CERT_1, d, sizeof(d), 2, out, out_len);
}

int kora_ble_master_get_cert2_build(ble_link_node *node, const uint8_t *orig, uint32_t orig_len, const uint8_t *enc,
                                    uint32_t enc_len, uint8_t *out, uint32_t *out_len)
{
    (void)orig;
    (void)orig_len;
    if (!node || !node->sec || !out || !out_len)
        return -2;
    if (!enc || enc_len < CERT2_SIGN_LEN) {
        PR_ERR("dev_rand_len:%d, too short.", (int)enc_len);
        return -2;
    }
    uint8_t d[1 + CERT2_SIGN_LEN];
    d[0] = 0x00;
    memcpy(d + 1, enc, CERT2_SIGN_LEN);
    return cert_msg(node, CMD_CERT_2, d, sizeof(d), cert_mode(node), out, out_len);
}

int kora_ble_master_get_cert3_build(ble_link_node *node, const uint8_t *cloud_rand, uint32_t rand_len, uint8_t *out,
                                    uint32_t *out_len)
{
    if (!node || !node->sec || !out || !out_len)
        return -2;
    if (!cloud_rand || rand_len < BLE_ADVC_RAND_LEN) {
        PR_ERR("dev_rand_len:%d, too short.", (int)rand_len);
        return -2;
    }
    memcpy(node->sec->cloud_rand, cloud_rand, BLE_ADVC_RAND_LEN);
    uint8_t d[1 + BLE_ADVC_RAND_LEN];
    d[0] = 0x00;
    memcpy(d + 1, cloud_rand, BLE_ADVC_RAND_LEN);
    return cert_msg(node, CMD_CERT_3, d, sizeof(d), cert_mode(node), out, out_len);
}

// A cloud call of one step with what it needs of the node, copied while the mutex was held.
typedef struct {
    uint8_t mac[6];
    uint32_t token;
    uint32_t stat; // the WAIT_CERT stat the link waits in for this answer
    uint8_t bound;
    char uuid[17];
    uint8_t rand[BLE_ADVC_RAND_LEN]; // cert_rand (step 2) or cloud_rand (step 4)
    uint8_t *data;                   // device certificate (step 3) or signature (step 4)
    uint32_t data_len;
} advc_job;

static uint32_t s_token; // guarded by the node-list mutex

static void job_free(advc_job *j)
{
    if (j->data) {
        memset(j->data, 0, j->data_len);
        pal_free(j->data);
    }
    memset(j, 0, sizeof(*j));
    pal_free(j);
}

static void buf_free(uint8_t *p)
{
    if (!p)
        PR_TRACE("Pointer is null,do not free again.");
    pal_free(p);
}

static int cloud_call(const advc_job *j, uint8_t **a, uint32_t *al, uint8_t **b, uint32_t *bl)
{
    switch (j->stat) {
    case BLE_ADVC_WAIT_CERT_1:
        return kora_ble_http_server_cert_fetch(a, al, b, bl);
    case BLE_ADVC_WAIT_CERT_2:
        return kora_ble_http_random_encrypt(j->rand, BLE_ADVC_RAND_LEN, a, al, b, bl);
    case BLE_ADVC_WAIT_CERT_3:
        return kora_ble_http_dev_cert_validate(j->uuid, 16, j->data, j->data_len, a, al);
    default:
        return kora_ble_http_dev_cert_ppk_validate(j->uuid, 16, j->rand, BLE_ADVC_RAND_LEN, j->data, j->data_len);
    }
}

static void job_run(void *arg)
{
    advc_job *j = (advc_job *)arg;
    uint8_t *a = nullptr, *b = nullptr;
    uint32_t al = 0, bl = 0;
    int r = cloud_call(j, &a, &al, &b, &bl);
    if (r != 0)
        PR_ERR("ret:%d", r);
    uint8_t buf[BLE_MASTER_REQ_BUF];
    uint32_t len = 0;
    ble_master_lock();
    ble_link_node *n = nullptr;
    if (kora_ble_master_node_get(j->mac, &n) != 0 || !n || n->advc_job != j->token || n->advc_enc_stat != j->stat ||
        n->stat != BLE_LINK_WAIT_GET_INFO) {
        ble_master_unlock();
        PR_DEBUG(MAC_FMT "certificate answer of a closed link dropped", MAC_ARGS(j->mac));
        buf_free(a);
        buf_free(b);
        job_free(j);
        return;
    }
    n->advc_job = 0;
    if (r == 0) {
        switch (j->stat) {
        case BLE_ADVC_WAIT_CERT_1:
            r = kora_ble_master_get_cert1_build(n, a, al, b, bl, 1, buf, &len);
            break;
        case BLE_ADVC_WAIT_CERT_2:
            r = kora_ble_master_get_cert2_build(n, a, al, b, bl, buf, &len);
            break;
        case BLE_ADVC_WAIT_CERT_3:
            r = kora_ble_master_get_cert3_build(n, a, al, buf, &len);
            break;
        default: // the cloud has checked the device's signature: on to the login key
            ble_master_stat_set(n, BLE_LINK_GET_LOGIN_KEY);
            break;
        }
    }
    int sent = 0;
    if (r == 0 && len)
        sent = kora_ble_send_data(n, buf, (int32_t)len, n->mtu_size);
    ble_link_node copy = *n;
    ble_master_unlock();
    memset(buf, 0, sizeof(buf));
    if (r != 0 && j->stat != BLE_ADVC_WAIT_CERT_4) {
        PR_ERR("kora_ble_master_advc_enc_proc failed, ret:%d", r);
        ble_master_conn_fail(&copy, BLE_MASTER_ERR_ADVC_ENC);
    } else if (sent < 0) {
        PR_ERR("kora_ble_send_data failed,count:%d", sent);
        ble_master_conn_fail(&copy, BLE_MASTER_ERR_SEND);
    }
    // A failed last check leaves the link in WAIT_CERT_4 until its state time-out.
    buf_free(a);
    buf_free(b);
    job_free(j);
}

// Posts the cloud call of the stat the node has just entered; the caller holds the mutex.
static int job_post(ble_link_node *n, const uint8_t *data, uint32_t data_len)
{
    advc_job *j = (advc_job *)pal_malloc(sizeof(*j));
    if (!j) {
        PR_ERR("Malloc err.");
        return -3;
    }
    memset(j, 0, sizeof(*j));
    if (data && data_len) {
        j->data = (uint8_t *)pal_malloc(data_len);
        if (!j->data) {
            pal_free(j);
            PR_ERR("Malloc err.");
            return -3;
        }
        memcpy(j->data, data, data_len);
        j->data_len = data_len;
    }
    memcpy(j->mac, n->mac, 6);
    j->stat = n->advc_enc_stat;
    j->bound = n->bound;
    memcpy(j->uuid, n->sec->uuid, 16);
    memcpy(j->rand, j->stat == BLE_ADVC_WAIT_CERT_2 ? n->sec->cert_rand : n->sec->cloud_rand, BLE_ADVC_RAND_LEN);
    if (++s_token == 0)
        s_token = 1;
    j->token = s_token;
    n->advc_job = j->token;
    int r = ble_master_owner_work_post(job_run, j);
    if (r != 0) {
        n->advc_job = 0;
        job_free(j);
        PR_ERR("ret:%d", r);
    }
    return r;
}

int kora_ble_master_advc_enc_proc(ble_link_node *node, uint8_t *buf, uint32_t *len)
{
    if (!node || !node->sec || !buf || !len)
        return -2;
    if (*len < BLE_MASTER_REQ_BUF)
        return -2;
    *len = 0;
    ble_node_sec *s = node->sec;
    switch (node->advc_enc_stat) {
    case BLE_ADVC_GET_CERT_0:
        ble_master_advc_stat_set(node, BLE_ADVC_WAIT_CERT_1);
        return job_post(node, nullptr, 0);
    case BLE_ADVC_GET_CERT_1:
        ble_master_advc_stat_set(node, BLE_ADVC_WAIT_CERT_1);
        return kora_ble_master_get_cert1_build(node, nullptr, 0, nullptr, 0, 0, buf, len);
    case BLE_ADVC_GET_CERT_2:
        ble_master_advc_stat_set(node, BLE_ADVC_WAIT_CERT_2);
        return job_post(node, nullptr, 0);
    case BLE_ADVC_GET_CERT_3:
        ble_master_advc_stat_set(node, BLE_ADVC_WAIT_CERT_3);
        if (node->bound) {
            PR_DEBUG("dev cert empty");
            return job_post(node, nullptr, 0);
        }
        if (!s->dev_cert || !s->dev_cert_len) {
            PR_ERR("cert not exist.");
            return -1;
        }
        PR_DEBUG("dev cert not empty");
        return job_post(node, s->dev_cert, s->dev_cert_len);
    case BLE_ADVC_GET_CERT_4:
        ble_master_advc_stat_set(node, BLE_ADVC_WAIT_CERT_4);
        if (!s->enc_rand || s->enc_rand_len == 0)
            return -2;
        return job_post(node, s->enc_rand, s->enc_rand_len);
    default:
        return 0;
    }
}
