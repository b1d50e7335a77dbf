#include "stTask.h"

#include "nubra_assert.h"
#include "nubra_list.h"
#include "quarn_log.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct stTask_task {
    char name[STTASK_NAME_MAX + 1];
    stTask_handler handler;
    void *user;
    nubra_list *messages; // queued_msg records, oldest first
    size_t weight;        // sum of the weights of the queued messages
    uint32_t period;
    uint32_t countdown;
};

// One posted message and the weight its poster gave it (0 for unbounded posts).
struct queued_msg {
    cJSON *msg;
    size_t weight;
};

pthread_mutex_t s_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
nubra_list *s_tasks;

struct guard {
    guard() { pthread_mutex_lock(&s_lock); }
    ~guard() { pthread_mutex_unlock(&s_lock); }
};

stTask_task *find(const char *name)
{
    if (!s_tasks || !name)
        return nullptr;
    for (nubra_list_node *n = nubra_list_next(s_tasks, nullptr); n; n = n->next) {
        stTask_task *t = (stTask_task *)n->data;
        if (strncmp(t->name, name, STTASK_NAME_MAX) == 0)
            return t;
    }
    return nullptr;
}

// Takes the oldest message off the queue; the caller owns the returned tree (null when empty).
cJSON *pop_oldest(stTask_task *t)
{
    if (!t->messages->head)
        return nullptr;
    queued_msg *q = (queued_msg *)t->messages->head->data;
    nubra_list_pop_front(t->messages);
    cJSON *msg = q->msg;
    t->weight -= q->weight;
    free(q);
    return msg;
}

void drop_messages(stTask_task *t)
{
    while (t->messages->head)
        cJSON_Delete(pop_oldest(t));
}

// Appends a deep copy of msg. Out of memory for the copy: the handler later gets null for that run.
int append_copy(stTask_task *t, const cJSON *msg, size_t weight)
{
    queued_msg *q = (queued_msg *)malloc(sizeof(queued_msg));
    if (!q)
        return -1;
    q->msg = msg ? cJSON_Duplicate(msg, 1) : nullptr;
    q->weight = weight;
    if (!nubra_list_append(t->messages, q)) {
        cJSON_Delete(q->msg);
        free(q);
        return -1;
    }
    t->weight += weight;
    return 0;
}

// Runs the handler once with the oldest message (or null). The message leaves the list before the
// call, so the handler owns it even if it posts to its own task meanwhile.
void run_once(stTask_task *t)
{
    cJSON *msg = pop_oldest(t);
    uint32_t r = t->handler ? t->handler(t->user, msg) : (cJSON_Delete(msg), 0u);
    if (r != 0 && r != t->period) {
        t->period = r;
        t->countdown = r;
    }
}

} // namespace

void stTask_init(void)
{
    guard g;
    if (!s_tasks)
        s_tasks = nubra_list_new();
    NUBRA_ASSERT(s_tasks);
}

void stTask_deinit(void)
{
    guard g;
    if (!s_tasks)
        return;
    while (s_tasks->head) {
        stTask_task *t = (stTask_task *)s_tasks->head->data;
        drop_messages(t);
        nubra_list_free(t->messages);
        free(t);
        nubra_list_pop_front(s_tasks);
    }
    nubra_list_free(s_tasks);
    s_tasks = nullptr;
}

int stTask_reg(const char *name, uint32_t period_ms, stTask_handler handler, void *user)
{
    guard g;
    if (!s_tasks || !name) {
        QUARN_LOG_E("task scheduler not ready or no name");
        return -1;
    }
    if (period_ms == 0) {
        QUARN_LOG_E("task [%.127s]: a period of 0 ms is refused", name);
        return -1;
    }
    if (find(name))
        NUBRA_ASSERT(0);
    stTask_task *t = (stTask_task *)calloc(1, sizeof(stTask_task));
    NUBRA_ASSERT(t);
    strncpy(t->name, name, STTASK_NAME_MAX);
    t->handler = handler;
    t->user = user;
    t->messages = nubra_list_new();
    NUBRA_ASSERT(t->messages);
    t->period = period_ms;
    t->countdown = period_ms;
    NUBRA_ASSERT(nubra_list_append(s_tasks, t));
    return 0;
}

int stTask_post_msg(const char *name, const cJSON *msg, int empty_first)
{
    guard g;
    stTask_task *t = find(name);
    if (!t)
        return -1;
    if (empty_first)
        drop_messages(t);
    return append_copy(t, msg, 0);
}

int stTask_post_msg_bounded(const char *name, const cJSON *msg, size_t weight, int max_msgs, size_t max_weight)
{
    guard g;
    stTask_task *t = find(name);
    if (!t)
        return -1;
    int dropped = 0;
    size_t limit = max_msgs > 0 ? (size_t)max_msgs : 1;
    while (t->messages->head && (t->messages->count >= limit || t->weight + weight > max_weight)) {
        cJSON_Delete(pop_oldest(t));
        dropped++;
    }
    if (append_copy(t, msg, weight) != 0)
        dropped++;
    return dropped;
}

int stTask_set_period(const char *name, uint32_t period_ms)
{
    guard g;
    stTask_task *t = find(name);
    if (!t)
        return -1;
    if (period_ms == 0) {
        QUARN_LOG_E("task [%.127s]: a period of 0 ms is refused", name);
        return -1;
    }
    t->period = period_ms;
    t->countdown = period_ms;
    return 0;
}

int stTask_reset_countdown(const char *name)
{
    guard g;
    stTask_task *t = find(name);
    if (!t)
        return -1;
    t->countdown = t->period;
    return 0;
}

void stTask_run(uint32_t elapsed_ms)
{
    guard g;
    if (!s_tasks)
        return;
    // Tasks are only ever appended, so a task registered by a handler is reached later in this pass.
    for (nubra_list_node *node = nubra_list_next(s_tasks, nullptr); node; node = node->next) {
        stTask_task *t = (stTask_task *)node->data;
        uint32_t p = t->period;
        if (p == STTASK_PAUSED)
            continue;
        uint32_t n = elapsed_ms / p;
        uint32_t d = elapsed_ms % p;
        uint64_t c = t->countdown; // wide: c + p must not wrap for periods near 2^32
        if (c < d) {
            c += p;
            n++;
        }
        c -= d;
        if (c == 0) {
            c = p;
            n++;
        }
        t->countdown = (uint32_t)c;
        for (uint32_t i = 0; i < n; i++)
            run_once(t);
    }
}

int stTask_msg_count(const char *name)
{
    guard g;
    stTask_task *t = find(name);
    return t ? (int)t->messages->count : -1;
}

int stTask_get_state(const char *name, uint32_t *period, uint32_t *countdown)
{
    guard g;
    stTask_task *t = find(name);
    if (!t)
        return -1;
    if (period)
        *period = t->period;
    if (countdown)
        *countdown = t->countdown;
    return 0;
}
