// The gateway's message serial.
#include "sf_serial_no.h"

#include "uni_utilities.h"

#include <mutex>

namespace {

int s_serial_started;
uint32_t s_serial_no;
std::mutex s_serial_mu;

} // namespace

// The MQTT layer draws its serials here too, also before the engine is up: its own lock.
uint32_t sf_get_serial_no(void)
{
    std::lock_guard<std::mutex> g(s_serial_mu);
    if (!s_serial_started) {
        s_serial_started = 1;
        s_serial_no = uni_random_range(65535);
    }
    return s_serial_no++;
}
