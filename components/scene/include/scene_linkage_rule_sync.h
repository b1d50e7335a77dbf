// Rule synchronisation with the cloud: its start and the MQTT handlers of rule change notices.
#pragma once

// Starts the rule synchronisation once. The synchronisation has not landed: 0.
int scene_linkage_rule_sync_init(void);
// Registers the MQTT handlers of rule change notices. 0.
int scene_linkage_mq_init(void);
