#!/usr/bin/env python3
"""Tests of the demo's progress lines (demo_progress.py): the stage words a user reads from the
installer's log, the bytes that count as arrived, a speed that is never negative and needs two
samples, and a Ctrl-C that stops the run and still ends the lines cleanly; the summary's meaning of
the exit code; and scripts/demo's refusal of a manual window with no display."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # the test runs from the source tree: it leaves nothing there
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_progress as progress  # noqa: E402


def log_text(*messages):
    """The installer's log lines of these messages, as its logger writes them."""
    return "".join(f"[05-01 12:00:0{i % 10}.123] [1402.77][Install::Main]: {m}\n" for i, m in enumerate(messages))


CHECKED = ("log start", "NotifyStart", "NotifyRequestStart", "request compinfo success")
ENGINE_DONE = {"KestrunEngine": progress.Archive(300, 300, True)}
STORE_DONE = {"KestrunStore": progress.Archive(900, 900, True)}
STORE_ARRIVING = {"KestrunStore": progress.Archive(400, 900, False)}


class StageWords(unittest.TestCase):
    def test_each_stage_reads_as_a_users_word_with_its_component(self):
        cases = [
            ("no log yet", (), {}, ("starting", "")),
            ("the list is asked for", CHECKED, {}, ("checking", "")),
            ("an archive arrives", CHECKED + ("start download KestrunStore",), STORE_ARRIVING, ("downloading", "KestrunStore")),
            ("its bytes are all there", CHECKED + ("start download KestrunStore",), STORE_DONE,
             ("verifying", "KestrunStore")),
            ("the first is checked while the next arrives",
             CHECKED + ("start download KestrunEngine", "start download KestrunStore", "download success KestrunEngine"),
             {**ENGINE_DONE, **STORE_ARRIVING}, ("downloading", "KestrunStore")),
            ("a damaged archive is fetched again",
             CHECKED + ("start download KestrunEngine", "start download KestrunStore",
                        "archive md5 0f of KestrunEngine is not 9a, downloading it again"),
             STORE_DONE, ("downloading", "KestrunEngine")),
            ("the install stage opens", CHECKED + ("NotifyDownloadEnd", "NotifyInstallStart"), STORE_DONE,
             ("installing", "")),
            ("a component's setup", CHECKED + ("NotifyInstallStart", "start install KestrunAndroid",
                                               "extract file success"), {},
             ("installing", "KestrunAndroid")),
            ("the end", CHECKED + ("start install KestrunStore", "NotifyInstallEnd", "NotifyComplete"), STORE_DONE,
             ("done", "")),
            ("a failure", CHECKED + ("start download KestrunStore", "download fail", "NotifyError"), {},
             ("failed", "")),
            ("a name inside a longer message opens nothing", ("NotifyStart", "NotifyStartTime 3"), {},
             ("checking", "")),
        ]
        for name, messages, archives, expected in cases:
            with self.subTest(name):
                self.assertEqual(progress.stages_of(progress.log_messages(log_text(*messages)), archives)[-1], expected)

    def test_the_line_never_shows_the_installers_internal_names(self):
        messages = progress.log_messages(log_text(*CHECKED, "start download KestrunStore", "NotifyInstallStart"))
        for count in range(len(messages) + 1):
            word, component = progress.stages_of(messages[:count], STORE_ARRIVING)[-1]
            self.assertNotIn("Notify", progress.progress_line(word, component, STORE_ARRIVING.get(component), 0.0))


    def test_every_stage_keeps_its_place_as_the_log_grows(self):
        # The samples of one run: each list starts with the one before, so each stage keeps its line.
        run = CHECKED + ("start download KestrunStore", "NotifyInstallStart", "start install KestrunStore", "NotifyComplete")
        samples = [(4, STORE_ARRIVING), (5, STORE_ARRIVING), (5, STORE_DONE), (6, STORE_DONE), (8, STORE_DONE)]
        verified, before = set(), []
        for count, archives in samples:
            stages = progress.stages_of(progress.log_messages(log_text(*run[:count])), archives, verified)
            if stages[-1][0] == "verifying":
                verified.add(stages[-1][1])
            self.assertEqual(stages[: len(before)], before)
            before = stages
        self.assertEqual([word for word, _ in before],
                         ["starting", "checking", "downloading", "verifying", "installing", "installing", "done"])


