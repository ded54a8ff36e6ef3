#!/usr/bin/env python3
"""Tests of check_includes.py: the rule semantics, the project's own rules, and whole runs
over small trees written by the tests."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import check_includes  # noqa: E402


def allowed(rules, path, include):
    rule = check_includes.judge(rules, path, include)
    return rule is not None and rule.allow


class RuleSemanticsTest(unittest.TestCase):
    RULES = """
        # a comment line
        @tests = *_test.cpp testing/
        *          -testing/
        @tests     +testing/
        low/       +low/            # trailing comment
        high/      +high/ +low/ -low/secret/
        high/inner/ +low/secret/
        high/*.h   -low/
        pkg/**/x.cpp +low/
        late/      +low/ -low/
    """

    CASES = [
        # (including file, include, allowed)
        ("low/a.cpp", "low/b.h", True),
        ("low/a.cpp", "high/b.h", False),  # no rule covers it: refused
        ("low/a.cpp", "other/b.h", False),
        ("low/a.cpp", "testing/t.h", False),
        ("low/a_test.cpp", "testing/t.h", True),  # file pattern in any folder
        ("low/deep/a_test.cpp", "testing/t.h", True),
        ("low/a_test.h", "testing/t.h", False),
        ("testing/w.h", "testing/t.h", True),
        ("testing/w.h", "low/b.h", False),
        ("high/a.cpp", "low/b.h", True),
        ("high/a.cpp", "low/secret/s.h", False),  # longer prefix wins over +low/
        ("high/inner/a.cpp", "low/secret/s.h", True),  # and a longer one again
        ("high/a.h", "low/b.h", False),  # "*" stays within one folder
        ("high/sub/a.h", "low/b.h", True),
        ("pkg/x.cpp", "low/b.h", False),  # "**/" needs a folder in between
        ("pkg/a/b/x.cpp", "low/b.h", True),
        ("late/a.cpp", "low/b.h", False),  # equally long: the later rule wins
        ("lowish/a.cpp", "low/b.h", False),  # "low/" is a folder, not a name prefix
        ("high/a.cpp", "lowish/b.h", False),
    ]

    def test_cases(self):
        rules = check_includes.parse_rules(self.RULES)
        for path, include, expected in self.CASES:
            with self.subTest(path=path, include=include):
                self.assertEqual(allowed(rules, path, include), expected)

    def test_malformed_rules_name_their_line(self):
        cases = [
            ("low/ low/", "include_rules:1"),
            ("low/", "include_rules:1"),
            ("\n@g = ", "include_rules:2"),
            ("\n\nlow/ +x -", "include_rules:3"),
            ("@undefined +low/", "include_rules:1"),
            ("g = low/", "include_rules:1"),
        ]
        for text, origin in cases:
            with self.subTest(text=text):
                with self.assertRaises(check_includes.RulesError) as ctx:
                    check_includes.parse_rules(text)
                self.assertIn(origin, str(ctx.exception))


class ProjectRulesTest(unittest.TestCase):
    """The directions the project's include_rules must keep."""

    CASES = [
        ("quorlib/events/verify.cpp", "quorlib/util/canonical.h", True),
        ("quorlib/events/verify.cpp", "quorapp/client_backend/client_backend.h", False),
        ("quorlib/events/verify.cpp", "quorappglue/glue/envelope.h", False),
        ("quorlib/events/verify.cpp", "testing/testbackend.h", False),
        ("quorlib/events/membership_test_world.h", "testing/verdict.h", False),
        ("quorlib/events/verify_test.cpp", "testing/testbackend.h", True),
        ("quorlib/events/verify_test.cpp", "quorapp/types/types.h", False),
        ("keyring/keyring.cpp", "wincred/credential.h", True),
        ("wincred/credential.cpp", "keyring/keyring.h", False),
        ("keyring/keyring.cpp", "quorapp/storage/storage.h", False),
        ("quorapp/client_backend/x.cpp", "quorlib/events/event.h", True),
        ("quorapp/client_backend/x.cpp", "keyring/keyring.h", True),
        ("quorapp/client_backend/x.cpp", "quorappglue/glue/envelope.h", False),
        ("quorapp/dbutil/test_support.h", "testing/log_capture.h", False),
        ("quorapp/dbutil/dbutil_test.cpp", "testing/log_capture.h", True),
        ("quorappglue/glue/envelope.cpp", "quorlib/util/canonical.h", True),
        ("quorappglue/glue/envelope.cpp", "quorapp/client_backend/client_backend.h", False),
        ("quorappglue/glue/envelope.cpp", "quorapp/types/types.h", False),
        ("quorappglue/main.cpp", "testing/http_test_client.h", False),
        ("quorappglue/process_test.cpp", "testing/http_test_client.h", True),
        ("testing/store/backend_fixture.h", "quorapp/client_backend/client_backend.h", True),
        ("testing/events/membership_test_world.h", "testing/testbackend.h", True),
        ("bench/rpc_bench.cpp", "quorappglue/glue/envelope.h", True),
        ("bench/events_bench.cpp", "testing/testbackend.h", True),
        ("fuzz/fuzz_store_container.cpp", "quorapp/client_backend/client_backend.h", True),
        ("newpkg/a.cpp", "quorlib/util/canonical.h", False),  # a new folder adds its line
        # The application object sits on top of quorapp/: it includes every layer below it,
        # none of them includes it.
        ("quorapp/app/app.cpp", "quorapp/dispatch/dispatcher.h", True),
        ("quorapp/app/orgs/new_org.cpp", "quorapp/app/app_impl.h", True),
        ("quorapp/app/orgs/new_org.cpp", "quorapp/app/messages/send_message.h", True),
        ("quorapp/app/orgs/org_ops_test.cpp", "testing/app/app_fixture.h", True),
        ("quorapp/app/app.cpp", "quorappglue/glue/envelope.h", False),
        ("quorapp/dispatch/dispatcher.cpp", "quorapp/app/app.h", False),
        ("quorapp/client_backend/client_backend.h", "quorapp/app/requests.h", False),
        ("quorapp/dispatch/dispatcher_test.cpp", "quorapp/app/app.h", False),
        ("quorapp/download/download_manager.cpp", "quorapp/app/attachments/transfer_ops.h", False),
        # The arrow between the dispatcher and the download manager runs one way.
        ("quorapp/dispatch/dispatcher_internal.h", "quorapp/download/download_manager.h", True),
        ("quorapp/download/download_manager.cpp", "quorapp/dispatch/requests.h", False),
        ("quorapp/download/download_step.h", "quorapp/dispatch/request_pool.h", False),
        ("quorapp/download/download_test.cpp", "quorapp/dispatch/request_pool.h", True),
        ("quorapp/download/download_test.cpp", "quorapp/app/attachments/transfer_ops.h", True),
        ("quorapp/download/download_test.cpp", "quorapp/app/app.h", False),
        # The RPC front reaches the application object through app.h alone.
        ("quorappglue/main.cpp", "quorapp/app/app.h", True),
        ("quorappglue/glue/session_registry.h", "quorapp/app/app.h", True),
        ("quorappglue/glue/session_registry.h", "quorapp/app/app_impl.h", False),
        ("quorappglue/glue/peer_methods.cpp", "quorapp/app/identity/verification.h", False),
        ("quorappglue/glue/envelope_test.cpp", "quorapp/app/requests.h", False),
        # Test support, benchmarks and fuzz targets may include the application object.
        ("testing/app/app_fixture.h", "quorapp/app/app_impl.h", True),
        ("bench/app_harness.h", "quorapp/app/orgs/membership.h", True),
        ("fuzz/fuzz_store_container.cpp", "quorapp/app/app.h", True),
    ]

    def test_directions(self):
        with open(os.path.join(TOP, "include_rules"), encoding="utf-8") as f:
            rules = check_includes.parse_rules(f.read())
        for path, include, expected in self.CASES:
            with self.subTest(path=path, include=include):
                self.assertEqual(allowed(rules, path, include), expected)


