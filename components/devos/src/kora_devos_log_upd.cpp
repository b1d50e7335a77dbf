// Log upload on request.
//
// One upload at a time. A start runs on the system work queue: with the application's file-name
// callback the file is sent (to the cloud's object storage for an MQTT request, in numbered LAN
// packets for a LAN request), otherwise every finished log line is streamed until the request's
// duration ends. Answers and stream lines of a LAN request go to the socket of the client that
// sent it, taken from the LAN command context while its handler runs.
//
// Stream lines are copied by the log output (which runs under the log manager's lock and so must
// neither log nor block) and sent from the system work queue; lines that the sending itself logs
// in that thread are not streamed again.
#include "kora_devos_log_upd.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base_event.h"
#include "cloud_operation.h"
#include "gw_cntl.h"
#include "kora_devos_reset.h"
#include "kora_file_storage_upd.h"
#include "kora_svc_lan_ext.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_svc_online_log.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"

#define LOG_UPD_ANSWER_LEN 128
#define LOG_UPD_SIGNAL (-30)
#define LOG_UPD_SUB "devos"
#define LOG_UPD_OUT_MQTT "mqUpd"
#define LOG_UPD_OUT_LAN "lanUpd"
#define LOG_UPD_META_FIRST_MS 5000
#define LOG_UPD_META_OFFLINE_MS 1000
#define LOG_UPD_META_RETRY_MS 5000
// The longest duration a delayed work item can carry (its time-out is 32-bit milliseconds).
#define LOG_UPD_MAX_TS (UINT32_MAX / 1000)
// The fixed text in front of the name in a step-2 answer, and the room the answer leaves it.
#define LOG_UPD_NAME_PREFIX_LEN 41
#define LOG_UPD_NAME_ROOM 94

