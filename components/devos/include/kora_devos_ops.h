// Small operations of the device service that serve other subsystems.
#pragma once

#include <stdint.h>

// Whether a gateway or device id named in a scene-linkage rule is known on the LAN: 0 known.
// With the cluster-only switch set only the cluster is asked (-1 unknown); otherwise the cluster
// and then the LAN device base (-6 unknown). -2 for a null id.
int scene_linkage_id_is_known(const char *id);
void scene_linkage_set_cluster_only(int on);

// 1 when the LAN frame's command can be read and is the cluster's node search (19), else 0.
int lan_cluster_frame_is_node_search(const uint8_t *frame, uint32_t len);
