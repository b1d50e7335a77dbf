// Reliable send queue for commands to Bluetooth devices that are repeated until answered: one
// sender thread per queue (idle, it waits on the queue until an add or the first due item), items by priority (higher first, equal ones in turn), each sent up to
// its resend times at its interval until a received message answers it, a caller deletes it or
// its sends run out (one that cannot go out yet may be held, its sends uncounted). The queue knows
// nothing of the payload: the caller's operations do.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct reliable_trans_queue reliable_trans_queue;

typedef struct reliable_trans_item {
    uint32_t priority;        // larger is sent first; a synchronous add uses 9
    void *user;               // handed to every operation but item_match
    void (*free)(void *user); // releases user when the item leaves the queue
    uint32_t resend_interval; // s between two sends
    int32_t resend_times;     // sends left; <= 0: released at its next turn unsent
    void (*send)(void *user);
    bool (*match)(void *user, void *msg);    // absent: released right after its first send
    bool (*response)(void *user, void *msg); // second test of a matching message; absent: match is enough
    bool (*key_match)(void *user, void *key);
    bool (*item_match)(const struct reliable_trans_item *item, void *arg);
    uint16_t pause_ms; // the sender sleeps this long after sending it; 0 means 250
    // In place of send when set: RELIABLE_TRANS_SENT counts a send as send does;
    // RELIABLE_TRANS_HELD (nothing could go out now) keeps the item without a send counted, to be
    // tried again a second later, and the sender does not pause; RELIABLE_TRANS_GIVE_UP releases
    // it unsent.
    int (*try_send)(void *user);
} reliable_trans_item;

#define RELIABLE_TRANS_SENT 0
#define RELIABLE_TRANS_HELD 1
#define RELIABLE_TRANS_GIVE_UP (-1)
#define RELIABLE_TRANS_HOLD_S 1

#define RELIABLE_TRANS_PAUSE_MS 250
#define RELIABLE_TRANS_IDLE_MS 10
#define RELIABLE_TRANS_SYNC_PRIORITY 9

// 0 and the queue (never destroyed), or the creation error; -3 without memory.
int reliable_trans_queue_create(int32_t max_cnt, reliable_trans_queue **out);
// The queue keeps its own copy of the request. 0, -2 null, -3 memory, or the insert error (the
// command is then sent once directly).
int reliable_trans_add(reliable_trans_queue *q, const reliable_trans_item *req);
// The same, then blocks until the item has left the queue (sent, answered, used up, deleted or
// cleared). Never from the queue's own sender thread.
int reliable_trans_add_sync(reliable_trans_queue *q, const reliable_trans_item *req);
// Completes the first item that the message answers: 0, -2.
int reliable_trans_rsp_handle(reliable_trans_queue *q, void *msg);
// Releases every item whose key_match (item_match) accepts: 0, -2.
int reliable_trans_del_by_key(reliable_trans_queue *q, void *key);
int reliable_trans_del_by_item(reliable_trans_queue *q, void *arg);
// Items queued (diagnostics and tests).
uint32_t reliable_trans_count(reliable_trans_queue *q);

// Tests: queues created while on get no thread; reliable_trans_pass runs one sender pass in the
// caller's thread and returns the pause the thread would sleep (ms) after a send, or the idle
// look's RELIABLE_TRANS_IDLE_MS. After a pass without a send the thread waits
// reliable_trans_wait_ms: the idle look while an item of the head's priority is due (they take
// turns at the head), else until the first of them is due (PAL_WAKE_FOREVER when empty); an add
// ends that wait.
void reliable_trans_manual(int on);
uint32_t reliable_trans_pass(reliable_trans_queue *q);
uint32_t reliable_trans_wait_ms(reliable_trans_queue *q);
// Tests: a queue made without a thread released with its items (-2 for a queue with a thread).
int reliable_trans_queue_free(reliable_trans_queue *q);
