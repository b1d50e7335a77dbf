#!/usr/bin/env python3
"""Checks the translation-file fixtures against the JSON Schema of the file format.

Every fixture the engine accepts (files/*.json but the schema) must pass the schema; the schema
is a second description of the format, written from the format and not from the parser. Exits 77
(skipped) when Debian's python3-jsonschema is absent: scripts/install-deps.sh installs it.
"""
import glob
import json
import os
import sys

SKIP = 77

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed: skipped")
    sys.exit(SKIP)

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files")
with open(os.path.join(here, "trans_file.schema.json")) as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

failed = 0
files = sorted(p for p in glob.glob(os.path.join(here, "*.json")) if not p.endswith(".schema.json"))
for path in files:
    with open(path) as f:
        doc = json.load(f)
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.path))
    for e in errors:
        print("%s: %s at %s" % (os.path.basename(path), e.message, "/".join(str(p) for p in e.path)))
    failed += len(errors) > 0
    print("%s: %s" % (os.path.basename(path), "ok" if not errors else "FAILED"))

# The schema refuses what the engine refuses: a file whose nodes all carry "Direct" 3, and a
# file without "EVer".
with open(os.path.join(here, "min.json")) as f:
    base = json.load(f)
for what, edit in (("all Direct 3", lambda d: d["ClusterDP"][0].update(Direct=3)),
                   ("no EVer", lambda d: d.pop("EVer"))):
    doc = json.loads(json.dumps(base))
    edit(doc)
    if validator.is_valid(doc):
        print("schema accepts a file the engine rejects: %s" % what)
        failed += 1

sys.exit(1 if failed or not files else 0)
