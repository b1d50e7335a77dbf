// The mesh gateway core's dispatcher, its overflow list, the tracked vendor models and the model
// id sets.
#include "core/mesh_gw_dispatcher.h"

#include "core/api_impl.h"

#include <pthread.h>
#include <string.h>

#define LOG_DEBUG MESH_GW_LOG_TRACE

namespace {

constexpr uint8_t EVT_STATUS_MIN = 113; // event ids above 112 are command statuses
constexpr uint8_t CMD_ID_MAX = 66;
constexpr uint32_t PASS_MS = 50;

uint16_t s_q = 0xFFFF;
bool s_q_set;
mesh_gw_app_cb s_cbs[MESH_GW_CB_SLOTS];
// Reports waiting for room in the queue, oldest first; the hub posts and the dispatcher task moves
// them, so the list has a lock.
pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
mesh_gw_list_node *s_waiting;
uint16_t s_waiting_count;
bool s_started;
void *s_powerup;
mesh_gw_vm_track s_vm[MESH_GW_VM_TRACK_MAX];

struct Lock {
    Lock() { pthread_mutex_lock(&s_mu); }
    ~Lock() { pthread_mutex_unlock(&s_mu); }
};

// Moves waiting reports into the queue while there is room (lock held).
void flush_locked()
{
    while (s_waiting && s_waiting->next && s_q_set) {
        if (!mesh_gw_mq_send(s_q, s_waiting->next->data))
            return;
        mesh_gw_list_delete(s_waiting, s_waiting->next);
        s_waiting_count--;
    }
}

// A copy of the report at the end of the waiting list: false when it cannot be had.
bool wait_locked(const mesh_gw_report_msg &r)
{
    if (!s_waiting && !(s_waiting = mesh_gw_list_create()))
        return false;
    auto *copy = (mesh_gw_report_msg *)mesh_gw_malloc(sizeof r);
    auto *node = (mesh_gw_list_node *)mesh_gw_malloc(sizeof(mesh_gw_list_node));
    if (!copy || !node) {
        mesh_gw_free(copy);
        mesh_gw_free(node);
        return false;
    }
    *copy = r;
    node->data = copy;
    mesh_gw_list_append(s_waiting, node);
    s_waiting_count++;
    return true;
}

void call(uint32_t slot, const mesh_gw_report_msg *r, bool with_value)
{
    if (slot < MESH_GW_CB_SLOTS && s_cbs[slot])
        s_cbs[slot](slot, r->status, with_value ? (int32_t)r->value : -1, r->data);
}

struct StatusRow {
    uint8_t cmd, slot;
    bool value;
};
// Command statuses by command id.
const StatusRow STATUS_ROWS[] = {
    {5, 13, true},  {7, 5, false},  {10, 36, true}, {11, 14, true}, {16, 6, false}, {17, 7, false},
    {18, 8, false}, {20, 24, true}, {21, 28, true}, {22, 2, false}, {23, 4, false}, {24, 1, false},
    {25, 3, false}, {26, 29, true}, {27, 15, true}, {28, 31, true}, {32, 37, true}, {33, 38, true},
    {40, 25, true}, {42, 39, false}, {45, 30, true}, {48, 16, true}, {49, 19, true}, {51, 18, true},
    {52, 17, true}, {53, 26, true}, {54, 27, true}, {55, 20, true}, {56, 21, true}, {57, 22, true},
    {58, 23, true}, {59, 32, false}, {60, 33, false}, {61, 34, false}, {62, 35, false}, {63, 40, false},
    {64, 41, false}, {66, 10, true},
};

struct PairRow {
    uint8_t cmd, evt, slot;
    bool value;
};
// Completions by command id and response id.
const PairRow PAIR_ROWS[] = {
    {2, 50, 11, true},  {5, 54, 13, true},  {7, 56, 5, false},  {10, 59, 36, true}, {11, 60, 14, true},
    {16, 68, 6, false}, {17, 69, 7, false}, {18, 70, 8, false}, {20, 72, 24, true}, {21, 73, 28, true},
    {22, 75, 2, false}, {23, 76, 4, false}, {24, 77, 1, false}, {25, 78, 3, false}, {26, 79, 29, true},
    {27, 80, 15, true}, {28, 81, 31, true}, {32, 88, 37, true}, {33, 89, 38, true}, {40, 96, 25, true},
    {42, 101, 39, false}, {45, 99, 30, true}, {48, 105, 16, true}, {53, 107, 26, true}, {54, 108, 27, true},
    {59, 106, 32, false}, {61, 109, 34, false}, {63, 110, 40, false}, {64, 111, 41, false},
};

void dispatch_status(const mesh_gw_report_msg *r)
{
    for (const StatusRow &row : STATUS_ROWS) {
        if (row.cmd != r->cmdId)
            continue;
        call(row.slot, r, row.value);
        if (r->cmdId == 11)
            mesh_gw_free(r->data);
        if (r->cmdId == 66)
            mesh_gw_set_api_exclusive(0);
        return;
    }
}

void dispatch_pair(const mesh_gw_report_msg *r)
{
    if (r->cmdId == 0 && r->evt_id == 48) {
        // The first gateway start makes the core take commands and reports the NCP's power-up.
        if (!s_started) {
            s_started = true;
            mesh_gw_set_api_ready();
            call(9, r, true);
            if (void *info = mesh_gw_powerup_info_get())
                if (s_cbs[45])
                    s_cbs[45](45, 0, -1, info);
        } else {
            call(9, r, true);
        }
        mesh_gw_set_api_exclusive(0);
        return;
    }
    if (r->cmdId == 3 && r->evt_id == 52) {
        mesh_gw_set_prov_ready(1);
        call(12, r, true);
        return;
    }
    if (r->cmdId == 66 && r->evt_id == 112) {
        call(10, r, true);
        mesh_gw_set_api_exclusive(0);
        return;
    }
    for (const PairRow &row : PAIR_ROWS) {
        if (row.cmd != r->cmdId || row.evt != r->evt_id)
            continue;
        call(row.slot, r, row.value);
        if (r->cmdId == 11)
            mesh_gw_free(r->data);
        return;
    }
}

void dispatch_event(const mesh_gw_report_msg *r)
{
    switch (r->evt_id) {
    case 47:
        call(45, r, true);
        break;
    case 51:
        call(43, r, true);
        break;
    case 61:
        call(44, r, true);
        break;
    case 62:
    case 63:
        call(0, r, false);
        break;
    case 64:
        mesh_gw_set_api_exclusive(0);
        call(0, r, false);
        break;
    case 74:
        call(42, r, true);
        mesh_gw_free(r->data);
        break;
    case 90:
    case 91:
    case 92:
        call(47, r, false);
        break;
    case 97:
        call(46, r, true);
        mesh_gw_free(r->data);
        break;
    default:
        break;
    }
}

void task_main()
{
    for (;;) {
        mesh_gw_dispatcher_pass();
        mesh_gw_sleep_ms(PASS_MS);
    }
}

// An entry matches a request by its model and vendor ids, the ninth byte of its record and its
// element.
bool vm_match(const mesh_gw_vm_track &e, const uint8_t *rec12, uint16_t element)
{
    return e.in_use && memcmp(e.rec, rec12, 4) == 0 && e.rec[8] == rec12[8] && e.element == element;
}

const uint16_t CLIENT_MODELS[] = {0x1001, 0x1003, 0x1005, 0x1302, 0x1305, 0x1309, 0x130E, 0x1311};
const uint16_t SERVER_MODELS[] = {0x1000, 0x1002, 0x1004, 0x1006, 0x1300, 0x1303, 0x1306,
                                  0x1307, 0x130A, 0x130B, 0x130C, 0x130F, 0x1310};
const uint16_t BASIC_MODELS[] = {0x1000, 0x1001, 0x1300};
const uint16_t LIGHT_MODELS[] = {0x1000, 0x1001, 0x1300, 0x1302, 0x1303, 0x1305};

} // namespace

