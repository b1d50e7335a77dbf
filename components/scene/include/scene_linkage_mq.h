// Cloud MQTT handlers of scene linkage: rule change notices and tap-to-run scene commands.
#pragma once

// Registers the handlers of protocols 49 and 403. 0.
int scene_linkage_mq_init(void);
