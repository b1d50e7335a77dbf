// Data-point engine: message serial numbers.
#include "smart_frame.h"

#include <mutex>

#include "uni_utilities.h"

namespace {
std::mutex s_serial_mu;
bool s_serial_set;
uint32_t s_serial;
} // namespace

uint32_t sf_get_serial_no(void)
{
    std::lock_guard<std::mutex> g(s_serial_mu);
    if (!s_serial_set) {
        s_serial = uni_random_range(65535);
        s_serial_set = true;
    }
    return s_serial++;
}
