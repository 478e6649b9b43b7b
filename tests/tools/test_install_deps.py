"""scripts/install-deps.sh on simulated machines.

The programs the script asks about the machine and installs with (dpkg-query,
apt-get, npm, id, sudo, sha512sum) are small fakes found first on PATH; they
record what they are asked and answer as the machine of each case would. Every
other program is the real one, reached through links in a folder of its own, so
that a case can also leave sudo out entirely.
"""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "install-deps.sh")
FAKED = {"dpkg-query", "apt-get", "npm", "id", "sudo", "sha512sum"}

# Each fake appends one line to $FAKE_LOG: its name and its arguments.
FAKES = {
    # FAKE_INSTALLED: none, all, or alternate (the first name asked about is
    # installed, the second not, and so on). Like dpkg-query, it reports the
    # installed names and exits with 1 when any name is not installed.
    "dpkg-query": r"""
        echo "dpkg-query $*" >>"$FAKE_LOG"
        shift 2
        status=0 i=0
        for p in "$@"; do
          if [ "$FAKE_INSTALLED" = all ] || { [ "$FAKE_INSTALLED" = alternate ] && [ $((i % 2)) -eq 0 ]; }; then
            echo "$p=install ok installed"
          else
            echo "dpkg-query: no packages found matching $p" >&2
            status=1
          fi
          i=$((i + 1))
        done
        exit $status
    """,
    "apt-get": r"""
        echo "apt-get $*" >>"$FAKE_LOG"
        for a in "$@"; do
          if [ "$a" = APT::Status-Fd=1 ]; then
            echo "dlstatus:1:50.0:Retrieving file 1"
            echo "pmstatus:x:90.0:Installing x"
          fi
        done
        echo "apt-get did its work"
    """,
    "npm": r"""
        echo "npm $*" >>"$FAKE_LOG"
        if [ -n "${FAKE_NPM_FAILS:-}" ]; then
          echo "npm ERR! code E404" >&2
          echo "npm ERR! 404 Not Found - GET https://registry.example/red-hat-mono" >&2
          echo "npm ERR! A complete log of this run can be found in: /home/u/.npm/_logs/fake-debug-0.log" >&2
          exit 1
        fi
        spec=${@: -1}
        name=$(echo "${spec#@}" | tr '/@' '--')
        for w in 400Regular 500Medium 600SemiBold 700Bold; do
          mkdir -p "package/$w"
          echo "font $w" >"package/$w/RedHatMono_$w.ttf"
        done
        tar -czf "$name.tgz" package
        rm -rf package
        echo "$name.tgz"
    """,
    "id": r"""
        echo "id $*" >>"$FAKE_LOG"
        echo "${FAKE_UID:-0}"
    """,
    "sudo": r"""
        echo "sudo $*" >>"$FAKE_LOG"
        exec "$@"
    """,
    "sha512sum": r"""
        echo "sha512sum $*" >>"$FAKE_LOG"
    """,
}


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/bash\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class InstallDepsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tools = tempfile.mkdtemp(prefix="jx-real-tools-")
        for d in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"):
            if not os.path.isdir(d):
                continue
            for name in os.listdir(d):
                link = os.path.join(cls.tools, name)
                if name in FAKED or os.path.lexists(link):
                    continue
                os.symlink(os.path.join(d, name), link)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tools)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="jx-install-deps-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.log = os.path.join(self.dir, "calls.log")
        self.deps = os.path.join(self.dir, "deps")
        self.setup_log = os.path.join(self.dir, "setup.log")

    def run_script(self, installed, uid=0, sudo=True, npm_fails=False, font_there=False, steps=False):
        fakes = os.path.join(self.dir, "fakes")
        os.makedirs(fakes, exist_ok=True)
        for name, body in FAKES.items():
            if name != "sudo" or sudo:
                write_program(os.path.join(fakes, name), body)
        if font_there:
            regular = os.path.join(self.deps, "red-hat-mono-0.4.1", "400Regular")
            os.makedirs(regular)
            open(os.path.join(regular, "RedHatMono_400Regular.ttf"), "w").close()
        env = {
            "PATH": fakes + ":" + self.tools,
            "HOME": self.dir,
            "TMPDIR": self.dir,
            "FAKE_LOG": self.log,
            "FAKE_INSTALLED": installed,
            "FAKE_UID": str(uid),
            "JX_DEPS_DIR": self.deps,
            "JX_SETUP_LOG": self.setup_log,
        }
        if npm_fails:
            env["FAKE_NPM_FAILS"] = "1"
        args = [SCRIPT, "--steps"] if steps else [SCRIPT]
        r = subprocess.run(["/bin/bash"] + args, env=env, capture_output=True, text=True, timeout=120)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = f.read().splitlines()
        return r, calls

    def asked_about(self, calls):
        """The package names of the one installed-set query."""
        queries = [c for c in calls if c.startswith("dpkg-query ")]
        self.assertEqual(len(queries), 1, calls)
        return queries[0].split()[3:]

    def installed_with_apt(self, calls):
        installs = [c for c in calls if c.startswith("apt-get ") and " install " in c]
        self.assertEqual(len(installs), 1, calls)
        return [a for a in installs[0].split()[2:] if not a.startswith("-") and "=" not in a]

    def assert_font_fetched(self):
        for w in ("400Regular", "500Medium", "600SemiBold", "700Bold"):
            path = os.path.join(self.deps, "red-hat-mono-0.4.1", w, "RedHatMono_%s.ttf" % w)
            self.assertTrue(os.path.isfile(path), path)

    def test_a_machine_with_none_some_or_all_of_the_packages(self):
        for installed in ("none", "alternate", "all"):
            for steps in (False, True):
                with self.subTest(installed=installed, steps=steps):
                    self.setUp()
                    r, calls = self.run_script(installed, steps=steps)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "\n".join(calls))
                    asked = self.asked_about(calls)
                    for needed in ("fonts-dejavu-core", "fonts-dejavu-extra", "ca-certificates", "openbox", "xfwm4", "twm"):
                        self.assertIn(needed, asked)
                    if installed == "all":
                        self.assertFalse([c for c in calls if c.startswith("apt-get")], calls)
                    else:
                        want = asked if installed == "none" else asked[1::2]
                        self.assertEqual(self.installed_with_apt(calls), want)
                        self.assertIn("apt-get update", calls)
                    self.assertFalse([c for c in calls if c.startswith("sudo")], "root needs no sudo")
                    self.assert_font_fetched()
                    if steps:
                        # One line per step on the terminal; apt's status lines
                        # are read for the progress, never written to the log.
                        self.assertIn("installing packages ... ", r.stdout)
                        self.assertIn("fetching the font ... done", r.stdout)
                        with open(self.setup_log) as f:
                            log = f.read()
                        self.assertNotIn("pmstatus:", log)
                        if installed != "all":
                            self.assertIn("apt-get did its work", log)

    def test_a_user_who_is_not_root(self):
        # With sudo the installs go through it; without it the script says what
        # to do and fails before anything runs; with nothing to install it
        # needs neither.
        r, calls = self.run_script("none", uid=1000)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("sudo apt-get update", calls)
        self.assertEqual(len([c for c in calls if c.startswith("sudo apt-get") and " install " in c]), 1, calls)

        self.setUp()
        r, calls = self.run_script("alternate", uid=1000, sudo=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("run as root or install sudo", r.stderr)
        self.assertNotIn("command not found", r.stderr)
        self.assertFalse([c for c in calls if c.startswith("apt-get")], calls)

        self.setUp()
        r, calls = self.run_script("none", uid=1000, sudo=False, steps=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("installing packages ... failed", r.stdout)
        self.assertIn("run as root or install sudo", r.stdout)

        self.setUp()
        r, calls = self.run_script("all", uid=1000, sudo=False, font_there=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse([c for c in calls if c.startswith(("apt-get", "npm"))], calls)

    def test_a_failed_font_fetch_shows_npms_error_and_the_log(self):
        r, calls = self.run_script("all", npm_fails=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("npm ERR! 404 Not Found", r.stderr)
        self.assertIn("fake-debug-0.log", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.deps, "red-hat-mono-0.4.1")))

        # With --steps the terminal names the set-up log and shows its end.
        self.setUp()
        r, calls = self.run_script("all", npm_fails=True, steps=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("fetching the font ... failed", r.stdout)
        self.assertIn(self.setup_log, r.stdout)
        self.assertIn("npm ERR! 404 Not Found", r.stdout)
        self.assertIn("fake-debug-0.log", r.stdout)


if __name__ == "__main__":
    unittest.main()
