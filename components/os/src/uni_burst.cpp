/*
 * Folds repeats of a key into one open burst: the note that opens it returns true, later ones
 * return false and are only counted. Each note first closes the bursts that have been quiet for
 * quiet_s_, so a key coming back after that opens a new one.
 */
#include "uni_burst.h"

bool uni_burst_log::note(const std::string &key, uint32_t now, std::vector<uni_burst_end> *ended_out)
{
    std::vector<uni_burst_end> done = ended(now);
    if (ended_out)
        ended_out->insert(ended_out->end(), done.begin(), done.end());
    for (burst &b : open_) {
        if (b.key == key) {
            b.last = now;
            b.count++;
            return false;
        }
    }
    if (open_.size() >= UNI_BURST_KEYS) {
        size_t quietest = 0;
        // The signed difference keeps the order right when the 32-bit clock wraps.
        for (size_t i = 1; i < open_.size(); i++)
            if ((int32_t)(open_[i].last - open_[quietest].last) < 0)
                quietest = i;
        if (ended_out && open_[quietest].count)
            ended_out->push_back(uni_burst_end{open_[quietest].key, open_[quietest].count});
        open_.erase(open_.begin() + (long)quietest);
    }
    // The count holds repeats only, so a burst without any closes with no end record.
    open_.push_back(burst{key, now, 0});
    return true;
}

std::vector<uni_burst_end> uni_burst_log::ended(uint32_t now, bool all)
{
    std::vector<uni_burst_end> out;
    for (size_t i = 0; i < open_.size();) {
        if (!all && now - open_[i].last < quiet_s_) {
            i++;
            continue;
        }
        if (open_[i].count)
            out.push_back(uni_burst_end{open_[i].key, open_[i].count});
        open_.erase(open_.begin() + (long)i);
    }
    return out;
}
