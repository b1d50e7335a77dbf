#!/usr/bin/python3
"""What a PC run writes into a gateway's root for the local cloud: the factory identity, once, and
the cloud settings, at every start. scripts/run.sh and tools/lan_peer/lanns both use it.

  gw_root.py identity ROOT [--tag T]      makes ROOT/appconfigs/gw_identity.json when it is missing
                                          (uuid "pc" + T + random, 20 characters; a 32-character
                                          auth key) and prints "uuid authkey psk_key"
  gw_root.py cloud-settings STATE ROOT    writes ROOT/appconfigs/cloud.json from the running local
                                          cloud's STATE/cloud.json: its CA, host names, ports and the
                                          PSK listener's provisioning values

Both files hold secrets: they are written whole (a new file renamed over the old), mode 0600.
"""
import json
import os
import secrets
import string
import sys

UUID_LEN = 20
AUTHKEY_LEN = 32


def write_private(path, obj):
    fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(obj, f, indent=1)
    os.replace(path + ".new", path)


def identity(root, tag=""):
    """The root's factory identity ({"uuid", "authkey"[, "psk_key"]}), made once."""
    folder = os.path.join(root, "appconfigs")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "gw_identity.json")
    if not os.path.exists(path):
        prefix = "pc" + tag
        if len(prefix) >= UUID_LEN:
            raise ValueError("identity tag %r too long" % tag)
        abc = string.ascii_lowercase + string.digits
        write_private(path, {
            "uuid": prefix + "".join(secrets.choice(abc) for _ in range(UUID_LEN - len(prefix))),
            "authkey": "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(AUTHKEY_LEN))})
    with open(path) as f:
        return json.load(f)


def cloud_settings(rt):
    """The gateway's endpoint settings for the local cloud of runtime record rt (its cloud.json)."""
    hosts = {}
    with open(rt["hosts_file"]) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[1] != "localhost":
                hosts[parts[1]] = parts[0]
    return {"tls_root_ca": rt["ca"], "dns_static": hosts, "dns_host": rt["discovery_host"],
            "mqtt_port_tls": rt["ports"]["mqtts"], "mqtt_port_psk": rt["ports"]["mqtt_psk"],
            "mqtt_port": rt["ports"]["mqtt"], "tls_builtin_psk": rt["tls"]["builtin_psk"],
            "tls_hint_prefix": rt["tls"]["hint_prefix"], "tls_ap_psk": rt["tls"]["ap_psk"]}


def write_cloud_settings(rt, root):
    folder = os.path.join(root, "appconfigs")
    os.makedirs(folder, exist_ok=True)
    write_private(os.path.join(folder, "cloud.json"), cloud_settings(rt))


def main(argv):
    try:
        if len(argv) in (2, 4) and argv[0] == "identity" and argv[2:3] in ([], ["--tag"]):
            d = identity(argv[1], argv[3] if len(argv) == 4 else "")
            print(d["uuid"], d["authkey"], d.get("psk_key", ""))
            return 0
        if len(argv) == 3 and argv[0] == "cloud-settings":
            with open(os.path.join(argv[1], "cloud.json")) as f:
                write_cloud_settings(json.load(f), argv[2])
            return 0
    except (OSError, ValueError, KeyError) as e:
        print("gw_root: %s" % e, file=sys.stderr)
        return 1
    print("usage: gw_root.py identity ROOT [--tag T] | cloud-settings STATE ROOT", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
