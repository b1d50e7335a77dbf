// What gateway and device replacement needs of the layers above it (the sub-device registry, the
// Zigbee gateway core, the Bluetooth mesh, the platform's reboot): one callback table that the
// gateway manager fills once at start. Every call goes through the wrappers below; an empty slot
// (or no table) answers -4 and does nothing.
#pragma once

#include <stdint.h>

#define GW_RPL_EXT_NOT_READY (-4)

// A bound sub-device as replacement sees it.
typedef struct {
    char id[26];
    uint8_t tp;
    uint32_t uddd;
    uint32_t uddd2;
    char sw_ver[11];
} gw_rpl_subdev_inf;

// ---- sub-device replacement's slots -------------------------------------------------------------
// What a Zigbee or mesh device move needs of the sub-device registry, the Zigbee gateway core and
// the Bluetooth mesh. Registered apart from the rest of the table, so that neither registration
// clears the other's slots; an empty slot answers -4 like the others.
typedef struct {
    uint32_t uddd;
    uint32_t uddd2;
    int oem;
    char pk[17];     // product key
    char sw_ver[11]; // software version
} gw_rpl_subdev_rcd;

typedef struct {
    // The bound sub-device's record: 0, else an error (-6 unknown).
    int (*subdev_get)(const char *dev_id, gw_rpl_subdev_rcd *out);
    // Binds a Zigbee sub-device (type 3) with one MCU-upgrade attribute (type 9, "4.0.0"); its
    // "dev.bind" event follows.
    int (*subdev_bind_zigbee)(const char *dev_id, const gw_rpl_subdev_rcd *rcd);
    // Unbinds the sub-device locally; its "dev.unbind" event follows.
    int (*subdev_unbind)(const char *dev_id);
    // Zigbee groups of a device: group ids up to 9999 plain, above per endpoint index.
    int (*grp_add)(const char *dev_id, const char *gid);
    int (*grp_del)(const char *dev_id, const char *gid);
    int (*grp_index_add)(const char *dev_id, const char *gid);
    int (*grp_index_del)(const char *dev_id, const char *gid);
    // Mesh groups: action 0 add, 1 remove.
    int (*mesh_grp_action)(int action, const char *dev_id, const char *gid);
} gw_rpl_dev_rpl_ext_cbs;

// Copies the sub-device replacement's slots (null clears them).
void gw_rpl_ext_dev_rpl_cbs_register(const gw_rpl_dev_rpl_ext_cbs *cbs);
int gw_rpl_ext_subdev_get(const char *dev_id, gw_rpl_subdev_rcd *out);
int gw_rpl_ext_subdev_bind_zigbee(const char *dev_id, const gw_rpl_subdev_rcd *rcd);
int gw_rpl_ext_subdev_unbind(const char *dev_id);
int gw_rpl_ext_grp_add(const char *dev_id, const char *gid);
int gw_rpl_ext_grp_del(const char *dev_id, const char *gid);
int gw_rpl_ext_grp_index_add(const char *dev_id, const char *gid);
int gw_rpl_ext_grp_index_del(const char *dev_id, const char *gid);
int gw_rpl_ext_mesh_grp_action(int action, const char *dev_id, const char *gid);
// ---- end of sub-device replacement's slots -------------------------------------------------------

// Called for each bound sub-device; a non-zero result ends the walk.
typedef int (*GW_RPL_SUBDEV_VISIT_CB)(const gw_rpl_subdev_inf *dev, void *arg);

typedef struct {
    // --- sub-device management
    // (out bound count, out count of created but unbound devices) -> int.
    int (*dev_num_get)(uint32_t *bound, uint32_t *unbound);
    // Walks the bound sub-devices in the registry's order: 0.
    int (*dev_traversal)(GW_RPL_SUBDEV_VISIT_CB cb, void *arg);
    // The device's stored 16-byte encryption key: 0, else an error.
    int (*encrypt_key_read)(const char *dev_id, uint8_t key[16]);
    int (*encrypt_key_write)(const char *dev_id, const uint8_t key[16]);
    // Starts the synchronisation of the sub-devices after a restore; its end publishes
    // "fr.sync.done" with a pointer to its int result.
    int (*restore_dev_list)(void);

    // --- Zigbee gateway core
    // The coordinator's EUI-64 text (16 hexadecimal digits) into mac (size bytes): 0.
    int (*coo_mac_get)(char *mac, uint32_t size);
    // The coordinator version (at most 10 characters) into ver (at least 11 bytes): 0, -1 unknown.
    int (*zigbee_ver_get)(char *ver);
    int (*net_info_request)(void);
    int (*fault_replace_notify)(void);
    // Non-zero for a device of the kit's own encryption.
    int (*uddd_is_self_encrypt)(uint32_t uddd);

    // --- Zigbee special devices
    // Non-zero for a lock of the rex line.
    int (*uddd_is_rex_lock)(uint32_t uddd);

    // --- the gateway manager and the platform
    // Subscribes the handler to the Matter fabric change ("matter.FChan"): 0.
    int (*mtr_fabric_subscribe)(int (*cb)(void *data));
    // Asks the platform to reboot (a board reboot ends this process).
    void (*reboot)(void);

    // --- sub-device replacement (slots of that module follow here)
    // (gw_rpl_dev_rpl_ext_cbs above, registered with gw_rpl_ext_dev_rpl_cbs_register)
} gw_rpl_ext_cbs;

// Copies the table (null clears it).
void gw_rpl_ext_cbs_register(const gw_rpl_ext_cbs *cbs);

int gw_rpl_ext_dev_num_get(uint32_t *bound, uint32_t *unbound);
int gw_rpl_ext_dev_traversal(GW_RPL_SUBDEV_VISIT_CB cb, void *arg);
int gw_rpl_ext_encrypt_key_read(const char *dev_id, uint8_t key[16]);
int gw_rpl_ext_encrypt_key_write(const char *dev_id, const uint8_t key[16]);
int gw_rpl_ext_restore_dev_list(void);
int gw_rpl_ext_coo_mac_get(char *mac, uint32_t size);
int gw_rpl_ext_zigbee_ver_get(char *ver);
int gw_rpl_ext_net_info_request(void);
int gw_rpl_ext_fault_replace_notify(void);
// 1 only when the slot says yes: an empty slot is a no.
int gw_rpl_ext_uddd_is_self_encrypt(uint32_t uddd);
int gw_rpl_ext_uddd_is_rex_lock(uint32_t uddd);
int gw_rpl_ext_mtr_fabric_subscribe(int (*cb)(void *data));
// -4 when no reboot slot is set (the caller then ends the process itself).
int gw_rpl_ext_reboot(void);
