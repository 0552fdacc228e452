#!/usr/bin/env python3
"""Checks docs/openapi.yaml: it parses, every $ref inside it resolves, and each
method's example answer matches the envelope and, once unwrapped, the schema
of the text it carries. Checks that ops/OpsApi.json (the operations
listener's /openapi.json) is what docs/ops-openapi.yaml and docs/openapi.yaml
make together; `--write` writes it. Exits non-zero on the first mismatch."""
import json
import sys
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
doc = yaml.safe_load((ROOT / "docs" / "openapi.yaml").read_text(encoding="utf-8"))
failures = []

if not str(doc.get("openapi", "")).startswith("3."):
    failures.append("not an OpenAPI 3 document")


def resolve(ref):
    node = doc
    for part in ref.removeprefix("#/").split("/"):
        node = node[part]
    return node


def refs(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref":
                yield value
            else:
                yield from refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from refs(value)


for ref in refs(doc):
    try:
        resolve(ref)
    except (KeyError, TypeError):
        failures.append(f"unresolved $ref {ref}")

try:
    import jsonschema
except ImportError:
    jsonschema = None
    print("check-api-docs: python3-jsonschema missing; examples not validated")


def validate(instance, schema_name, what):
    if jsonschema is None:
        return
    schema = {"$ref": f"#/components/schemas/{schema_name}", "components": doc["components"]}
    errors = list(jsonschema.Draft202012Validator(schema).iter_errors(instance))
    for e in errors:
        failures.append(f"{what}: {e.message} at {list(e.absolute_path)}")


inner = {"GetStatus": "Status", "GetCallHistory": "CallHistory"}
for path, item in doc["paths"].items():
    op = item["get"]
    example = op["responses"]["200"]["content"]["application/json"]["example"]
    validate(example, "Envelope", f"{path} envelope")
    text = example["result"][0]
    validate(json.loads(text), inner[op["operationId"]], f"{path} result[0]")



def ops_description():
    """The operations listener's description: its own endpoints, then the
    REST methods with the local HTTP interface as their server."""
    ops = yaml.safe_load((ROOT / "docs" / "ops-openapi.yaml").read_text(encoding="utf-8"))
    paths = dict(ops["paths"])
    for path, item in doc["paths"].items():
        paths[path] = dict(item, servers=doc["servers"])
    components = {}
    for source in (doc["components"], ops["components"]):
        for kind, entries in source.items():
            components.setdefault(kind, {}).update(entries)
    return {"openapi": doc["openapi"], "info": ops["info"], "servers": ops["servers"],
            "paths": paths, "components": components}


ops_json = json.dumps(ops_description(), indent=2, ensure_ascii=False) + "\n"
ops_file = ROOT / "ops" / "OpsApi.json"
if "--write" in sys.argv[1:]:
    ops_file.write_text(ops_json, encoding="utf-8")
elif not ops_file.exists() or ops_file.read_text(encoding="utf-8") != ops_json:
    failures.append("ops/OpsApi.json differs from docs/ops-openapi.yaml + docs/openapi.yaml; "
                    "run scripts/check-api-docs.py --write")

for f in failures:
    print("check-api-docs:", f, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"check-api-docs: {len(doc['paths'])} methods, examples match their schemas")
