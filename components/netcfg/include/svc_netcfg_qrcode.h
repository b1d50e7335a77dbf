// QR-code network configuration.
#pragma once

// Starts the QR-code network configuration; 0 or an error.
int svc_netcfg_qrcode_start(void);
