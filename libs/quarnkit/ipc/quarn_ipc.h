// System V IPC of the panel master.
//
// The message queue carries the gateway layer's JSON reports from the cloud adapter's task to the UI
// link's reader thread. Both ends live in this process, but any process of the same user can write
// to the queue, so no address ever travels on it: the sender's blocks are held in a table of this
// process and the message's text word carries a token naming the table slot (a random tag and the
// slot's index). The receiver takes the blocks out of the table and over (it frees both); a message
// whose token names no held body, or of a type the reader does not take, is dropped.
//
// The shared-memory heartbeat (quarn_ipc_shm) is read by other processes of the panel: its 76-byte
// layout is fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Message type of UI data on the queue.
#define QUARN_IPC_MSG_TYPE_UI 768

// ftok path and id of the queue (the path is a logical product path, rooted through pkl_path).
#define QUARN_IPC_MSGQ_PATH "/customer/hausgear"
#define QUARN_IPC_MSGQ_ID 'm'

// One queue message as the sender hands it over and the receiver gets it back. On the queue the
// same layout carries the token in place of `text` and 0 in place of `extra`.
struct quarn_ipc_msg {
    long type;      // QUARN_IPC_MSG_TYPE_UI
    char *text;     // malloc'd JSON text of exactly `length` bytes, no terminating NUL
    void *extra;    // malloc'd block or null; freed by the receiver when set
    int length;     // length of text in bytes
    int reserved;   // 0
};

// Size of the body handed to msgsnd/msgrcv.
#define QUARN_IPC_MSG_BODY_SIZE (sizeof(struct quarn_ipc_msg) - sizeof(long))

// Bodies held for messages on their way: a send finding every slot taken fails like a full queue.
// More than a queue of the kernel's default size (16384 bytes) can hold.
#define QUARN_IPC_MSGQ_SLOTS 1024

// Removes a queue of our key left by an earlier run (its messages are lost) and creates a fresh one
// (mode 0600). Bodies still held for messages of an earlier queue of this process are freed.
// Returns 0; when the key or the queue cannot be made the process exits with status 1.
int quarn_ipc_msgq_init(void);

// Removes the queue made by quarn_ipc_msgq_init and frees the bodies held for it (tests); 0, or -1
// when there is none.
int quarn_ipc_msgq_deinit(void);

// Identifier of the queue, -1 before quarn_ipc_msgq_init.
int quarn_ipc_msgq_id(void);

// Sends without waiting: the blocks go into the table, a token onto the queue. 0, or -1 (queue or
// table full: EAGAIN; no queue, or a type other than QUARN_IPC_MSG_TYPE_UI: EINVAL): the caller then
// still owns the blocks.
int quarn_ipc_msgq_send(const struct quarn_ipc_msg *msg);

// Receives the next message of `type` into msg, with the blocks its token names; waits when `wait`
// is non-zero. Returns the number of body bytes received (QUARN_IPC_MSG_BODY_SIZE), or -1 (errno
// tells why; ENOMSG when nothing is waiting). Every message in front of it that is of another type,
// of another size, or whose token names no held body is taken off the queue and dropped with a log
// line.
int quarn_ipc_msgq_recv(struct quarn_ipc_msg *msg, long type, int wait);

// The heartbeat segment, as other processes of the panel read it.
#define QUARN_IPC_SHM_SIZE 76
#define QUARN_IPC_SHM_NAME_MAX 29 // characters of the name; byte 67 stays 0

struct quarn_ipc_shm {
    uint32_t reserved0;     // 0
    uint32_t heartbeat;     // +1 every second, native byte order
    char reserved1[30];     // 0
    char name[30];          // NUL-padded, at most 29 characters
    char reserved2[8];      // 0
};

static_assert(sizeof(struct quarn_ipc_shm) == QUARN_IPC_SHM_SIZE, "heartbeat segment is 76 bytes");
static_assert(offsetof(struct quarn_ipc_shm, heartbeat) == 4, "counter at offset 4");
static_assert(offsetof(struct quarn_ipc_shm, name) == 38, "name at offset 38");
static_assert(offsetof(struct quarn_ipc_shm, reserved2) == 68, "tail at offset 68");
