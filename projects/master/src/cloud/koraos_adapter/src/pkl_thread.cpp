// Linux port of threads, mutexes and semaphores over POSIX.
#include "pkl_system.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PKL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PKL_SANITIZED 1
#endif
#endif

namespace {

// The port's record of one thread.
struct pkl_thread_rec {
    pthread_t tid;
    PAL_THREAD_FUNC func;
    void *arg;
};

// Handed to the new thread, which frees it. The thread waits on go until the creator has stored
// the port handle, so that the handle is valid everywhere once the thread's function runs.
struct pkl_thread_start {
    PAL_THREAD_FUNC func;
    void *arg;
    sem_t go;
    char name[16];
};

void *thread_start(void *p)
{
    pkl_thread_start *st = (pkl_thread_start *)p;
    while (sem_wait(&st->go) != 0 && errno == EINTR) {
    }
    sem_destroy(&st->go);
    PAL_THREAD_FUNC func = st->func;
    void *arg = st->arg;
    if (st->name[0])
        prctl(PR_SET_NAME, st->name, 0, 0, 0);
    free(st);
    func(arg);
    return nullptr;
}

} // namespace

size_t pkl_thread_min_stack(void)
{
    // The stack sizes the gateway asks for (4 to 8 KiB) are below what glibc needs on a PC.
    long sys_min = sysconf(_SC_THREAD_STACK_MIN);
    size_t min = sys_min > 0 ? (size_t)sys_min : (size_t)PTHREAD_STACK_MIN;
    if (min < (size_t)PTHREAD_STACK_MIN)
        min = PTHREAD_STACK_MIN;
    // 64-bit frames and the libraries called on gateway threads (TLS, JSON, name resolution) need
    // more than the sizes measured for the board's 32-bit build.
    if (min < 64 * 1024)
        min = 64 * 1024;
#ifdef PKL_SANITIZED
    // Sanitizer frames and red zones need far more.
    if (min < 256 * 1024)
        min = 256 * 1024;
#endif
    return min;
}

int pkl_thread_create(PAL_PORT_THREAD_HANDLE *out, const char *name, uint32_t stack_size,
                      uint32_t priority, PAL_THREAD_FUNC func, void *arg)
{
    (void)priority; // all gateway threads run at the default priority on Linux
    if (!out || !func)
        return PAL_ERR_INVALID_PARM;
    pkl_thread_rec *rec = (pkl_thread_rec *)calloc(1, sizeof(*rec));
    pkl_thread_start *st = (pkl_thread_start *)calloc(1, sizeof(*st));
    if (!rec || !st) {
        free(rec);
        free(st);
        return PAL_ERR_MALLOC;
    }
    rec->func = func;
    rec->arg = arg;
    st->func = func;
    st->arg = arg;
    if (name)
        strncpy(st->name, name, sizeof(st->name) - 1);
    if (sem_init(&st->go, 0, 0) != 0) {
        free(rec);
        free(st);
        return PAL_ERR_THRD_CREATE;
    }

    size_t stack = stack_size;
    size_t min = pkl_thread_min_stack();
    if (stack < min)
        stack = min;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        stack = (stack + (size_t)page - 1) / (size_t)page * (size_t)page;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack);
    int rc = pthread_create(&rec->tid, &attr, thread_start, st);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        sem_destroy(&st->go);
        free(st);
        free(rec);
        return PAL_ERR_THRD_CREATE;
    }
    *out = rec;
    sem_post(&st->go);
    return 0;
}

int pkl_thread_release(PAL_PORT_THREAD_HANDLE thread)
{
    if (!thread)
        return PAL_ERR_INVALID_PARM;
    free(thread);
    return 0;
}

