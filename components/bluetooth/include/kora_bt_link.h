// Bluetooth link: the Bluetooth LE side as network link type 3 of the link manager, a link that
// only carries activation requests (no cloud traffic).
#pragma once

// Registers the link: 0, -4 when a type-3 link is registered, -24 when the link table is full.
int kora_bt_link_init(void);
