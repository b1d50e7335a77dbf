// Log upload on request: the application's callbacks that name the file to upload and hear the end.
#pragma once

// Writes the path of the file to upload into buf (size bytes with the NUL): 0, or -1 for none.
typedef int (*LOG_UPD_GET_NAME_CB)(char *buf, int size);
typedef void (*LOG_UPD_FIN_CB)(void);

// Keeps the callbacks (either may be null). 0.
int kora_devos_log_upd_set_cbs(LOG_UPD_GET_NAME_CB get_name, LOG_UPD_FIN_CB fin);
LOG_UPD_GET_NAME_CB kora_devos_log_upd_get_name_cb(void);
LOG_UPD_FIN_CB kora_devos_log_upd_fin_cb(void);
