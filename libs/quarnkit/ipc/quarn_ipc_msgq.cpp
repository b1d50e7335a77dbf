// The panel's System V message queue.
#include "quarn_ipc.h"

#include "pkl_root.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>

namespace {

std::atomic<int> s_msgq_id{-1};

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

} // namespace

int quarn_ipc_msgq_init(void)
{
    key_t key = msgq_key();
    if (key == (key_t)-1)
        exit(1);
    int old = msgget(key, 0);
    if (old >= 0)
        msgctl(old, IPC_RMID, nullptr);
    // The messages carry heap addresses that the receiver frees: only this process's user may send.
    int id = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0)
        exit(1);
    s_msgq_id = id;
    return 0;
}

int quarn_ipc_msgq_deinit(void)
{
    int id = s_msgq_id.exchange(-1);
    if (id < 0)
        return -1;
    return msgctl(id, IPC_RMID, nullptr) == 0 ? 0 : -1;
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
    return msgsnd(id, msg, QUARN_IPC_MSG_BODY_SIZE, IPC_NOWAIT) == 0 ? 0 : -1;
}

int quarn_ipc_msgq_recv(struct quarn_ipc_msg *msg, long type, int wait)
{
    int id = queue_for(msg);
    if (id < 0)
        return -1;
    ssize_t n = msgrcv(id, msg, QUARN_IPC_MSG_BODY_SIZE, type, wait ? 0 : IPC_NOWAIT);
    if (n < 0 && errno == E2BIG) {
        // A message longer than ours is not one of ours: take it off the queue so that it cannot block
        // the queue, and drop it without looking at it.
        struct quarn_ipc_msg scratch;
        msgrcv(id, &scratch, QUARN_IPC_MSG_BODY_SIZE, type, IPC_NOWAIT | MSG_NOERROR);
        errno = E2BIG;
        return -1;
    }
    return n < 0 ? -1 : (int)n;
}
