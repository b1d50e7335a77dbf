// The panel's System V message queue.
//
// No address travels on the queue: a send parks the message's blocks in a slot of s_slots and puts
// a token on the queue in the text word, the slot's index in the low bits and a fresh random tag in
// the rest. A receive takes the blocks out only when the slot still holds that tag, so a forged,
// replayed or random message names nothing and is dropped.
#include "quarn_ipc.h"

#include "pkl_root.h"
#include "quarn_log.h"
#include "uni_time.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

namespace {

// Drops of forged or foreign messages: counted, and logged at most once a second (on the gateway
// layer's monotonic clock) with the count since the last line, so that a flood cannot fill the log.
std::mutex s_drop_mu;
unsigned s_drops;
bool s_drop_logged;
uint64_t s_drop_line_ms;

uint64_t drop_clock_ms()
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000u + ms;
}

void note_drop(const char *what, long value)
{
    std::lock_guard<std::mutex> g(s_drop_mu);
    s_drops++;
    uint64_t now = drop_clock_ms();
    if (s_drop_logged && now - s_drop_line_ms < 1000)
        return;
    QUARN_LOG_E("System V messages dropped: %u since the last line (the last: %s %ld)", s_drops, what, value);
    s_drops = 0;
    s_drop_logged = true;
    s_drop_line_ms = now;
}

// The queue's form of a message: the layout of quarn_ipc_msg with a token for the text.
struct msgq_wire {
    long type;
    uintptr_t token;
    uintptr_t extra; // always 0 on the queue
    int length;
    int reserved;
};
static_assert(sizeof(msgq_wire) == sizeof(quarn_ipc_msg), "the queue's form keeps the message's size");

constexpr unsigned kIndexBits = 16;
constexpr uintptr_t kIndexMask = ((uintptr_t)1 << kIndexBits) - 1;
constexpr unsigned kTagBits = sizeof(uintptr_t) * CHAR_BIT - kIndexBits;
static_assert(QUARN_IPC_MSGQ_SLOTS <= kIndexMask + 1, "slot index fits the token");

// A body on its way; tag 0 marks a free slot.
struct msgq_slot {
    uintptr_t tag;
    char *text;
    void *extra;
    int length;
};

std::atomic<int> s_msgq_id{-1};

std::mutex s_slots_lock;
msgq_slot s_slots[QUARN_IPC_MSGQ_SLOTS];
unsigned s_next_slot;    // where the search for a free slot starts
uint64_t s_rand_state;   // splitmix64 state, seeded on first use
bool s_rand_seeded;

key_t msgq_key(void)
{
    std::string path = pkl_path_s(QUARN_IPC_MSGQ_PATH);
    return ftok(path.c_str(), QUARN_IPC_MSGQ_ID);
}

// The queue for a send or receive of msg; -1 without a message, or with errno EINVAL while there
// is no queue.
int queue_for(const struct quarn_ipc_msg *msg)
{
    if (!msg)
        return -1;
    int id = s_msgq_id;
    if (id < 0)
        errno = EINVAL;
    return id;
}

// A fresh non-zero tag (s_slots_lock held).
uintptr_t next_tag(void)
{
    if (!s_rand_seeded) {
        if (getrandom(&s_rand_state, sizeof(s_rand_state), GRND_NONBLOCK) != (ssize_t)sizeof(s_rand_state)) {
            // Early in boot the pool may not be ready: a seed of clock, process and address.
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            s_rand_state = ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)getpid() << 16) ^
                           (uint64_t)(uintptr_t)&s_rand_state;
        }
        s_rand_seeded = true;
    }
    for (;;) {
        uint64_t z = (s_rand_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        uintptr_t tag = (uintptr_t)(z >> (64 - kTagBits));
        if (tag != 0)
            return tag;
    }
}

// Parks a message's blocks; its token, or 0 when every slot is taken.
uintptr_t park(const struct quarn_ipc_msg *msg)
{
    std::lock_guard<std::mutex> g(s_slots_lock);
    for (unsigned n = 0; n < QUARN_IPC_MSGQ_SLOTS; n++) {
        unsigned i = (s_next_slot + n) % QUARN_IPC_MSGQ_SLOTS;
        msgq_slot &s = s_slots[i];
        if (s.tag != 0)
            continue;
        s.tag = next_tag();
        s.text = msg->text;
        s.extra = msg->extra;
        s.length = msg->length;
        s_next_slot = (i + 1) % QUARN_IPC_MSGQ_SLOTS;
        return s.tag << kIndexBits | i;
    }
    return 0;
}

