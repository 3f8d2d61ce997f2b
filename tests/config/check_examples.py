#!/usr/bin/env python3
"""Validates the example configurations against config.schema.json.

Every file under good/ must be valid and every file under bad/ invalid, by the
schema (Python's tomllib and jsonschema, draft 2020-12) and, with --binary, by the
relay's own `--check`, run in a fresh working directory holding only that file as
config.toml. The schema itself is checked against the draft's meta-schema.
"""
import argparse
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import tomllib

import jsonschema


def check_with_binary(binary, example, want_valid):
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        shutil.copyfile(example, work / "config.toml")
        run = subprocess.run([str(pathlib.Path(binary).resolve()), "--check"], cwd=work, capture_output=True, text=True, timeout=120)
        problems = []
        left = sorted(p.name for p in work.iterdir())
        if left != ["config.toml"]:
            problems.append(f"--check left files behind: {left}")
        if want_valid and run.returncode != 0:
            problems.append(f"--check refused it (status {run.returncode}): {run.stderr.strip()}")
        if not want_valid:
            lines = run.stderr.splitlines()
            if run.returncode != 1 or len(lines) != 1 or not lines[0].startswith("error: "):
                problems.append(f"--check did not refuse it with one error line (status {run.returncode}): {run.stderr!r}")
        return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schema", required=True)
    parser.add_argument("--examples", required=True, help="directory with good/ and bad/")
    parser.add_argument("--binary", help="the relay, to compare with its --check")
    args = parser.parse_args()

    with open(args.schema, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    failures = 0
    examples = pathlib.Path(args.examples)
    for kind, want_valid in (("good", True), ("bad", False)):
        files = sorted((examples / kind).glob("*.toml"))
        if not files:
            print(f"no examples in {examples / kind}")
            failures += 1
        for example in files:
            with open(example, "rb") as f:
                document = tomllib.load(f)
            errors = [e.message for e in validator.iter_errors(document)]
            problems = []
            if want_valid and errors:
                problems.append(f"schema refused it: {errors}")
            if not want_valid and not errors:
                problems.append("schema accepted it")
            if args.binary:
                problems += check_with_binary(args.binary, example, want_valid)
            status = "FAIL" if problems else "ok"
            print(f"{status:4} {kind}/{example.name}" + ("" if want_valid else f"  ({'; '.join(errors)})"))
            for problem in problems:
                print(f"     {problem}")
            failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
