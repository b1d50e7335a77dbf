// DNS-SD announcement of the panel (the maker's libbonjour_quarn; this folder holds the PC stand-in).
#pragma once

extern "C" {

// Announces (enable 1) the service instance `name` of `type` in `domain` on `port`. flags is 0.
// Returns 0, or -1 for a missing text or a port outside 1..65535.
int BonjourInit(int enable, const char *name, const char *type, const char *domain, int port,
                int flags);

}

// The PC stand-in does not speak mDNS: it keeps the last announcement and writes it as one line,
// "<name> <type> <domain> <port>", to this file under the root, for a person or a test to read.
#define BONJOUR_PC_RECORD_FILE "/pc/bonjour.txt"

// Number of successful announcements so far, and the last one (PC stand-in only).
int bonjour_pc_count(void);
bool bonjour_pc_last(char *name, int name_len, char *type, int type_len, int *port);
