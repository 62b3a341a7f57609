#!/usr/bin/python3
"""Checks JSON Lines against the events schema: validate_events.py SCHEMA < LINES.

Prints one line per problem ("line N: ...") and exits 1 when there is any;
an empty input is a problem too.
"""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1]) as source:
        schema = json.load(source)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    problems = []
    count = 0
    for number, line in enumerate(sys.stdin, 1):
        count += 1
        try:
            event = json.loads(line)
        except ValueError as error:
            problems.append("line %d: not JSON: %s" % (number, error))
            continue
        for error in validator.iter_errors(event):
            problems.append("line %d: %s at %s" % (number, error.message, list(error.path)))
    if count == 0:
        problems.append("no events")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
