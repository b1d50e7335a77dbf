// Warnings that come in bursts, one key each (a hold and a device, say): a hold that drops value
// after value writes one line when a key's burst starts and one with the count of the rest when it
// ends, not a line per value. A burst ends once no drop of its key came for quiet_s seconds (of
// the caller's clock). Not locked: the caller's lock covers it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Keys followed at once; a new one past it ends the burst quiet the longest.
#define UNI_BURST_KEYS 32

// An ended burst: its key and the drops that came after its first line (0: one drop alone).
struct uni_burst_end {
    std::string key;
    uint32_t count;
};

class uni_burst_log {
public:
    explicit uni_burst_log(uint32_t quiet_s) : quiet_s_(quiet_s) {}
    // A drop of key at now: true when it starts a burst (the caller writes its line now), false when
    // it is counted in one under way. Bursts that ended by now are added to *ended (when given).
    bool note(const std::string &key, uint32_t now, std::vector<uni_burst_end> *ended);
    // The bursts quiet for quiet_s at now, or every one with all: forgotten and returned.
    std::vector<uni_burst_end> ended(uint32_t now, bool all = false);
    // Bursts under way.
    size_t open(void) const { return open_.size(); }

private:
    struct burst {
        std::string key;
        uint32_t last; // the time of its last drop
        uint32_t count;
    };
    uint32_t quiet_s_;
    std::vector<burst> open_;
};
