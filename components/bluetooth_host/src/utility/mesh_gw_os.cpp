// The mesh gateway core's debug print, state trace, message queues, mutex table, tasks and thin C
// library wrappers.
#include "utility/mesh_gw_util.h"

#include "core/api_impl.h"
#include "kora_ble_host_mesh.h"

#include "pal_system.h"
#include "pkl_root.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

namespace {

std::atomic<uint8_t> s_mask{MESH_GW_LOG_MASK_DEFAULT};
// Remembered states of the "_S_", "_A_" and "_B_" families.
std::atomic<uint32_t> s_trace_state[3] = {{0}, {0}, {0}};

struct mq_slot {
    uint8_t *buf;
    std::atomic<uint32_t> full;
};

struct mq {
    mq_slot *slots;
    uint8_t in;
    uint8_t out;
    uint32_t capacity;
    uint32_t elem_size;
    // Changed by the putting and the taking side.
    std::atomic<uint32_t> count;
};

mq *s_mq[MESH_GW_MQ_MAX];
pthread_mutex_t s_mq_create_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t s_mq_get_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t s_mq_put_mu = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t s_mutex[MESH_GW_MUTEX_MAX];
std::atomic<uint16_t> s_mutex_count{0};
pthread_mutex_t s_mutex_create_mu = PTHREAD_MUTEX_INITIALIZER;

void mq_free(mq *q)
{
    if (!q)
        return;
    if (q->slots) {
        for (uint32_t i = 0; i < q->capacity; i++)
            free(q->slots[i].buf);
        delete[] q->slots;
    }
    delete q;
}

struct task_start {
    mesh_gw_task_entry entry;
};

void *task_main(void *arg)
{
    task_start s = *(task_start *)arg;
    delete (task_start *)arg;
    s.entry();
    return nullptr;
}

} // namespace

int mesh_gw_api_set_print_level(uint8_t type)
{
    return mesh_gw_set_print_level(type);
}

void mesh_gw_debug_mask_set(uint8_t mask)
{
    s_mask = mask;
}

uint8_t mesh_gw_debug_mask_get(void)
{
    return s_mask;
}

void mesh_gw_debug_printf(uint8_t level, const char *fmt, ...)
{
    if (!(level & s_mask))
        return;
    if (access(pkl_path_s("/tmp/debug_switch").c_str(), F_OK) == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void mesh_gw_state_trace(uint32_t flags, const char *name, uint32_t new_state)
{
    if (!(flags & 8) || !name || strlen(name) < 3)
        return;
    int family;
    if (strncmp(name, "_S_", 3) == 0)
        family = 0;
    else if (strncmp(name, "_A_", 3) == 0)
        family = 1;
    else if (strncmp(name, "_B_", 3) == 0)
        family = 2;
    else
        return;
    if (s_trace_state[family].exchange(new_state) != new_state)
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "%s", name);
}

int mesh_gw_mq_create(uint32_t capacity, uint32_t elem_size, uint16_t *handle)
{
    if (!handle || capacity == 0 || capacity > 256 || elem_size == 0)
        return 0;
    pthread_mutex_lock(&s_mq_create_mu);
    int h = -1;
    for (int i = 0; i < MESH_GW_MQ_MAX; i++)
        if (!s_mq[i]) {
            h = i;
            break;
        }
    if (h < 0) {
        pthread_mutex_unlock(&s_mq_create_mu);
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "mq failure: max queue number reached!\r\n");
        return 0;
    }
    mq *q = new (std::nothrow) mq{};
    bool ok = q != nullptr;
    if (ok) {
        q->capacity = capacity;
        q->elem_size = elem_size;
        q->slots = new (std::nothrow) mq_slot[capacity]();
        ok = q->slots != nullptr;
        for (uint32_t i = 0; ok && i < capacity; i++) {
            q->slots[i].buf = (uint8_t *)calloc(1, elem_size);
            ok = q->slots[i].buf != nullptr;
        }
    }
    if (!ok) {
        mq_free(q);
        pthread_mutex_unlock(&s_mq_create_mu);
        return 0;
    }
    s_mq[h] = q;
    *handle = (uint16_t)h;
    pthread_mutex_unlock(&s_mq_create_mu);
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "queue created : %d\r\n", h);
    return 1;
}

