// Kit core initialisation.
//
// The common services come up in a fixed order; each step that fails is logged with its code and
// ends the init with that code, leaving what the earlier steps started in place. The online log
// makes its work items on "wq_highpri", so it starts once the work queues exist.
#include "kora_iot_com.h"

#include "base_event.h"
#include "kora_base_utilities.h"
#include "kora_devos_log_upd.h"
#include "kora_devos_utils.h"
#include "kora_iot_com_api.h"
#include "kora_devos_rmt_reboot.h"
#include "kora_svc_online_log.h"
#include "kora_ws_db_kv.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "kora_tls.h"
#include "pal_log.h"
#include "pal_workq_service.h"
#include "rcd_db.h"
#include "smart_frame.h"
#include "uf_file.h"
#include "uni_utilities.h"

#include <stdio.h>

namespace {

// Seeds the random generator when the key-value store announces itself.
int __kora_iot_rand_init_cb(void *data)
{
    (void)data;
    PR_NOTICE("uni_random_init...");
    return uni_random_init();
}

} // namespace

int kora_os_adapter_init(void)
{
    return 0;
}

int kora_iot_com_db_init(const char *storage_dir)
{
    // A new device has no storage folder yet; the stores only create their files.
    if (storage_dir)
        mkdir_all(storage_dir);
    int ret = ws_db_init(storage_dir, nullptr); // logs its own failure ("db init fails %d")
    if (ret != 0)
        return ret;
    ret = rcd_db_init(storage_dir);
    if (ret != 0) {
        PR_ERR("rcd db init fails %d", ret);
        return ret;
    }
    return 0;
}

int kora_iot_com_init(const char *storage_dir, const kora_iot_com_init_param *params)
{
    int ret = kora_os_adapter_init();
    if (ret != 0) {
        PR_ERR("kora_os_adapter_init err %d", ret);
        return ret;
    }
    ret = kora_base_utilities_init();
    if (ret != 0) {
        PR_ERR("kora base utilities init err %d", ret);
        return ret;
    }
    kora_devos_reg_cloud_cbs();
    // Made before the store exists: the bus keeps it pending until "db.init" is first published.
    qx_subscribe_event(EVENT_DB_INIT, "rand_init", __kora_iot_rand_init_cb, SUBSCRIBE_TYPE_ONETIME);

    ret = uf_db_init();
    if (ret != 0) {
        PR_ERR("uf_db_init err %d", ret);
        return ret;
    }

    int init_db = 1;
    char log_seq_path[KORA_IOT_LOG_SEQ_PATH_MAX + 1] = "";
    const char *seq_dir = storage_dir;
    if (params) {
        init_db = params->init_db;
        // A record without a log-sequence folder keeps the storage folder.
        if (params->log_seq_path) {
            snprintf(log_seq_path, sizeof log_seq_path, "%s", params->log_seq_path);
            seq_dir = log_seq_path;
        }
    }

    if (init_db == 1) {
        ret = kora_iot_com_db_init(storage_dir);
        if (ret != 0)
            return ret;
    }

    qx_publish_event(EVENT_EARLY_INIT, nullptr);

    ret = mqc_app_init();
    if (ret != 0) {
        PR_ERR("mqc app init fails %d", ret);
        return ret;
    }
    ret = smart_frame_init();
    if (ret != 0) {
        PR_ERR("smart frame init fails %d", ret);
        return ret;
    }

    ret = log_seq_init(seq_dir);
    if (ret != 0) {
        PR_ERR("log_seq_init err %d", ret);
        return ret;
    }
    ret = pal_workq_init();
    if (ret != 0) {
        PR_ERR("qx_work_queue init fails %d", ret);
        return ret;
    }
    ret = kora_svc_online_log_init(params && params->sys_env[0] ? params->sys_env : nullptr);
    if (ret != 0) {
        PR_ERR("kora_svc_online_log_init err %d", ret);
        return ret;
    }
    // The remote reboot runs only when the application enabled it before.
    ret = kora_devos_rmt_reboot_init(nullptr);
    if (ret != 0) {
        PR_ERR("remote reboot init fails %d", ret);
        return ret;
    }
    ret = kora_log_upd_init();
    if (ret != 0) {
        PR_ERR("kora_log_upd_init init fails %d", ret);
        return ret;
    }

    kora_iot_ca_refresh_init(); // its result is not used
    ret = kora_tls_init(kora_iot_tls_event_cb);
    if (ret != 0) {
        PR_ERR("kora tls init fails %d", ret);
        return ret;
    }
    kora_tls_set_third_ca_cb(kora_iot_tls_third_ca_cb);
    return 0;
}
