// The wired interface's name and, where it has none, its hardware address.
//
// The board's wired port is "eth0". A PC root may name another one in the setting file
// /appconfigs/wired.json, {"interface": "enp3s0", "mac": "02:..."}: every reader of the wired link
// (port layer, MAC reads, carrier files, DHCP command, installer) takes the name from here. The
// "mac" stands in for an interface without a hardware address of its own (loopback).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#define PKL_WIRED_IF_DEFAULT "eth0"
#define PKL_WIRED_SETTINGS_FILE "/appconfigs/wired.json"
#define PKL_IFNAME_MAX 16 // IFNAMSIZ: 15 characters and the NUL

// The wired interface's name into out (PKL_IFNAME_MAX bytes): the setting's "interface" when the
// file exists under the root and names a valid interface, else "eth0". Read at each call.
void pkl_wired_ifname(char out[PKL_IFNAME_MAX]);

// The logical path of the wired interface's carrier file, "/sys/class/net/eth0/carrier" on the board.
std::string pkl_wired_carrier_file(void);

// True for a name the kernel could give an interface: 1 to 15 characters, no '/', no white space,
// not "." or "..".
bool pkl_ifname_valid(const char *name);

// When mac (6 bytes, as read from ifname) is all zero and ifname is the interface of the setting,
// replaces it with the setting's "mac". Returns true when it did.
bool pkl_wired_mac_fallback(const char *ifname, uint8_t mac[6]);

// An interface and its flags (IFF_UP, IFF_LOOPBACK, ... as SIOCGIFFLAGS gives them).
typedef struct {
    char name[PKL_IFNAME_MAX];
    unsigned flags;
} pkl_if_flags_t;

// Chooses the wired interface of a PC into out: the interface of the default route in route_text
// (the text of /proc/net/route; the lowest metric wins), else the first of the n interfaces in
// name order that is up and not loopback, else "lo".
void pkl_wired_choose(const char *route_text, const pkl_if_flags_t *ifs, size_t n, char out[PKL_IFNAME_MAX]);

// The same on this process's network namespace: /proc/net/route and the interfaces' flags by ioctl
// (/sys/class/net shows the namespace that mounted it, not necessarily this one).
void pkl_wired_choose_here(char out[PKL_IFNAME_MAX]);

// PC builds with a root: writes the setting file when it is missing, with the interface
// pkl_wired_choose_here picks and a locally administered hardware address made now
// (kept for the root's lifetime). Does nothing on the board. Returns 0, or -1 on a failure.
int pkl_wired_prepare(void);
