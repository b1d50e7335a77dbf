#include "pthque.h"

#include "nubra_assert.h"
#include "quarn_log.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

int count_of(const pthque *q)
{
    return (q->wpos + q->capacity - q->rpos) % q->capacity;
}

bool is_full(const pthque *q)
{
    return (q->wpos % q->capacity) + 1 == q->rpos;
}

int advance(const pthque *q, int pos)
{
    return pos % q->capacity + 1;
}

// Takes the oldest item off a queue that is not empty.
void *take_oldest(pthque *q)
{
    void *item = q->slots[q->rpos - 1];
    q->slots[q->rpos - 1] = nullptr;
    q->rpos = advance(q, q->rpos);
    return item;
}

// One wait on c under q's lock: for ever (timeout -1), until the deadline, or not at all
// (timeout 0). 0 when woken, else ETIMEDOUT or the error of the wait.
int wait_on(pthque *q, pthread_cond_t *c, int timeout_ms, const struct timespec *until)
{
    if (timeout_ms == -1) {
        pthread_cond_wait(c, &q->lock);
        return 0;
    }
    return timeout_ms == 0 ? ETIMEDOUT : pthread_cond_timedwait(c, &q->lock, until);
}

// now + ms on the monotonic clock, nanoseconds carried into seconds.
struct timespec deadline_after(int ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += ts.tv_nsec / 1000000000L;
        ts.tv_nsec %= 1000000000L;
    }
    return ts;
}

int init_cond(pthread_cond_t *c)
{
    pthread_condattr_t a;
    if (pthread_condattr_init(&a) != 0)
        return -1;
    int rc = pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    return rc == 0 ? 0 : -1;
}

} // namespace

int pthque_MsgqueCreat(pthque **out, int n)
{
    if (!out || n < 1)
        return -1;
    pthque *q = (pthque *)calloc(1, sizeof(pthque));
    if (!q)
        return -1;
    q->capacity = n + 1;
    q->wpos = q->rpos = 1;
    q->slots = (void **)calloc((size_t)q->capacity, sizeof(void *));
    pthread_mutexattr_t ma;
    bool lock_ok = false, space_ok = false;
    if (q->slots && pthread_mutexattr_init(&ma) == 0) {
        lock_ok = pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                  pthread_mutex_init(&q->lock, &ma) == 0;
        pthread_mutexattr_destroy(&ma);
    }
    if (lock_ok && (space_ok = init_cond(&q->space) == 0) && init_cond(&q->data) == 0) {
        *out = q;
        QUARN_LOG_I("create pthque [%p] succeeds, size %d.", (void *)q, n);
        return 0;
    }
    if (space_ok)
        pthread_cond_destroy(&q->space);
    if (lock_ok)
        pthread_mutex_destroy(&q->lock);
    free(q->slots);
    free(q);
    return -1;
}

int pthque_MsgqueEnque(pthque *q, int drop_oldest, int timeout_ms, void *item)
{
    if (!q || drop_oldest < 0 || drop_oldest > 1 || timeout_ms < -1)
        return -1;
    int result = -1;
    struct timespec until = {};
    if (timeout_ms >= 0)
        until = deadline_after(timeout_ms);
    pthread_mutex_lock(&q->lock);
    for (;;) {
        if (!is_full(q)) {
            q->slots[q->wpos - 1] = item;
            q->wpos = advance(q, q->wpos);
            result = 0;
            break;
        }
        int rc = wait_on(q, &q->space, timeout_ms, &until);
        if (rc == 0)
            continue; // woken before the deadline
        if (rc != ETIMEDOUT || !drop_oldest)
            break;
        if (is_full(q))
            free(take_oldest(q));
    }
    pthread_mutex_unlock(&q->lock);
    if (result == 0)
        pthread_cond_broadcast(&q->data);
    return result;
}

