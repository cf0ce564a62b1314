#!/usr/bin/env python3
"""Configures and builds small fake projects with cmake/Kestrelvox.cmake.

Usage: build_rules_test.py CMAKE CXX_COMPILER

Checks that a production library linking a test-support library (directly or
through another library) stops the configuration, naming the target, and
that a library cannot include a header of a folder it does not link.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKE = "cmake"
CXX = "c++"


class BuildRules(unittest.TestCase):
    def project(self, mid_deps, other_deps="", mid_source='#include "low/low.h"\nint mid() { return low(); }\n'):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        root = os.path.join(folder.name, "src")
        files = {
            "CMakeLists.txt": (
                "cmake_minimum_required(VERSION 3.25)\n"
                "project(Fake LANGUAGES CXX)\n"
                f'include("{HERE}/Kestrelvox.cmake")\n'
                "foreach(dir low test_support/fake other mid)\n  add_subdirectory(${dir})\nendforeach()\n"
                "kv_refuse_test_support_in_production()\n"),
            "low/CMakeLists.txt": "kv_library(low SOURCES low.cpp)\n",
            "low/low.h": "#pragma once\nint low();\n",
            "low/low.cpp": '#include "low/low.h"\nint low() { return 1; }\n',
            "test_support/fake/CMakeLists.txt": "kv_library(test_support_fake SOURCES fake.cpp DEPS low)\n",
            "test_support/fake/fake.h": "#pragma once\nint fake();\n",
            "test_support/fake/fake.cpp": '#include "test_support/fake/fake.h"\nint fake() { return 2; }\n',
            "other/CMakeLists.txt": f"kv_library(other SOURCES other.cpp DEPS {other_deps})\n",
            "other/other.cpp": "int other() { return 3; }\n",
            "mid/CMakeLists.txt": f"kv_library(mid SOURCES mid.cpp DEPS {mid_deps})\n",
            "mid/mid.cpp": mid_source,
        }
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
        build = os.path.join(folder.name, "build")
        configure = subprocess.run([CMAKE, "-S", root, "-B", build, f"-DCMAKE_CXX_COMPILER={CXX}"],
                                   capture_output=True, text=True)
        return configure, build

    def build(self, build, target):
        return subprocess.run([CMAKE, "--build", build, "--target", target], capture_output=True, text=True)

    def test_production_target_linking_test_support_is_refused(self):
        # `other` links test support itself, and `mid` reaches it through `other`.
        configure, _ = self.project("low other", other_deps="test_support_fake")
        self.assertNotEqual(configure.returncode, 0)
        self.assertIn("other links test_support_fake", configure.stderr)
        self.assertIn("mid links test_support_fake (through other)", configure.stderr)

    def test_a_target_sees_the_folders_it_links_and_no_others(self):
        configure, build = self.project("low")
        self.assertEqual(configure.returncode, 0, configure.stderr)
        linked = self.build(build, "mid")
        self.assertEqual(linked.returncode, 0, linked.stdout + linked.stderr)

        configure, build = self.project("", mid_source='#include "low/low.h"\nint mid() { return 0; }\n')
        self.assertEqual(configure.returncode, 0, configure.stderr)
        unlinked = self.build(build, "mid")
        self.assertNotEqual(unlinked.returncode, 0)
        self.assertIn("low/low.h", unlinked.stdout + unlinked.stderr)


if __name__ == "__main__":
    if len(sys.argv) >= 3:
        CMAKE, CXX = sys.argv[1], sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
