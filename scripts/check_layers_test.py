#!/usr/bin/env python3
"""Tests of check_layers.py: a table of folder edges, and a small src/ tree with a bad include."""
import contextlib
import io
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layers  # noqa: E402

# (from, to, allowed)
EDGES = [
    ("shell", "shell", True),
    ("shell", "common", True),
    ("shell", "platform", True),
    ("shell", "net", True),
    ("shell", "files", True),
    ("files", "shell", True),
    ("live", "net", True),
    ("devices", "net", True),
    ("live", "account", True),
    ("ai", "engines", True),
    ("app", "live", True),
    ("app", "devices", True),
    ("app", "shell", True),
    ("live", "devices", False),
    ("devices", "live", False),
    ("account", "live", False),
    ("engines", "ai", False),
    ("shell", "account", False),
    ("shell", "live", False),
    ("shell", "engines", False),
    ("shell", "devices", False),
    ("shell", "ai", False),
    ("shell", "app", False),
    ("files", "devices", False),
    ("net", "live", False),
    ("net", "devices", False),
    ("net", "shell", False),
    ("platform", "net", False),
    ("common", "platform", False),
    ("live", "app", False),
    ("gadgets", "common", False),  # a folder the table does not know
    ("common", "gadgets", False),
]


class EdgeTable(unittest.TestCase):
    def test_edges(self):
        for src, dst, allowed in EDGES:
            with self.subTest(edge=f"{src} -> {dst}"):
                why = check_layers.edge_problem(src, dst)
                self.assertEqual(why is None, allowed, why)


class Tree(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as d:
            for rel, text in files.items():
                p = Path(d) / rel
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_text(text)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = check_layers.main([d])
            return rc, out.getvalue()

    def test_a_clean_tree_passes(self):
        rc, out = self.run_on({
            "common/result.h": "#pragma once\n",
            "net/ws.h": '#include "common/result.h"\n#include <vector>\n',
            "live/join.cpp": '#include "net/ws.h"\n#include "join.h"\n',
            "devices/render.cpp": '#include "net/ws.h"\n',
        })
        self.assertEqual(rc, 0, out)

    def test_a_sideways_and_an_upward_include_are_named(self):
        rc, out = self.run_on({
            "common/result.h": "#pragma once\n",
            "live/join.h": '#include "common/result.h"\n',
            "devices/render.cpp": '#include "live/join.h"\n',
            "shell/setup.cpp": '  #  include "live/join.h"\n',
        })
        self.assertEqual(rc, 1)
        self.assertIn('src/devices/render.cpp: #include "live/join.h"', out)
        self.assertIn('src/shell/setup.cpp: #include "live/join.h"', out)

    def test_includes_that_name_no_folder_of_src_are_no_edge(self):
        rc, out = self.run_on({
            "shell/a.cpp": '#include "a.h"\n#include "support/helper.h"\n#include <live/x.h>\n',
            "live/x.h": "",
        })
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
