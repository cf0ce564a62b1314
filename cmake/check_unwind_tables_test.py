#!/usr/bin/env python3
"""Runs check_unwind_tables.py on small programs assembled here.

Usage: check_unwind_tables_test.py CC READELF
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CC = "cc"
READELF = "readelf"

MAIN = """
\t.text
\t.globl\tmain
\t.type\tmain, @function
main:
\t.cfi_startproc
\txorl\t%eax, %eax
\tret
\t.cfi_endproc
\t.size\tmain, .-main
\t.section\t.note.GNU-stack,"",@progbits
"""

# What GCC writes for a cold part left empty: an unwind entry around no code,
# starting where the next function starts.
EMPTY_COLD_PART = """
\t.text
\t.type\tmain.cold, @function
main.cold:
\t.cfi_startproc
\t.cfi_endproc
\t.size\tmain.cold, 0
""" + MAIN

NO_UNWIND_ENTRY = """
\t.text
\t.globl\tmain
main:
\txorl\t%eax, %eax
\tret
\t.section\t.note.GNU-stack,"",@progbits
"""


class UnwindTables(unittest.TestCase):
    def build(self, source, link):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        assembly = os.path.join(folder.name, "program.s")
        with open(assembly, "w") as out:
            out.write(source)
        output = os.path.join(folder.name, "program" if link else "program.o")
        subprocess.run([CC] + ([] if link else ["-c"]) + [assembly, "-o", output], check=True)
        return output

    def check(self, *files):
        return subprocess.run([sys.executable, os.path.join(HERE, "check_unwind_tables.py"), "--readelf", READELF,
                               *files], capture_output=True, text=True)

    def test_a_program_whose_entries_all_cover_code_passes(self):
        result = self.check(self.build(MAIN, link=True), self.build(MAIN, link=False))
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_an_empty_entry_fails_and_names_its_function(self):
        clean = self.build(MAIN, link=True)
        result = self.check(clean, self.build(EMPTY_COLD_PART, link=False))
        self.assertEqual(result.returncode, 1)
        self.assertIn("1 unwind entries of length zero", result.stdout)
        self.assertIn("main.cold", result.stdout)
        self.assertNotIn(clean + ":", result.stdout)

    def test_a_file_without_entries_fails(self):
        result = self.check(self.build(NO_UNWIND_ENTRY, link=False))
        self.assertEqual(result.returncode, 1)
        self.assertIn("no unwind entry read", result.stdout)


if __name__ == "__main__":
    CC, READELF = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
