// The gateway process of the end-to-end and memory benchmarks: the gateway layer started in the
// product's order (services, stores, gateway manager pre-init, link, cloud MQTT layer, DP engine,
// sub-device manager with its stored devices), activated on the local cloud, with one
// application-type (10) device kind whose command callback reports the commanded values at once.
//
// Usage: gw_node [-l LEVEL] ROOT CLOUD_STATE DEV_ID SEC_KEY LOCAL_KEY [BIND_COUNT]
// The log runs at the master's default level (4, debug) unless -l names another (0 errors only).
// Prints "gw_node: online N" once the cloud session is up (N: the bound devices it loaded); with BIND_COUNT, binds that many devices
// through the cloud first (those not bound yet) and prints "gw_node: bound N". Then answers each
// line of its standard input: "hwm" with "gw_node: hwm <kB>" (VmHWM), "rss" with its VmRSS;
// ends at the end of its input.
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "gw_mgr.h"
#include "kora_base_utilities.h"
#include "kora_cloud_cfg.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_iot_dispatch.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_port.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "rcd_db.h"
#include "smart_frame.h"
#include "subdev_bind.h"
#include "subdev_core.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"
#include "uni_network.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Ten value DPs: the benchmark's commands take them in turn (each stays under its rate rule).
const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":3,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":4,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":5,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":6,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":7,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":8,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":9,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
                      "{\"id\":10,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}}]";

constexpr uint8_t USER_TP = 10;

double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

bool wait_for(bool (*pred)(), int ms)
{
    double end = now_ms() + ms;
    while (!pred()) {
        if (now_ms() > end)
            return false;
        usleep(1000);
    }
    return true;
}

// The device's answer to a command: the commanded values, reported at once.
int user_obj(const recv_obj_dp_cmd *c)
{
    obj_dp_rept r = {c->cid, c->dps, c->dps_cnt, 0, 0, 0, 0};
    int rt = qx_dp_report(DP_REPT_OBJ, &r);
    if (rt != 0)
        PR_ERR("bench device report err:%d", rt);
    return 0;
}

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

FILE *g_out; // the answers; the log stays on standard output and error

std::string status_field(const char *name)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, strlen(name), name) == 0) {
            std::istringstream in(line.substr(strlen(name) + 1));
            std::string kb;
            in >> kb;
            return kb;
        }
    return "0";
}

bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string jstr(cJSON *o, const char *a, const char *b = nullptr)
{
    cJSON *x = cJSON_GetObjectItem(o, a);
    if (b)
        x = cJSON_GetObjectItem(x, b);
    return cJSON_IsString(x) ? x->valuestring : cJSON_IsNumber(x) ? std::to_string(x->valueint) : "";
}

