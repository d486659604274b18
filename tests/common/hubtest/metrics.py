"""The hub's /metrics text read as a monitoring system reads it: with the
Prometheus text-format parser of Debian's python3-prometheus-client.

  samples(text)      {(name, (("label", "value"), ...)): value}; raises
                     ValueError when the text is not the format
  types(text)        {family name: type}
  fetch(port, ...)   (status, headers, body) of one HTTP request to the hub

Run as a program on a file of metrics text (python3 -m hubtest.metrics FILE),
it prints one sorted line per sample, "name{label=value,...} value", and a
line per family, "# TYPE name type"; exit status 1 when the text does not
parse, 2 when the parser is not installed.
"""

import http.client
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # the caller says the package is missing
    text_string_to_metric_families = None

HOST = "127.0.0.1"


def _families(text):
    if text_string_to_metric_families is None:
        raise ImportError("python3-prometheus-client is not installed")
    # The parser is lazy: listing the families makes it read every line.
    return list(text_string_to_metric_families(text))


def samples(text):
    result = {}
    for family in _families(text):
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in result:
                raise ValueError("sample %r twice" % (key,))
            result[key] = s.value
    return result


def types(text):
    return {family.name: family.type for family in _families(text)}


def fetch(port, path="/metrics", method="GET", host=HOST, timeout=10):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def _main(argv):
    if text_string_to_metric_families is None:
        print("python3-prometheus-client is not installed", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        found = samples(text)
        kinds = types(text)
    except ValueError as e:
        print("not the Prometheus text format: %s" % e, file=sys.stderr)
        return 1
    for name, kind in sorted(kinds.items()):
        print("# TYPE %s %s" % (name, kind))
    for (name, labels), value in sorted(found.items()):
        label_text = ",".join("%s=%s" % item for item in labels)
        shown = "%d" % value if float(value).is_integer() else repr(value)
        print("%s{%s} %s" % (name, label_text, shown))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
