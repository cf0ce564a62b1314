#!/usr/bin/env python3
"""Runs rerun_folders.py after a CTest run of a small GoogleTest program whose
folders crash, hang and fail.

Usage: rerun_folders_test.py CXX CTEST
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CXX = "c++"
CTEST = "ctest"

PROGRAM = r"""
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

// Runs where its folder's test runs, with that test's environment.
TEST(Crashing, Before) {
  EXPECT_STREQ(std::getenv("KV_PROBE"), "set");
  EXPECT_EQ(access("program.cpp", F_OK), 0);
}
TEST(Crashing, Crashes) { std::raise(SIGSEGV); }
TEST(Crashing, After) {}
TEST(Crashing, AfterAndFails) { FAIL() << "a failure after the crash"; }
class Numbers : public testing::TestWithParam<int> {};
TEST_P(Numbers, Positive) { EXPECT_GT(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Small, Numbers, testing::Values(1, 2));

TEST(Hanging, Hangs) { pause(); }
TEST(Hanging, After) {}

TEST(Failing, Fails) { FAIL() << "an ordinary failure"; }
TEST(Failing, Passes) {}

TEST(Passing, Passes) {}
"""

# A folder's CTest test is named by its label; "lone" is a test of its own,
# which is not a folder even though it crashes.
CTEST_FILE = """
add_test(crashing {program} [==[--gtest_filter=Crashing.*:*/Numbers.*]==])
set_tests_properties(crashing PROPERTIES LABELS crashing ENVIRONMENT KV_PROBE=set WORKING_DIRECTORY {root})
add_test(hanging {program} --gtest_filter=Hanging.*)
set_tests_properties(hanging PROPERTIES LABELS hanging TIMEOUT {timeout})
add_test(failing {program} --gtest_filter=Failing.*)
set_tests_properties(failing PROPERTIES LABELS failing)
add_test(passing {program} --gtest_filter=Passing.*)
set_tests_properties(passing PROPERTIES LABELS passing)
add_test(Crashing.Crashes {program} --gtest_filter=Crashing.Crashes)
set_tests_properties(Crashing.Crashes PROPERTIES LABELS lone)
"""

# Seconds a hanging test runs before CTest stops it; the other tests take
# milliseconds.
TIMEOUT = 3


class RerunFolders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        root = cls.folder.name
        source = os.path.join(root, "program.cpp")
        with open(source, "w") as out:
            out.write(PROGRAM)
        program = os.path.join(root, "program")
        subprocess.run([CXX, "-std=c++17", "-O0", source, "-o", program, "-lgtest", "-lgtest_main", "-pthread"],
                       check=True)
        cls.build = os.path.join(root, "build")
        os.makedirs(cls.build)
        with open(os.path.join(cls.build, "CTestTestfile.cmake"), "w") as out:
            out.write(CTEST_FILE.format(program=program, root=root, timeout=TIMEOUT))
        run = subprocess.run([CTEST, "--test-dir", cls.build, "--parallel", "4", "--output-junit", "results.xml"],
                             capture_output=True, text=True)
        assert run.returncode != 0, run.stdout
        cls.rerun = subprocess.run([sys.executable, os.path.join(HERE, "rerun_folders.py"), "--build", cls.build,
                                    "--results", os.path.join(cls.build, "results.xml"), "--timeout", str(TIMEOUT),
                                    "--ctest", CTEST], capture_output=True, text=True)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def reported(self, folder):
        """Each test of `folder`'s run again, by name, with its result as CTest gives it."""
        output = self.rerun.stdout
        start = output.find(f"== {folder} ")
        self.assertGreaterEqual(start, 0, output)
        end = output.find("\n== ", start + 1)
        section = output[start:end if end >= 0 else len(output)]
        return dict(re.findall(r"Test +#\d+: (\S+) \.+\**\s*(Passed|Failed|Exception: SegFault|Timeout)", section))

    def test_the_tests_after_a_crash_are_run_and_each_reported(self):
        self.assertEqual(self.reported("crashing"), {
            "Crashing.Before": "Passed", "Crashing.Crashes": "Exception: SegFault", "Crashing.After": "Passed",
            "Crashing.AfterAndFails": "Failed", "Small/Numbers.Positive/0": "Passed",
            "Small/Numbers.Positive/1": "Passed"})
        self.assertIn("a failure after the crash", self.rerun.stdout)

    def test_the_tests_after_a_hang_are_run_and_each_reported(self):
        self.assertEqual(self.reported("hanging"), {"Hanging.Hangs": "Timeout", "Hanging.After": "Passed"})

    def test_only_folders_cut_short_are_run_again(self):
        for name in ("failing", "passing", "Crashing.Crashes"):
            self.assertNotIn(f"== {name} ", self.rerun.stdout)

    def test_a_failure_run_again_fails_the_script(self):
        self.assertEqual(self.rerun.returncode, 1, self.rerun.stdout + self.rerun.stderr)


if __name__ == "__main__":
    if len(sys.argv) >= 3:
        CXX, CTEST = sys.argv[1], sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
