// Engineering-mode binding: the gateway's identity, schema and records set up from local data, and
// the bind module's passes replaced so that sub-devices bind with schemas from the installer's data
// instead of the cloud; results go out as events for the engineering LAN agent.
#pragma once

#include "subdev_core.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define SUBDEV_EVT_ENGR_BIND "eng.dev.bind"     // subdev_dev_if *
#define SUBDEV_EVT_ENGR_UNBIND "eng.dev.unbind" // const char * (the id)

// Settings (in the cloud link's settings file) of the engineering set-up; the keys default to the
// factory values. None is ever logged.
#define ENGR_CFG_SECRET_KEY "engr_secret_key"
#define ENGR_CFG_LOCAL_KEY "engr_local_key"
#define ENGR_CFG_TOKEN "engr_token"
#define ENGR_CFG_REGION "engr_region"
#define ENGR_CFG_REG_KEY "engr_reg_key"
#define ENGR_CFG_H_URL "engr_h_url"
#define ENGR_CFG_MQ_URL "engr_mq_url"

typedef struct {
    int (*engr_gw_get_schema)(const char *pk, cJSON **answer);
    int (*upgrade_download)(const char *dev_id, const void *info, void *data_cb, void *finish_cb, void *user);
    int (*ver_report)(const char *dev_id, const char *ver, const subdev_attr *attr, uint32_t attr_num, int flag);
} engr_subdev_cbs;

int engr_gw_cntl_init_local(void *unused);
int engineer_subdev_cbs_init(const engr_subdev_cbs *cbs);
const engr_subdev_cbs *engr_subdev_cbs_get(void);
// Leaves engineering mode: the devices bound locally become created again, so that the cloud bind
// pass registers them with the cloud; the cloud passes replace the engineering ones. The number of
// devices handed over.
int engineer_subdev_exit(void);
// One engineering bind pass (at most one device); 1 when it worked on a device, -1 not ready.
int engr_subdev_bind_pass_run(void);