void mesh_gw_mq_destroy(uint16_t handle)
{
    if (handle >= MESH_GW_MQ_MAX)
        return;
    pthread_mutex_lock(&s_mq_create_mu);
    mq_free(s_mq[handle]);
    s_mq[handle] = nullptr;
    pthread_mutex_unlock(&s_mq_create_mu);
}

int mesh_gw_mq_send(uint16_t handle, const void *elem)
{
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "send q :%d\r\n", handle);
    if (handle >= MESH_GW_MQ_MAX || !elem)
        return 0;
    pthread_mutex_lock(&s_mq_put_mu);
    mq *q = s_mq[handle];
    if (!q) {
        pthread_mutex_unlock(&s_mq_put_mu);
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "mq error : wrong handler\r\n");
        return 0;
    }
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "put to queue %d starts\r\n", handle);
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "put eSize : %d, qSize : %d\r\n", (int)q->elem_size, (int)q->capacity);
    mq_slot &s = q->slots[q->in];
    if (s.full.load(std::memory_order_acquire)) {
        pthread_mutex_unlock(&s_mq_put_mu);
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "mq error : iPtr error\r\n");
        return 0;
    }
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "send start\r\n");
    fflush(stdout);
    memcpy(s.buf, elem, q->elem_size);
    s.full.store(1, std::memory_order_release);
    q->in = (uint8_t)((q->in + 1) % q->capacity);
    q->count++;
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "send done\r\n");
    pthread_mutex_unlock(&s_mq_put_mu);
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "send pass\r\n");
    return 1;
}

int mesh_gw_mq_get(uint16_t handle, void *dst, int peek)
{
    if (handle >= MESH_GW_MQ_MAX || !dst)
        return 0;
    pthread_mutex_lock(&s_mq_get_mu);
    mq *q = s_mq[handle];
    if (!q) {
        pthread_mutex_unlock(&s_mq_get_mu);
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "mq error : wrong handler\r\n");
        return 0;
    }
    if (q->count == 0) {
        pthread_mutex_unlock(&s_mq_get_mu);
        return 0;
    }
    mq_slot &s = q->slots[q->out];
    if (!s.full.load(std::memory_order_acquire)) {
        int out = q->out, in = q->in;
        pthread_mutex_unlock(&s_mq_get_mu);
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "mq error : get q:%d error, oPtr:%d, iPtr:%d\r\n", handle, out, in);
        return 0;
    }
    memcpy(dst, s.buf, q->elem_size);
    if (!peek) {
        s.full.store(0, std::memory_order_release);
        q->out = (uint8_t)((q->out + 1) % q->capacity);
        q->count--;
    }
    pthread_mutex_unlock(&s_mq_get_mu);
    return 1;
}

static int mq_take(uint16_t handle, void *dst, uint32_t tries, int peek)
{
    if (handle >= MESH_GW_MQ_MAX) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "mq error : wrong handler");
        return 0;
    }
    for (;;) {
        if (mesh_gw_mq_get(handle, dst, peek)) {
            mesh_gw_debug_printf(MESH_GW_LOG_TRACE, peek ? "peek pass\r\n" : "recv pass\r\n");
            return 1;
        }
        if (tries == 0)
            return 0;
        tries--;
        mesh_gw_sleep_ms(1);
    }
}

int mesh_gw_mq_peek(uint16_t handle, void *dst, uint32_t tries)
{
    return mq_take(handle, dst, tries, 1);
}

int mesh_gw_mq_recv(uint16_t handle, void *dst, uint32_t tries)
{
    return mq_take(handle, dst, tries, 0);
}

uint32_t mesh_gw_mq_count(uint16_t handle)
{
    if (handle >= MESH_GW_MQ_MAX)
        return 0;
    pthread_mutex_lock(&s_mq_create_mu);
    uint32_t n = s_mq[handle] ? s_mq[handle]->count.load() : 0;
    pthread_mutex_unlock(&s_mq_create_mu);
    return n;
}

