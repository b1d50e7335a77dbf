// Named message queues over pthque. The map has no lock of its own: fill it before other threads
// use it; the queues themselves are thread-safe.
#pragma once

#include "pthque.h"

#include <map>
#include <stdint.h>
#include <string>

namespace nubra {

class Queue_utils {
public:
    // Default size of the queues it creates; 2 or less ends the process (status -1).
    explicit Queue_utils(uint16_t size);
    ~Queue_utils();
    Queue_utils(const Queue_utils &) = delete;
    Queue_utils &operator=(const Queue_utils &) = delete;

    // A new queue of the default size under name (an old one of that name is replaced, not
    // destroyed). 1, or 0 when it cannot be created.
    int create(const std::string &name);
    // Puts item (a malloc block) with drop-oldest on; 1 when put. Unknown name: logged, 0.
    int send(const std::string &name, void *item, int timeout_ms);
    // Takes one item into *out; 1 when taken. Unknown name: logged, 0.
    int receive(const std::string &name, void **out, int timeout_ms);

private:
    uint16_t size_;
    std::map<std::string, pthque *> queues_;
};

// The one instance of the process (size 10).
extern Queue_utils queue_utils;

} // namespace nubra
