#!/usr/bin/env python3
"""Checks heatspindle-soak's output files.

  soak_outputs_check.py --schema schemas/soak-report.schema.json
      [--report FILE]... [--svg FILE --cpus N]...

A report must be valid JSON under the schema, with a verdict that agrees with
its processors and its state (a running soak's is never PASS; a soak that did
not run has a reason and no verdict). A plot must be well-formed XML, carry no script and refer to
nothing outside itself, and hold in each of its panels one series per judged
processor: a line each, or (past 16) a heatmap's row each. Exits 1 with one line
per problem.
"""

import argparse
import json
import sys
import xml.etree.ElementTree as ET

import jsonschema

SVG = "{http://www.w3.org/2000/svg}"


def check_report(path, validator):
    try:
        with open(path, encoding="utf-8") as file:
            report = json.load(file)
    except (OSError, ValueError) as error:
        return [f"{path}: not a JSON report: {error}"]
    problems = [f"{path}: {'/'.join(map(str, error.absolute_path)) or '(top)'}: {error.message}"
                for error in validator.iter_errors(report)]
    if problems:
        return problems
    if report["state"] == "not_run":
        return [] if report["reason"].strip() else [f"{path}: a soak that did not run says not why"]
    verdicts = {cpu["verdict"] for cpu in report["cpus"]}
    if report["state"] == "running":
        # No verdict yet: what failed has failed for good, the rest is incomplete.
        want = "FAIL" if "FAIL" in verdicts else "INCOMPLETE"
        if report["verdict"] != want:
            problems.append(f"{path}: a running soak's verdict {report['verdict']} disagrees with its CPUs "
                            f"({sorted(verdicts)})")
        return problems
    forever = report["planned_duration_s"] is None
    cut_short = report["load_ended"] is not None or (report["stopped_by"] is not None and not forever)
    # A soak cut short passes nothing: its processors that held are incomplete.
    # So is a processor never watched over a whole interval, in any soak, and
    # one with a stretch the soak did not watch (its busy rule says so).
    unwatched = {cpu["cpu"] for cpu in report["cpus"] if cpu["verdict"] == "INCOMPLETE"
                 and ((cpu["watched_s"] or 0) < 0.9 * report["thresholds"]["interval_s"]
                      or any(reason.startswith("not watched from") for reason in cpu["rules"]["busy"]["reasons"]))}
    # A processor disturbed from outside (a rule's cause says so) is incomplete too.
    unwatched |= {cpu["cpu"] for cpu in report["cpus"] if cpu["verdict"] == "INCOMPLETE"
                  and any((rule.get("cause") or {}).get("outside") for rule in cpu["rules"].values())}
    if "FAIL" in verdicts or not verdicts:
        want = "FAIL"
    else:
        want = "INCOMPLETE" if cut_short or unwatched else "PASS"
    held = {cpu["verdict"] for cpu in report["cpus"] if cpu["cpu"] not in unwatched}
    # Beside a processor unwatched or disturbed, the others of a soak that ran its time may pass.
    allowed = {want} if cut_short or want != "INCOMPLETE" else {"INCOMPLETE", "PASS"}
    if report["verdict"] != want or (want != "FAIL" and not held <= allowed):
        problems.append(f"{path}: verdict {report['verdict']} disagrees with its CPUs ({sorted(verdicts)}) and its run")
    return problems


def check_svg(path, cpus):
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as error:
        return [f"{path}: not a well-formed SVG file: {error}"]
    problems = []
    if root.tag != SVG + "svg":
        problems.append(f"{path}: the root is {root.tag}, not an SVG element")
    for element in root.iter():
        name = element.tag.replace(SVG, "")
        if name in ("script", "foreignObject", "image", "use"):
            problems.append(f"{path}: has a <{name}> element")
        for attribute, value in element.attrib.items():
            if attribute.endswith("href") or attribute.startswith("on"):
                problems.append(f"{path}: <{name}> has the attribute {attribute}={value!r}")
            if "url(" in value and not value.replace(" ", "").startswith("url(#"):
                problems.append(f"{path}: <{name}> refers outside: {value!r}")
    panels = [g for g in root.iter(SVG + "g") if g.get("class") == "panel"]
    names = [g.get("data-panel") for g in panels]
    for wanted in ("busy", "rate"):
        if wanted not in names:
            problems.append(f"{path}: no {wanted} panel (panels: {names})")
    for panel in panels:
        series = [line for line in panel.iter(SVG + "polyline") if "series" in line.get("class", "").split()]
        drawn = [line.get("data-cpu") for line in series]
        if len(set(drawn)) != len(drawn):
            problems.append(f"{path}: panel {panel.get('data-panel')}: a CPU drawn twice")
        rows = [row.get("data-cpu") for row in panel.iter(SVG + "g") if row.get("class") == "row"]
        if len(set(rows)) != len(rows):
            problems.append(f"{path}: panel {panel.get('data-panel')}: a CPU's row drawn twice")
        if series and rows:
            problems.append(f"{path}: panel {panel.get('data-panel')}: both lines and heatmap rows")
        if len(drawn) + len(rows) != cpus:
            problems.append(f"{path}: panel {panel.get('data-panel')}: {len(drawn)} series and {len(rows)} rows "
                            f"for {cpus} CPUs")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True)
    parser.add_argument("--report", action="append", default=[])
    parser.add_argument("--svg", action="append", default=[])
    parser.add_argument("--cpus", action="append", type=int, default=[],
                        help="the judged CPUs of each --svg, in the same order")
    arguments = parser.parse_args()
    if len(arguments.svg) != len(arguments.cpus):
        parser.error("every --svg needs its --cpus")
    if not arguments.report and not arguments.svg:
        parser.error("nothing to check: give --report or --svg")

    with open(arguments.schema, encoding="utf-8") as file:
        schema = json.load(file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    problems = []
    for path in arguments.report:
        problems += check_report(path, validator)
    for path, cpus in zip(arguments.svg, arguments.cpus):
        problems += check_svg(path, cpus)
    for problem in problems:
        print(problem, file=sys.stderr)
    checked = len(arguments.report) + len(arguments.svg)
    print(f"{checked} file(s) checked, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