class Line(unittest.TestCase):
    def test_the_share_and_speed_show_while_they_mean_something(self):
        mib = 1 << 20
        cases = [
            (("downloading", "KestrunStore", progress.Archive(42 * mib, 100 * mib, False), 12.3),
             "downloading KestrunStore      42.0%    12.3 MiB/s"),
            (("downloading", "KestrunStore", None, 0.0), "downloading KestrunStore       0.0%     0.0 MiB/s"),
            (("verifying", "KestrunStore", progress.Archive(100 * mib, 100 * mib, True), 0.0),
             "verifying   KestrunStore     100.0%"),
            (("installing", "KestrunEngine", progress.Archive(mib, mib, True), 0.0), "installing  KestrunEngine"),
            (("checking", "", None, 0.0), "checking"),
            (("downloading", "KestrunStore", progress.Archive(42 * mib, 100 * mib, False), None),
             "downloading KestrunStore      42.0%"),  # the first sample: no speed yet
        ]
        for args, expected in cases:
            with self.subTest(args[0]):
                self.assertEqual(progress.progress_line(*args), expected)

    def test_bytes_that_went_away_are_no_negative_speed(self):
        cases = [
            ((3 << 20, 1 << 20, 2.0), 1.0),
            ((1 << 20, (1 << 20) + 120, 0.5), 0.0),  # the download index was removed
            ((0, 5 << 20, 0.5), 0.0),  # a damaged archive removed to be fetched again
            ((5 << 20, 1 << 20, 0.0), 0.0),  # no time between the samples
        ]
        for args, expected in cases:
            with self.subTest(args):
                speed = progress.speed_mib(*args)
                self.assertEqual(speed, expected)
                self.assertFalse(f"{speed:.1f}".startswith("-"))


class Scan(unittest.TestCase):
    def test_archives_count_their_size_and_a_download_what_has_arrived(self):
        with tempfile.TemporaryDirectory() as root:
            component = os.path.join(root, "drives", "C", "KestrunData", "Component")
            demo = os.path.join(root, "demo")
            os.makedirs(component)
            os.makedirs(os.path.join(demo, "server"))
            with open(os.path.join(component, "KestrunEngine.7z"), "wb") as f:
                f.write(b"e" * 3000)
            # Its index, a moment before it is removed: the whole archive counts.
            with open(os.path.join(component, "KestrunEngine.7z.efdindex"), "w", encoding="utf-8") as f:
                json.dump({"size": 3000, "segments": [{"received": 2000}]}, f)
            # The partial file has its full size from the start; its index says what arrived.
            with open(os.path.join(component, "KestrunStore.7z.efdpart"), "wb") as f:
                f.truncate(1 << 20)
            index = {"url": "https://127.0.0.1/KestrunStore.7z", "size": 1 << 20, "validator": "",
                     "segments": [{"start": 0, "end": 1 << 19, "received": 700},
                                  {"start": 1 << 19, "end": 1 << 20, "received": 300}]}
            with open(os.path.join(component, "KestrunStore.7z.efdindex"), "w", encoding="utf-8") as f:
                json.dump(index, f)
            with open(os.path.join(root, "drives", "C", "KestrunData", progress.LOG_NAME), "w", encoding="utf-8") as f:
                f.write(log_text("NotifyStart"))
            # The demo's own copies are not the installer's.
            with open(os.path.join(demo, "server", "KestrunAndroid.7z"), "wb") as f:
                f.write(b"a" * 5000)
            with open(os.path.join(component, "KestrunAndroid.7z.efdindex"), "w", encoding="utf-8") as f:
                f.write('{"segments": [{"received": ')  # being rewritten: counts at the next sample

            log, archives = progress.scan(root, demo)
            self.assertEqual(log, os.path.join(root, "drives", "C", "KestrunData", progress.LOG_NAME))
            self.assertEqual(archives, {"KestrunEngine": progress.Archive(3000, 3000, True),
                                        "KestrunStore": progress.Archive(1000, 1 << 20, False)})


