#!/usr/bin/env python3
"""Writes the values table of the Helm chart's README.md from its values.yaml.

Every value documented in values.yaml by a comment that starts with "# --"
(and goes on in the "#" lines under it, up to the value) gets a row: its
dotted key, its default and that text's first paragraph, which must end a
sentence. Everything in README.md above the
marker line is kept as it is; the table below it is written anew.

    scripts/chart-readme.py CHART_DIR          writes CHART_DIR/README.md
    scripts/chart-readme.py --check CHART_DIR  fails when README.md differs
"""
import json
import re
import sys

import yaml

MARKER = "<!-- The values: written by scripts/chart-readme.py from values.yaml; edit them there. -->"


def documented(text):
    """[(dotted key, description)] in the file's order."""
    rows, path, pending = [], [], None
    for line in text.splitlines():
        comment = re.match(r"^(\s*)#( ?)(.*)$", line)
        if comment:
            body = comment.group(3)
            if body.startswith("-- "):
                pending = [body[3:].strip()]
            elif pending is not None:
                pending.append(body.rstrip())
            continue
        key = re.match(r"^(\s*)([A-Za-z0-9_]+):", line)
        if not key:
            if not line.strip():
                continue
            pending = None
            continue
        depth = len(key.group(1)) // 2
        path = path[:depth] + [key.group(2)]
        if pending is not None:
            rows.append((".".join(path), pending))
        pending = None
    return rows


def default_of(values, dotted):
    value = values
    for part in dotted.split("."):
        value = value[part]
    return json.dumps(value, ensure_ascii=False)


def cell(text):
    return text.replace("|", "\\|")


def table(values_text):
    values = yaml.safe_load(values_text)
    lines = ["", "| Key | Default | Description |", "|---|---|---|"]
    for dotted, text in documented(values_text):
        # The first paragraph: up to the first blank line, or one of an
        # example (indented, a list, a key).
        words = text[:1]
        for part in text[1:]:
            if not part or part.startswith((" ", "-", "[")) or re.match(r"^\w+:", part):
                break
            words.append(part)
        # A cell is whole sentences: an example or a blank line that cuts
        # one short is a fault of values.yaml's comment.
        if not re.search(r"[.)]$", words[-1]):
            sys.exit(f"values.yaml: the description of {dotted} stops mid-sentence: ...{words[-1][-60:]}")
        lines.append(f"| `{dotted}` | `{cell(default_of(values, dotted))}` | {cell(' '.join(words))} |")
    return "\n".join(lines) + "\n"


def main(argv):
    check = argv[:1] == ["--check"]
    chart = argv[1] if check else argv[0]
    with open(f"{chart}/values.yaml", encoding="utf-8") as f:
        values_text = f.read()
    with open(f"{chart}/README.md", encoding="utf-8") as f:
        readme = f.read()
    if MARKER not in readme:
        sys.exit(f"{chart}/README.md lacks the marker line {MARKER}")
    written = readme[: readme.index(MARKER) + len(MARKER)] + "\n" + table(values_text)
    if check:
        if written != readme:
            sys.exit(f"{chart}/README.md does not match {chart}/values.yaml: run scripts/chart-readme.py {chart}")
        return
    with open(f"{chart}/README.md", "w", encoding="utf-8") as f:
        f.write(written)


if __name__ == "__main__":
    main(sys.argv[1:])
