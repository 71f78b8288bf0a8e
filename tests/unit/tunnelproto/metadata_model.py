"""An independent model of how the tunnel server reads a metadata document,
built on Python's json module, for the differential check of the C++
decoder (metadata_test.cpp runs it).

Input: one document per line, hex encoded (an empty line is the empty
document). Output: one line per document, "ok DOMAIN USER PASS" with the
three fields hex encoded ("-" for an empty field), or "fail".

The rules modelled: exactly one JSON value with only space, tab, CR and LF
around it; the value is an object or null; each key is matched against
"domain", "auth_user" and "auth_pass" first exactly, then without regard to
ASCII letter case; an unknown key is skipped with its value; null leaves a
field unchanged; a non-string for a known key fails; members apply in
document order. Bytes that are not valid UTF-8 read as U+FFFD, one per
byte, and so do unpaired surrogate escapes.

Run with Debian's /usr/bin/python3.
"""

import json
import sys

FIELDS = ("domain", "auth_user", "auth_pass")


class Refused(Exception):
    pass


def decode_bytes(data):
    """UTF-8 text of data, each byte outside a valid sequence as U+FFFD."""
    out = []
    i = 0
    while i < len(data):
        for n in (1, 2, 3, 4):
            try:
                out.append(data[i : i + n].decode("utf-8"))
                i += n
                break
            except UnicodeDecodeError:
                continue
        else:
            out.append("\ufffd")
            i += 1
    return "".join(out)


def clean(text):
    """Unpaired surrogates (from escapes) as U+FFFD."""
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


def refuse_constant(name):
    raise Refused("not JSON: " + name)


class Pairs(list):
    """An object's members in document order."""


def field_for(key):
    if key in FIELDS:
        return key
    folded = "".join(c.lower() if c.isascii() else c for c in key)
    return folded if folded in FIELDS else None


def model(data):
    text = decode_bytes(data)
    if text.strip(" \t\r\n") == "":
        return None
    try:
        value = json.loads(text, object_pairs_hook=Pairs, parse_constant=refuse_constant)
    except (ValueError, Refused, RecursionError):
        return None
    record = {f: "" for f in FIELDS}
    if value is None:
        return record
    if not isinstance(value, Pairs):
        return None
    for key, member in value:
        field = field_for(key)
        if field is None or member is None:
            continue
        if not isinstance(member, str):
            return None
        record[field] = clean(member)
    return record


def hex_or_dash(text):
    return text.encode("utf-8").hex() if text else "-"


def main():
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        record = model(data)
        if record is None:
            print("fail")
        else:
            print("ok " + " ".join(hex_or_dash(record[f]) for f in FIELDS))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
