"""The part of JSON Schema that docs/vlmide-tools.schema.json uses (type, enum, const, properties, required,
additionalProperties, items, $ref into $defs, oneOf, minimum, maximum, pattern), so that the tools' documents are
checked against the schema on any machine, with or without a schema library."""
import re

TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}


def errors(schema, value, root=None, place="$"):
    root = root if root is not None else schema
    found = []
    if "$ref" in schema:
        ref = schema["$ref"]
        if not ref.startswith("#/$defs/"):
            return [f"{place}: unsupported $ref {ref}"]
        return errors(root["$defs"][ref[len("#/$defs/"):]], value, root, place)
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(TYPES[t](value) for t in types):
            return [f"{place}: expected {'/'.join(types)}, got {type(value).__name__}"]
    if "const" in schema and value != schema["const"]:
        found.append(f"{place}: expected {schema['const']!r}")
    if "enum" in schema and value not in schema["enum"]:
        found.append(f"{place}: {value!r} is not one of {schema['enum']}")
    if "minimum" in schema and TYPES["number"](value) and value < schema["minimum"]:
        found.append(f"{place}: {value} is below {schema['minimum']}")
    if "maximum" in schema and TYPES["number"](value) and value > schema["maximum"]:
        found.append(f"{place}: {value} is above {schema['maximum']}")
    if "pattern" in schema and isinstance(value, str) and not re.search(schema["pattern"], value):
        found.append(f"{place}: {value!r} does not match {schema['pattern']}")
    if "oneOf" in schema:
        matching = [s for s in schema["oneOf"] if not errors(s, value, root, place)]
        if len(matching) != 1:
            found.append(f"{place}: matches {len(matching)} of the oneOf alternatives, not exactly one")
    if isinstance(value, dict):
        for name in schema.get("required", []):
            if name not in value:
                found.append(f"{place}: missing {name}")
        properties = schema.get("properties", {})
        extra = schema.get("additionalProperties", True)
        for name, item in value.items():
            if name in properties:
                found += errors(properties[name], item, root, f"{place}.{name}")
            elif extra is False:
                found.append(f"{place}: unexpected {name}")
            elif isinstance(extra, dict):
                found += errors(extra, item, root, f"{place}.{name}")
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            found += errors(schema["items"], item, root, f"{place}[{i}]")
    return found
