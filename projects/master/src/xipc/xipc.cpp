// The UI link component: construction, notifications, data-active callbacks, synchronisation and
// the System V reader.
#include "xipc.h"

#include "com_gpio.h"
#include "com_key.h"
#include "nubra_assert.h"
#include "pkl_root.h"
#include "quarn_ipc.h"
#include "quarn_log.h"
#include "quarn_utilities.h"
#include "stTask.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

namespace xipc {

namespace {

// Shared by all links in the process and null until a function is set.
std::atomic<Xipc::switch_countdown_stop_fn> s_countdown_stop{nullptr};

// The key's writes to the UI (the factory-reset notice), sent by the registered link.
void key_ui_write(cJSON *items)
{
    // The key component gets a plain function without an object, so the link is looked up at the
    // time of the call. Without one the items are freed here, as nobody else would do it.
    if (auto *ui = static_cast<Xipc *>(nubra::MD::get("xipc")))
        ui->z8_mqttPub_4wrrp(Xipc::MS_UI, items, "wr", "xxx", -1);
    else
        cJSON_Delete(items);
}

// The cast is unchecked: name has to be one under which a Data_center was registered. Callers test
// for null at each use.
app::Data_center *find_dc(const char *name = "dc")
{
    return static_cast<app::Data_center *>(nubra::MD::get(name));
}

// Prints a formatted tree on standard error (debug traces of the link).
void trace_tree(const char *what, const cJSON *tree)
{
    char *text = tree ? cJSON_Print(tree) : nullptr;
    fprintf(stderr, "%s %s\n", what, text ? text : "null");
    cJSON_free(text);
}

std::string unformatted(const cJSON *v)
{
    if (!v)
        return "null";
    char *t = cJSON_PrintUnformatted(v);
    std::string s = t ? t : "null";
    cJSON_free(t);
    return s;
}

} // namespace

// Each failure falls back to the defaults of xipc_limits: all of them when the file can't be
// opened or parsed, a single one when only its member is bad.
xipc_limits xipc_limits_load(const char *path)
{
    xipc_limits l;
    std::string text;
    FILE *f = path ? fopen(pkl_path_s(path).c_str(), "re") : nullptr;
    if (!f)
        return l;
    char buf[512];
    size_t n;
    // Reading stops at 65536 bytes, which bounds the memory an oversized file can take.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() < 65536)
        text.append(buf, n);
    fclose(f);
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        QUARN_LOG_E("%s: not JSON, defaults kept", path);
        return l;
    }
    // A member is taken when it is a whole number in its range.
    auto take = [&](const char *key, double lo, double hi, auto *field) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
        if (!v)
            return;
        // Anything but a number becomes -1, which lies below every lower bound used here and is
        // refused like a number out of range.
        double d = cJSON_IsNumber(v) ? v->valuedouble : -1;
        // The range is tested first so that the cast to long long can't overflow. For items_max
        // 6000 passes, 0 fails the range, and 6000.5 fails because the cast gives 6000.
        if (d >= lo && d <= hi && d == (double)(long long)d)
            *field = (std::remove_pointer_t<decltype(field)>)d;
        else
            QUARN_LOG_E("%s: %s out of range, default kept", path, key);
    };
    take("inbound_queue_max", 1, 100000, &l.inbound_queue_max);
    take("inbound_queue_bytes", 1024, 64.0 * 1024 * 1024, &l.inbound_queue_bytes);
    take("items_max", 1, 1000000, &l.items_max);
    cJSON_Delete(root);
    return l;
}

Xipc::Xipc() : Xipc_mqtt("127.0.0.1")
{
    init();
}

Xipc::Xipc(const char *host, int port) : Xipc_mqtt(host, port)
{
    init();
}

Xipc::~Xipc() = default;

void Xipc::set_switch_countdown_stop(switch_countdown_stop_fn fn)
{
    s_countdown_stop.store(fn);
}