int mesh_gw_dispatcher_start(const mesh_gw_task_obj *obj)
{
    if (!obj)
        return -1;
    mesh_gw_dispatcher_queue_set(obj);
    return mesh_gw_task_create(task_main, "cb_dis_task", 512, 4) == 1 ? 0 : -1;
}

void mesh_gw_dispatcher_queue_set(const mesh_gw_task_obj *obj)
{
    Lock l;
    s_q = obj->rsp_q;
    s_q_set = true;
}

void mesh_gw_report_msg_init(mesh_gw_report_msg *r, uint8_t cmdId, uint8_t evt_id, uint8_t status, uint32_t value,
                             void *data)
{
    r->type = 1;
    r->cmdId = cmdId;
    r->evt_id = evt_id;
    r->status = status;
    r->data = data;
    r->value = value;
}

int mesh_gw_report(uint8_t cmdId, uint8_t evt_id, uint8_t status, uint32_t value, void *data)
{
    mesh_gw_report_msg r;
    mesh_gw_report_msg_init(&r, cmdId, evt_id, status, value, data);
    Lock l;
    if (s_waiting_count == 0 && s_q_set && mesh_gw_mq_send(s_q, &r))
        return 0;
    if (!wait_locked(r))
        return 8;
    flush_locked();
    return 0;
}

int mesh_gw_app_cb_register(uint32_t index, mesh_gw_app_cb cb)
{
    if (index >= MESH_GW_CB_SLOTS)
        return 2;
    s_cbs[index] = cb;
    return 0;
}