namespace {

struct start_req {
    uint32_t ts;
    int transport;
    int socket; // the LAN client's socket; -1 over MQTT
};

// A stream line on its way to the work queue.
struct stream_line {
    int transport;
    int socket;
    uint32_t len;
    char text[1];
};

std::mutex s_cb_mtx;
LOG_UPD_CBS_S s_cbs;

std::mutex s_mtx; // the record below, except the state word
bool s_inited;
int s_transport = LOG_UPD_TP_MQTT;
int s_socket = -1;
char s_output_name[16];
DELAYED_WORK_HANDLE s_finish_work;
DELAYED_WORK_HANDLE s_meta_work;
std::atomic<int> s_state{0};
std::atomic<int> s_saved_level{-1};
// The stream's destination as the log outputs read it.
std::atomic<int> s_stream_socket{-1};

// Set while this thread sends a stream line, so that what the sending logs is not streamed.
thread_local bool t_forwarding;

LOG_UPD_CBS_S cbs_copy()
{
    std::lock_guard<std::mutex> g(s_cb_mtx);
    return s_cbs;
}

int send_answer(int step, int status, const char *name, int transport, int socket)
{
    PR_DEBUG("log rept step:%d %d", step, status);
    char buf[LOG_UPD_ANSWER_LEN];
    int n = kora_log_upd_build_answer(step, status, name, buf, sizeof buf);
    if (n < 0) {
        PR_ERR("invaild step");
        return -2;
    }
    PR_DEBUG("rept:%s", buf);
    int ret;
    if (transport == LOG_UPD_TP_MQTT)
        ret = mqc_pro23_data_rept(buf, 1);
    else
        ret = kora_svc_lan_send_by_socket(socket, 0, LAN_FR_CMD_EXT, 0, (const uint8_t *)buf, (uint32_t)n);
    if (ret != 0)
        PR_ERR("log rept err %d", ret);
    return ret;
}

void restore_level(void)
{
    int lv = s_saved_level.load();
    if (lv >= 0)
        pal_log_set_level(lv);
}

// The end of a file upload: the application hears it unless a stop already told it.
void report_end(const LOG_UPD_CBS_S &cbs)
{
    if (s_state.load() == LOG_UPD_STEP_START && cbs.fin_cb)
        cbs.fin_cb(0);
    s_state = 0;
    restore_level();
}

// ---- stream mode -------------------------------------------------------------------------------

void stream_line_send(void *data)
{
    stream_line *l = (stream_line *)data;
    t_forwarding = true;
    if (l->transport == LOG_UPD_TP_MQTT)
        kora_svc_online_log_realtime_report(l->text);
    else
        kora_svc_lan_send_by_socket(l->socket, 0, LAN_FR_CMD_DATA, 0, (const uint8_t *)l->text, l->len);
    t_forwarding = false;
    free(l);
}

// Runs in the logging thread under the log manager's lock: copy and queue, nothing else.
void stream_output(const char *text, int transport)
{
    if (t_forwarding || !text)
        return;
    size_t n = strlen(text);
    if (n == 0)
        return;
    stream_line *l = (stream_line *)malloc(sizeof(stream_line) + n);
    if (!l)
        return;
    l->transport = transport;
    l->socket = s_stream_socket.load();
    l->len = (uint32_t)n;
    memcpy(l->text, text, n + 1);
    if (pal_workqueue_schedule(pal_workq_get_handle(WORKQ_SYSTEM), stream_line_send, l) != 0)
        free(l);
}

void mq_stream_output(const char *text)
{
    stream_output(text, LOG_UPD_TP_MQTT);
}

void lan_stream_output(const char *text)
{
    stream_output(text, LOG_UPD_TP_LAN);
}

int stream_start(int transport, uint32_t ts)
{
    const char *name = transport == LOG_UPD_TP_MQTT ? LOG_UPD_OUT_MQTT : LOG_UPD_OUT_LAN;
    {
        std::lock_guard<std::mutex> g(s_mtx);
        snprintf(s_output_name, sizeof s_output_name, "%s", name);
    }
    int ret = pal_log_add_output(name, transport == LOG_UPD_TP_MQTT ? mq_stream_output : lan_stream_output);
    if (ret != 0) {
        PR_ERR("add output err %d", ret);
        return ret;
    }
    return pal_workq_start_delayed(s_finish_work, ts * 1000, TIMER_ONCE);
}

// ---- pacing on the gateway's clock ---------------------------------------------------------------

void pace_fire(TIMER_ID, void *arg)
{
    kora_hal_semaphore_post((SEM_HANDLE)arg);
}

struct pacer {
    SEM_HANDLE sem = nullptr;
    TIMER_ID timer = nullptr;
    bool ok()
    {
        if (!sem && kora_hal_semaphore_create_init(&sem, 0, 1) != 0)
            sem = nullptr;
        if (sem && !timer && pal_sw_timer_create(pace_fire, sem, &timer) != 0)
            timer = nullptr;
        return sem && timer;
    }
    void wait(uint32_t ms)
    {
        if (!ok() || sys_start_timer(timer, ms, TIMER_ONCE) != 0)
            return;
        kora_hal_semaphore_wait(sem, PAL_SEM_WAIT_FOREVER);
    }
    ~pacer()
    {
        if (timer)
            pal_sw_timer_delete(timer);
        if (sem)
            pal_semaphore_release(sem);
    }
};

// ---- file mode -----------------------------------------------------------------------------------

void put_u32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4); // the gateway's native order
}