// Takes the blocks a token names out of their slot; false when it names none.
bool unpark(uintptr_t token, struct quarn_ipc_msg *out)
{
    uintptr_t i = token & kIndexMask;
    uintptr_t tag = token >> kIndexBits;
    std::lock_guard<std::mutex> g(s_slots_lock);
    if (tag == 0 || i >= QUARN_IPC_MSGQ_SLOTS || s_slots[i].tag != tag)
        return false;
    msgq_slot &s = s_slots[i];
    if (out) {
        out->text = s.text;
        out->extra = s.extra;
        out->length = s.length;
    }
    s = msgq_slot{};
    return true;
}

// Frees every parked body: their messages went with their queue.
void free_parked(void)
{
    std::lock_guard<std::mutex> g(s_slots_lock);
    for (msgq_slot &s : s_slots) {
        if (s.tag == 0)
            continue;
        free(s.text);
        free(s.extra);
        s = msgq_slot{};
    }
}

} // namespace

int quarn_ipc_msgq_init(void)
{
    key_t key = msgq_key();
    if (key == (key_t)-1)
        exit(1);
    int old = msgget(key, 0);
    if (old >= 0)
        msgctl(old, IPC_RMID, nullptr);
    int id = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0)
        exit(1);
    s_msgq_id = id;
    free_parked();
    return 0;
}

int quarn_ipc_msgq_deinit(void)
{
    int id = s_msgq_id.exchange(-1);
    if (id < 0)
        return -1;
    int rc = msgctl(id, IPC_RMID, nullptr) == 0 ? 0 : -1;
    free_parked();
    return rc;
}

int quarn_ipc_msgq_id(void)
{
    return s_msgq_id;
}

int quarn_ipc_msgq_send(const struct quarn_ipc_msg *msg)
{
    int id = queue_for(msg);
    if (id < 0)
        return -1;
    if (msg->type != QUARN_IPC_MSG_TYPE_UI) {
        errno = EINVAL;
        return -1;
    }
    uintptr_t token = park(msg);
    if (token == 0) {
        errno = EAGAIN;
        return -1;
    }
    msgq_wire w;
    memset(&w, 0, sizeof(w));
    w.type = msg->type;
    w.token = token;
    w.length = msg->length;
    if (msgsnd(id, &w, QUARN_IPC_MSG_BODY_SIZE, IPC_NOWAIT) == 0)
        return 0;
    int e = errno;
    unpark(token, nullptr); // the caller keeps its blocks
    errno = e;
    return -1;
}

int quarn_ipc_msgq_recv(struct quarn_ipc_msg *msg, long type, int wait)
{
    int id = queue_for(msg);
    if (id < 0)
        return -1;
    for (;;) {
        // Any type, and room for more than one of ours, so that whatever stands in front is taken
        // off: a longer message arrives cut (MSG_NOERROR) and shows by its size.
        struct {
            long type;
            unsigned char body[2 * QUARN_IPC_MSG_BODY_SIZE];
        } in;
        ssize_t n = msgrcv(id, &in, sizeof(in.body), 0, (wait ? 0 : IPC_NOWAIT) | MSG_NOERROR);
        if (n < 0)
            return -1;
        if (in.type != type) {
            note_drop("of type", in.type);
            continue;
        }
        if (n != (ssize_t)QUARN_IPC_MSG_BODY_SIZE) {
            note_drop("of bytes", (long)n);
            continue;
        }
        uintptr_t token;
        memcpy(&token, in.body + offsetof(msgq_wire, token) - sizeof(long), sizeof(token));
        memset(msg, 0, sizeof(*msg));
        if (!unpark(token, msg)) {
            note_drop("naming no held body, token", (long)(token & kIndexMask));
            continue;
        }
        msg->type = in.type;
        return (int)n;
    }
}
