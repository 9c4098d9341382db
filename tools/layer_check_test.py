#!/usr/bin/env python3
"""tools/layer_check on small trees: one allowed and one refused arrow of each kind."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layer_check")

TABLE = """# Architecture

```layers
util:
nextboot/low: util
nextboot/mid: nextboot/low
nextboot/side: util
nextboot: nextboot/mid nextboot/side
cmd/tool: nextboot
bench: cmd/tool
```
"""

# One file per arrow; the comment says whether the check lets it through.
TREE = {
    "util/fd.h": "",
    "nextboot/low/low.h": '#include "util/fd.h"\n',  # allowed: a row's own list
    "nextboot/low/internal/detail.h": "",
    "nextboot/low/low.cc": '#include "nextboot/low/internal/detail.h"\n',  # allowed: own internal
    "nextboot/low/low_test.cc": '#include "tests/helper.h"\n',  # allowed: a test, tests/
    "nextboot/low/low_fuzz.cc": '#include "nextboot/low/low.h"\n#include "fmt/format.h"\n',  # allowed; not ours
    "nextboot/low/up.cc": '#include "nextboot/mid/mid.h"\n',  # refused: upward
    "nextboot/low/helper_user.cc": '#include "tests/helper.h"\n',  # refused: not a test
    "nextboot/low/record_test.cc": '#include "nextboot/record.h"\n',  # refused: a test above its row
    "nextboot/mid/mid.h": '#include "util/fd.h"\n',  # allowed: transitive
    "nextboot/mid/sideways.cc": '#include "nextboot/side/side.h"\n',  # refused: a sibling not listed
    "nextboot/mid/peek.cc": '#include "nextboot/low/internal/detail.h"\n',  # refused: another's internal
    "nextboot/side/side.h": "",
    "nextboot/record.h": '#include "nextboot/mid/mid.h"\n#include "nextboot/side/side.h"\n',  # allowed
    "nextboot/record.cc": '#include "nextboot/low/low.h"\n  #  include "cmd/tool/main.h"\n',  # refused 2nd
    "nextboot/extra/new.h": '#include "util/fd.h"\n',  # allowed: nextboot/'s, the longest row
    "cmd/tool/main.h": '#include "nextboot/record.h"\n',
    "bench/bench.cc": '#include "cmd/tool/main.h"\n#include "tests/helper.h"\n',  # refused 2nd
    "tests/helper.h": '#include "nextboot/record.h"\n#include "bench/x.h"\n',  # allowed: anything
    "tests/e2e_test.cc": '#include "nextboot/low/internal/detail.h"\n',  # refused: internal
}

REFUSED = [
    'bench/bench.cc:2: #include "tests/helper.h": bench/ -> tests/: only tests include the test helpers',
    'nextboot/low/helper_user.cc:1: #include "tests/helper.h": nextboot/low/ -> tests/: only tests include the test helpers',
    'nextboot/low/record_test.cc:1: #include "nextboot/record.h": nextboot/low/ -> nextboot/: against the order (a test follows its folder\'s row)',
    'nextboot/low/up.cc:1: #include "nextboot/mid/mid.h": nextboot/low/ -> nextboot/mid/: against the order',
    'nextboot/mid/peek.cc:1: #include "nextboot/low/internal/detail.h": nextboot/mid/ -> nextboot/low/: nextboot/low/internal/ is for nextboot/low/ only',
    'nextboot/mid/sideways.cc:1: #include "nextboot/side/side.h": nextboot/mid/ -> nextboot/side/: against the order',
    'nextboot/record.cc:2: #include "cmd/tool/main.h": nextboot/ -> cmd/tool/: against the order',
    'tests/e2e_test.cc:1: #include "nextboot/low/internal/detail.h": tests/ -> nextboot/low/: nextboot/low/internal/ is for nextboot/low/ only',
]


def write(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run(files):
    with tempfile.TemporaryDirectory() as root:
        write(root, files)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines(), done.stderr


class LayerCheck(unittest.TestCase):
    def test_each_kind_of_arrow(self):
        code, out, err = run({"docs/architecture.md": TABLE, **TREE})
        self.assertEqual(out, REFUSED)
        self.assertEqual(code, 1)
        self.assertIn("8 include(s) against the folder order", err)

    def test_a_tree_that_keeps_the_order_passes(self):
        allowed = {p: t for p, t in TREE.items() if not any(r.startswith(p + ":") for r in REFUSED)}
        allowed["nextboot/record.cc"] = '#include "nextboot/low/low.h"\n'
        allowed["bench/bench.cc"] = '#include "cmd/tool/main.h"\n'
        code, out, err = run({"docs/architecture.md": TABLE, **allowed})
        self.assertEqual((code, out, err), (0, [], ""))

    def test_a_folder_outside_every_row(self):
        code, out, _ = run({"docs/architecture.md": TABLE, "cmd/other/x.h": '#include "util/fd.h"\n',
                            "util/fd.h": "", "cmd/tool/y.h": '#include "cmd/other/x.h"\n'})
        self.assertEqual(out, [
            'cmd/other/x.h:1: #include "util/fd.h": cmd/other/ -> util/: cmd/other/ has no row in the layers table',
            'cmd/tool/y.h:1: #include "cmd/other/x.h": cmd/tool/ -> cmd/other/: cmd/other/ has no row in the layers table',
        ])
        self.assertEqual(code, 1)

    def test_a_table_that_cannot_hold(self):
        cases = [
            ("no block", "# Architecture\n", "no ```layers block"),
            ("unknown folder", "```layers\nutil: lib\n```\n", "util names lib, which has no row"),
            ("cycle", "```layers\nutil: bench\nbench: util\n```\n", "the layers form a cycle: util -> bench -> util"),
            ("two rows", "```layers\nutil:\nutil:\n```\n", "util has two rows"),
        ]
        for name, doc, text in cases:
            with self.subTest(name):
                code, out, err = run({"docs/architecture.md": doc})
                self.assertEqual(code, 2)
                self.assertEqual(out, [])
                self.assertIn(text, err)


if __name__ == "__main__":
    unittest.main()