int pthque_MsgqueDeque(pthque *q, int timeout_ms, void **out)
{
    if (!q || timeout_ms < -1)
        return -1;
    int result = -1;
    struct timespec until = {};
    if (timeout_ms >= 0)
        until = deadline_after(timeout_ms);
    pthread_mutex_lock(&q->lock);
    for (;;) {
        if (pthque_MsgqueCount(q) > q->threshold) {
            void *item = take_oldest(q);
            if (out)
                *out = item;
            else
                free(item);
            result = 0;
            break;
        }
        if (wait_on(q, &q->data, timeout_ms, &until) != 0)
            break;
    }
    pthread_mutex_unlock(&q->lock);
    if (result == 0)
        pthread_cond_broadcast(&q->space);
    return result;
}

int pthque_MsgqueCount(pthque *q)
{
    if (!q)
        return -1;
    pthread_mutex_lock(&q->lock);
    int n = count_of(q);
    pthread_mutex_unlock(&q->lock);
    return n;
}

int pthque_MsgqueSetThreshold(pthque *q, int threshold)
{
    if (!q || threshold < 0)
        return -1;
    pthread_mutex_lock(&q->lock);
    q->threshold = threshold;
    pthread_mutex_unlock(&q->lock);
    pthread_cond_broadcast(&q->data);
    return 0;
}

void pthque_MsgqueDestroy(pthque *q)
{
    if (!q)
        return;
    pthread_mutex_lock(&q->lock);
    while (count_of(q) > 0)
        free(take_oldest(q));
    pthread_mutex_unlock(&q->lock);
    pthread_cond_destroy(&q->space);
    pthread_cond_destroy(&q->data);
    pthread_mutex_destroy(&q->lock);
    free(q->slots);
    free(q);
}

int pthque_ThreadCreat(pthque_thread **out, void *(*start_routine)(void *), int queue_size, int detach)
{
    if (!out || !start_routine || queue_size < 2 || detach < 0 || detach > 1)
        return -1;
    pthque_thread *rec = (pthque_thread *)calloc(1, sizeof(pthque_thread));
    if (!rec)
        return -1;
    if (pthque_MsgqueCreat(&rec->queue, queue_size) != 0) {
        free(rec);
        return -1;
    }
    // The mutex exists before the worker can use it.
    NUBRA_ASSERT(pthread_mutex_init(&rec->mutex, nullptr) == 0);
    rec->detached = detach;
    rec->state = 0;
    int rc = pthread_create(&rec->thread, nullptr, start_routine, rec);
    if (rc != 0) {
        QUARN_LOG_E("pthread_create() %s", strerror(rc));
        pthread_mutex_destroy(&rec->mutex);
        pthque_MsgqueDestroy(rec->queue);
        free(rec);
        return -1;
    }
    if (detach == 1 && (rc = pthread_detach(rec->thread)) != 0) {
        // The worker already runs with rec as its argument, so the record stays allocated (it
        // cannot be freed under the worker); the caller is told the creation failed.
        QUARN_LOG_E("pthread_detach() %s", strerror(rc));
        rec->detached = 0;
        return -1;
    }
    *out = rec;
    QUARN_LOG_I("created thread [%p] succeeds, %s, sigQueSiz %d.", (void *)rec->thread,
                detach ? "detachable" : "joinable", queue_size);
    return 0;
}

int pthque_ThreadPost(pthque_thread *rec, unsigned int word1, unsigned int word2)
{
    if (!rec || rec->state == 3 || rec->state == 4)
        return -1;
    pthque_msg *m = (pthque_msg *)malloc(sizeof(pthque_msg));
    if (!m)
        return -1;
    m->word1 = word1;
    m->word2 = word2;
    if (pthque_MsgqueEnque(rec->queue, 0, 0, m) != 0) {
        free(m);
        return -1;
    }
    return 0;
}

int pthque_ThreadRecv(pthque_thread *rec, pthque_msg **out)
{
    if (!rec || !out)
        return -1;
    void *item = nullptr;
    if (pthque_MsgqueDeque(rec->queue, 0, &item) != 0)
        return -1;
    *out = (pthque_msg *)item;
    return 0;
}
