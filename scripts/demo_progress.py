#!/usr/bin/env python3
"""The progress line of scripts/demo's silent run: what the installer is doing in the words a user
reads ("checking", "downloading", "verifying", "installing"), the component it works on, how much of
that component's archive has arrived and the download speed.

    demo_progress.py --root ROOT --skip DIR --pid PID

rewrites one line on the terminal every half second until the process PID has ended. The stage and
the component come from the installer's log; the bytes from the archives in the sandbox root ROOT
(DIR, the demo's own files with the server's copies, left out): a finished archive counts its size,
one being downloaded what its download index says has arrived (its partial file has its full size
from the start, so its size says nothing).
"""

import argparse
import json
import os
import re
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


def stage_of(messages, archives):
    """(stage word, component or "") after these log messages. A download whose archive is finished
    is being verified: its MD5 is checked before the next step."""
    word, component = "starting", ""
    for message in messages:
        for pattern, opened in STAGES:
            match = pattern.fullmatch(message)
            if match:
                word, component = opened, match.groupdict().get("component") or ""
                break
    if word == "downloading" and component in archives and archives[component].finished:
        word = "verifying"
    return word, component


def speed_mib(bytes_now, bytes_before, seconds):
    """MiB/s between two samples; bytes that went away (a finished download's index removed, a
    damaged archive fetched again) are no negative speed."""
    if seconds <= 0 or bytes_now <= bytes_before:
        return 0.0
    return (bytes_now - bytes_before) / seconds / (1 << 20)


def progress_line(word, component, archive, speed):
    """The line shown: the stage and the component; while downloading or verifying, how much of the
    component's archive is there, and while downloading the speed."""
    line = f"{word:<11} {component:<16}"
    if word in ("downloading", "verifying"):
        percent = min(100.0, 100.0 * archive.received / archive.size) if archive and archive.size > 0 else 0.0
        line += f" {percent:5.1f}%"
    if word == "downloading":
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True)
    parser.add_argument("--skip", required=True)
    parser.add_argument("--pid", type=int, required=True)
    args = parser.parse_args()
    last_bytes, last_time = 0, time.monotonic()
    while running(args.pid):
        log, archives = scan(args.root, args.skip)
        text = ""
        if log:
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        now = time.monotonic()
        word, component = stage_of(log_messages(text), archives)
        downloaded = sum(archive.received for archive in archives.values())
        speed = speed_mib(downloaded, last_bytes, now - last_time)
        sys.stdout.write("\r\033[K" + progress_line(word, component, archives.get(component), speed))
        sys.stdout.flush()
        last_bytes, last_time = downloaded, now
        time.sleep(0.5)
    sys.stdout.write("\r\033[K")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
