// PC stand-in of the serial-number reader: the first line of /appconfigs/sn, or, without that file,
// the Ethernet MAC of the wired interface ("eth0" on the board) as 12 upper-case hexadecimal digits (the board prints its serial number
// from the same factory data).
#include "snget.h"

#include "pkl_root.h"
#include "pkl_wired_if.h"

#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char k_sn_file[] = "/appconfigs/sn";

bool sn_from_file(char *sn, int len)
{
    FILE *f = fopen(pkl_path_s(k_sn_file).c_str(), "re");
    if (!f)
        return false;
    char line[256] = {0};
    bool ok = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0')
        return false;
    snprintf(sn, (size_t)len, "%s", line);
    return true;
}

bool sn_from_mac(char *sn, int len)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    pkl_wired_ifname(ifr.ifr_name);
    bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    close(fd);
    if (!ok)
        return false;
    unsigned char *m = reinterpret_cast<unsigned char *>(ifr.ifr_hwaddr.sa_data);
    pkl_wired_mac_fallback(ifr.ifr_name, m);
    snprintf(sn, (size_t)len, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return true;
}

} // namespace

extern "C" int snget(char *sn, int len)
{
    if (!sn || len < 1)
        return -1;
    sn[0] = '\0';
    if (len < 2)
        return -1;
    if (sn_from_file(sn, len) || sn_from_mac(sn, len))
        return 0;
    sn[0] = '\0';
    return -1;
}
