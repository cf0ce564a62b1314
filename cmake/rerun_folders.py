#!/usr/bin/env python3
"""Runs again, each in a process of its own, the tests of every folder whose
CTest test ended before all its tests had run.

CTest runs a folder's GoogleTest tests as one test, in one process (see
KV_CTEST_EACH_TEST): a test that crashes, hangs or exits ends that process,
and the tests after it are neither run nor reported. This reads the CTest
run's JUnit file (ctest --output-junit) and, for each failed folder test
whose output lacks GoogleTest's closing line, lists the folder's tests and
runs them under CTest, each in a process of its own with the per-test time
limit, so that every one of them is reported. A folder whose tests failed
but all ran is not run again: its output already names each failure.

Usage: rerun_folders.py --build DIR --results FILE [--parallel N] [--timeout SECONDS] [--ctest CTEST]

Prints what it runs; exits 1 when a test run again failed or a folder's
tests could not be listed, else 0. The CTest run itself failed either way:
a test that passes on its own may depend on one that ran before it.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

# GoogleTest's last summary line, printed once every selected test has run.
CLOSING_LINE = re.compile(r"^\[==========\] \d+ tests? from \d+ test suites? ran\.", re.MULTILINE)
# How long listing an executable's tests may take (as KV_TEST_DISCOVERY_TIMEOUT).
LIST_TIMEOUT = 60


def failed_outputs(results):
    """The failed tests of a CTest JUnit file, by name, with their output."""
    failed = {}
    for case in ElementTree.parse(results).getroot().iter("testcase"):
        if case.get("status") == "fail":
            out = case.find("system-out")
            failed[case.get("name")] = (out.text or "") if out is not None else ""
    return failed


def ctest_tests(ctest, build):
    """The tests CTest knows in `build`, by name: command and properties."""
    shown = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                           check=True)
    tests = {}
    for test in json.loads(shown.stdout)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        tests[test["name"]] = (test.get("command", []), properties)
    return tests


def is_folder_test(name, properties):
    # A folder's tests run as one CTest test named by the folder's label.
    return name in as_list(properties.get("LABELS", []))


def as_list(value):
    return value if isinstance(value, list) else [value]


def test_environment(properties):
    """The process environment CTest gives a test with these properties."""
    env = dict(os.environ)
    for entry in as_list(properties.get("ENVIRONMENT", [])):
        key, _, value = entry.partition("=")
        env[key] = value
    for entry in as_list(properties.get("ENVIRONMENT_MODIFICATION", [])):
        key, _, rest = entry.partition("=")
        operation, _, value = rest.partition(":")
        if operation == "reset":
            env.pop(key, None)
            if key in os.environ:
                env[key] = os.environ[key]
        elif operation == "set":
            env[key] = value
        elif operation == "unset":
            env.pop(key, None)
        elif operation in ("string_append", "path_list_append", "cmake_list_append"):
            separator = {"string_append": "", "path_list_append": ":", "cmake_list_append": ";"}[operation]
            env[key] = env[key] + separator + value if env.get(key) else value
        elif operation in ("string_prepend", "path_list_prepend", "cmake_list_prepend"):
            separator = {"string_prepend": "", "path_list_prepend": ":", "cmake_list_prepend": ";"}[operation]
            env[key] = value + separator + env[key] if env.get(key) else value
    return env


def list_tests(command, properties):
    """The GoogleTest names that `command` runs, in order; disabled tests are left out."""
    listed = subprocess.run(command + ["--gtest_list_tests"], capture_output=True, text=True,
                            cwd=properties.get("WORKING_DIRECTORY"), env=test_environment(properties),
                            timeout=LIST_TIMEOUT)
    if listed.returncode != 0:
        raise RuntimeError(f"listing its tests failed (exit status {listed.returncode}):\n"
                           f"{listed.stdout}{listed.stderr}")
    names = []
    suite = None
    for line in listed.stdout.splitlines():
        entry = line.split("  #", 1)[0].rstrip()
        if not entry:
            continue
        if not line.startswith(" "):
            # A suite line ("Suite.", "Prefix/Suite/0."); anything else a main prints is not.
            suite = entry if entry.endswith(".") and " " not in entry else None
        elif suite and " " not in entry.strip():
            test = entry.strip()
            if not suite.startswith("DISABLED_") and not test.startswith("DISABLED_"):
                names.append(suite + test)
    return names


def cmake_argument(value):
    """`value` as one CMake bracket argument."""
    text = str(value)
    equals = "="
    while f"]{equals}]" in text:
        equals += "="
    return f"[{equals}[{text}]{equals}]"


def property_value(value):
    if isinstance(value, bool):
        return "ON" if value else "OFF"
    if isinstance(value, list):
        return ";".join(str(v) for v in value)
    return value


def write_ctest_file(folder, command, properties, names, timeout):
    """A CTest file with one test per GoogleTest name, run as `command` runs them."""
    filters = [arg for arg in command if arg.startswith("--gtest_filter=")]
    base = [arg for arg in command if arg not in filters]
    kept = {k: v for k, v in properties.items() if k not in ("TIMEOUT", "COST", "LABELS")}
    lines = []
    for name in names:
        lines.append("add_test(" + " ".join(cmake_argument(a) for a in [name, *base, f"--gtest_filter={name}"]) + ")")
        settings = [f"TIMEOUT {cmake_argument(timeout)}"]
        settings += [f"{key} {cmake_argument(property_value(value))}" for key, value in kept.items()]
        lines.append(f"set_tests_properties({cmake_argument(name)} PROPERTIES {' '.join(settings)})")
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as out:
        out.write("\n".join(lines) + "\n")


def cached_timeout(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("KV_TEST_TIMEOUT:"):
                    return int(line.split("=", 1)[1])
    except (OSError, ValueError):
        pass
    return 300


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--results", required=True, help="the JUnit file of the CTest run")
    parser.add_argument("--parallel", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--timeout", type=int, help="seconds each test may run (default: KV_TEST_TIMEOUT)")
    parser.add_argument("--ctest", default="ctest")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    timeout = args.timeout or cached_timeout(build)

    failed = failed_outputs(args.results)
    cut_short = [name for name, output in failed.items() if not CLOSING_LINE.search(output)]
    tests = ctest_tests(args.ctest, build) if cut_short else {}
    status = 0
    for name in cut_short:
        if name not in tests or not is_folder_test(name, tests[name][1]):
            continue
        command, properties = tests[name]
        print(f"\n== {name} ended before all its tests had run (a crash, time-out or exit); "
              "its tests again, each in a process of its own:", flush=True)
        try:
            names = list_tests(command, properties)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
            print(f"{name}: {error}", flush=True)
            status = 1
            continue
        folder = os.path.join(build, "rerun", name)
        write_ctest_file(folder, command, properties, names, timeout)
        run = subprocess.run([args.ctest, "--test-dir", folder, "--output-on-failure", "--parallel", str(args.parallel)])
        if run.returncode != 0:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
