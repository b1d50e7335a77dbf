// The repeat filter of acknowledged DP reports (vendor 0xCE): a device resends a report whose
// acknowledgement it missed; the gateway acknowledges it again but reports it once. Used by the
// middle event task only.
#include "dp_control.h"

#include "uni_time.h"

namespace {

struct ack_entry {
    uint16_t addr;
    uint8_t seq;
    uint64_t ms;
};

ack_entry s_tbl[DP_ACK_FILTER_SIZE];
uint32_t s_pos = 0;
uint32_t s_fill = 0;

} // namespace

int dp_control_ack_filter(uint16_t src, uint8_t seq)
{
    uint64_t now = uni_time_get_uptime_ms();
    for (uint32_t i = 0; i < s_fill; i++) {
        ack_entry &e = s_tbl[i];
        if (e.addr != src)
            continue;
        if (now - e.ms <= DP_ACK_FILTER_MS && e.seq == seq)
            return -1;
        e.ms = now;
        e.seq = seq;
        return 0;
    }
    s_tbl[s_pos] = {src, seq, now};
    s_pos = (s_pos + 1) % DP_ACK_FILTER_SIZE;
    if (s_fill < DP_ACK_FILTER_SIZE)
        s_fill++;
    return 0;
}
