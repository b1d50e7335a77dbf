#include "queue_utils.h"

#include "process_utils.h"
#include "quarn_log.h"

#include <stdio.h>

namespace nubra {

Queue_utils queue_utils(10);

Queue_utils::Queue_utils(uint16_t size) : size_(size)
{
    if (size <= 2) {
        char msg[64];
        snprintf(msg, sizeof(msg), "line %d return code: %d", 8, 0);
        Process_utils::exit(msg, -1);
    }
}

Queue_utils::~Queue_utils()
{
    for (auto &kv : queues_)
        pthque_MsgqueDestroy(kv.second);
    queues_.clear();
}

int Queue_utils::create(const std::string &name)
{
    pthque *q = nullptr;
    if (pthque_MsgqueCreat(&q, size_) != 0)
        return 0;
    queues_[name] = q;
    return 1;
}

int Queue_utils::send(const std::string &name, void *item, int timeout_ms)
{
    auto it = queues_.find(name);
    if (it == queues_.end()) {
        QUARN_LOG_E("error key: %s", name.c_str());
        return 0;
    }
    return pthque_MsgqueEnque(it->second, 1, timeout_ms, item) == 0 ? 1 : 0;
}

int Queue_utils::receive(const std::string &name, void **out, int timeout_ms)
{
    auto it = queues_.find(name);
    if (it == queues_.end()) {
        QUARN_LOG_E("error key: %s", name.c_str());
        return 0;
    }
    return pthque_MsgqueDeque(it->second, timeout_ms, out) == 0 ? 1 : 0;
}

} // namespace nubra