// Hands this to callbacks, a scheduler task and a detached thread, none of which the destructor
// takes back, so a link has to live as long as the process.
void Xipc::init()
{
    com::Com_KEY::set_ui_write(key_ui_write);
    set_limits(xipc_limits_load());
    set_connect_status_callback([this](int status) { cb_IpcConnectStatusChanged(status); });
    // The topic alone decides which sender a message is attributed to; messages on other topics
    // are ignored.
    set_message_callback([this](const std::string &topic, const void *payload, int len) {
        if (topic == "omvex2master")
            cb_IpcMessageArrived(MS_OMVEX, payload, len);
        else if (topic == "ui2master")
            cb_IpcMessageArrived(MS_UI, payload, len);
        else if (topic == "go2master")
            cb_IpcMessageArrived(MS_GO, payload, len);
    });

    // Both notification functions put their records into this queue.
    if (pthque_MsgqueCreat(&_pmq, notify_capacity) != 0)
        nubra_assert_fail("!pthque_MsgqueCreat(&_pmq, 100)", __FILE__, __LINE__, __func__);

    stTask_reg(parse_task_name, parse_period_ms, stTask_xipcParse, this);

    pthread_t th;
    // The reader loops forever and is never joined, hence the detach. If it can't start, only the
    // System V path is lost and the link is still set up.
    if (pthread_create(&th, nullptr, pthread_sysv_reader, this) == 0) {
        pthread_setname_np(th, "xipc_sysv_rd");
        pthread_detach(th);
    }
    else
        QUARN_LOG_E("System V reader not started");

    // Looked up once: a data centre registered as "dc" after this point gets no callbacks from
    // this link.
    if (app::Data_center *dc = find_dc()) {
        dc->reg_dataActiveCb(dc->const_db_table_switch,
                             [this](const char *item, cJSON *nv, cJSON *ov, DataActiveSrc_E src) {
                                 cb_dc_dataActive_switch(item, nv, ov, src);
                             });
        dc->reg_dataActiveCb(dc->const_db_table_sys,
                             [this](const char *item, cJSON *nv, cJSON *ov, DataActiveSrc_E src) {
                                 cb_dc_dataActive_sys(item, nv, ov, src);
                             });
    }
}

// ---- connection and notifications ---------------------------------------------------------------

void Xipc::cb_IpcConnectStatusChanged(int status)
{
    QUARN_LOG_W("---> %d", status);
    notify_rec *rec = static_cast<notify_rec *>(malloc(sizeof(notify_rec)));
    if (!rec)
        return;
    // Only status 1 counts as connected; every other value is queued as not connected.
    rec->code = status == 1 ? NOTIFY_CONNECTED : NOTIFY_NOT_CONNECTED;
    rec->data = nullptr;
    // Once queued, the record belongs to the queue; it is freed here only when queuing fails.
    if (pthque_MsgqueEnque(_pmq, 0, 0, rec) != 0) {
        free(rec);
        fprintf(stderr, "pthque_MsgqueEnque Error!!\n");
    }
}

// Queues a bare code without data and tells the caller whether it got in. On failure the record is
// freed and the error logged.
bool Xipc::pmq_notify_withNull(int code)
{
    notify_rec *rec = static_cast<notify_rec *>(malloc(sizeof(notify_rec)));
    if (!rec) {
        QUARN_LOG_E("pthque_MsgqueEnque ERROR!");
        return false;
    }
    rec->code = code;
    rec->data = nullptr;
    if (pthque_MsgqueEnque(_pmq, 0, 0, rec) == 0)
        return true;
    free(rec);
    QUARN_LOG_E("pthque_MsgqueEnque ERROR!");
    return false;
}

void Xipc::reconnect()
{
    QUARN_LOG_W("重置IPC...");
    mqtt_reconnect();
}

// ---- data-active callbacks ----------------------------------------------------------------------

void Xipc::cb_dc_dataActive_sys(const char *item, cJSON *new_value, cJSON *old_value, DataActiveSrc_E src)
{
    QUARN_LOG_W("[%s] data active (%d)... %s %s", item ? item : "", (int)src, unformatted(new_value).c_str(),
                unformatted(old_value).c_str());
}

// Only logs the change; init() does not register it with the data centre.
void Xipc::cb_dc_dataActive_havc(const char *item, cJSON *new_value, cJSON *old_value, DataActiveSrc_E src)
{
    QUARN_LOG_W("[%s] data active src[%d]... %s %s", item ? item : "", (int)src,
                unformatted(new_value).c_str(), unformatted(old_value).c_str());
}

