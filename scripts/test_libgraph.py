#!/usr/bin/env python3
"""The include scan of libgraph.py: a production include line of one library ("..." or <...>) that
names a file under another library's src/ is a fault; the other library's include/ and the
includer's own folders, and test folders, are not."""
import contextlib
import io
import os
import shutil
import tempfile
import unittest

import libgraph


def write(root, rel, text=""):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class IncludeScan(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="libgraph_test.")
        self.addCleanup(shutil.rmtree, self.root)
        # low: a face header, a private header, a private header of a capability sub-folder, and
        # a name both its face and its src/ hold.
        write(self.root, "low/include/low.h")
        write(self.root, "low/include/both.h")
        write(self.root, "low/src/both.h")
        write(self.root, "low/src/low_priv.h")
        write(self.root, "low/src/core/low_core.h")
        # high: a private header of its own with a name low's src/ also holds.
        write(self.root, "low/src/dup.h")
        write(self.root, "high/src/dup.h")
        write(self.root, "high/src/core/own_core.h")
        self.dirs = os.path.join(self.root, "dirs.txt")
        with open(self.dirs, "w") as f:
            f.write(f"gw_low {self.root}/low core\n")
            f.write(f"gw_high {self.root}/high core\n")

    def scan(self, rel, line):
        write(self.root, rel, line + "\n")
        found = libgraph.include_reach_ins(libgraph.load_dirs(self.dirs))
        return [(os.path.relpath(p, self.root), n, name, t, o) for p, n, name, t, o in found]

    def test_cases(self):
        cases = [
            # (file, include line, fault expected)
            ("high/src/a.cpp", '#include "low.h"', False),
            ("high/src/a.cpp", '#include "both.h"', False),
            ("high/src/a.cpp", '#include "core/own_core.h"', False),
            ("high/src/a.cpp", '#include "own_core.h"', False),
            ("high/src/core/b.cpp", '#include "dup.h"', False),
            # Angle includes: looked up on the include folders, never beside the includer.
            ("high/src/a.cpp", '#include <low.h>', False),
            ("high/src/a.cpp", '#include <string.h>', False),
            ("high/src/a.cpp", '#include <core/own_core.h>', False),
            ("high/src/a.cpp", '#include <low_priv.h>', True),
            ("high/src/a.cpp", '#include <core/low_core.h>', True),
            ("high/src/a.cpp", ' # include <src/low_priv.h>', True),
            ("high/src/a.cpp", '#include "low_priv.h"', True),
            ("high/src/a.cpp", '#include "core/low_core.h"', True),
            ("high/src/a.cpp", '#include "low_core.h"', True),
            ("high/include/high.h", '  #  include "low_priv.h"', True),
            ("high/src/a.cpp", '#include "../../low/src/low_priv.h"', True),
            ("high/src/a.cpp", '#include "../../low/include/low.h"', False),
            # low has include/: its folder is no include folder, "src/..." names its insides.
            ("high/src/a.cpp", '#include "src/low_priv.h"', True),
            ("high/src/a.cpp", '#include "src/core/low_core.h"', True),
            ("high/src/a.cpp", '#include "src/dup.h"', False),
            ("high/test/a_test.cpp", '#include "low_priv.h"', False),
            ("high/test_host/b_test.cpp", '#include "core/low_core.h"', False),
            ("low/src/b.cpp", '#include "low_priv.h"', False),
            ("low/src/core/c.cpp", '#include "../low_priv.h"', False),
        ]
        for rel, line, fault in cases:
            with self.subTest(file=rel, line=line):
                found = self.scan(rel, line)
                os.remove(os.path.join(self.root, rel))
                if fault:
                    self.assertEqual(len(found), 1, found)
                    self.assertEqual(found[0][0], rel)
                    self.assertEqual(found[0][1], 1)
                    self.assertEqual(found[0][3:], ("gw_high", "gw_low"))
                else:
                    self.assertEqual(found, [])

    def test_angle_include_resolved_against_an_include_folder(self):
        # mid has include/: a path that climbs out of it into another library's src/ compiles
        # with either form of include and is a reach-in with both; the way into a face is not.
        write(self.root, "mid/include/mid.h")
        write(self.root, "mid/src/mid_priv.h")
        with open(self.dirs, "a") as f:
            f.write(f"gw_mid {self.root}/mid\n")
        cases = [
            ('#include <../../low/src/low_priv.h>', [("gw_mid", "gw_low")]),
            ('#include "../../low/src/low_priv.h"', [("gw_mid", "gw_low")]),
            ('#include <../../low/src/core/low_core.h>', [("gw_mid", "gw_low")]),
            ('#include <../../low/include/low.h>', []),
            ('#include <../src/mid_priv.h>', []),
            ('#include <mid.h>', []),
        ]
        for line, faults in cases:
            with self.subTest(line=line):
                self.assertEqual([f[3:] for f in self.scan("mid/include/mid_x.h", line)], faults)
        # Beside the includer does not count for <...>: a name next to the header, but on no
        # include folder, is found only in low's src/.
        write(self.root, "mid/include/sub/low_priv.h")
        self.assertEqual([f[3:] for f in self.scan("mid/include/sub/x.h", '#include <low_priv.h>')],
                         [("gw_mid", "gw_low")])
        self.assertEqual(self.scan("mid/include/sub/x.h", '#include "low_priv.h"'), [])

    def test_nested_library_owns_its_files(self):
        # A library inside another's folder: its files are its own, not the outer one's.
        write(self.root, "high/inner/src/inner_priv.h")
        write(self.root, "high/inner/src/i.cpp", '#include "inner_priv.h"\n')
        with open(self.dirs, "a") as f:
            f.write(f"gw_inner {self.root}/high/inner\n")
        self.assertEqual(self.scan("high/src/a.cpp", '#include "low.h"'), [])
        found = self.scan("high/src/a.cpp", '#include "inner_priv.h"')
        self.assertEqual([f[3:] for f in found], [("gw_high", "gw_inner")])
        # high has no include/, so its folder is a face, and through it the inner library's src/.
        os.remove(os.path.join(self.root, "high/src/a.cpp"))
        found = self.scan("low/src/b.cpp", '#include "inner/src/inner_priv.h"')
        self.assertEqual([f[3:] for f in found], [("gw_low", "gw_inner")])
        os.remove(os.path.join(self.root, "low/src/b.cpp"))
        found = self.scan("high/src/a.cpp", '#include "inner/src/inner_priv.h"')
        self.assertEqual([f[3:] for f in found], [("gw_high", "gw_inner")])

    def test_folder_of_a_library_without_include_is_its_face_not_its_src(self):
        # plain has no include/: its folder is its face, and "src/..." through it is a reach-in.
        write(self.root, "plain/plain.h")
        write(self.root, "plain/src/plain_priv.h")
        with open(self.dirs, "a") as f:
            f.write(f"gw_plain {self.root}/plain\n")
        cases = [
            ('#include "plain.h"', []),
            ('#include "src/plain_priv.h"', [("gw_high", "gw_plain")]),
            ('#include "plain_priv.h"', [("gw_high", "gw_plain")]),
        ]
        for line, faults in cases:
            with self.subTest(line=line):
                self.assertEqual([f[3:] for f in self.scan("high/src/a.cpp", line)], faults)

    def test_main_fails_on_a_reach_in(self):
        write(self.root, "high/src/a.cpp", '#include "low_priv.h"\n')
        libs = os.path.join(self.root, "libs.txt")
        ranks = os.path.join(self.root, "ranks.txt")
        with open(libs, "w") as f:
            f.write("")
        with open(ranks, "w") as f:
            f.write("gw_low\ngw_high\n")
        self.assertEqual(libgraph.main(["libgraph.py", libs, ranks]), 0)
        self.assertEqual(libgraph.main(["libgraph.py", libs, ranks, "--includes", self.dirs]), 1)
        os.remove(os.path.join(self.root, "high/src/a.cpp"))
        self.assertEqual(libgraph.main(["libgraph.py", libs, ranks, "--includes", self.dirs]), 0)
        # The angle form fails the check too, and its line is named as written.
        write(self.root, "high/src/a.cpp", '#include <../../low/src/low_priv.h>\n')
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(libgraph.main(["libgraph.py", libs, ranks, "--includes", self.dirs]), 1)
        self.assertIn("include reaches into gw_low's src/: high/src/a.cpp:1: #include <../../low/src/low_priv.h> "
                      "(gw_high)", out.getvalue())


if __name__ == "__main__":
    unittest.main()
