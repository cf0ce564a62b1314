#!/usr/bin/env python3
"""Runs the layer check on small fake trees."""

import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

TABLE = """
# a comment
low/fft -> low
mid -> low
top -> mid
tools/** -> **
test_support/** -> **
"""


class LayerCheck(unittest.TestCase):
    def tree(self, files, table=TABLE):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        for name, text in files.items():
            path = os.path.join(folder.name, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(textwrap.dedent(text))
        table_path = os.path.join(folder.name, "layers.txt")
        with open(table_path, "w", encoding="utf-8") as file:
            file.write(table)
        return folder.name, table_path

    def test_allowed_edges_pass(self):
        root, table = self.tree({
            "low/a.h": "#pragma once\n",
            "low/fft/f.h": '#include "low/a.h"\n',
            "mid/m.cpp": '#include "mid/m.h"\n#include "low/a.h"\n#include "m.h"\n#include <vector>\n',
            "mid/m.h": "#include <nlohmann/json.hpp>\n#include \"curl/curl.h\"\n",
            "mid/m_test.cpp": '#include "test_support/ml/x.h"\n',
            "test_support/ml/x.h": '#include "top/t.h"\n',
            "tools/deep/bench.cpp": '#include "top/t.h"\n',
            "top/t.h": '#include "mid/m.h"\n',
        })
        self.assertEqual(check_layers.check(root, table), [])

    def test_forbidden_includes_are_named_with_file_and_line(self):
        cases = [
            ("upward", "low/a.cpp", '#include <vector>\n\n#include "mid/m.h"\n', 3, "low -> mid"),
            ("not transitive", "top/t.cpp", '#include "low/a.h"\n', 1, "top -> low"),
            ("subfolder is its own folder", "low/a.cpp", '// x\n#include "low/fft/f.h"\n', 2, "low -> low/fft"),
            ("production file into test support", "mid/m.cpp", '#include "test_support/ml/x.h"\n', 1,
             "mid -> test_support/ml"),
            ("angle brackets", "low/b.cpp", "#include <top/t.h>\n", 1, "low -> top"),
        ]
        for name, file, text, line, edge in cases:
            with self.subTest(name):
                root, table = self.tree({file: text, "low/a.h": "", "mid/m.h": "", "top/t.h": "",
                                         "low/fft/f.h": "", "test_support/ml/x.h": ""})
                problems = check_layers.check(root, table)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f"{file}:{line}: "), problems[0])
                self.assertIn(edge, problems[0])

    def test_main_exits_non_zero_on_a_planted_include(self):
        root, table = self.tree({"low/a.h": '#include "top/t.h"\n', "top/t.h": ""})
        self.assertEqual(check_layers.main(["--root", root, "--table", table]), 1)
        os.remove(os.path.join(root, "low/a.h"))
        self.assertEqual(check_layers.main(["--root", root, "--table", table]), 0)

    def test_a_cycle_in_the_table_is_refused(self):
        root, table = self.tree({"low/a.h": ""}, TABLE + "low -> top\n")
        problems = check_layers.check(root, table)
        self.assertEqual(len(problems), 1)
        self.assertIn("cycle", problems[0])

    def test_a_malformed_line_is_refused(self):
        root, table = self.tree({"low/a.h": ""}, TABLE + "low top\n")
        with self.assertRaises(check_layers.TableError):
            check_layers.check(root, table)


if __name__ == "__main__":
    unittest.main()
