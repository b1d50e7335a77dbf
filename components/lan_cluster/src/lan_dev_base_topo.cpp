// Queries of the cluster topology. The node search and the cluster key store do not run in this
// build: no gateway has been heard and no key is saved.
#include "lan_dev_base_topo.h"

#include "pal_log.h"

int lan_dev_base_topo_is_saved(const char *gw_id)
{
    if (!gw_id) {
        PR_ERR("param is invalid ");
        return -2;
    }
    return -6;
}

int lan_dev_base_topo_get_ability(const char *gw_id, uint32_t *ability)
{
    if (!gw_id || !ability) {
        PR_ERR("param is invalid ");
        return -2;
    }
    return -6;
}

int lan_dev_base_saved_node_find(const char *gw_id)
{
    if (!gw_id) {
        PR_ERR("param is invalid ");
        return -2;
    }
    return -6;
}
