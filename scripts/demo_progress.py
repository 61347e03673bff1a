#!/usr/bin/env python3
"""The progress lines of scripts/demo's silent run: what the installer is doing in the words a user
reads ("checking", "downloading", "verifying", "installing"), the component it works on, how much of
that component's archive has arrived and the download speed.

    demo_progress.py --root ROOT --skip DIR --pid PID

samples four times a second until the process PID has ended, and once after. Each stage gets a line of its own, kept
once the next stage opens; the line of the stage under way is rewritten at each sample. The stage
and the component come from the installer's log; the bytes from the archives in the sandbox root
ROOT (DIR, the demo's own files with the server's copies, left out): a finished archive counts its
size, one being downloaded what its download index says has arrived (its partial file has its full
size from the start, so its size says nothing). A speed needs two samples: the first shows none.
Ctrl-C asks the installer to stop (SIGTERM: it rolls its run back and ends with 102) and the line
follows it to its end, so the demo's summary still comes.

    demo_progress.py --meaning CODE FILE

prints what the installer's exit code CODE means, as its exit line in FILE (its captured output)
says, for the demo's summary.
"""

import argparse
import json
import os
import re
import signal
import sys
import time
from typing import NamedTuple

ARCHIVE = ".7z"
INDEX = ".7z.efdindex"
LOG_NAME = "kestrun_install.log"

# Log messages that open a stage, with the stage's word; the named component is the one it works on.
STAGES = (
    (re.compile(r"NotifyStart|NotifyRequestStart"), "checking"),
    (re.compile(r"start download (?P<component>.+)"), "downloading"),
    (re.compile(r"archive md5 \S+ of (?P<component>.+) is not \S+, downloading it again"), "downloading"),
    (re.compile(r"NotifyInstallStart"), "installing"),
    (re.compile(r"start install (?P<component>.+)"), "installing"),
    (re.compile(r"NotifyComplete"), "done"),
    (re.compile(r"NotifyError"), "failed"),
    (re.compile(r"NotifyCancel"), "cancelled"),
)


class Archive(NamedTuple):
    received: int  # bytes arrived
    size: int  # bytes in all
    finished: bool  # the archive is there whole, its download over


def log_messages(text):
    """The messages of the installer's log lines ("[time] [thread.process][function]: message")."""
    messages = []
    for line in text.splitlines():
        head, sep, message = line.partition("]: ")
        if sep and head.startswith("["):
            messages.append(message.strip())
    return messages


def stages_of(messages, archives, verified=frozenset()):
    """The stages opened by these log messages, in order, each as (stage word, component or "");
    ("starting", "") before any. A download whose archive is finished is being verified: its MD5 is
    checked before the next step. `verified` names the components seen being verified at earlier
    samples: their stage keeps its place, so the list only ever grows as the log does."""
    stages = [("starting", "")]
    for message in messages:
        for pattern, opened in STAGES:
            match = pattern.fullmatch(message)
            if match:
                stage = (opened, match.groupdict().get("component") or "")
                if stage != stages[-1]:
                    stages.append(stage)
                    if opened == "downloading" and stage[1] in verified:
                        stages.append(("verifying", stage[1]))
                break
    word, component = stages[-1]
    if word == "downloading" and component in archives and archives[component].finished:
        stages.append(("verifying", component))
    return stages


def speed_mib(bytes_now, bytes_before, seconds):
    """MiB/s between two samples; bytes that went away (a finished download's index removed, a
    damaged archive fetched again) are no negative speed."""
    if seconds <= 0 or bytes_now <= bytes_before:
        return 0.0
    return (bytes_now - bytes_before) / seconds / (1 << 20)


def progress_line(word, component, archive, speed):
    """The line shown: the stage and the component; while downloading or verifying, how much of the
    component's archive is there, and while downloading the speed (None: not measured yet)."""
    line = f"{word:<11} {component:<16}"
    if word in ("downloading", "verifying"):
        percent = min(100.0, 100.0 * archive.received / archive.size) if archive and archive.size > 0 else 0.0
        line += f" {percent:5.1f}%"
    if word == "downloading" and speed is not None:
        line += f"  {speed:6.1f} MiB/s"
    return line.rstrip()


