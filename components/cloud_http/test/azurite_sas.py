#!/usr/bin/python3
# Makes an account SAS for azurite's development account and creates a container with it.
# argv: blob endpoint URL (http://host:port), container; prints {"token": "?sv=..."}; with a third
# argument "get BLOB" prints the blob's bytes as hex instead.
import base64
import hashlib
import hmac
import json
import sys
import urllib.parse
import urllib.request

ACCOUNT = "devstoreaccount1"
KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="


def account_sas():
    f = {"sv": "2019-12-12", "ss": "b", "srt": "sco", "sp": "rwdlac", "st": "2020-01-01T00:00:00Z",
         "se": "2099-01-01T00:00:00Z", "spr": "http,https"}
    sts = "\n".join([ACCOUNT, f["sp"], f["ss"], f["srt"], f["st"], f["se"], "", f["spr"], f["sv"], ""])
    sig = base64.b64encode(hmac.new(base64.b64decode(KEY), sts.encode(), hashlib.sha256).digest()).decode()
    f["sig"] = sig
    return "?" + urllib.parse.urlencode(f)


base, container = sys.argv[1], sys.argv[2]
tok = account_sas()
if len(sys.argv) > 3:
    with urllib.request.urlopen(base + "/" + ACCOUNT + "/" + container + "/" + sys.argv[3] + tok) as r:
        print(json.dumps({"hex": r.read().hex()}))
    sys.exit(0)
req = urllib.request.Request(base + "/" + ACCOUNT + "/" + container + tok + "&restype=container", method="PUT")
req.add_header("x-ms-version", "2019-12-12")
try:
    urllib.request.urlopen(req).read()
except urllib.error.HTTPError as e:
    if e.code != 409:  # already there
        raise
print(json.dumps({"token": tok}))