void lan_file_transfer(const LOG_UPD_CBS_S &cbs, int socket)
{
    char path[LOG_UPD_NAME_BUF] = "";
    char name[LOG_UPD_NAME_BUF] = "";
    FILE *f = nullptr;
    long size = 0;
    int status = 0;
    struct stat st;
    int got_name = cbs.get_name_cb(path, sizeof path);
    path[sizeof path - 1] = 0;
    if (got_name != 0) {
        PR_ERR("get file name err");
        status = -1;
    } else if (!path[0]) {
        PR_ERR("file name invaild");
        status = -1;
    } else if (access(path, R_OK) != 0 || stat(path, &st) != 0) {
        PR_ERR("file not exist:%s", path);
        status = -30;
    } else if (st.st_size > LOG_UPD_FILE_MAX) {
        PR_ERR("%s size too large %d", path, (int)st.st_size);
        status = 2;
    } else if (!(f = fopen(path, "rb"))) {
        PR_ERR("open failed");
        status = -27;
    } else {
        size = (long)st.st_size;
        kora_log_upd_lan_file_name(path, name, sizeof name);
    }
    send_answer(LOG_UPD_STEP_START, status, status == 0 ? name : "", LOG_UPD_TP_LAN, socket);

    uint8_t *rbuf = nullptr, *pkt = nullptr;
    if (status == 0) {
        status = -1;
        rbuf = (uint8_t *)pal_malloc(LOG_UPD_LAN_PACK_DATA);
        pkt = (uint8_t *)pal_malloc(LOG_UPD_LAN_PACK_DATA + LOG_UPD_LAN_PACK_HEAD);
        if (!rbuf || !pkt) {
            PR_ERR("%s null", !rbuf ? "read_buffer" : "lan_large_packet");
        } else {
            uint32_t pack_num = (uint32_t)(size / LOG_UPD_LAN_PACK_DATA) + 1;
            uint32_t sque = 1;
            long sent = 0;
            pacer pace;
            PR_DEBUG("total size:%d,pack_num:%d", (int)size, (int)pack_num);
            while (sent < size) {
                size_t got = fread(rbuf, 1, LOG_UPD_LAN_PACK_DATA, f);
                if (got == 0) {
                    // Read error, or the file shrank during the transfer: end here.
                    PR_ERR("read err %d %d", (int)got, errno);
                    status = -28;
                    break;
                }
                put_u32(pkt, pack_num);
                put_u32(pkt + 4, sque);
                put_u32(pkt + 8, (uint32_t)got);
                memcpy(pkt + LOG_UPD_LAN_PACK_HEAD, rbuf, got);
                PR_DEBUG("len:%d,pack_num:%d,sque_num:%d", (int)got, (int)pack_num, (int)sque);
                int r = kora_svc_lan_send_by_socket(socket, 0, LAN_FR_CMD_DATA, 0, pkt,
                                                    (uint32_t)got + LOG_UPD_LAN_PACK_HEAD);
                status = r < 0 ? r : 0;
                if (r < 0) {
                    PR_ERR("lan send packet err %d %d", r, errno);
                    break;
                }
                sque++;
                sent += (long)got;
                pace.wait(LOG_UPD_PACE_MS);
                if (s_state.load() == LOG_UPD_STEP_STOP) {
                    PR_NOTICE("recv stop cmd");
                    status = -1;
                    break;
                }
            }
        }
    }
    if (s_state.load() != LOG_UPD_STEP_STOP)
        send_answer(LOG_UPD_STEP_FIN, status, nullptr, LOG_UPD_TP_LAN, socket);
    if (f)
        fclose(f);
    pal_free(rbuf);
    pal_free(pkt);
    report_end(cbs);
}

void cloud_file_upload(const LOG_UPD_CBS_S &cbs)
{
    char path[LOG_UPD_NAME_BUF] = "";
    if (cbs.get_name_cb(path, sizeof path) != 0) {
        // Nothing will be uploaded: the request ends here, answered as a failed upload.
        PR_ERR("get file name err");
        send_answer(LOG_UPD_STEP_FIN, -1, nullptr, LOG_UPD_TP_MQTT, -1);
        s_state = 0;
        restore_level();
        return;
    }
    path[sizeof path - 1] = 0;
    int rt = kora_file_storage_upload(path, KFS_BIZ_LOG);
    if (s_state.load() != LOG_UPD_STEP_STOP)
        send_answer(LOG_UPD_STEP_FIN, rt, nullptr, LOG_UPD_TP_MQTT, -1);
    report_end(cbs);
    kora_file_storage_session_close();
}

// ---- start and stop ------------------------------------------------------------------------------

void start_work(void *data)
{
    start_req *req = (start_req *)data;
    PR_DEBUG("start free heap: %d", pal_system_get_free_heap());
    if (req->ts == 0) {
        PR_ERR("invaild ts:%u", (unsigned)req->ts);
        pal_free(req);
        return;
    }
    // Two starts queued before the first ran: the later one finds the first running.
    if (s_state.load() == LOG_UPD_STEP_START) {
        send_answer(LOG_UPD_STEP_START, 1, "", req->transport, req->socket);
        pal_free(req);
        return;
    }
    if (s_saved_level.load() == -1) {
        LOG_LEVEL lv = LOG_LEVEL_DEBUG;
        pal_log_get_level(&lv);
        s_saved_level = lv;
    }
    pal_log_set_level(LOG_LEVEL_DEBUG);
    PR_DEBUG("level:%d, ts:%u", LOG_LEVEL_DEBUG, (unsigned)req->ts);
    {
        std::lock_guard<std::mutex> g(s_mtx);
        s_transport = req->transport;
        s_socket = req->socket;
        s_output_name[0] = 0;
    }
    s_stream_socket = req->socket;
    s_state = LOG_UPD_STEP_START;
    LOG_UPD_CBS_S cbs = cbs_copy();
    uint32_t ts = req->ts > LOG_UPD_MAX_TS ? LOG_UPD_MAX_TS : req->ts;
    if (req->transport == LOG_UPD_TP_MQTT) {
        send_answer(LOG_UPD_STEP_START, 0, "", LOG_UPD_TP_MQTT, -1);
        if (cbs.get_name_cb)
            cloud_file_upload(cbs);
        else
            stream_start(LOG_UPD_TP_MQTT, ts);
    } else if (cbs.get_name_cb) {
        lan_file_transfer(cbs, req->socket);
    } else {
        send_answer(LOG_UPD_STEP_START, 0, "", LOG_UPD_TP_LAN, req->socket);
        stream_start(LOG_UPD_TP_LAN, ts);
    }
    pal_free(req);
    PR_DEBUG("end free heap: %d", pal_system_get_free_heap());
}

