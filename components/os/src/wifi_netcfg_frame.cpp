// The interfaces of the running sniffer and transporter sessions.
#include "wifi_netcfg_frame.h"

#include <atomic>

namespace {

std::atomic<frame_sniffer_if *> s_sniffer{nullptr};
std::atomic<frame_transporter_if *> s_transporter{nullptr};

} // namespace

frame_sniffer_if *wifi_netcfg_frame_sniffer_ops_get(void)
{
    return s_sniffer.load(std::memory_order_acquire);
}

frame_transporter_if *wifi_netcfg_frame_transporter_ops_get(void)
{
    return s_transporter.load(std::memory_order_acquire);
}

void wifi_netcfg_frame_sniffer_ops_set(frame_sniffer_if *ops)
{
    s_sniffer.store(ops, std::memory_order_release);
}

void wifi_netcfg_frame_transporter_ops_set(frame_transporter_if *ops)
{
    s_transporter.store(ops, std::memory_order_release);
}
