// xipc::Xipc ("xipc"): the UI link of the panel master.
//
// JSON messages travel between the master and the other processes of the panel over the local MQTT
// broker (the base Xipc_mqtt). An inbound message is parsed on the broker library's thread and posted
// to the task "z8task_xipcParse"; on the tick thread it is dispatched by sender and kind: a read
// ("rd") is answered with a reply ("rp") from the data centre, a write ("wr") sets items of the "sys"
// table (or runs one of a few system commands), a reply from the home-control program is written
// like a write and announced on the notification queue. The component also forwards the gateway
// layer's reports from the System V queue to the go process, and pushes changes of the "switch"
// table to the go process and the local switch outputs.
//
// Messages: {"name", "seq", "appid", "items" | "items_dat"}, "items_dat" an array of one-member
// objects {item: value}. A payload may also be an array of messages. Publications carry the
// members in that order and end with the NUL byte.
#pragma once

#include "data_center.h"
#include "nubra_md.h"
#include "pthque.h"
#include "xipc_mqtt.h"

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

// Settings file of the UI link's bounds: {"inbound_queue_max": n, "inbound_queue_bytes": n,
// "items_max": n}; members missing or out of range keep their defaults.
#define XIPC_SETTINGS_FILE "/appconfigs/xipc.json"

namespace xipc {

// Bounds of the UI link against floods.
struct xipc_limits {
    // Inbound messages waiting for the parse task, and the payload bytes they may hold together;
    // beyond either the oldest waiting message is dropped. 200 messages are 2 s of the task's pace;
    // the bytes bound the items waiting in large messages (a message larger than it alone still
    // passes, on an emptied queue).
    int inbound_queue_max = 200;
    size_t inbound_queue_bytes = 128 * 1024;
    // Items handled per inbound message: the entries of its "items" or "items_dat" arrays and, for a
    // batch, its elements; the rest are dropped. The UI sends a few dozen at most.
    int items_max = 1000;
};

// Reads the settings file (logical path); missing or invalid members keep their defaults.
xipc_limits xipc_limits_load(const char *path = XIPC_SETTINGS_FILE);

class Xipc : public Xipc_mqtt, public nubra::MD {
public:
    // A peer of the UI link; also selects the topic of a publication.
    enum MessageSrc_E {
        MS_LOGGER = 0,
        MS_HAVC = 1,
        MS_UI = 2,    // "ui2master" / "master2ui"
        MS_ASR = 3,   // publishes on "master2asr" through its own operations only
        MS_GO = 6,    // "go2master" / "master2go"
        MS_OMVEX = 7, // "omvex2master" / "master2omvex"
        MS_UNKNOWN = 100,
    };

    // Item name -> owned value, iterated in ascending byte order of the names.
    using item_map = std::map<std::string, cJSON *>;
    // Item names of a read, in message order.
    using item_list = std::vector<std::string>;

    // A record of the notification queue (malloc'd; the queue frees what it drops).
    struct notify_rec {
        int code; // NOTIFY_*
        void *data; // always null
    };
    enum {
        NOTIFY_CONNECTED = 0,
        NOTIFY_NOT_CONNECTED = 1,
        NOTIFY_VER_HAVC = 2,
        NOTIFY_BRAND = 3,
        NOTIFY_AC_STATE_CFG = 4,
        NOTIFY_HEART_STATE_CFG = 5,
        NOTIFY_VT_STATE_CFG = 6,
    };
    static constexpr int notify_capacity = 100;

    static constexpr const char *parse_task_name = "z8task_xipcParse";
    static constexpr int parse_period_ms = 10;
    // Inbound payloads above this size are dropped (the largest real ones, device lists, are far
    // smaller).
    static constexpr int max_payload = 1024 * 1024;
    // The parse task logs the inbound drops at most once per this many of its runs (1 s).
    static constexpr int drop_log_runs = 1000 / parse_period_ms;

    // The product's link: broker 127.0.0.1:1883. Looks up "dc" and registers the data-active
    // callbacks of its "switch" and "sys" tables. Lives as long as the process.
    Xipc();
    // The same with another broker address (tests).
    Xipc(const char *host, int port);
    ~Xipc() override;

    // ---- connection and notifications ----
    void cb_IpcConnectStatusChanged(int status);
    bool pmq_notify_withNull(int code);
    pthque *notify_queue() const { return _pmq; }
    void reconnect();

    // Stops the cloud adapter's countdown of local switch `index` (0 to 2 for "lswitch_1" to
    // "lswitch_3"). The cloud adapter sets it once at its start; without it a changing local switch
    // stops nothing.
    using switch_countdown_stop_fn = void (*)(int index);
    static void set_switch_countdown_stop(switch_countdown_stop_fn fn);