int fail(const char *what)
{
    fprintf(stderr, "gw_node: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int level = LOG_LEVEL_DEBUG; // the master's default ("logLevel" 4 of the log settings)
    if (argc > 2 && !strcmp(argv[1], "-l")) {
        level = atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (argc < 6 || argc > 7)
        return fail("usage: gw_node [-l LEVEL] ROOT CLOUD_STATE DEV_ID SEC_KEY LOCAL_KEY [BIND_COUNT]");
    const char *dev_id = argv[3], *sec_key = argv[4], *local_key = argv[5];
    int bind_count = argc == 7 ? atoi(argv[6]) : 0;
    cJSON *rt = cJSON_Parse(read_file(std::string(argv[2]) + "/cloud.json").c_str());
    if (!rt)
        return fail("no cloud.json in the cloud's state folder");

    // The answers get a channel of their own; the log goes where the standard error goes.
    g_out = fdopen(dup(1), "w");
    dup2(2, 1);
    if (!g_out)
        return fail("no answer channel");

    pkl_root_set(argv[1]);
    kora_base_utilities_init();
    pal_log_set_level((LOG_LEVEL)level);
    pal_sw_timer_init();
    pal_workq_init();
    uni_random_init();
    kora_tls_init(nullptr);

    // The cloud's addresses, as activation leaves them in the settings and the gateway record.
    mkdir(pkl_path_s("/appconfigs").c_str(), 0755);
    std::string mq = jstr(rt, "hosts", "mqtt");
    std::string cfg = "{\"tls_root_ca\":\"" + jstr(rt, "ca") + "\",\"dns_static\":{\"" + jstr(rt, "hosts", "api") +
                      "\":\"127.0.0.1\",\"" + jstr(rt, "hosts", "dns") + "\":\"127.0.0.1\",\"" + mq +
                      "\":\"127.0.0.1\"},\"mqtt_port_tls\":" + jstr(rt, "ports", "mqtts") +
                      ",\"mqtt_port\":" + jstr(rt, "ports", "mqtt") + "}";
    if (!write_file(pkl_path_s(KORA_CLOUD_CFG_FILE), cfg))
        return fail("cannot write the cloud settings");
    kora_cloud_cfg_reset();
    GW_DESC_IF_S di = *kora_iot_get_gw_if();
    snprintf(di.id, sizeof di.id, "%s", dev_id);
    snprintf(di.pv, sizeof di.pv, "2.3");
    set_gw_desc_if(&di);
    GW_ACTV_IF_S ai = *kora_iot_get_gw_actv();
    snprintf(ai.key, sizeof ai.key, "%s", sec_key);
    snprintf(ai.lckey, sizeof ai.lckey, "%s", local_key);
    snprintf(ai.hs_url, sizeof ai.hs_url, "%s", jstr(rt, "base_url").c_str());
    snprintf(ai.mqs_url, sizeof ai.mqs_url, "%s", mq.c_str());
    snprintf(ai.mq_url, sizeof ai.mq_url, "%s", mq.c_str());
    ai.dy_tls_m = 4;
    set_gw_actv_if(&ai);
    memset(&ai, 0, sizeof ai);
    GW_WORK_STAT_MAG_S wsm = *kora_iot_get_gw_wsm();
    wsm.stat = 2;
    set_gw_wsm(&wsm);
    set_gw_inited(1);
    cJSON_Delete(rt);
    DEV_CNTL_N_S *cntl = nullptr;
    if (gw_create_dev_cntl(dev_id, kSchema, &cntl) != 0)
        return fail("gateway DP record");
    set_gw_dev_cntl(cntl);
    GW_ENTITY_CBS_S ecbs = *kora_iot_get_gw_cbs();
    ecbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
    kora_devos_set_gw_cbs(&ecbs);

    mkdir(pkl_path_s("/data").c_str(), 0755);
    if (ws_db_init("/data/", nullptr) != 0 || rcd_db_init("/data") != 0)
        return fail("stores");
    if (gw_mgr_pre_init() != 0)
        return fail("gateway manager");
    netmgr_linkage_register(&g_lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&g_lo, 1);
    if (mqc_app_init() != 0 || smart_frame_init() != 0)
        return fail("cloud layer");
    set_gw_active_stat(2);
    if (gw_subdev_init() != 0)
        return fail("sub-device manager");
    gw_protocol_dev_cbs user = {};
    user.obj_dp_cmd = user_obj;
    if (kora_gw_protocol_reg_user_dev(&user, USER_TP) != 0)
        return fail("device type");
    if (mqc_app_start(nullptr) != 0)
        return fail("cloud session");
    if (!wait_for([] { return mqc_get_conn_stat() == 1 && netmgr_get_net_stat() == 2; }, 60000))
        return fail("the cloud session did not come up");
    uint32_t bound = 0, created = 0;
    subdev_core_get_node_num(&bound, &created);
    fprintf(g_out, "gw_node: online %u\n", bound);
    fflush(g_out);

    if (bind_count > 0) {
        subdev_list_sync_run();
        for (int i = 0; i < bind_count; i++) {
            char id[32];
            snprintf(id, sizeof id, "usrbench%04d", i);
            int b = 0;
            if (gw_subdev_get_bind_stat(id, &b) == 0 && b == 1)
                continue;
            if (kora_iot_gw_bind_dev_attr(USER_TP, 0, 0, id, "keybench0001", "1.0.0", nullptr, 0, 0, nullptr) != 0)
                return fail("bind refused");
            double end = now_ms() + 20000;
            while (!(gw_subdev_get_bind_stat(id, &b) == 0 && b == 1)) {
                if (now_ms() > end)
                    return fail("a device did not get bound");
                usleep(2000);
            }
        }
        fprintf(g_out, "gw_node: bound %d\n", bind_count);
        fflush(g_out);
    }

    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (!strncmp(line, "hwm", 3))
            fprintf(g_out, "gw_node: hwm %s\n", status_field("VmHWM:").c_str());
        else if (!strncmp(line, "rss", 3))
            fprintf(g_out, "gw_node: rss %s\n", status_field("VmRSS:").c_str());
        fflush(g_out);
    }
    mqc_app_quit();
    usleep(200 * 1000);
    gw_subdev_deinit();
    subdev_sto_rcd_deinit();
    rcd_db_uninit();
    ws_db_uninit();
    // The service threads are still running: end without the static destructors.
    _exit(0);
}
