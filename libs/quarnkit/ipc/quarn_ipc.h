// System V IPC of the panel master.
//
// The message queue carries the gateway layer's JSON reports from the cloud adapter's task to the UI
// link's reader thread. Both ends live in this process, so a message holds plain heap pointers in the
// native layout; the receiver takes over (and frees) both blocks.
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

// One queue message. The body after the type word is internal to this process.
struct quarn_ipc_msg {
    long type;      // QUARN_IPC_MSG_TYPE_UI
    char *text;     // malloc'd JSON text of exactly `length` bytes, no terminating NUL
    void *extra;    // malloc'd block or null; freed by the receiver when set
    int length;     // length of text in bytes
    int reserved;   // 0
};

// Size of the body handed to msgsnd/msgrcv.
#define QUARN_IPC_MSG_BODY_SIZE (sizeof(struct quarn_ipc_msg) - sizeof(long))

// Removes a queue of our key left by an earlier run (its messages are lost) and creates a fresh one
// (mode 0600: the messages hold heap addresses of this process).
// Returns 0; when the key or the queue cannot be made the process exits with status 1.
int quarn_ipc_msgq_init(void);

// Removes the queue made by quarn_ipc_msgq_init (tests); 0, or -1 when there is none.
int quarn_ipc_msgq_deinit(void);

// Identifier of the queue, -1 before quarn_ipc_msgq_init.
int quarn_ipc_msgq_id(void);

// Sends without waiting. 0, or -1 (queue full, no queue): the caller then still owns the blocks.
int quarn_ipc_msgq_send(const struct quarn_ipc_msg *msg);

// Receives one message of `type` into msg; waits when `wait` is non-zero. Returns the number of body
// bytes received, or -1 (errno tells why). A message longer than a quarn_ipc_msg is taken off the
// queue and dropped (-1, E2BIG).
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
