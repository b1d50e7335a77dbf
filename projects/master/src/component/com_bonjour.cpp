#include "com_bonjour.h"

#include "bonjour_quarn.h"
#include "process_utils.h"
#include "quarn_log.h"
#include "stTask.h"

namespace com {

Com_Bonjour::Com_Bonjour()
{
    stTask_reg(COM_BONJOUR_TASK, COM_BONJOUR_PERIOD_MS, &Com_Bonjour::task_handler, this);
}

uint32_t Com_Bonjour::task_handler(void *user, cJSON *msg)
{
    if (!msg)
        return 0;
    static_cast<Com_Bonjour *>(user)->stTaskEnableBonjour(msg);
    cJSON_Delete(msg);
    return 0;
}

void Com_Bonjour::stTaskEnableBonjour(const cJSON *msg)
{
    const cJSON *en = cJSON_GetObjectItem(msg, "en_bojour"); // any letter case
    if (!en) {
        QUARN_LOG_E("input err");
        return;
    }
    QUARN_LOG_D("recv bonjor action");
    if (!cJSON_IsTrue(en))
        return;
    mu_process_run(COM_UI_PROGRAM);
    BonjourInit(1, COM_BONJOUR_NAME, COM_BONJOUR_TYPE, COM_BONJOUR_DOMAIN, COM_BONJOUR_PORT, 0);
}

void Com_Bonjour::Callback(const char *host, int port)
{
    QUARN_LOG_W("bonjour [%s] host[%s] port[%d]", COM_BONJOUR_NAME, host ? host : "", port);
}

} // namespace com
