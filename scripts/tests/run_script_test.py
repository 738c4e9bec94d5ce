#!/usr/bin/env python3
"""Tests of scripts/run.sh without a display: given a build folder by a
relative or an absolute BUILD, it runs Halcyx under Xvfb and writes the
screenshot into that folder, saying where. The programs it calls (the
package check, cmake, xvfb-run, ffmpeg, the simulated devices and Halcyx)
are stand-ins in a temporary folder, so nothing is installed, built or
started for real.

    python3 scripts/tests/run_script_test.py [SOURCE_DIR]
"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))

# Stand-ins on the PATH: every package is installed, cmake builds nothing,
# xvfb-run runs its command with a display, ffmpeg writes the picture file
# named last (and fails, as the real one does, when its folder is missing).
TOOLS = {
    "dpkg-query": "#!/bin/sh\nprintf 'install ok installed'\n",
    "cmake": "#!/bin/sh\nexit 0\n",
    "xvfb-run": """#!/bin/sh
while [ $# -gt 0 ]; do
    case $1 in
    -a) shift ;;
    -s) shift 2 ;;
    *) break ;;
    esac
done
DISPLAY=:99 exec "$@"
""",
    "ffmpeg": """#!/bin/sh
for last; do :; done
[ -d "$(dirname "$last")" ] || exit 1
echo picture >"$last"
""",
}

# Stand-ins for the programs of the build: the driver host says it serves,
# the devices wait to be stopped, Halcyx ends at once.
PROGRAMS = {
    "mac/driver/host/Quensa": "#!/bin/sh\necho serving\nexec sleep 60\n",
    "sim/halcyx_usbsim": "#!/bin/sh\nexec sleep 60\n",
    "mac/gui/Halcyx": "#!/bin/sh\nexit 0\n",
}


def write_executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class RunScript(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="halcyx-run-test.")
        root = self.folder.name
        self.tools = os.path.join(root, "tools")
        for name, text in TOOLS.items():
            write_executable(os.path.join(self.tools, name), text)
        self.build = os.path.join(root, "build")
        os.makedirs(self.build)
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_BUILD_TYPE:STRING=Release\n")
        for name, text in PROGRAMS.items():
            write_executable(os.path.join(self.build, name), text)

    def tearDown(self):
        self.folder.cleanup()

    def run_script(self, build):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["PATH"] = self.tools + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env["BUILD"] = build
        env["TMPDIR"] = self.folder.name
        return subprocess.run(["sh", os.path.join(SOURCE_DIR, "scripts", "run.sh")], env=env, cwd=SOURCE_DIR,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)

    def check_screenshot(self, build):
        result = self.run_script(build)
        shot = os.path.join(self.build, "halcyx-screenshot.png")
        self.assertTrue(os.path.isfile(shot), result.stdout)
        # It says where, by a path that names that file from anywhere.
        said = "Screenshot of the running application: "
        lines = [line[len(said):] for line in result.stdout.splitlines() if line.startswith(said)]
        self.assertEqual(len(lines), 1, result.stdout)
        self.assertTrue(os.path.isabs(lines[0]), lines[0])
        self.assertTrue(os.path.exists(lines[0]) and os.path.samefile(lines[0], shot), lines[0])

    def test_absolute_build_folder_gets_the_screenshot(self):
        self.check_screenshot(self.build)

    def test_build_folder_relative_to_the_source_gets_the_screenshot(self):
        self.check_screenshot(os.path.relpath(self.build, SOURCE_DIR))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
