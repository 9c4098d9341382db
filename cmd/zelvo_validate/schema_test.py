#!/usr/bin/python3
"""The schema of the boot action (docs/action.schema.json) against the
documents of the tree and against documents of the wrong kind, each also
given to zelvo_validate, which reads them with the client's decoder: what
the schema takes the client decodes, and what it refuses for a wrong kind
the client refuses too.

Usage: schema_test.py SOURCE_DIR ZELVO_VALIDATE
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile

try:
    from jsonschema import Draft202012Validator
except ImportError:
    # 77: skipped (make deps installs python3-jsonschema); in CI a failure.
    print("schema_test.py: needs python3-jsonschema")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

SOURCE, VALIDATE = sys.argv[1], sys.argv[2]

with open(os.path.join(SOURCE, "docs/action.schema.json"), encoding="utf-8") as f:
    SCHEMA = json.load(f)
Draft202012Validator.check_schema(SCHEMA)
VALIDATOR = Draft202012Validator(SCHEMA)


def first_value(raw):
    """The first JSON value of a document as the client reads it: bytes that
    are not UTF-8 become U+FFFD, whatever follows the value is ignored."""
    text = raw.decode("utf-8", errors="replace")
    start = len(text) - len(text.lstrip(" \t\r\n"))
    value, _ = json.JSONDecoder().raw_decode(text, start)
    return value


def tree_documents():
    """(name, bytes) of every boot action in the tree."""
    docs = []
    for path in sorted(glob.glob(os.path.join(SOURCE, "examples/*.json"))):
        with open(path, "rb") as f:
            docs.append((path, f.read()))
    with open(os.path.join(SOURCE, "tests/boot/guest/www/chain.json.in"), "rb") as f:
        docs.append(("chain.json.in", f.read().replace(b"@PAYLOAD_SHA256@", b"0" * 64)))
    # The actions that the boot test's CGI scripts answer with.
    for script in ("action", "stage1"):
        with open(os.path.join(SOURCE, "tests/boot/guest/www/cgi-bin", script), "rb") as f:
            body = f.read()
        found = re.findall(rb"<<'JSON'\n(.*?)\nJSON", body, re.S) or re.findall(
            rb"'(\{.*\})'", body
        )
        assert found, script
        docs.extend(("cgi-bin/" + script, d) for d in found)
    # The decoder's fuzz seeds that it takes.
    for seed in ("case-escapes", "full", "null"):
        with open(os.path.join(SOURCE, "tests/fuzz/v1_json_fuzz", seed), "rb") as f:
            docs.append(("v1_json_fuzz/" + seed, f.read()))
    return docs


# Documents of the right kinds that the tree does not hold: names in other
# cases, the Kelvin sign and the long s, members the client ignores, nulls.
ACCEPTED = [
    b'{"V1": {"COMMANDS": ["true"], "Chain": null, "ENV": {"A": null}}}',
    b'{"\xe2\x84\xaaargs": {"a": "1"}, "v1": {"file\xc5\xbf": {"f": null}}}',
    b'{"x": [1, {}], "v1": {"y": 5, "vars": {"a": {"b": [null]}}}}',
    b'{"kargs": null, "v1": null}',
    b'{"v1": {"files": {"f": {"url": "http://h/", "other": null}}}}',
]

# Wrong kinds, which the client refuses whole.
REFUSED = [
    b"[]",
    b'"v1"',
    b"5",
    b"true",
    b'{"v1": []}',
    b'{"v1": "x"}',
    b'{"kargs": []}',
    b'{"KARGS": {"a": 1}}',
    b'{"\xe2\x84\xaaargs": 5}',
    b'{"v1": {"chain": 5}}',
    b'{"v1": {"CHAIN": []}}',
    b'{"v1": {"vars": []}}',
    b'{"v1": {"files": []}}',
    b'{"v1": {"files": {"f": "http://h/"}}}',
    b'{"v1": {"files": {"f": {"url": 1}}}}',
    b'{"v1": {"files": {"f": {"sha256": true}}}}',
    b'{"v1": {"env": {"A": []}}}',
    b'{"v1": {"Env": "A=1"}}',
    b'{"v1": {"commands": "true"}}',
    b'{"V1": {"Commands": {}}}',
    b'{"v1": {"command\xc5\xbf": 5}}',
]


def client_reading(raw):
    """zelvo_validate's findings for `raw`."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(raw)
        f.flush()
        out = subprocess.run(
            [VALIDATE, "-json", f.name], capture_output=True, check=False, timeout=60
        )
    return out.returncode, json.loads(out.stdout)


def decode_errors(findings):
    return [f for f in findings if f["message"].startswith("json: ")]


failures = []
for name, raw in tree_documents() + [("accepted", d) for d in ACCEPTED]:
    errors = [e.message for e in VALIDATOR.iter_errors(first_value(raw))]
    if errors:
        failures.append(f"{name}: the schema refuses it: {errors}")
    _, findings = client_reading(raw)
    if decode_errors(findings):
        failures.append(f"{name}: the client refuses it: {findings}")

for raw in REFUSED:
    if VALIDATOR.is_valid(first_value(raw)):
        failures.append(f"{raw!r}: the schema takes it")
    status, findings = client_reading(raw)
    if status != 1 or not decode_errors(findings):
        failures.append(f"{raw!r}: the client takes it: {findings}")

for f in failures:
    print(f)
print(f"{len(tree_documents()) + len(ACCEPTED)} documents taken, {len(REFUSED)} refused, "
      f"{len(failures)} failures")
sys.exit(1 if failures else 0)