// Routes a switch change by its source. The UI is not sent its own changes back, and a local
// change does not drive the GPIO again. For example, DAS_UI with "lswitch_2" true skips the UI and
// ends in set_lswitch_2(true).
void Xipc::cb_dc_dataActive_switch(const char *item, cJSON *new_value, cJSON *old_value, DataActiveSrc_E src)
{
    QUARN_LOG_W("[%s] data active src[%d]... %s %s", item ? item : "", (int)src,
                unformatted(new_value).c_str(), unformatted(old_value).c_str());
    if (!item || !find_dc())
        return;
    bool to_ui = false, to_switch = false;
    // The cast lets plain numbers stand beside the enumerators as cases.
    switch ((int)src) {
    case DAS_LOCAL:
        to_ui = true;
        break;
    case DAS_CLOUD:
    case 2:
    case 3:
    case 4:
        to_ui = to_switch = true;
        break;
    case DAS_UI:
        to_switch = true;
        break;
    case DAS_ONLY_2UI:
        to_ui = true;
        break;
    default: // DAS_ONLY_2CLOUD, DAS_ONLY_2SLAVE and undefined sources: the cloud only
        break;
    }
    // Called for every source, so a countdown is stopped no matter who changed the switch.
    z8_sync_data_with_cloud(item, new_value);
    if (to_ui)
        z8_sync_data_with_ui(item, new_value);
    if (to_switch)
        z8_sync_data_with_localSwitch(item, new_value);
}

// ---- synchronisation ----------------------------------------------------------------------------

void Xipc::z8_sync_data_with_cloud(const char *item, const cJSON *value)
{
    // The object itself isn't used; its registration only enables the function.
    nubra::MD *md = nubra::MD::get("cloud");
    if (!md || !find_dc() || !item || !value)
        return;
    if (!cJSON_IsBool(value) && !cJSON_IsNumber(value) && !cJSON_IsString(value))
        return;
    // A local switch that changes stops the cloud's countdown of that switch; nothing is sent to the
    // cloud from here.
    static const char *const switches[3] = {"lswitch_1", "lswitch_2", "lswitch_3"};
    // The index passed to the stop function is zero-based: "lswitch_2" calls stop(1).
    for (int i = 0; i < 3; i++) {
        if (strcmp(item, switches[i]) != 0)
            continue;
        if (i == 0)
            fprintf(stderr, "Os_Timer_running , stopit\n");
        // Loaded once into a local, so a concurrent set_switch_countdown_stop(nullptr) can't clear
        // it between the test and the call.
        if (switch_countdown_stop_fn stop = s_countdown_stop.load())
            stop(i);
    }
}

// Wraps one changed item in a "wr" message whose shape depends on the device type: type 1 sends
// the state of all three switches as an array, the others send an object holding just the changed
// item.
void Xipc::z8_sync_data_with_ui(const char *item, const cJSON *value)
{
    app::Data_center *dc = find_dc();
    if (!dc || !item || !value)
        return;
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "name", "wr");
    cJSON_AddNumberToObject(msg, "seq", 111);
    cJSON_AddStringToObject(msg, "appid", "xxx");
    cJSON *arr = cJSON_AddArrayToObject(msg, "items_dat");
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddItemToArray(arr, obj);

    if (dc->read_localDevtp() == 1) {
        if (cJSON_IsNumber(value)) { // countdowns are not sent
            // Deleting msg also frees arr and obj, which are already attached to it.
            cJSON_Delete(msg);
            return;
        }
        cJSON *onoff = cJSON_AddArrayToObject(obj, "local_device_light_onoff");
        static const char *const switches[3] = {"lswitch_1", "lswitch_2", "lswitch_3"};
        int which = -1;
        for (int i = 0; i < 3; i++)
            if (strcmp(item, switches[i]) == 0)
                which = i;
        if (which >= 0) {
            // The changed switch takes its state from value, the other two from the data centre's
            // memory. With "lswitch_2" turned on, lswitch_1 on and lswitch_3 absent, the array is
            // [true, true, false], since cJSON_IsTrue() is false for null.
            for (int i = 0; i < 3; i++) {
                bool on;
                if (i == which) {
                    on = cJSON_IsTrue(value);
                } else {
                    cJSON *cur = dc->dbRam_readItem(dc->const_db_table_switch, switches[i]);
                    on = cJSON_IsTrue(cur);
                    cJSON_Delete(cur);
                }
                cJSON_AddItemToArray(onoff, cJSON_CreateBool(on));
            }
        }
    } else {
        cJSON *attrs = cJSON_AddObjectToObject(obj, "local_device_havc_attrs2");
        if (cJSON_IsBool(value))
            cJSON_AddBoolToObject(attrs, item, cJSON_IsTrue(value));
        else if (cJSON_IsNumber(value))
            cJSON_AddNumberToObject(attrs, item, value->valueint);
        else if (cJSON_IsString(value))
            cJSON_AddStringToObject(attrs, item, value->valuestring);
    }
    trace_tree("sentTO : [ 2-->UI]", msg);
    mqtt_publish(topic_of(MS_GO), msg);
    // Publishing leaves the tree with the caller, which frees it here.
    cJSON_Delete(msg);
}

