"""The tools' documents against docs/vlmide-tools.schema.json, checked by the python3-jsonschema validator
(JSON Schema 2020-12). Each error names its place ("$.steps[0].events[1].code: ...")."""
import jsonschema


def place(error):
    return "$" + "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in error.absolute_path)


def errors(schema, value, root=None):
    """The errors of value under schema; schema may be {"$ref": "#/$defs/..."} into root's definitions."""
    if root is not None:
        # A reference into the root's $defs resolves against a copy of the root whose own top is that reference.
        schema = dict({k: v for k, v in root.items() if k != "oneOf"}, **schema)
    validator = jsonschema.Draft202012Validator(schema)
    found = sorted(validator.iter_errors(value), key=lambda e: list(map(str, e.absolute_path)))
    return [f"{place(e)}: {e.message}" for e in found]


def check_schema(schema):
    """The schema itself is valid JSON Schema 2020-12 (raises otherwise)."""
    jsonschema.Draft202012Validator.check_schema(schema)
