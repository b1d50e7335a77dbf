// The time answer of mesh devices.
#include "mesh_dev_time_sync.h"

#include "kora_mesh_utils.h"
#include "pal_log.h"
#include "uni_time.h"

#include <string.h>

int mesh_dev_time_req_is(const mesh_model_msg *msg)
{
    return msg && msg->opcode == MESH_VENDOR_OP(0xCD) && msg->len == 3 && msg->payload[0] == 0x02 &&
           msg->payload[1] == 0x01;
}

int16_t mesh_dev_time_zone_code(int32_t z)
{
    int32_t h = z / 3600;
    return (int16_t)(h * 100 + ((z / 60 - h * 60) * 100) / 60);
}

void mesh_dev_time_answer_build(uint8_t out[MESH_TIME_ANSWER_LEN])
{
    memset(out, 0, MESH_TIME_ANSWER_LEN);
    out[0] = 0x02;
    out[1] = 0x0B;
    bool zone_ok = uni_time_zone_check_status() == 0, time_ok = uni_time_check_status() == 0;
    if (!zone_ok)
        PR_DEBUG("Time zone is not synchronized");
    if (!time_ok)
        PR_DEBUG("Time is not synchronized");
    if (!zone_ok || !time_ok)
        return;
    uint32_t now = uni_time_get_posix();
    int z = 0;
    uni_get_time_zone_seconds(&z);
    if (uni_time_in_sum_zone(now))
        z += 3600;
    int16_t zone = mesh_dev_time_zone_code(z);
    PR_DEBUG("mesh sync time =%d, zone = %d", (int)now, zone);
    out[2] = 0x06;
    kora_mesh_be32_put(out + 3, now);
    out[7] = (uint8_t)((uint16_t)zone >> 8);
    out[8] = (uint8_t)zone;
}

#include "mesh_reliable.h"

void mesh_dev_time_sync_send(uint16_t addr)
{
    PR_DEBUG("mesh addr 0x%04x tiem sync", addr);
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.model_id = MESH_MODEL_VENDOR;
    m.opcode = MESH_VENDOR_OP(0xCA);
    mesh_dev_time_answer_build(m.payload);
    m.len = MESH_TIME_ANSWER_LEN;
    mesh_reliable_send_async(addr, addr & 0xFFF8, &m, nullptr, 0, 2, MESH_HAL_PATH_MODEL);
}

int mesh_dev_time_req_recv(uint16_t src, const mesh_model_msg *msg)
{
    if (!mesh_dev_time_req_is(msg))
        return -1;
    mesh_dev_time_sync_send(src);
    return 0;
}
