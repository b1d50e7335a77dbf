// The permit to add devices is refused while the home is armed or alarming; closing the permit
// always goes through.
#include "kora_iot_dispatch.h"

#include "home_security.h"
#include "kora_gw_base_event.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> g_permit_events{0};
int on_permit(void *) { return ++g_permit_events, 0; }

TEST(IotDispatchPermit, NoDeviceJoinsWhileArmedOrAlarming)
{
    qx_event_init();
    ASSERT_EQ(gw_event_subscribe(GW_EVT_ADD_PERMIT_STAT, "t_permit", on_permit, 0), 0);
    struct Case {
        const char *mode;
        int alarm;
        int permit;
        int result;
    } cases[] = {
        {"0", 0, 1, 1}, // disarmed: the permit opens
        {"1", 0, 1, 0}, // armed
        {"2", 0, 1, 0}, // any armed mode
        {"1", 0, 0, 1}, // closing the permit while armed
        {"0", 1, 1, 0}, // alarming while disarmed
        {"0", 1, 0, 1},
    };
    for (const Case &k : cases) {
        home_security_deinit();
        ASSERT_EQ(0, home_security_mode_set(k.mode, nullptr, nullptr, nullptr, 1, 0)) << k.mode;
        if (k.alarm) {
            ASSERT_EQ(0, home_secruity_set_alarm_status(1, 1));
        }
        int before = g_permit_events.load();
        EXPECT_EQ(k.result, kora_iot_dispatch_permit_join(1, k.permit, 60)) << k.mode << " " << k.alarm;
        // A refused permit reaches no service and publishes nothing.
        EXPECT_EQ(before + k.result, g_permit_events.load()) << k.mode << " " << k.alarm;
    }
    home_security_deinit();
}

} // namespace