def scan(root, skip):
    """(log path or None, {component: Archive}) under root."""
    log, archives = None, {}
    for folder, subfolders, files in os.walk(root):
        if os.path.abspath(folder) == os.path.abspath(skip):
            subfolders[:] = []
            continue
        for name in files:
            path = os.path.join(folder, name)
            try:
                if name == LOG_NAME and log is None:
                    log = path
                elif name.endswith(ARCHIVE):
                    size = os.path.getsize(path)
                    archives[name[: -len(ARCHIVE)]] = Archive(size, size, True)
                elif name.endswith(INDEX) and name[: -len(INDEX)] not in archives:
                    with open(path, encoding="utf-8") as f:
                        index = json.load(f)
                    received = sum(int(s["received"]) for s in index["segments"])
                    archives.setdefault(name[: -len(INDEX)], Archive(received, int(index["size"]), False))
            except (OSError, ValueError, KeyError, TypeError):
                pass  # a file that went or is being rewritten counts at the next sample
    return log, archives


def running(pid):
    """Whether the process is there and has not ended (an ended child not yet waited for is a zombie)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def follow(args):
    """Shows the stages of the installer's run until it has ended; a Ctrl-C stops the run."""
    shown = 0  # stages whose lines are on the terminal, the last one still being rewritten
    verified = set()
    last = None  # (bytes arrived, time) of the sample before
    stopping = False
    alive = True
    while alive:
        try:
            alive = running(args.pid)  # the sample after its end shows how the run ended
            log, archives = scan(args.root, args.skip)
            text = ""
            if log:
                with open(log, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            now = time.monotonic()
            stages = stages_of(log_messages(text), archives, verified)
            if stages[-1][0] == "verifying":
                verified.add(stages[-1][1])
            downloaded = sum(archive.received for archive in archives.values())
            speed = speed_mib(downloaded, last[0], now - last[1]) if last else None
            last = (downloaded, now)
            for index in range(max(shown - 1, 0), len(stages)):
                word, component = stages[index]
                if stopping and index == len(stages) - 1 and word not in ("cancelled", "failed", "done"):
                    word = "stopping"
                if index >= shown and index > 0:
                    sys.stdout.write("\n")
                sys.stdout.write("\r\033[K" + progress_line(word, component, archives.get(component),
                                                             speed if index == len(stages) - 1 else None))
            shown = len(stages)
            sys.stdout.flush()
            if alive:
                time.sleep(0.25)
        except KeyboardInterrupt:
            if not stopping:
                stopping = True
                try:
                    os.kill(args.pid, signal.SIGTERM)
                except OSError:
                    pass
    if shown:
        sys.stdout.write("\n")
    sys.stdout.flush()


# The installer's exit line: "KestrunInstaller: exit N (meaning): cause; the log is PATH" (the
# meaning may hold one level of parentheses).
EXIT_LINE = re.compile(r"KestrunInstaller: exit (?P<code>\d+) \((?P<meaning>(?:[^()]|\([^()]*\))*)\)")


def exit_meaning(code, output):
    """What exit code `code` means, from the installer's own exit line in its output `output`."""
    if code == 0:
        return "installed"
    for match in EXIT_LINE.finditer(output):
        if int(match.group("code")) == code:
            return match.group("meaning")
    if code > 128:
        return f"ended by signal {code - 128}, with no exit line"
    return "the installer wrote no exit line for it (see installer.out)"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--meaning":
        with open(sys.argv[3], encoding="utf-8", errors="replace") as f:
            print(exit_meaning(int(sys.argv[2]), f.read()))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True)
    parser.add_argument("--skip", required=True)
    parser.add_argument("--pid", type=int, required=True)
    follow(parser.parse_args())


if __name__ == "__main__":
    main()