void Xipc::z8_sync_data_with_localSwitch(const char *item, const cJSON *value)
{
    com::Com_gpio *gpio = static_cast<com::Com_gpio *>(nubra::MD::get("gpio"));
    if (!gpio || !item)
        return;
    fprintf(stderr, "local switch [%s]\n", item);
    // Only a JSON true switches on; false, a number or a null pointer all switch off.
    bool on = cJSON_IsTrue(value);
    if (strcmp(item, "lswitch_1") == 0)
        gpio->set_lswitch_1(on);
    else if (strcmp(item, "lswitch_2") == 0)
        gpio->set_lswitch_2(on);
    else if (strcmp(item, "lswitch_3") == 0)
        gpio->set_lswitch_3(on);
}

// ---- System V reader ----------------------------------------------------------------------------

void *Xipc::pthread_sysv_reader(void *self)
{
    // pthread_create() takes no member function, so init() passes the object as the argument and
    // it is cast back here.
    static_cast<Xipc *>(self)->sysv_reader();
    return nullptr;
}

// Forwards JSON handed over by other code in this process. A message carries pointers rather than
// the text itself, so its size is checked before they are used, and the buffers of an accepted
// message are freed here.
void Xipc::sysv_reader()
{
    for (;;) {
        struct quarn_ipc_msg m;
        memset(&m, 0, sizeof(m));
        int n = quarn_ipc_msgq_recv(&m, QUARN_IPC_MSG_TYPE_UI, 1);
        if (n <= 0) {
            // A removed or not yet created queue fails at once: do not spin on it.
            if (n < 0 && errno != EINTR && errno != E2BIG)
                usleep(100 * 1000);
            continue;
        }
        // Tested before text and extra are touched, because with a wrong size they could hold
        // arbitrary bytes; for the same reason they are not freed on this path.
        if (n != (int)QUARN_IPC_MSG_BODY_SIZE) {
            // Not one of ours: its words are no addresses of this process.
            QUARN_LOG_E("System V message of %d bytes dropped", n);
            continue;
        }
        if (m.text && m.length >= 0) {
            // The sender gives a length and need not end the text with a NUL, which cJSON_Parse()
            // requires: a length of 5 takes 6 bytes.
            char *copy = static_cast<char *>(malloc((size_t)m.length + 1));
            if (copy) {
                memcpy(copy, m.text, (size_t)m.length);
                copy[m.length] = '\0';
                cJSON *tree = cJSON_Parse(copy);
                // The tree holds its own copies of the strings, so the buffer can go at once.
                free(copy);
                if (tree) {
                    char *pretty = cJSON_Print(tree);
                    QUARN_LOG_I("dbRam:\n%s", pretty ? pretty : "");
                    cJSON_free(pretty);
                    mqtt_publish(topic_of(MS_GO), tree);
                    cJSON_Delete(tree);
                }
            }
        }
        // Runs for text that is absent or not valid JSON as well. Both pointers must come from
        // malloc() or be null, and the sender must not use them after sending.
        free(m.text);
        free(m.extra);
    }
}

} // namespace xipc