int start_request(uint32_t ts, int transport, int socket)
{
    if (s_state.load() == LOG_UPD_STEP_START) {
        send_answer(LOG_UPD_STEP_START, 1, "", transport, socket);
        return 0;
    }
    start_req *req = (start_req *)pal_malloc(sizeof(start_req));
    if (!req) {
        PR_ERR("malloc err");
        return -3;
    }
    req->ts = ts;
    req->transport = transport;
    req->socket = socket;
    int ret = pal_workq_schedule_instant(WORKQ_SYSTEM, start_work, req);
    if (ret != 0)
        pal_free(req);
    return ret;
}

// Step 3 from a handler (transport and socket of that request; socket -1 over MQTT), step 4 when
// a stream's duration ends.
int do_stop(int step, int req_transport, int req_socket)
{
    if (s_state.load() != LOG_UPD_STEP_START) {
        PR_NOTICE("not start yet");
        return 0;
    }
    LOG_UPD_CBS_S cbs = cbs_copy();
    int transport, socket;
    char out[16];
    {
        std::lock_guard<std::mutex> g(s_mtx);
        transport = s_transport;
        socket = s_socket;
        snprintf(out, sizeof out, "%s", s_output_name);
    }
    if (cbs.get_name_cb) {
        if (cbs.fin_cb)
            cbs.fin_cb(step);
        s_state = step;
    } else {
        pal_workq_stop_delayed(s_finish_work);
        if (out[0])
            pal_log_remove_output(out);
        s_state = step;
    }
    // A LAN client's own stop is answered to that client.
    if (transport == LOG_UPD_TP_LAN && req_transport == LOG_UPD_TP_LAN && req_socket >= 0)
        socket = req_socket;
    send_answer(step, 0, nullptr, transport, socket);
    restore_level();
    return 0;
}

void finish_work_cb(void *)
{
    do_stop(LOG_UPD_STEP_FIN, -1, -1);
}

// ---- meta report ---------------------------------------------------------------------------------

void meta_work_cb(void *)
{
    if (!cbs_copy().get_name_cb) {
        PR_NOTICE("not set cb, will not rept meta");
        return;
    }
    if (get_gw_nw_status() < 2) {
        pal_workq_start_delayed(s_meta_work, LOG_UPD_META_OFFLINE_MS, TIMER_ONCE);
        return;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON *metas = cJSON_AddObjectToObject(root, "metas");
    cJSON_AddTrueToObject(metas, "supportLogUpd");
    int ret = metas ? iot_httpc_meta_save(root) : -3;
    cJSON_Delete(root);
    if (ret == 0) {
        static const char v[] = "metas";
        wd_common_write(LOG_UPD_META_KEY, (const uint8_t *)v, sizeof v);
        PR_NOTICE("log upd meta report done");
        return;
    }
    pal_workq_start_delayed(s_meta_work, LOG_UPD_META_RETRY_MS, TIMER_ONCE);
}

// ---- events --------------------------------------------------------------------------------------

int on_lan_enable(void *)
{
    kora_svc_lan_ext_proto_register("logUpd_Qry", kora_log_upd_lan_qry);
    kora_svc_lan_ext_proto_register("logUpd_Start", kora_log_upd_lan_start);
    kora_svc_lan_ext_proto_register("logUpd_Stop", kora_log_upd_lan_stop);
    return 0;
}

int on_mqtt_con(void *)
{
    mqc_pro22_reg_ext_proto("logUpd_Qry", kora_log_upd_mqtt_qry);
    mqc_pro22_reg_ext_proto("logUpd_Start", kora_log_upd_mqtt_start);
    mqc_pro22_reg_ext_proto("logUpd_Stop", kora_log_upd_mqtt_stop);
    return 0;
}

int on_dev_reset(void *)
{
    PR_NOTICE("log upd update reset");
    wd_common_delete(LOG_UPD_META_KEY);
    return 0;
}

// The LAN command's client: -1 when the LAN service gives no context.
int lan_client_socket(void)
{
    LAN_EXT_CMD_CTX ctx;
    if (kora_svc_lan_ext_cmd_param_get(&ctx) != 0) {
        PR_ERR("lan cmd ctx err");
        return -1;
    }
    return ctx.socket;
}

// "ts" of a start's data: 0 with the seconds (values beyond 32 bits are cut to the largest),
// -9 when data or ts is missing.
int read_ts(const cJSON *data, uint32_t *ts)
{
    if (!cJSON_IsObject(data)) {
        PR_ERR("json err, no data");
        return -9;
    }
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(data, "ts");
    if (!cJSON_IsNumber(t)) {
        PR_ERR("json err, no ts");
        return -9;
    }
    double v = t->valuedouble;
    *ts = v <= 0 ? 0 : v >= (double)UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    return 0;
}

} // namespace

