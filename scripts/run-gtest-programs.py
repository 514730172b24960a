#!/usr/bin/env python3
"""Runs each GoogleTest program of a build once as a whole, all its tests in one process.

usage: run-gtest-programs.py TESTS-JSON

TESTS-JSON is what `ctest --show-only=json-v1` printed for the build. ctest runs every test
in a process of its own, so a test that leaves the simulated machine or the library changed
passes there and fails the next test only when a developer runs the program by hand. The
programs are the commands of the tests that gtest_discover_tests made (their arguments
hold --gtest_filter=); each runs once, without a filter, in the working directory and with
the environment that ctest gives its tests. A program's output goes to WHOLE.log beside
TESTS-JSON (WHOLE the program's name); a failing program's failed tests and the end of its
output are printed.

The last line is "GoogleTest programs run whole: N, failed: M". Exits 0 when every program
passed, 1 when one failed or none was found, 2 on a usage error.
"""

import json
import os
import subprocess
import sys

TIMEOUT_S = 1800  # against a hang only


def programs(tests):
    """(program, working directory, environment entries) of each program, in ctest's order."""
    found = {}
    for test in tests:
        command = test.get("command") or []
        if not any(arg.startswith("--gtest_filter=") for arg in command[1:]):
            continue
        if command[0] in found:
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = props.get("ENVIRONMENT", [])
        if isinstance(env, str):
            env = [env]
        found[command[0]] = (props.get("WORKING_DIRECTORY"), env)
    return [(program, cwd, env) for program, (cwd, env) in found.items()]


def run(program, cwd, env_entries, log_path):
    env = dict(os.environ)
    for entry in env_entries:
        name, _, value = entry.partition("=")
        env[name] = value
    with open(log_path, "w") as log:
        try:
            status = subprocess.run([program], cwd=cwd, env=env, stdout=log,
                                    stderr=subprocess.STDOUT, timeout=TIMEOUT_S).returncode
        except subprocess.TimeoutExpired:
            log.write(f"\n*** still running after {TIMEOUT_S} s: ended\n")
            status = -1
    with open(log_path, errors="replace") as log:
        lines = log.read().splitlines()
    return status, lines


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        tests = json.load(f).get("tests", [])
    found = programs(tests)
    if not found:
        print("ctest lists no GoogleTest program")
        print("GoogleTest programs run whole: 0, failed: 0")
        return 1
    log_dir = os.path.dirname(os.path.abspath(argv[1]))
    failed = 0
    for program, cwd, env in found:
        name = os.path.basename(program)
        log_path = os.path.join(log_dir, f"{name}.whole.log")
        status, lines = run(program, cwd, env, log_path)
        summary = [l for l in lines if l.startswith("[==========] ") and " ran." in l]
        print(f"--- {name} as a whole: {summary[-1][13:] if summary else 'no summary'}"
              f" (exit {status}; {log_path})")
        if status != 0:
            failed += 1
            # GoogleTest lists each failed test twice: as it ends and in its closing list.
            failures = [l for l in lines if l.startswith("[  FAILED  ]") and " listed below" not in l]
            shown = list(dict.fromkeys(l.split(" (")[0] for l in failures)) or lines[-40:]
            for line in shown:
                print(f"    {line}")
    print(f"GoogleTest programs run whole: {len(found)}, failed: {failed}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
