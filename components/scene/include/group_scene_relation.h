// The cloud fetch of the gateway's local group relation, scheduled by the callers that learn of a
// change (mesh topology, the cloud broker's connect, group commands).
#pragma once

// Schedules the fetch 10 to 14 s later (10000 + 1000 x random(5) ms on the gateway clock); a fetch
// already scheduled is kept, so that a burst of changes leads to one fetch.
void group_scene_serve_relation_get_schedule(void);
// Posts a fetch to the group-scene pool at once. The fetch of the relation has not landed: the post
// is counted and logged. 0.
int group_scene_serve_relation_get_post(void);
// Posts made so far.
int group_scene_serve_relation_get_post_count(void);
// 1 while a fetch is scheduled, else 0.
int group_scene_serve_relation_get_pending(void);
// Drops a scheduled fetch and the timer (tests).
void group_scene_serve_relation_deinit(void);
