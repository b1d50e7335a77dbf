// Matter device type of the topology service (type 1): binds the placeholders the cloud added once
// their details arrive, confirms each device's relation binding to the cloud (three tries) and
// tells the Matter side about relation bindings and removals through two events.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define MATTER_RELABIND_EVENT "mat.rb.event"
#define MATTER_TPUNBIND_EVENT "mat.ub.event"
#define SUBDEV_MATTER_TP 6

// Data of "mat.rb.event" (valid during the publication).
typedef struct {
    const char *dev_id;
    int bind_type;
    int reset_attr;
} subdev_matter_relabind_evt;
// Data of "mat.ub.event".
typedef struct {
    const char *dev_id;
} subdev_matter_unbind_evt;

int subdev_matter_init(void);
void subdev_matter_deinit(void);
// {"nodeIds":[...]} with the add's auto number: posts the topology add message.
int subdev_matter_add_devs(const cJSON *obj, int auto_val);
int subdev_matter_get_node_list(const char *node_ids, cJSON **result);
int subdev_matter_bind_result(const char *dev_id, int result);
// One relation pass as its timer runs it; the delay of the next pass in ms (0: none).
uint32_t subdev_matter_relation_run(void);
