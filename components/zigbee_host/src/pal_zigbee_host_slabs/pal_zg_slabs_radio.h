// The host API's operations on the radio and the NCP: power, channel, CCA threshold, neighbours,
// many-to-one routes, counters, version, EUI-64, free buffers, serial settings, the network
// backup's restore, install-code keys, misc controls. NCP statuses are passed back as they are;
// -1 stands for a failed read or a null parameter where the result is 0 or -1.
#pragma once

#include "framework/ezsp-host.h"
#include "kora_gw_host.h"
#include "pal_zigbee_host.h"

#include <stdint.h>

// Radio power, then the radio parameters of PHY 1 are logged. The EmberStatus of the set.
int z3_slabs_set_radio_power(int8_t power);
int z3_slabs_set_channel(uint8_t channel);   // 0 or -1
int z3_slabs_get_channel(uint8_t *channel);  // 0 or -1
int z3_slabs_set_ncp_cca(uint8_t threshold); // custom frame 3: 0 on a 3-byte reply, else -1
int z3_slabs_coo_neighbor_table_count_get(void);
int z3_slabs_coo_neighbor_get(uint8_t index, PAL_ZG_NEIGHBOR_S *entry); // 0 or -1
void z3_slabs_send_manytoone(void); // high-RAM concentrator, radius 30
// NCP counter number index (0-39) into *value: read, or read and cleared when *value >= 50001.
// 1 when written, 0 otherwise.
int z3_slabs_Ota_DevsSilent(uint8_t index, uint16_t *value);
// Version text "%d.%d.%d" of the XNCP version word in bytes 0-11, manufacturer id in 12-13.
int z3_slabs_get_ncp_ver(PAL_ZG_NCP_VER_S *ver);
// The NCP's EUI-64 through custom frame 2, then an NCP reset is requested.
int z3_slabs_set_ncp_mac(const char *eui64_str);
int z3_slabs_get_packet_buffer_free_count(void);
int z3_slabs_uart_set(const ZG_HOST_UART_S *cfg);
const ZG_HOST_UART_S *z3_slabs_uart_get(void);
// An 18-byte install code into a transient link key for its EUI-64 (joined coordinator only).
int z3_slabs_InstallInfo(const PAL_ZG_INSTALL_CODE_S *rec);
// 0 key table size, 1 transient key time-out (both at the next NCP initialisation), 2/3
// install-code-only on/off, 4 NCP reset, 5 transient key table print (the count), 6 clear all
// transient keys (coordinator).
int z3_slabs_misc_control(int type, uint16_t value);
int z3_slabs_open_join(uint16_t seconds); // install-code opening
// Active scan over the channel mask: 1 while the NCP is not up, 0x70 while a scan runs, else the
// NCP's status. Each network found goes to report slot 23, the end to slot 24.
int z3_slabs_network_scan(uint32_t channel_mask);
void z3_slabs_network_found_handler(const ezsp_frame *frame); // EZSP 0x1B
void z3_slabs_scan_complete_handler(const ezsp_frame *frame); // EZSP 0x1C
// Sub-device safe mode into the trust centre's openings.
void z3_slabs_set_subdev_safemode(uint8_t mode);
void z3_slabs_print_host_device_table(void);
// Diagnostic dump: counters (read and cleared), buffers, the host device table, the route, source
// route, neighbour and child tables, the network, the CCA threshold, the binding table. No key.
void z3_slabs_print_ncp_all_info(void);
// NCP firmware offer: the first image of the OTA directory with an upgrade-image element goes to
// the NCP's bootloader. 1 when sent and run, 0 otherwise (no image, no element, a failed update).
int z3_slabs_start_ota_ncp(void);
// Device firmware offer: the first image is served to the device's OTA endpoint, announced by an
// Image Notify. 0; 1 without an image; 2 when the device has no OTA Upgrade cluster.
int z3_slabs_start_ota_device(const char *eui64_str);
// RF test: the NCP's test mode on the settings' channel and power (type 0xFF ends a running test).
void z3_slabs_start_rf_test(const z3_rf_test_info *rf);
int z3_slabs_send_rf_test_pack(const uint8_t *data, uint8_t len, uint16_t count);
// The test frames counted, and the test ended.
uint16_t z3_slabs_get_rf_test_result(void);
// Fills the slots above into ops.
void pal_zg_slabs_radio_ops_fill(KORA_HOST_API_OPS_S *ops);
