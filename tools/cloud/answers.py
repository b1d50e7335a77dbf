"""The answer forms shared by the cloud's API modules."""


def bad(why, code="PARAM_ILLEGAL"):
    return {"success": False, "errorCode": code, "errorMsg": why}


def ok(result):
    return {"success": True, "result": result}


def refused(name, ver, dev, apis, body=None, need_object=False):
    """The refusal of a call of apis (name -> version) by gateway dev, or None to go on."""
    if not dev:
        return bad("no such gateway", "GATEWAY_NOT_EXISTS")
    if ver != apis[name]:
        return bad("%s takes version %s" % (name, apis[name]), "API_OR_API_VERSION_WRONG")
    if need_object and not isinstance(body, dict):
        return bad("body is not an object")
    return None