int pkl_thread_set_self_name(const char *name)
{
    if (!name)
        return PAL_ERR_INVALID_PARM;
    char buf[16];
    strncpy(buf, name, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    prctl(PR_SET_NAME, buf, 0, 0, 0);
    return 0;
}

int pkl_thread_get_watermark(PAL_PORT_THREAD_HANDLE thread, uint32_t *free_bytes)
{
    (void)thread;
    if (free_bytes)
        *free_bytes = (uint32_t)-1;
    return 0;
}

int pkl_thread_get_id(uint64_t *id)
{
    if (!id)
        return PAL_ERR_INVALID_PARM;
    *id = (uint64_t)pthread_self();
    return 0;
}

int pkl_thread_is_self(PAL_PORT_THREAD_HANDLE thread, bool *is_self)
{
    if (!thread || !is_self)
        return PAL_ERR_INVALID_PARM;
    *is_self = pthread_equal(pthread_self(), ((pkl_thread_rec *)thread)->tid) != 0;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Mutexes.

int pkl_mutex_create_init(MUTEX_HANDLE *mutex)
{
    if (!mutex)
        return PAL_ERR_INVALID_PARM;
    pthread_mutex_t *m = (pthread_mutex_t *)malloc(sizeof(*m));
    if (!m)
        return PAL_ERR_MALLOC;
    if (pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        return PAL_ERR_MUTEX_INIT;
    }
    *mutex = m;
    return 0;
}

int pkl_mutex_lock(MUTEX_HANDLE mutex)
{
    if (!mutex)
        return PAL_ERR_INVALID_PARM;
    return pthread_mutex_lock((pthread_mutex_t *)mutex) ? PAL_ERR_MUTEX_LOCK : 0;
}

int pkl_mutex_trylock(MUTEX_HANDLE mutex)
{
    if (!mutex)
        return PAL_ERR_INVALID_PARM;
    return pthread_mutex_trylock((pthread_mutex_t *)mutex) ? PAL_ERR_MUTEX_LOCK : 0;
}

int pkl_mutex_unlock(MUTEX_HANDLE mutex)
{
    if (!mutex)
        return PAL_ERR_INVALID_PARM;
    return pthread_mutex_unlock((pthread_mutex_t *)mutex) ? PAL_ERR_MUTEX_UNLOCK : 0;
}

int pkl_mutex_release(MUTEX_HANDLE mutex)
{
    if (!mutex)
        return PAL_ERR_INVALID_PARM;
    if (pthread_mutex_destroy((pthread_mutex_t *)mutex) != 0)
        return PAL_ERR_MUTEX_RELEASE; // still in use: the memory stays allocated
    free(mutex);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Semaphores. Time-outs run on the monotonic clock: a step of the wall clock neither stretches nor
// cuts a wait.

int pkl_semaphore_create_init(SEM_HANDLE *sem, uint32_t init_count, uint32_t max_count)
{
    (void)max_count;
    if (!sem)
        return PAL_ERR_INVALID_PARM;
    sem_t *s = (sem_t *)malloc(sizeof(*s));
    if (!s)
        return PAL_ERR_MALLOC;
    int rc = sem_init(s, 0, init_count);
    if (rc != 0) {
        free(s);
        *sem = nullptr;
        return rc;
    }
    *sem = s;
    return 0;
}

int pkl_semaphore_wait(SEM_HANDLE sem, uint32_t timeout_ms)
{
    if (!sem)
        return PAL_ERR_INVALID_PARM;
    sem_t *s = (sem_t *)sem;
    int rc;
    if (timeout_ms == PAL_SEM_WAIT_FOREVER) {
        do {
            rc = sem_wait(s);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : PAL_ERR_SEM_WAIT;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000u;
    deadline.tv_nsec += (long)(timeout_ms % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // A signal does not end the wait early; the deadline stays where it was.
    do {
        rc = sem_clockwait(s, CLOCK_MONOTONIC, &deadline);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : PAL_ERR_SEM_WAIT;
}

int pkl_semaphore_post(SEM_HANDLE sem)
{
    if (!sem)
        return PAL_ERR_INVALID_PARM;
    return sem_post((sem_t *)sem) ? PAL_ERR_SEM_POST : 0;
}

int pkl_semaphore_release(SEM_HANDLE sem)
{
    if (!sem)
        return PAL_ERR_INVALID_PARM;
    int rc = sem_destroy((sem_t *)sem);
    free(sem);
    return rc ? PAL_ERR_MUTEX_RELEASE : 0;
}
