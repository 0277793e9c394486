#!/usr/bin/env python3
"""The path check itself, run on small commands in a made-up checkout (root/tree, its build folder
root/tree/build, a folder root/beside next to it): what it must refuse and what it must let pass."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_paths.py")


@unittest.skipIf(shutil.which("strace") is None, "strace is not installed (scripts/setup installs it)")
class CheckPathsTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="qlx-check-paths-test-"))
        self.tree = os.path.join(self.root, "tree")
        self.build = os.path.join(self.tree, "build")
        os.makedirs(self.build)
        os.makedirs(os.path.join(self.root, "beside"))
        for name in ("tree/fixture", "beside/fixture"):
            with open(os.path.join(self.root, name), "w") as f:
                f.write("x\n")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def check(self, script):
        done = subprocess.run([sys.executable, CHECK, "--source", self.tree, "--build", self.build, "--",
                               "sh", "-c", script], cwd=self.build, capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_places_outside_are_refused(self):
        cases = [
            ("a fixture beside the checkout", "cat %s/beside/fixture" % self.root, "beside/fixture"),
            ("the same by a relative path", "cat ../../beside/fixture", "beside/fixture"),
            ("after changing folder", "cd .. && cd .. && cat beside/fixture", "beside/fixture"),
            ("a missing one", "cat ../../elsewhere/corpus/x.properties", "elsewhere/corpus"),
            ("listing the parent", "ls %s" % self.root, self.root),
            ("the machine's data folder", "cat /var/lib/zorvel/quillane/qlx.properties",
             "/var/lib/zorvel/quillane/qlx.properties"),
            ("the shared temporary folder", "mkdir /tmp/qlx-check-paths-probe-$$ && rmdir /tmp/qlx-check-paths-probe-$$",
             "/tmp/qlx-check-paths-probe-"),
            ("a child's child", "sh -c 'cat %s/beside/fixture'" % self.root, "beside/fixture"),
        ]
        for what, script, refused in cases:
            with self.subTest(what):
                rc, out = self.check(script + " >/dev/null 2>&1; true")
                self.assertEqual(rc, 1, out)
                self.assertIn(refused, out)

    def test_the_tree_the_build_and_its_own_temporary_folder_pass(self):
        script = ("cat ../fixture >/dev/null && cat %s/fixture >/dev/null && mkdir -p sub/deeper && "
                  "echo x >sub/deeper/f && mv sub/deeper/f sub/g && rm -r sub && "
                  "t=$(mktemp -d) && echo x >$t/f && rm -r $t && echo x >$HOME/f && exit 3" % self.tree)
        rc, out = self.check(script)
        self.assertEqual(rc, 0, out)
        # The command's own status is reported, not judged.
        self.assertIn("exit status under the trace: 3", out)

    def test_a_command_that_cannot_be_traced_is_no_pass(self):
        done = subprocess.run([sys.executable, CHECK, "--source", self.tree, "--build", self.build, "--",
                               os.path.join(self.tree, "fixture")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
