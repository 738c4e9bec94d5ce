#!/usr/bin/env python3
"""Tests of scripts/check_layers.py: small trees written to a temporary
folder, one breaking include each, must fail with exactly that fault; the
clean tree they start from and the real source tree must pass.

    python3 scripts/tests/check_layers_test.py [SOURCE_DIR]
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "check_layers.py")
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))

RECORDS = "records/zet_ioctl.h"

# A clean tree with a file in every layer and the edges the layers allow:
# programs on the shared program layers and the driver glue, the glue on the
# driver core, the shared program layers on the client library and the
# preference code, everything on the records; an internal header seen by its
# own folder, that folder's tests and a fuzz target; programs on what they
# share under mac/common/, a program's subfolder on its own program, and test
# code (a program's tests, a benchmark) on several programs.
CLEAN = {
    RECORDS: "",
    "tobra/s_mem.h": "",
    "platform/ui/ui.h": '#include "tobra/s_mem.h"\n',
    "common/shared/zetcom_rgb.h": '#include "tobra/s_mem.h"\n',
    "grabber/imbrex.h": '#include "' + RECORDS + '"\n#include "common/shared/zetcom_rgb.h"\n',
    "grabber/imbrex_usb_internal.h": '#include "grabber/imbrex.h"\n',
    "grabber/imbrex_usb.cpp": '#include "grabber/imbrex_usb_internal.h"\n',
    "grabber/tests/local_test.cpp": '#include "grabber/imbrex_usb_internal.h"\n',
    "fuzz/local_fuzz.cpp": '#include "grabber/imbrex_usb_internal.h"\n',
    "mac/common/Config/src/ZetDevicePrefs.h": '#include "' + RECORDS + '"\n',
    "common/driver/grabber.h": '#include "' + RECORDS + '"\n#include "common/shared/zetcom_rgb.h"\n',
    "mac/driver/MacDriver.h": '#include "common/driver/grabber.h"\n',
    "mac/driver/pci/MacPci.h": "",
    "sim/fake_driver.h": '#include "' + RECORDS + '"\n',
    "mac/common/Classes/ZetDevice.h": '#include "grabber/imbrex.h"\n#include "mac/common/Config/src/ZetDevicePrefs.h"\n',
    "mac/common/Picture/ZetNoSignalPicture.h": "",
    "mac/common/Picture/ZetNoSignalPicture.cpp": '#include "mac/common/Classes/ZetDevice.h"\n#include "platform/ui/ui.h"\n',
    "mac/common/Wizard/ZetWizard.h": "",
    "mac/gui/ZetWindowController.h": "",
    "mac/Flashkin/Flashkin.cpp": '#include "mac/common/Picture/ZetNoSignalPicture.h"\n#include "mac/common/Wizard/ZetWizard.h"\n',
    "mac/driver/host/quensa_host.h": "",
    "mac/driver/host/quensa_host.cpp": '#include "mac/driver/host/quensa_host.h"\n#include "mac/driver/MacDriver.h"\n'
                                       '#include "sim/fake_driver.h"\n',
    "mac/common/AssistantProtocol/ImbrexAssistant.h": '#include "' + RECORDS + '"\n',
    "mac/assistant/IxServer.h": '#include "mac/common/AssistantProtocol/ImbrexAssistant.h"\n',
    "mac/ioplugin/framework/NorvaneImbrex.h": '#include "mac/common/AssistantProtocol/ImbrexAssistant.h"\n',
    "mac/ioplugin/NorvaneCMIOPlugIn.h": '#include "mac/ioplugin/framework/NorvaneImbrex.h"\n',
    "mac/ioplugin/tests/cmio_env.h": '#include "mac/ioplugin/NorvaneCMIOPlugIn.h"\n#include "mac/assistant/IxServer.h"\n',
    "bench/window_fps.cpp": '#include "mac/gui/ZetWindowController.h"\n#include "mac/driver/host/quensa_host.h"\n',
    "testsupport/poll.h": '#include "tobra/s_mem.h"\n',
    "mac/gui/tests/window_test.cpp": '#include "mac/gui/ZetWindowController.h"\n#include "mac/driver/MacDriver.h"\n'
                                     '#include "testsupport/poll.h"\n',
}

# (what breaks, file, the include added to it, the fault's words). Each added
# include closes no cycle between folders, so its fault is the only one.
BREAKS = [
    ("shared program layer includes a program", "mac/common/Picture/ZetNoSignalPicture.cpp",
     "mac/gui/ZetWindowController.h", "program_common includes program"),
    ("shared program layer includes the driver glue", "mac/common/Classes/ZetDevice.h",
     "mac/driver/MacDriver.h", "program_common includes driver_glue"),
    ("driver glue includes the client library", "mac/driver/MacDriver.h",
     "grabber/imbrex.h", "driver_glue includes client"),
    ("driver glue includes a shared program layer", "mac/driver/MacDriver.h",
     "mac/common/Classes/ZetDevice.h", "driver_glue includes program_common"),
    ("driver core includes the client library", "common/driver/grabber.h",
     "grabber/imbrex.h", "driver includes client"),
    ("driver core includes its glue", "common/driver/grabber.h",
     "mac/driver/pci/MacPci.h", "driver includes driver_glue"),
    ("simulator includes the client library", "sim/fake_driver.h",
     "grabber/imbrex.h", "sim includes client"),
    ("client library includes the preference code", "grabber/imbrex.h",
     "mac/common/Config/src/ZetDevicePrefs.h", "client includes prefs"),
    ("preference code includes a shared program layer", "mac/common/Config/src/ZetDevicePrefs.h",
     "mac/common/Wizard/ZetWizard.h", "prefs includes program_common"),
    ("a shared record includes the utility library", RECORDS,
     "tobra/s_mem.h", "records includes utility"),
    ("image code includes a platform layer", "common/shared/zetcom_rgb.h",
     "platform/ui/ui.h", "image includes platform"),
    ("a program includes the client library's internal header", "mac/Flashkin/Flashkin.cpp",
     "grabber/imbrex_usb_internal.h", "includes another folder's internal header"),
    ("a shared program layer includes the client library's internal header", "mac/common/Classes/ZetDevice.h",
     "grabber/imbrex_usb_internal.h", "includes another folder's internal header"),
    ("the client library includes the test support", "grabber/imbrex.h",
     "testsupport/poll.h", "client includes testsupport"),
    ("a program includes another program's file", "mac/Flashkin/Flashkin.cpp",
     "mac/gui/ZetWindowController.h", "program mac/Flashkin includes program mac/gui"),
    ("a plug-in's framework includes the assistant's file", "mac/ioplugin/framework/NorvaneImbrex.h",
     "mac/assistant/IxServer.h", "program mac/ioplugin includes program mac/assistant"),
    ("a program includes the driver host's file", "mac/gui/ZetWindowController.h",
     "mac/driver/host/quensa_host.h", "program mac/gui includes program mac/driver/host"),
    ("the driver host includes a program's file", "mac/driver/host/quensa_host.h",
     "mac/gui/ZetWindowController.h", "program mac/driver/host includes program mac/gui"),
    ("a file includes a source file", "mac/gui/ZetWindowController.h",
     "mac/common/Picture/ZetNoSignalPicture.cpp", "includes the source file"),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run(root):
    """The exit status and the fault lines (the closing count left out)."""
    done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=300)
    faults = [line for line in done.stderr.splitlines() if "layer fault(s)" not in line]
    return done.returncode, faults


class CheckLayers(unittest.TestCase):
    def test_the_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            self.assertEqual(run(root), (0, []))

    def test_each_breaking_include_is_the_one_fault(self):
        for what, path, target, words in BREAKS:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                files = dict(CLEAN)
                line = files[path].count("\n") + 1
                files[path] += f'#include "{target}"\n'
                write_tree(root, files)
                status, faults = run(root)
                self.assertEqual(status, 1)
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(f"{path}:{line}: "), faults[0])
                self.assertIn(words, faults[0])

    def test_folders_including_each_other_fail(self):
        with tempfile.TemporaryDirectory() as root:
            files = dict(CLEAN)
            files["mac/gui/tests/window_test.h"] = ""
            files["mac/gui/ZetWindowController.h"] = '#include "mac/gui/tests/window_test.h"\n'
            write_tree(root, files)
            status, faults = run(root)
            self.assertEqual(status, 1)
            self.assertEqual(faults, ["folders include each other: mac/gui -> mac/gui/tests -> mac/gui"])

    def test_a_folder_without_a_layer_fails(self):
        with tempfile.TemporaryDirectory() as root:
            files = dict(CLEAN)
            files["newfolder/thing.h"] = ""
            write_tree(root, files)
            status, faults = run(root)
            self.assertEqual(status, 1)
            self.assertEqual(len(faults), 1, faults)
            self.assertTrue(faults[0].startswith("newfolder/thing.h: its folder has no layer"), faults[0])

    def test_the_source_tree_passes(self):
        status, faults = run(SOURCE_DIR)
        self.assertEqual((status, faults), (0, []))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