// ---- public --------------------------------------------------------------------------------------

void kora_devos_log_upd_set_cbs(const LOG_UPD_CBS_S *cbs)
{
    if (!cbs || !cbs->get_name_cb) {
        PR_ERR("set cb was null");
        return;
    }
    std::lock_guard<std::mutex> g(s_cb_mtx);
    s_cbs = *cbs;
}

LOG_UPD_GET_NAME_CB kora_devos_log_upd_get_name_cb(void)
{
    return cbs_copy().get_name_cb;
}

LOG_UPD_FIN_CB kora_devos_log_upd_fin_cb(void)
{
    return cbs_copy().fin_cb;
}

int kora_log_upd_build_answer(int step, int status, const char *name, char *buf, uint32_t size)
{
    if (!buf || size == 0)
        return -1;
    int n;
    switch (step) {
    case LOG_UPD_STEP_QRY:
        n = snprintf(buf, size, "{\"reqType\":\"logUpd_Qry\",\"data\":{\"logType\":%d,\"signal\":%d},\"status\":%d}",
                     cbs_copy().get_name_cb ? 1 : 0, LOG_UPD_SIGNAL, status);
        break;
    case LOG_UPD_STEP_START:
        n = snprintf(buf, size, "{\"reqType\":\"logUpd_Start\",\"data\":{\"name\":\"%s\",\"signal\":%d},\"status\":%d}",
                     name ? name : "", LOG_UPD_SIGNAL, status);
        break;
    case LOG_UPD_STEP_STOP:
        n = snprintf(buf, size, "{\"reqType\":\"logUpd_Stop\",\"data\":{\"signal\":%d},\"status\":%d}", LOG_UPD_SIGNAL,
                     status);
        break;
    case LOG_UPD_STEP_FIN:
        n = snprintf(buf, size, "{\"reqType\":\"logUpd_Fin\",\"data\":{\"signal\":%d},\"status\":%d}", LOG_UPD_SIGNAL,
                     status);
        break;
    default:
        buf[0] = 0;
        return -1;
    }
    return n < 0 ? -1 : (uint32_t)n >= size ? (int)size - 1 : n;
}

int kora_log_upd_lan_file_name(const char *path, char *out, uint32_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = 0;
    if (!path)
        return 0;
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    POSIX_TM_S tm = {};
    uni_sum_time_get(0, &tm);
    char name[LOG_UPD_NAME_BUF];
    int n = snprintf(name, sizeof name, "%s_%d%02d%02d%02d%02d%02d.%s", get_gw_dev_id(), tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base);
    if (n < 0 || n >= (int)sizeof name || LOG_UPD_NAME_PREFIX_LEN + n > LOG_UPD_NAME_ROOM || (uint32_t)n >= size) {
        PR_ERR("suf:%s too long", base);
        return 0;
    }
    memcpy(out, name, (size_t)n + 1);
    return n;
}

int kora_log_upd_mqtt_qry(cJSON *)
{
    send_answer(LOG_UPD_STEP_QRY, 0, nullptr, LOG_UPD_TP_MQTT, -1);
    return 0;
}

int kora_log_upd_mqtt_start(cJSON *obj)
{
    uint32_t ts = 0;
    int ret = read_ts(cJSON_GetObjectItemCaseSensitive(obj, "data"), &ts);
    if (ret != 0)
        return ret;
    return start_request(ts, LOG_UPD_TP_MQTT, -1);
}

