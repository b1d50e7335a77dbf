// A bounded, blocking queue of heap items between threads, and worker threads that own one.
//
// Items are blocks from malloc; ownership moves with the item, and the queue frees the items it
// drops or still holds when destroyed. Time-outs are in milliseconds on the monotonic clock; -1
// waits for ever and 0 does not wait. Every operation returns 0 (or a count) or -1.
#pragma once

#include <pthread.h>

typedef struct pthque {
    int wpos;     // 1-based slot of the next put
    int rpos;     // 1-based slot of the next take
    int capacity; // n + 1 slots: holds at most n items
    void **slots;
    pthread_mutex_t lock; // recursive
    pthread_cond_t space; // waited for by putters
    pthread_cond_t data;  // waited for by takers
    int threshold;        // a take proceeds only while the count is above it
} pthque;

int pthque_MsgqueCreat(pthque **out, int n);
// Puts item. When full: waits up to timeout_ms; on time-out with drop_oldest 1, frees the oldest
// item to make room; with 0, fails and the caller keeps the item.
int pthque_MsgqueEnque(pthque *q, int drop_oldest, int timeout_ms, void *item);
// Takes the oldest item into *out (freed when out is null).
int pthque_MsgqueDeque(pthque *q, int timeout_ms, void **out);
int pthque_MsgqueCount(pthque *q);
int pthque_MsgqueSetThreshold(pthque *q, int threshold);
void pthque_MsgqueDestroy(pthque *q);

typedef struct pthque_thread {
    pthread_t thread;
    int detached; // 1 detached, 0 joinable
    int state;    // 0 after creation; 3 and 4 refuse posts
    pthque *queue;
    pthread_mutex_t mutex; // for the worker's own use
} pthque_thread;

// A message posted to a worker: an 8-byte block of two 32-bit words.
typedef struct pthque_msg {
    unsigned int word1;
    unsigned int word2;
} pthque_msg;

// Starts start_routine with the new record as its argument, with a queue of queue_size (>= 2).
int pthque_ThreadCreat(pthque_thread **out, void *(*start_routine)(void *), int queue_size, int detach);
// Posts {word1, word2} without waiting.
int pthque_ThreadPost(pthque_thread *rec, unsigned int word1, unsigned int word2);
// Takes one message without waiting; the caller frees *out.
int pthque_ThreadRecv(pthque_thread *rec, pthque_msg **out);