void mesh_gw_app_cb48_call(uint8_t word, void *data)
{
    if (s_cbs[48])
        s_cbs[48](48, word, -1, data);
}

bool mesh_gw_dispatcher_pass(void)
{
    mesh_gw_report_msg r;
    {
        Lock l;
        flush_locked();
        if (!s_q_set || mesh_gw_mq_get(s_q, &r, 0) != 1)
            return false;
        // Room again: the oldest waiting report follows at once.
        flush_locked();
    }
    mesh_gw_debug_printf(LOG_DEBUG, "[dispatcher]: Recv'd msg, type: %d, inId: %d, outId: %d, err: %d\r\n", r.type,
                         r.cmdId, r.evt_id, r.status);
    mesh_gw_dispatch(&r);
    return true;
}

void mesh_gw_dispatch(const mesh_gw_report_msg *r)
{
    if (r->cmdId <= CMD_ID_MAX && r->evt_id >= EVT_STATUS_MIN)
        dispatch_status(r);
    else if (r->cmdId <= CMD_ID_MAX)
        dispatch_pair(r);
    else
        dispatch_event(r);
}

uint16_t mesh_gw_report_waiting(void)
{
    Lock l;
    return s_waiting_count;
}

void *mesh_gw_powerup_info_get(void)
{
    return s_powerup;
}

void mesh_gw_powerup_info_set(void *record)
{
    s_powerup = record;
}

void mesh_gw_dispatcher_reset(void)
{
    Lock l;
    mesh_gw_list_destroy(s_waiting);
    s_waiting = nullptr;
    s_waiting_count = 0;
    s_q_set = false;
    s_started = false;
    s_powerup = nullptr;
    memset(s_cbs, 0, sizeof s_cbs);
}

void mesh_gw_vm_track_clear(void)
{
    for (auto &e : s_vm)
        e.in_use = 0;
}

int mesh_gw_vm_track_add(const uint8_t *rec12, uint16_t element)
{
    if (mesh_gw_vm_track_contains(rec12, element))
        return 7;
    for (auto &e : s_vm)
        if (!e.in_use) {
            memcpy(e.rec, rec12, sizeof e.rec);
            e.element = element;
            e.in_use = 1;
            return 0;
        }
    return 5;
}

int mesh_gw_vm_track_remove(const uint8_t *rec12, uint16_t element)
{
    for (auto &e : s_vm)
        if (vm_match(e, rec12, element)) {
            e.in_use = 0;
            return 0;
        }
    return 6;
}

int mesh_gw_vm_track_contains(const uint8_t *rec12, uint16_t element)
{
    for (const auto &e : s_vm)
        if (vm_match(e, rec12, element))
            return 1;
    return 0;
}

uint32_t mesh_gw_vm_track_count(void)
{
    uint32_t n = 0;
    for (const auto &e : s_vm)
        n += e.in_use;
    return n;
}

const mesh_gw_vm_track *mesh_gw_vm_track_next(uint32_t *cursor)
{
    if (*cursor >= MESH_GW_VM_TRACK_MAX)
        return nullptr;
    return &s_vm[(*cursor)++];
}

void mesh_gw_vm_track_print(void)
{
    mesh_gw_debug_printf(LOG_DEBUG, mesh_gw_vm_track_count() ? "[data_hub]: printing vm_track_list ==>\r\n"
                                                             : "[data_hub]: vm_track_list is empty!\r\n");
    for (const auto &e : s_vm)
        if (e.in_use)
            mesh_gw_debug_printf(LOG_DEBUG, "            modelId-0x%04x, vendorId-0x%-4x, elementAddress-0x%04x\r\n",
                                 e.rec[0] | e.rec[1] << 8, e.rec[2] | e.rec[3] << 8, e.element);
}

static int in_list(uint16_t model, const uint16_t *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (list[i] == model)
            return 1;
    return 0;
}

int mesh_gw_is_client_model(uint16_t model)
{
    return in_list(model, CLIENT_MODELS, sizeof CLIENT_MODELS / sizeof CLIENT_MODELS[0]);
}

int mesh_gw_is_server_model(uint16_t model)
{
    return in_list(model, SERVER_MODELS, sizeof SERVER_MODELS / sizeof SERVER_MODELS[0]);
}

const uint16_t *mesh_gw_basic_models(uint8_t *count)
{
    *count = 3;
    return BASIC_MODELS;
}

const uint16_t *mesh_gw_light_models(uint8_t *count)
{
    *count = 6;
    return LIGHT_MODELS;
}

int mesh_gw_model_list_contains(uint16_t model, const uint16_t *list, uint8_t count)
{
    return list ? in_list(model, list, count) : 0;
}
