#!/usr/bin/env python3
"""terminal.py OUT JOB -- COMMAND [ARG...]: COMMAND as the foreground job of a terminal.

A pseudo-terminal stands in for a terminal window. Its session leader stands in for the window's shell: it
runs COMMAND in a process group of its own, makes that group the terminal's foreground, and writes the
group's id to the file JOB. Everything the terminal shows is appended to the file OUT.

SIGUSR1 closes the terminal's master side, as closing the window does: the leader gets SIGHUP from the
kernel, passes it on to the job's process group, as a shell does, and ends. Without it, the terminal stays
open until the job ends. This helper ends once the leader has ended, with the leader's status.
"""
import errno
import os
import pty
import select
import signal
import sys


def leader(command, job_file):
    go_r, go_w = os.pipe()
    job = os.fork()
    if job == 0:
        os.close(go_w)
        os.setpgid(0, 0)
        os.read(go_r, 1)  # the leader has made this group the foreground
        os.close(go_r)
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execvp(command[0], command)
    os.close(go_r)
    try:
        os.setpgid(job, job)
    except OSError:
        pass  # the job did it first
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, job)

    def hang_up(signum, frame):
        for sig in (signal.SIGHUP, signal.SIGCONT):
            try:
                os.killpg(job, sig)
            except ProcessLookupError:
                pass
        os._exit(128 + signal.SIGHUP)

    signal.signal(signal.SIGHUP, hang_up)
    with open(job_file + ".new", "w") as f:
        f.write(f"{job}\n")
    os.rename(job_file + ".new", job_file)
    os.write(go_w, b"g")
    os.close(go_w)
    while True:
        _, status = os.waitpid(job, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            os._exit(os.waitstatus_to_exitcode(status) & 0xFF)


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        print("usage: terminal.py OUT JOB -- COMMAND [ARG...]", file=sys.stderr)
        return 2
    out_path, job_file, command = sys.argv[1], sys.argv[2], sys.argv[4:]
    closing = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: closing.append(True))
    pid, master = pty.fork()
    if pid == 0:
        try:
            leader(command, job_file)
        finally:
            os._exit(127)
    status = None
    with open(out_path, "ab", buffering=0) as out:
        while master is not None:
            if closing:
                os.close(master)
                master = None
                break
            try:
                ready, _, _ = select.select([master], [], [], 0.1)
            except InterruptedError:
                continue
            if ready:
                try:
                    data = os.read(master, 65536)
                except OSError as e:  # EIO: no process holds the terminal any more
                    if e.errno != errno.EIO:
                        raise
                    data = b""
                if data:
                    out.write(data)
                    continue
                os.close(master)
                master = None
                break
            if status is not None:
                # The job has ended: the window closes even if something it started holds the terminal.
                os.close(master)
                master = None
                break
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
    if status is None:
        _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) & 0xFF


if __name__ == "__main__":
    sys.exit(main())
