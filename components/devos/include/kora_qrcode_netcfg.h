// QR-code network configuration: while the gateway waits for activation, the direct MQTT connection
// to the cloud is opened, a short URL for the gateway is fetched and handed to the application (to
// show as a QR code), and the pairing token the cloud sends over the direct connection starts the
// activation. An activation request stops it and closes the connection.
#pragma once

int kora_qrcode_netcfg_init(void);
void kora_qrcode_netcfg_set_app_id(const char *app_id);
// The short-URL request body for the gateway (pal_free), or null without memory.
char *kora_qrcode_short_url_body(void);
