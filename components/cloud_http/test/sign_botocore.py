#!/usr/bin/python3
# Signs S3 PUT requests with botocore's SigV4 signer at a given time and prints the headers it
# adds, or with "presign" the presigned GET URL. stdin: a JSON list of {"t","ak","sk","token","region","bucket","endpoint","key","ctype"};
# stdout: a JSON list of {header: value}.
import datetime
import json
import sys
from unittest import mock

import botocore.auth
import botocore.awsrequest
import botocore.credentials


class S3Cfg:
    s3 = {"payload_signing_enabled": False}


def fixed_time(now):
    # Newer botocore reads the time through get_current_datetime, older through datetime.utcnow.
    if hasattr(botocore.auth, "get_current_datetime"):
        return mock.patch.object(botocore.auth, "get_current_datetime", return_value=now)

    class Fixed(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return now

    return mock.patch.object(botocore.auth.datetime, "datetime", Fixed)


out = []
for c in json.load(sys.stdin):
    now = datetime.datetime.fromtimestamp(c["t"], datetime.timezone.utc).replace(tzinfo=None)
    creds = botocore.credentials.Credentials(c["ak"], c["sk"], c["token"])
    url = "https://%s.%s%s" % (c["bucket"], c["endpoint"], c["key"])
    if c.get("presign"):
        # The presigned GET of a snapshot, with the gateway's two extra query members.
        req = botocore.awsrequest.AWSRequest(method="GET", url=url + "?bucket=%s&v=1.0" % c["bucket"])
        signer = botocore.auth.S3SigV4QueryAuth(creds, "s3", c["region"], expires=60)
        with fixed_time(now):
            signer.add_auth(req)
        out.append({"url": req.url})
        continue
    # "noctype": the log upload's form, whose request carries no content type to sign.
    req = botocore.awsrequest.AWSRequest(method="PUT", url=url, data=b"x",
                                         headers={} if c.get("noctype") else {"Content-Type": c["ctype"]})
    req.context["client_config"] = S3Cfg()
    signer = botocore.auth.S3SigV4Auth(creds, "s3", c["region"])
    with fixed_time(now):
        signer.add_auth(req)
    out.append({k: v if isinstance(v, str) else v.decode() for k, v in req.headers.items()})
json.dump(out, sys.stdout)
