// The central's log prefix of a device address.
#pragma once

#define MAC_FMT "MAC: %02x:%02x:%02x:%02x:%02x:%02x "
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
