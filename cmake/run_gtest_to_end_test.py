#!/usr/bin/env python3
"""Registers the tests of a small GoogleTest program with cmake/Kestrelvox.cmake,
as one CTest test per folder and then test by test (KV_CTEST_EACH_TEST), and
checks that a test ending the process with exit(0) midway fails, that the
folder's later tests are then run again and reported by rerun_folders.py,
and that a test starting the program again does not hide that end.

Usage: run_gtest_to_end_test.py CMAKE CXX_COMPILER CTEST
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKE = "cmake"
CXX = "c++"
CTEST = "ctest"

# Two folders of one family. Ending.Before runs a test of the program in a
# child process first, which makes and removes a premature-exit file of its
# own.
ENDS = r"""
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

int childRun() {
  return std::system(("'" + std::string(::testing::internal::GetArgvs()[0]) +
                      "' --gtest_filter=Running.Passes >/dev/null 2>&1").c_str());
}
TEST(Ending, Before) { EXPECT_EQ(childRun(), 0); }
TEST(Ending, ExitsMidway) { std::exit(0); }
TEST(Ending, After) {}
TEST(Ending, AfterAndFails) { FAIL() << "a failure after the exit"; }
"""

RUNS = r"""
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

TEST(Running, Passes) {}
TEST(Running, StartsItselfAgain) {
  const std::string self = ::testing::internal::GetArgvs()[0];
  EXPECT_EQ(std::system(("'" + self + "' --gtest_filter=Running.Passes >/dev/null 2>&1").c_str()), 0);
}
"""

PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(Fake LANGUAGES CXX)
set(KV_BUILD_TESTS ON)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
include("{here}/Kestrelvox.cmake")
kv_test_family(fake_tests ends runs)
add_subdirectory(ends)
add_subdirectory(runs)
"""

RESULT = re.compile(r"Test +#\d+: (\S+) \.+\**\s*(Passed|Failed|Not Run)")


def results(output):
    return dict(RESULT.findall(output))


class RunGtestToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        root = os.path.join(cls.folder.name, "src")
        files = {
            "CMakeLists.txt": PROJECT.format(here=HERE),
            "ends/CMakeLists.txt": "kv_tests(ends SOURCES ends_test.cpp)\n",
            "ends/ends_test.cpp": ENDS,
            "runs/CMakeLists.txt": "kv_tests(runs SOURCES runs_test.cpp)\n",
            "runs/runs_test.cpp": RUNS,
        }
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
        build = os.path.join(cls.folder.name, "build")

        def configure(each_test):
            run = subprocess.run([CMAKE, "-S", root, "-B", build, "-G", "Ninja", f"-DCMAKE_CXX_COMPILER={CXX}",
                                  f"-DKV_CTEST_EACH_TEST={each_test}"], capture_output=True, text=True)
            assert run.returncode == 0, run.stdout + run.stderr

        def ctest(*extra):
            return subprocess.run([CTEST, "--test-dir", build, "--output-on-failure", *extra], capture_output=True,
                                  text=True)

        configure("OFF")
        built = subprocess.run([CMAKE, "--build", build], capture_output=True, text=True)
        assert built.returncode == 0, built.stdout + built.stderr
        cls.folders = ctest("--output-junit", "results.xml")
        cls.runs_verbose = ctest("-R", "^runs$", "-V")
        cls.rerun = subprocess.run([sys.executable, os.path.join(HERE, "rerun_folders.py"), "--build", build,
                                    "--results", os.path.join(build, "results.xml"), "--ctest", CTEST],
                                   capture_output=True, text=True)
        configure("ON")
        cls.each = ctest()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_a_folder_whose_program_exits_midway_fails(self):
        self.assertEqual(results(self.folders.stdout), {"ends": "Failed", "runs": "Passed"},
                         self.folders.stdout)
        self.assertIn("before GoogleTest finished its run", self.folders.stdout)

    def test_a_child_run_leaves_the_parent_run_its_own(self):
        self.assertIn("[  PASSED  ] 2 tests.", self.runs_verbose.stdout)
        self.assertNotIn("premature exit", self.runs_verbose.stdout)

    def test_the_folder_is_run_again_test_by_test(self):
        output = self.rerun.stdout
        self.assertIn("== ends ", output)
        self.assertNotIn("== runs ", output)
        self.assertEqual(results(output), {"Ending.Before": "Passed", "Ending.ExitsMidway": "Failed",
                                           "Ending.After": "Passed", "Ending.AfterAndFails": "Failed"}, output)
        self.assertIn("a failure after the exit", output)
        self.assertEqual(self.rerun.returncode, 1, output + self.rerun.stderr)

    def test_each_test_on_its_own_fails_when_it_exits_midway(self):
        self.assertEqual(results(self.each.stdout), {
            "Ending.Before": "Passed", "Ending.ExitsMidway": "Failed", "Ending.After": "Passed",
            "Ending.AfterAndFails": "Failed", "Running.Passes": "Passed", "Running.StartsItselfAgain": "Passed"},
            self.each.stdout)


if __name__ == "__main__":
    if len(sys.argv) >= 4:
        CMAKE, CXX, CTEST = sys.argv[1], sys.argv[2], sys.argv[3]
        del sys.argv[1:4]
    unittest.main()