class ProjectTreeTest(unittest.TestCase):
    """The script over a small tree laid out as the project is, judged by the project's own
    include_rules: an include planted against the layering fails the run."""

    def run_tree(self, files):
        with open(os.path.join(TOP, "include_rules"), encoding="utf-8") as f:
            rules = f.read()
        with tempfile.TemporaryDirectory() as root:
            for path, text in {"include_rules": rules, **files}.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            run = subprocess.run(
                [sys.executable, os.path.join(HERE, "check_includes.py"), "--root", root],
                capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout, run.stderr

    CLEAN = {
        "quorapp/app/app.h": "#pragma once\n",
        "quorapp/app/app.cpp": '#include "quorapp/app/app.h"\n#include "quorapp/dispatch/requests.h"\n',
        "quorapp/app/attachments/transfer_ops.cpp":
            '#include "quorapp/app/app.h"\n#include "quorapp/dispatch/request_pool.h"\n'
            '#include "quorapp/download/download_manager.h"\n',
        "quorapp/dispatch/requests.h": "#pragma once\n",
        "quorapp/dispatch/request_pool.h": "#pragma once\n",
        "quorapp/dispatch/dispatcher_internal.h":
            '#pragma once\n#include "quorapp/download/download_manager.h"\n',
        "quorapp/download/download_manager.h": "#pragma once\n",
        "quorappglue/main.cpp": '#include "quorapp/app/app.h"\n',
    }

    def test_the_layered_tree_passes(self):
        code, out, err = self.run_tree(self.CLEAN)
        self.assertEqual((code, out), (0, ""), err)

    def test_planted_includes_against_the_layering_fail(self):
        plants = [
            # (file, its text, the start of the line the script must print)
            ("quorapp/dispatch/x.cpp", '#include "quorapp/dispatch/requests.h"\n'
             '#include "quorapp/app/app.h"\n',
             'quorapp/dispatch/x.cpp:2: #include "quorapp/app/app.h" (refused by include_rules:'),
            ("quorapp/download/download_manager.cpp", '#include "quorapp/download/download_manager.h"\n'
             '#include "quorapp/dispatch/request_pool.h"\n',
             'quorapp/download/download_manager.cpp:2: #include "quorapp/dispatch/request_pool.h" '
             '(refused by include_rules:'),
            ("quorapp/download/transfer_ops.cpp", '#include "quorapp/app/attachments/transfer_ops.h"\n',
             'quorapp/download/transfer_ops.cpp:1: #include "quorapp/app/attachments/transfer_ops.h" '
             '(refused by include_rules:'),
            ("quorappglue/glue/x.cpp", '#include "quorapp/app/app_impl.h"\n',
             'quorappglue/glue/x.cpp:1: #include "quorapp/app/app_impl.h" (refused by include_rules:'),
            # Both compile in a file under quorapp/dispatch/: a path that climbs back out of
            # an allowed folder, and a project path in angle brackets.
            ("quorapp/dispatch/y.cpp", '#include "quorapp/dispatch/../app/wrapped.h"\n',
             'quorapp/dispatch/y.cpp:1: #include "quorapp/dispatch/../app/wrapped.h" '
             '(refused by include_rules:'),
            ("quorapp/dispatch/z.cpp", '#include <vector>\n#include <quorapp/app/secret_names.h>\n',
             'quorapp/dispatch/z.cpp:2: #include <quorapp/app/secret_names.h> (refused by include_rules:'),
        ]
        for path, text, expected in plants:
            with self.subTest(path=path):
                code, out, err = self.run_tree({**self.CLEAN, path: text})
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                self.assertTrue(lines[0].startswith(expected), lines[0])
                self.assertIn("1 include(s)", err)


class WholeRunTest(unittest.TestCase):
    """The script run as scripts/test.sh runs it, over a tree made here."""

    RULES = """
        @tests = *_test.cpp testing/
        *        -testing/
        @tests   +testing/
        lib/     +lib/
        app/     +app/ +lib/
        testing/ +lib/ +app/
    """

    CLEAN = {
        "include_rules": RULES,
        "lib/a.h": '#pragma once\n#include <vector>\n#include "lib/b.h"\n',
        "lib/b.h": "#pragma once\n",
        "lib/a_test.cpp": '#include "lib/a.h"\n#include "testing/t.h"\n',
        "app/main.cpp": '#include "app/x.h"\n#include "lib/a.h"\n#include <app/y.h>\n',
        "app/x.h": "#pragma once\n",
        "testing/t.h": '#pragma once\n#include "app/x.h"\n',
        # Not sources: never read.
        "lib/notes.txt": '#include "app/x.h"\n',
        "build/gen/g.cpp": '#include "testing/t.h"\n',
        ".hidden/h.cpp": '#include "testing/t.h"\n',
    }

    def run_tree(self, files, *args):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            run = subprocess.run(
                [sys.executable, os.path.join(HERE, "check_includes.py"), "--root", root,
                 *(a.format(root=root) for a in args)],
                capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout, run.stderr

    def test_clean_tree_passes(self):
        code, out, err = self.run_tree(self.CLEAN)
        self.assertEqual((code, out), (0, ""), err)

    def test_planted_wrong_way_includes_are_named(self):
        plants = [
            # (file, its text, the line the script must print)
            ("lib/c.cpp", '// lower layer\n#include "lib/a.h"\n#include "app/x.h"\n',
             'lib/c.cpp:3: #include "app/x.h" (no rule allows it)'),
            ("lib/support.h", '#pragma once\n#include "testing/t.h"\n',
             'lib/support.h:2: #include "testing/t.h" (refused by include_rules:3: * -testing/)'),
            ("app/sub/d.cpp", '  #  include "../../lib/../testing/t.h"\n',
             'app/sub/d.cpp:1: #include "../../lib/../testing/t.h" (refused by '
             'include_rules:3: * -testing/)'),
            ("lib/e.cpp", '#include "../app/x.h"\n',
             'lib/e.cpp:1: #include "../app/x.h" (no rule allows it)'),
            # Every path is normalised, not only one that starts with ".".
            ("lib/f.cpp", '#include "lib/../app/x.h"\n',
             'lib/f.cpp:1: #include "lib/../app/x.h" (no rule allows it)'),
            # A project path in angle brackets is judged as a quoted one (searched from the
            # top only); other angle-bracket includes are not.
            ("lib/g.cpp", '#include <vector>\n#include <gtest/gtest.h>\n#include <app/x.h>\n',
             'lib/g.cpp:3: #include <app/x.h> (no rule allows it)'),
            ("lib/h.cpp", '#include <lib/../testing/t.h>\n',
             'lib/h.cpp:1: #include <lib/../testing/t.h> (refused by include_rules:3: * -testing/)'),
        ]
        for path, text, expected in plants:
            with self.subTest(path=path):
                code, out, err = self.run_tree({**self.CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [expected])
                self.assertIn("1 include(s)", err)

    def test_every_violation_is_listed(self):
        files = {**self.CLEAN,
                 "lib/c.cpp": '#include "app/x.h"\n#include "testing/t.h"\n',
                 "app/d.cpp": '#include "testing/t.h"\n'}
        code, out, _ = self.run_tree(files)
        self.assertEqual(code, 1)
        self.assertEqual([line.split(" (")[0] for line in out.splitlines()], [
            'app/d.cpp:1: #include "testing/t.h"',
            'lib/c.cpp:1: #include "app/x.h"',
            'lib/c.cpp:2: #include "testing/t.h"',
        ])

    def test_only_the_named_files_when_given(self):
        files = {**self.CLEAN, "lib/c.cpp": '#include "app/x.h"\n',
                 "app/d.cpp": '#include "testing/t.h"\n'}
        code, out, _ = self.run_tree(files, "{root}/app/d.cpp", "{root}/lib/a.h")
        self.assertEqual(code, 1)
        self.assertEqual([line.split(" (")[0] for line in out.splitlines()],
                         ['app/d.cpp:1: #include "testing/t.h"'])
        code, out, _ = self.run_tree(files, "{root}/lib/a.h")
        self.assertEqual((code, out), (0, ""))

    def test_unreadable_rules_exit_2(self):
        for rules in ["lib/ lib/\n", None]:
            with self.subTest(rules=rules):
                files = dict(self.CLEAN)
                if rules is None:
                    del files["include_rules"]
                else:
                    files["include_rules"] = rules
                code, out, err = self.run_tree(files)
                self.assertEqual((code, out), (2, ""))
                self.assertIn("check_includes:", err)


if __name__ == "__main__":
    unittest.main()