uint16_t mesh_gw_mutex_create(void)
{
    pthread_mutex_lock(&s_mutex_create_mu);
    uint16_t i = s_mutex_count;
    if (i >= MESH_GW_MUTEX_MAX || pthread_mutex_init(&s_mutex[i], nullptr) != 0) {
        pthread_mutex_unlock(&s_mutex_create_mu);
        return MESH_GW_MUTEX_NONE;
    }
    s_mutex_count = (uint16_t)(i + 1);
    pthread_mutex_unlock(&s_mutex_create_mu);
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "mutex init %lu \r\n", (unsigned long)i);
    return i;
}

int mesh_gw_mutex_lock(uint16_t index)
{
    int rc = index < s_mutex_count ? pthread_mutex_lock(&s_mutex[index]) : EINVAL;
    if (rc != 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "pthread_mutex_lock error : %d!\r\n", rc);
        return 0;
    }
    return 1;
}

int mesh_gw_mutex_unlock(uint16_t index)
{
    int rc = index < s_mutex_count ? pthread_mutex_unlock(&s_mutex[index]) : EINVAL;
    if (rc != 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "pthread_mutex_unlock error : %d!\r\n", rc);
        return 0;
    }
    return 1;
}

int mesh_gw_task_create(mesh_gw_task_entry entry, const char *name, uint32_t stack_size, uint32_t priority)
{
    (void)stack_size;
    (void)priority;
    task_start *s = entry ? new (std::nothrow) task_start{entry} : nullptr;
    pthread_t t;
    if (!s || pthread_create(&t, nullptr, task_main, s) != 0) {
        delete s;
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "OS task create failure\r\n");
        return 0;
    }
    if (name) { // a thread's name holds 15 characters
        char n[16];
        snprintf(n, sizeof n, "%s", name);
        pthread_setname_np(t, n);
    }
    pthread_detach(t);
    return 1;
}

void mesh_gw_sleep_ms(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void mesh_gw_idle_forever(void)
{
    for (;;)
        mesh_gw_sleep_ms(1000);
}

void *mesh_gw_malloc(size_t size)
{
    return malloc(size);
}

void mesh_gw_free(void *ptr)
{
    pal_free(ptr);
}

FILE *mesh_gw_fopen(const char *path, const char *mode)
{
    return fopen(path, mode);
}

size_t mesh_gw_fread(void *ptr, size_t size, size_t n, FILE *f)
{
    return fread(ptr, size, n, f);
}

size_t mesh_gw_fwrite(const void *ptr, size_t size, size_t n, FILE *f)
{
    return fwrite(ptr, size, n, f);
}

int mesh_gw_fclose(FILE *f)
{
    return fclose(f);
}

int mesh_gw_remove(const char *path)
{
    return remove(path);
}

int mesh_gw_file_replace(const char *path, const void *data, size_t n)
{
    std::string real = path, tmp = real + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const uint8_t *p = (const uint8_t *)data;
    bool ok = true;
    while (ok && n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok) {
            p += w;
            n -= (size_t)w;
        }
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), real.c_str()) != 0) {
        unlink(tmp.c_str());
        return -2;
    }
    // The rename is durable once its folder is synced.
    size_t slash = real.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

void mesh_gw_util_reset(void)
{
    for (uint16_t i = 0; i < MESH_GW_MQ_MAX; i++)
        mesh_gw_mq_destroy(i);
    pthread_mutex_lock(&s_mutex_create_mu);
    for (uint16_t i = 0; i < s_mutex_count; i++)
        pthread_mutex_destroy(&s_mutex[i]);
    s_mutex_count = 0;
    pthread_mutex_unlock(&s_mutex_create_mu);
    for (auto &s : s_trace_state)
        s = 0;
    s_mask = MESH_GW_LOG_MASK_DEFAULT;
    mesh_gw_task_obj_reg *reg = mesh_gw_task_obj_registry();
    *reg = mesh_gw_task_obj_reg{};
}
