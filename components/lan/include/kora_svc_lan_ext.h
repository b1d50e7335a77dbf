// Named LAN extension commands: handlers registered by name that the LAN service calls for the
// extension command of that name.
#pragma once

typedef int (*LAN_EXT_PROTO_CB)(const char *data, char **err);

#define LAN_EXT_PROTO_NAME_MAX 32

// 0; -2 bad name or no handler; -3 no memory; -4 the name is registered already.
int kora_svc_lan_ext_proto_register(const char *name, LAN_EXT_PROTO_CB handler);
// The handler registered under name, or null.
LAN_EXT_PROTO_CB kora_svc_lan_ext_proto_find(const char *name);
