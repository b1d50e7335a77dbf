"""The cloud's side of the mesh IV index and the mesh devices' categories, version 1.0, for the
calling gateway:

- "kora.device.sig.mesh.iv.index.get" (no body): the gateway's mesh IV index, a number: the last
  one reported, else the state's "meshsync"."iv_index" (any JSON value, answered as it stands, so
  a test can give a text or an out-of-range number), else 0.
- "kora.device.sig.mesh.iv.index.report" {"ivIndex": whole number from 0}: true; kept as the
  gateway's "mesh_iv_index".
- "kora.device.sub.meta.batch.get" {"nodeIds": [texts]}: one object per id, in order:
  {"nodeId", "meshCategory", "meshCategoryExt"}, the categories from the state's
  "meshsync"."meta" (node id -> {"meshCategory", "meshCategoryExt"}), the text "null" for what it
  does not hold.

A body that is not a JSON object, or members of the wrong type, answer "PARAM_ILLEGAL".
"""

from answers import bad as _bad, ok as _ok, refused

API_IV_GET = "kora.device.sig.mesh.iv.index.get"
API_IV_REPORT = "kora.device.sig.mesh.iv.index.report"
API_META = "kora.device.sub.meta.batch.get"
APIS = {API_IV_GET: "1.0", API_IV_REPORT: "1.0", API_META: "1.0"}


def answer(cloud, name, version, dev, body):
    no = refused(name, version, dev, APIS)
    if no:
        return no
    store = cloud.store
    cfg = store.snapshot().get("meshsync") or {}
    if name == API_IV_GET:
        if "mesh_iv_index" in dev:
            return _ok(dev["mesh_iv_index"])
        return _ok(cfg.get("iv_index", 0))
    if not isinstance(body, dict):
        return _bad("the body must be a JSON object")
    if name == API_IV_REPORT:
        iv = body.get("ivIndex")
        if not isinstance(iv, int) or isinstance(iv, bool) or iv < 0:
            return _bad("ivIndex is a whole number")
        store.set_device(dev["uuid"], mesh_iv_index=iv)
        return _ok(True)
    if name == API_META:
        ids = body.get("nodeIds")
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            return _bad("nodeIds is a list of texts")
        meta = cfg.get("meta") or {}
        out = []
        for i in ids:
            m = meta.get(i) or {}
            out.append({"nodeId": i, "meshCategory": m.get("meshCategory", "null"),
                        "meshCategoryExt": m.get("meshCategoryExt", "null")})
        return _ok(out)
    return _bad("no such API here", "API_OR_API_VERSION_WRONG")