class CtrlC(unittest.TestCase):
    def test_ctrl_c_stops_the_installer_and_ends_the_lines_cleanly(self):
        with tempfile.TemporaryDirectory() as root:
            installer = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
            try:
                line = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                      "demo_progress.py"),
                                         "--root", root, "--skip", os.path.join(root, "demo"),
                                         "--pid", str(installer.pid)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
                time.sleep(1.0)
                line.send_signal(signal.SIGINT)
                # The installer is told to stop (here it ends at once) and reaped by its parent.
                self.assertEqual(installer.wait(timeout=10), -signal.SIGTERM)
                out, err = line.communicate(timeout=10)
                self.assertEqual(line.returncode, 0)
                self.assertNotIn("Traceback", err)
                self.assertTrue(out.endswith("\n"))
                self.assertIn("starting", out)
            finally:
                installer.kill()
                installer.wait()


class ExitMeaning(unittest.TestCase):
    def test_the_summary_reads_the_meaning_from_the_installers_own_line(self):
        window = ("KestrunInstaller: exit 120 (the installer window could not be made (no display or no skin)): "
                  "no display; the log is /r/kestrun_install.log\n")
        cases = [
            ("installed", 0, "", "installed"),
            ("stopped", 102, "KestrunInstaller: exit 102 (stopped): stopped by a signal; the log is /r/a.log\n", "stopped"),
            ("parentheses in the meaning", 120, "X connection\n" + window, "the installer window could not be made "
                                                                          "(no display or no skin)"),
            ("another code's line", 2, window, "the installer wrote no exit line for it (see installer.out)"),
            ("killed", 137, "", "ended by signal 9, with no exit line"),
        ]
        for name, code, output, meaning in cases:
            with self.subTest(name):
                self.assertEqual(progress.exit_meaning(code, output), meaning)


class ManualWindow(unittest.TestCase):
    def test_a_manual_window_without_a_display_ends_at_once_with_64(self):
        # A copy of the demo whose setup step only leaves a mark: the refusal comes before any step.
        here = os.path.dirname(os.path.abspath(__file__))
        with tempfile.TemporaryDirectory() as top:
            scripts = os.path.join(top, "scripts")
            os.mkdir(scripts)
            with open(os.path.join(here, "demo"), encoding="utf-8") as f, \
                    open(os.path.join(scripts, "demo"), "w", encoding="utf-8") as out:
                out.write(f.read())
            mark = os.path.join(top, "setup-ran")
            with open(os.path.join(scripts, "setup-deps"), "w", encoding="utf-8") as f:
                f.write(f"#!/bin/sh\ntouch {mark}\nexit 99\n")
            os.chmod(os.path.join(scripts, "setup-deps"), 0o755)
            env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
            cases = [("--window=manual", 64, False), ("--window", 99, True)]
            for option, code, set_up in cases:
                with self.subTest(option):
                    run = subprocess.run(["bash", os.path.join(scripts, "demo"), option], capture_output=True,
                                         text=True, env=env, timeout=60)
                    self.assertEqual(run.returncode, code, run.stderr)
                    self.assertEqual(os.path.exists(mark), set_up)
                    if not set_up:
                        self.assertEqual(run.stderr, "scripts/demo: --window=manual needs a display ($DISPLAY is not "
                                                     "set); --window runs without one\n")


if __name__ == "__main__":
    unittest.main()