    // ---- data-active callbacks and synchronisation ----
    void cb_dc_dataActive_switch(const char *item, cJSON *new_value, cJSON *old_value, DataActiveSrc_E src);
    void cb_dc_dataActive_sys(const char *item, cJSON *new_value, cJSON *old_value, DataActiveSrc_E src);
    void cb_dc_dataActive_havc(const char *item, cJSON *new_value, cJSON *old_value, DataActiveSrc_E src);
    void z8_sync_data_with_cloud(const char *item, const cJSON *value);
    void z8_sync_data_with_ui(const char *item, const cJSON *value);
    void z8_sync_data_with_localSwitch(const char *item, const cJSON *value);

    // ---- message protocol ----
    // Broker thread: parses the payload and posts it to the parse task.
    void cb_IpcMessageArrived(MessageSrc_E src, const void *payload, int len);
    static uint32_t stTask_xipcParse(void *user, cJSON *msg);
    void z8_xipcParse(MessageSrc_E src, const cJSON *msg);

    // The bounds in force (read from the settings file at construction; tests replace them).
    xipc_limits limits() const;
    void set_limits(const xipc_limits &l);

    // Item form: items_dat = [item] (the item tree is taken over).
    void z8_mqttPub_4wrrp(MessageSrc_E dst, cJSON *item, const char *name, const std::string &appid, int seq);
    // Map form: items_dat = [{name: value}, ...] in name order (the values are taken over).
    void z8_mqttPub_4wrrp(MessageSrc_E dst, item_map &items, const char *name, const std::string &appid, int seq);
    void z8_mqttPub_4rd(MessageSrc_E dst, const item_list &items, const std::string &appid, int seq);
    void z8_mqttPub_4wrack(MessageSrc_E dst, const std::string &appid, int seq);
    void z8_mqttPub_array_4wrrp(MessageSrc_E dst, const char *item, const cJSON *array, const char *name,
                                const std::string &appid, int seq);
    bool asr_send_sets(bool volHint);
    bool asr_send_play(const std::string &text, bool clear);

    // ---- read and write requests (tick thread) ----
    void z8_xipcParse_rd(MessageSrc_E src, const item_list &items, const std::string &appid, int seq);
    void z8_xipcParse_wr(MessageSrc_E src, item_map &items, const std::string &appid, int seq);
    void z8_xipcParse_rp(MessageSrc_E src, item_map &items, const std::string &appid, int seq);
    // Copy of the list array kept by the home-control program for "cloud_kora_device_list" or
    // "cloud_kora_scene_list": 0 with *out set, 1 when the file holds no such array, -1 when the name
    // has no file or the file cannot be opened.
    static int8_t get_List_from_local(const char *item, cJSON **out);

    // Outbound topic of a peer ("" for peers without one), inbound topic (sender) and trace label.
    static const char *topic_of(MessageSrc_E dst);
    static const char *sender_of(MessageSrc_E src);
    static const char *label_of(MessageSrc_E src);

    // Channel constant and test-environment flag sent to the voice assistant.
    static constexpr int asr_c_ncm = 540;
    static constexpr bool asr_test_env = true;

private:
    void init();
    // Dispatch of z8_xipcParse with the number of items the inbound message may still have handled;
    // what is skipped for want of it is counted in *dropped.
    void parse_bounded(MessageSrc_E src, const cJSON *msg, int *budget, int *dropped);
    static void *pthread_sysv_reader(void *self);
    void sysv_reader();
    bool publish_to(MessageSrc_E dst, const cJSON *msg);
    // Writes one ordinary item into "sys" (by the value's JSON type) and logs a refusal with its reason.
    void write_sys_item(app::Data_center *dc, MessageSrc_E src, const std::string &name, const cJSON *value);
    // "log_level": false when the handling of the message must stop.
    bool set_log_level(int level);
    [[noreturn]] void reboot_now();

    pthque *_pmq = nullptr;
    std::atomic<int> _queue_max{xipc_limits().inbound_queue_max};
    std::atomic<size_t> _queue_bytes{xipc_limits().inbound_queue_bytes};
    std::atomic<int> _items_max{xipc_limits().items_max};
    // Inbound messages dropped since the last drop line (broker thread adds, parse task takes).
    std::atomic<unsigned> _dropped{0};
    int _drop_runs = 0; // parse task runs since the last drop line (tick thread only)
};

} // namespace xipc
