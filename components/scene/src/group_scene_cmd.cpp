// Group and scene commands: the run of a stored group scene.
#include "group_scene_cmd.h"

#include "pal_log.h"

int group_scene_cmd_exec(const char *grp_id, const char *sce_id)
{
    PR_DEBUG("group scene exec gid:%s sid:%s", grp_id ? grp_id : "", sce_id ? sce_id : "");
    return -2;
}
