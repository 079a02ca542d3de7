#!/usr/bin/env python3
"""Soak of bidclean against a busy station, outside the test suite.

A station stores a record and then lists its BID about every millisecond,
each BID in one write or in two pieces, while bidclean runs back to back in
the same directory; or bidclean runs are stopped at random moments with
SIGKILL or SIGTERM. At the end the station stops, bidclean runs once more
(twice after kills), and every BID the station listed, all of whose messages
are in the store, must be in the list once.

  bench/soak.py loop  BIDCLEAN SECONDS [--pieces 1|2 [--one-open]]
  bench/soak.py kills BIDCLEAN COUNT   [--seconds LIMIT] [--pieces 1|2 [--one-open]] [--from F]

With --one-open the two pieces of a BID go through one open of the list,
held open for a moment between them.

With --from F the signal is sent at a random moment from F times an
unhindered run's median time to 1.5 times it, so that more of them fall
around the swap at a run's end.

Run it under `taskset -c 0,1` to put station and runs on two CPUs.
"""
import argparse
import collections
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

RECORD = 128
BID_AT = 104


def record(bid):
    rec = bytearray(RECORD)
    raw = bid.encode()
    rec[BID_AT:BID_AT + len(raw)] = raw
    return bytes(rec)


def append(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


class Station(threading.Thread):
    """Stores a message, then lists its BID, every millisecond or so; each
    write opens the file by its name, as most stations do."""

    def __init__(self, d, pieces, one_open=False):
        super().__init__(daemon=True)
        self.d = d
        self.pieces = pieces
        self.one_open = one_open
        self.stop = threading.Event()
        self.bids = []

    def run(self):
        store = os.path.join(self.d, "nebrika.dms")
        lst = os.path.join(self.d, "ZELKO.BID")
        i = 0
        while not self.stop.is_set():
            i += 1
            bid = "S%07d_DB0" % i  # 12 characters, the most a BID holds
            append(store, record(bid))
            text = (bid + " ").encode()
            if self.pieces == 1:
                append(lst, text)
            elif self.one_open:
                # Both pieces through one descriptor, held open between them.
                half = 6 + i % 5
                fd = os.open(lst, os.O_WRONLY | os.O_APPEND)
                try:
                    os.write(fd, text[:half])
                    time.sleep(0.0002)
                    os.write(fd, text[half:])
                finally:
                    os.close(fd)
            else:
                half = 6 + i % 5
                append(lst, text[:half])
                append(lst, text[half:])
            self.bids.append(bid)
            time.sleep(0.001)


def new_station(d, n=2000):
    bids = ["B%05d" % k for k in range(n)]
    with open(os.path.join(d, "nebrika.dms"), "wb") as f:
        for b in bids:
            f.write(record(b))
    with open(os.path.join(d, "ZELKO.BID"), "wb") as f:
        f.write(("GONE1 " + " ".join(bids) + " GONE2 ").encode())
    return bids


def outcome(out):
    lines = [l for l in out.decode(errors="replace").split("\n") if l]
    if len(lines) < 2:
        return "(no text)"
    last = lines[-1]
    return "summary" if last.startswith("ZELKO.BID: starting byte") else last


def check(d, expected):
    with open(os.path.join(d, "ZELKO.BID"), "rb") as f:
        words = f.read().decode(errors="replace").split()
    count = collections.Counter(words)
    lost = [b for b in expected if count[b] == 0]
    doubled = [b for b in expected if count[b] > 1]
    left = os.path.exists(os.path.join(d, "ZKBID$$$"))
    return lost, doubled, left


def run(binary, d):
    return subprocess.run([binary], cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def loop(args):
    d = tempfile.mkdtemp(prefix="bidclean-soak-")
    initial = new_station(d)
    st = Station(d, args.pieces, args.one_open)
    st.start()
    outcomes = collections.Counter()
    warnings = collections.Counter()
    end = time.time() + args.seconds
    runs = 0
    while time.time() < end:
        r = run(args.bidclean, d)
        runs += 1
        outcomes[outcome(r.stdout)] += 1
        for w in r.stderr.decode(errors="replace").splitlines():
            warnings[w.split(": ", 2)[-1]] += 1
    st.stop.set()
    st.join()
    final = run(args.bidclean, d)
    outcomes["final: " + outcome(final.stdout)] += 1
    lost, doubled, left = check(d, initial + st.bids)
    print("loop: %d s, BIDs in %d piece(s), %d runs, %d BIDs listed by the station"
          % (args.seconds, args.pieces, runs, len(st.bids)))
    for k, v in sorted(outcomes.items()):
        print("  %6d  %s" % (v, k))
    for k, v in sorted(warnings.items()):
        print("  %6d  stderr: %s" % (v, k))
    print("lost %d, doubled %d, ZKBID$$$ left: %s" % (len(lost), len(doubled), left))
    if lost:
        print("  lost: " + " ".join(lost[:20]))
    return 1 if lost or doubled else 0


def kills(args):
    d = tempfile.mkdtemp(prefix="bidclean-kills-")
    initial = new_station(d)
    # How long an unhindered run takes here, with the station at work.
    st = Station(d, args.pieces, args.one_open)
    st.start()
    took = []
    for _ in range(20):
        t = time.time()
        run(args.bidclean, d)
        took.append(time.time() - t)
    median = sorted(took)[len(took) // 2]
    span = median * 1.5
    rng = random.Random(20261221)
    outcomes = collections.Counter()
    killed = {signal.SIGKILL: 0, signal.SIGTERM: 0}
    recovered = 0
    left_behind = 0
    started = time.time()
    n = 0
    while n < args.count and time.time() - started < args.seconds:
        p = subprocess.Popen([args.bidclean], cwd=d, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        time.sleep(rng.uniform(median * args.from_, span))
        sig = signal.SIGKILL if rng.random() < 0.5 else signal.SIGTERM
        if p.poll() is None:
            p.send_signal(sig)
        out, err = p.communicate()
        n += 1
        if p.returncode < 0:
            killed[-p.returncode] += 1
            outcomes["killed by " + signal.Signals(-p.returncode).name] += 1
        else:
            outcomes[outcome(out)] += 1
        if b"left by a run that was stopped" in err:
            recovered += 1
        if p.returncode < 0 and os.path.exists(os.path.join(d, "ZKBID$$$")):
            left_behind += 1
    st.stop.set()
    st.join()
    for i in range(2):
        final = run(args.bidclean, d)
        outcomes["final %d: %s" % (i + 1, outcome(final.stdout))] += 1
        if b"left by a run that was stopped" in final.stderr:
            recovered += 1
    lost, doubled, left = check(d, initial + st.bids)
    print("kills: %d runs in %.0f s (signal sent at %.1f..%.1f ms), BIDs in %d piece(s), "
          "%d BIDs listed by the station"
          % (n, time.time() - started, median * args.from_ * 1000, span * 1000, args.pieces,
             len(st.bids)))
    for k, v in sorted(outcomes.items()):
        print("  %6d  %s" % (v, k))
    print("  %6d  killed runs that left a ZKBID$$$ behind" % left_behind)
    print("  %6d  runs that took in a stopped run's old list" % recovered)
    print("lost %d, doubled %d, ZKBID$$$ left: %s" % (len(lost), len(doubled), left))
    if lost:
        print("  lost: " + " ".join(lost[:20]))
    return 1 if lost or doubled else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    a = sub.add_parser("loop")
    a.add_argument("bidclean")
    a.add_argument("seconds", type=float)
    a.add_argument("--pieces", type=int, choices=(1, 2), default=1)
    a.add_argument("--one-open", action="store_true")
    b = sub.add_parser("kills")
    b.add_argument("bidclean")
    b.add_argument("count", type=int)
    b.add_argument("--seconds", type=float, default=1e9)
    b.add_argument("--pieces", type=int, choices=(1, 2), default=1)
    b.add_argument("--one-open", action="store_true")
    b.add_argument("--from", dest="from_", type=float, default=0.0)
    args = ap.parse_args()
    args.bidclean = os.path.abspath(args.bidclean)
    sys.exit(loop(args) if args.mode == "loop" else kills(args))


if __name__ == "__main__":
    main()