int kora_log_upd_mqtt_stop(cJSON *)
{
    return do_stop(LOG_UPD_STEP_STOP, LOG_UPD_TP_MQTT, -1);
}

int kora_log_upd_lan_qry(const char *, char **)
{
    int sock = lan_client_socket();
    if (sock >= 0)
        send_answer(LOG_UPD_STEP_QRY, 0, nullptr, LOG_UPD_TP_LAN, sock);
    return LAN_EXT_ANSWERED;
}

int kora_log_upd_lan_start(const char *data, char **)
{
    int sock = lan_client_socket();
    cJSON *d = data ? cJSON_Parse(data) : nullptr;
    uint32_t ts = 0;
    if (read_ts(d, &ts) == 0 && sock >= 0)
        start_request(ts, LOG_UPD_TP_LAN, sock);
    cJSON_Delete(d);
    return LAN_EXT_ANSWERED;
}

int kora_log_upd_lan_stop(const char *, char **)
{
    do_stop(LOG_UPD_STEP_STOP, LOG_UPD_TP_LAN, lan_client_socket());
    return LAN_EXT_ANSWERED;
}

int kora_log_upd_get_state(void)
{
    return s_state.load();
}

int kora_log_upd_device_trigger(void)
{
    LOG_UPD_CBS_S cbs = cbs_copy();
    int ret = -1;
    if (cbs.get_name_cb && s_state.load() != LOG_UPD_STEP_START) {
        {
            std::lock_guard<std::mutex> g(s_mtx);
            s_transport = LOG_UPD_TP_MQTT;
            s_socket = -1;
        }
        s_state = LOG_UPD_STEP_START;
        cloud_file_upload(cbs);
        ret = 0;
    }
    if (ret != 0)
        PR_ERR("device trigger log upd err %d", ret);
    return ret;
}

void kora_log_upd_deinit(void)
{
    qx_unsubscribe_event(EVENT_LAN_ENABLE, LOG_UPD_SUB, on_lan_enable);
    qx_unsubscribe_event(EVENT_MQTT_CONNECTED, LOG_UPD_SUB, on_mqtt_con);
    qx_unsubscribe_event(EVENT_DEV_RESET, LOG_UPD_SUB, on_dev_reset);
    std::lock_guard<std::mutex> g(s_mtx);
    if (s_output_name[0])
        pal_log_remove_output(s_output_name);
    if (s_finish_work)
        pal_workq_cancel_delayed(s_finish_work);
    if (s_meta_work)
        pal_workq_cancel_delayed(s_meta_work);
    s_finish_work = nullptr;
    s_meta_work = nullptr;
    s_output_name[0] = 0;
    s_transport = LOG_UPD_TP_MQTT;
    s_socket = -1;
    s_stream_socket = -1;
    s_state = 0;
    s_saved_level = -1;
    s_inited = false;
    PR_NOTICE("log upd deinit");
}

int kora_log_upd_init(void)
{
    {
        std::lock_guard<std::mutex> g(s_mtx);
        if (s_inited)
            return 0;
        s_inited = true;
    }
    s_saved_level = -1;
    int ret = 0;
    uint8_t *v = nullptr;
    uint32_t len = 0;
    bool synced = wd_common_read(LOG_UPD_META_KEY, &v, &len) == 0 && v && len > 0 && v[0];
    if (v)
        wd_common_free(v);
    if (!synced) {
        PR_NOTICE("log upd need meta report");
        ret = pal_workq_init_delayed(WORKQ_HIGHTPRI, meta_work_cb, nullptr, &s_meta_work);
        if (ret == 0)
            ret = pal_workq_start_delayed(s_meta_work, LOG_UPD_META_FIRST_MS, TIMER_ONCE);
    }
    if (ret == 0)
        ret = qx_subscribe_event(EVENT_LAN_ENABLE, LOG_UPD_SUB, on_lan_enable, SUBSCRIBE_TYPE_NORMAL);
    if (ret == 0)
        ret = qx_subscribe_event(EVENT_MQTT_CONNECTED, LOG_UPD_SUB, on_mqtt_con, SUBSCRIBE_TYPE_NORMAL);
    if (ret == 0)
        ret = qx_subscribe_event(EVENT_DEV_RESET, LOG_UPD_SUB, on_dev_reset, SUBSCRIBE_TYPE_NORMAL);
    if (ret == 0)
        ret = pal_workq_init_delayed(WORKQ_SYSTEM, finish_work_cb, nullptr, &s_finish_work);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        kora_log_upd_deinit();
    }
    return ret;
}
