"""The cloud's side of the installer's configuration: after an engineering period the gateway uploads
the tool's cloud configuration once with "kora.device.construction.config.upload", version 1.0.

Every accepted upload is kept, in order, in the gateway's "construction_configs" list (the body as
the gateway sent it), so a test sees how many uploads arrived and what they held. The state's "api"
overrides (a failure answer) apply before this module is asked, as for every call.
"""

API_UPLOAD = "kora.device.construction.config.upload"


def answer(store, version, dev, body):
    """The answer of one upload of the gateway dev."""
    if version != "1.0":
        return {"success": False, "errorCode": "API_OR_API_VERSION_WRONG", "errorMsg": "upload is 1.0"}
    if not dev:
        return {"success": False, "errorCode": "GATEWAY_NOT_EXISTS", "errorMsg": "no such gateway"}
    if body is None or body == "" or body == {}:
        return {"success": False, "errorCode": "PARAM_ILLEGAL", "errorMsg": "empty configuration"}
    kept = list(dev.get("construction_configs") or [])
    kept.append(body)
    store.set_device(dev["uuid"], construction_configs=kept)
    return {"success": True, "result": True}
