// Sub-device schema update: the schema service's slot 1 asks the cloud for the newest schema of one
// bound sub-device per run and reports the schema versions in use; a schema command naming a
// device ("schema.ug.cid") updates that device at once.
#pragma once

int subdev_upgrade_schema_init(void);
void subdev_upgrade_schema_deinit(void);
int subdev_upgrade_schema_active(void);
// The schema service's callbacks: 1 slot done, 0 call again later.
int subdev_schema_get_subdev(int *updated);
int subdev_schema_update_subdev(void);
// The version record {"version", "update"} of a schema id written (0, or the store's error; -7 when it
// cannot be built).
int subdev_schema_ver_store(const char *s_id, const char *ver, bool update);
// One schema check for a device (always 0; updated set when a new schema was stored).
int subdev_schema_check(const char *s_id, const char *dev_id, int *updated);
// The single updates waiting, as the worker runs them.
void subdev_upgrade_schema_single_run(void);
// Update of one device: check, report its version, rebind on a new schema, tell the application.
int subdev_upgrade_schema_one(const char *dev_id);
