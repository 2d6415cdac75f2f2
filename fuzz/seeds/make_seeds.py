#!/usr/bin/env python3
"""Seeds for the fuzz corpora, from what we have: the conformance streams, and recordings of the
simulators' real traffic (camsim's device link and rdvsim's datagrams through our client, ctpsim's answers
to our CTP client), cut into the records each target reads. Every seed stays under its target's size
bound, so the corpus replays of the test build stay quick.

  fuzz/seeds/make_seeds.py BUILD OUT [--merge FUZZ_BUILD]

BUILD is a test or release build (rdvsim, camsim, seed_recorder); the seeds go to OUT/<corpus>/, one
folder per corpus (its path under fuzz/). With --merge, each target of the fuzz build FUZZ_BUILD takes
into its corpus only the seeds that add coverage (libFuzzer's -merge=1; what the corpus has stays).
Runs as root: the simulators run in a network namespace of their own with only loopback up.
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONFORMANCE = os.path.join(ROOT, "tests", "data", "conformance")

# Size bounds of one seed, in bytes. The decoder targets decode up to CIF, which costs the most: their
# seeds are cut shortest. The decode front skips pictures over 128 x 128, so its records of the recorded
# (small) pictures may hold a few frames.
VIDEO_BOUND = 3072
FRONT_BOUND = 12288
LINK_BOUND = 8192
TEXT_BOUND = 4096

# corpus folder under fuzz/ -> (target in the fuzz build, path of its binary there)
TARGETS = {
    "codecs/h264/corpus": "fuzz/codecs/h264/h264_decoder_fuzz",
    "codecs/hevc/corpus": "fuzz/codecs/hevc/hevc_decoder_fuzz",
    "media/corpus/video": "fuzz/media/video_decode_fuzz",
    "sdk/device/corpus/cmd": "fuzz/sdk/device/fuzz_kivo_cmd_reply",
    "sdk/device/corpus/frame": "fuzz/sdk/device/fuzz_kivo_media_frame",
    "sdk/ctp/corpus/ctp_response": "fuzz/sdk/ctp/fuzz_ctp_response",
    "sdk/ctp/corpus/ctp_request": "fuzz/sdk/ctp/fuzz_ctpsim_request",
    "p2p/corpus/msg": "fuzz/p2p/p2p_msg_fuzz",
}


class Seeds:
    def __init__(self, out):
        self.out = out
        self.count = {}

    def add(self, corpus, name, data):
        d = os.path.join(self.out, corpus)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        self.count[corpus] = self.count.get(corpus, 0) + 1


# ---- Annex-B streams ----

def nal_units(stream):
    """Each NAL unit with its start code made 4 bytes, in order."""
    starts = []
    i = 0
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(stream)
        while e > s and stream[e - 1] == 0:
            e -= 1
        if e > s:
            units.append(b"\x00\x00\x00\x01" + stream[s:e])
    return units


def access_units(stream, hevc):
    """NAL units grouped into access units: a new one starts at a picture's first slice, or at a
    parameter set, delimiter or SEI after a slice."""
    aus, cur, has_vcl = [], [], False
    for n in nal_units(stream):
        if hevc:
            t = (n[4] >> 1) & 0x3F
            vcl, first = t < 32, len(n) > 6 and n[6] & 0x80
            starts_au = 32 <= t <= 40
        else:
            t = n[4] & 0x1F
            vcl, first = t in (1, 5), len(n) > 5 and n[5] & 0x80
            starts_au = t in (6, 7, 8, 9)
        if has_vcl and ((vcl and first) or (not vcl and starts_au)):
            aus.append(b"".join(cur))
            cur, has_vcl = [], False
        cur.append(n)
        has_vcl = has_vcl or vcl
    if cur:
        aus.append(b"".join(cur))
    return aus


def head(aus, bound):
    """The leading access units that fit the bound; the first one cut to it when alone it does not."""
    out = b""
    for au in aus:
        if len(out) + len(au) > bound:
            return out if out else au[:bound]
        out += au
    return out


def probe(path):
    """(width, height, interlaced) by ffprobe, or None."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "stream=width,height,field_order", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    try:
        w, h, order = (r.stdout.strip().splitlines()[0].split(",") + [""])[:3]
        return int(w), int(h), order not in ("", "progressive", "unknown")
    except (IndexError, ValueError):
        return None


def front_records(frames, bound):
    """The decode front's records (codec selector, 16-bit length, bytes) of the leading (selector, frame)s:
    selector 0 H.264, 1 HEVC."""
    out = b""
    for selector, f in frames:
        f = f[:0xFFFF]
        rec = bytes([selector]) + struct.pack(">H", len(f)) + f
        if len(out) + len(rec) > bound:
            break
        out += rec
    return out


def conformance_seeds(seeds):
    h264 = []
    for sub in ("conformance", "extra"):
        d = os.path.join(CONFORMANCE, "h264", sub)
        h264 += [os.path.join(d, f) for f in sorted(os.listdir(d))]
    for k, path in enumerate(h264):
        size = probe(path)
        # The decoder target's larger engines hold CIF (22 x 18 macroblocks).
        if not size or size[0] > 352 or size[1] > 288:
            continue
        w, h, interlaced = size
        with open(path, "rb") as f:
            aus = access_units(f.read(), False)
        name = os.path.splitext(os.path.basename(path))[0]
        # Mode byte: bit 0 decoding order on odd streams, bit 4 worker threads on every third,
        # bit 5 the deinterlacer for field streams, bit 6 the CIF-sized engines when 8 x 8 is too small.
        mode = (k & 1) | (0x10 if k % 3 == 0 else 0) | (0x20 if interlaced else 0)
        if w > 128 or h > 128:
            mode |= 0x40
        seeds.add("codecs/h264/corpus", "seed-" + name, bytes([mode]) + head(aus, VIDEO_BOUND - 1))
        # The decode front reads the parameter sets and skips the pictures over its size bound.
        seeds.add("media/corpus/video", "seed-" + name, front_records([(0, aus[0][:2045])], 2048))
    d = os.path.join(CONFORMANCE, "hevc", "conformance")
    for f in sorted(os.listdir(d)):
        with open(os.path.join(d, f), "rb") as s:
            aus = access_units(s.read(), True)
        name = os.path.splitext(f)[0]
        # Pictures larger than the target's engines: the parameter sets (scaling lists) and a slice head.
        seeds.add("codecs/hevc/corpus", "seed-" + name, head(aus, 2048))
        seeds.add("media/corpus/video", "seed-" + name, front_records([(1, aus[0][:2045])], 2048))


# ---- The simulators' traffic ----

def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def wait_line(path, text, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with open(path, errors="replace") as f:
                for line in f:
                    if text in line:
                        return line
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise RuntimeError("no '%s' in %s: %s" % (text, path, open(path, errors="replace").read()))


def capture(path):
    """Every IPv4 frame on loopback, appended to path with a 4-byte length (run inside the namespace)."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    s.bind(("lo", 0))
    with open(path, "ab", buffering=0) as out:
        while True:
            frame, addr = s.recvfrom(65536)
            if addr[2] == socket.PACKET_OUTGOING:
                continue  # loopback shows each frame twice
            out.write(struct.pack("<I", len(frame)) + frame)


def udp_payloads(path):
    out = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 4 <= len(data):
        n = struct.unpack("<I", data[at:at + 4])[0]
        frame = data[at + 4:at + 4 + n]
        at += 4 + n
        ip = frame[14:]
        if len(ip) < 20 or frame[12:14] != b"\x08\x00" or ip[9] != 17:
            continue
        ihl = (ip[0] & 15) * 4
        out.append(ip[ihl + 8:])
    return out


def media(args):
    run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + args, stdin=subprocess.DEVNULL)


def device_traffic(build, work, seeds):
    # Small pictures, as the fuzz targets bound them.
    media(["-f", "lavfi", "-i", "testsrc=size=96x64:rate=25", "-t", "2", "-c:v", "libx264", "-g", "10",
           "-bf", "0", "-f", "h264", work + "/v.h264"])
    media(["-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-t", "2", "-c:v", "libx265", "-g", "10",
           "-x265-params", "log-level=none:bframes=0", "-f", "hevc", work + "/v.h265"])
    media(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "2", "-ar", "8000", "-ac", "1",
           "-f", "alaw", work + "/a.alaw"])
    ns = "vseed%d" % os.getpid()
    run(["ip", "netns", "add", ns])
    procs = []
    try:
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
        inns = ["ip", "netns", "exec", ns]
        procs.append(subprocess.Popen(inns + [sys.executable, os.path.abspath(__file__), "--capture",
                                              work + "/lo.cap"]))
        time.sleep(0.5)
        out = open(work + "/rdvsim.out", "w")
        procs.append(subprocess.Popen(inns + [build + "/tools/rdvsim/rdvsim", "--relay", "127.0.0.4"],
                                      stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        line = wait_line(work + "/rdvsim.out", "rdvsim ready", 30)
        init = line.split("init=")[1].split()[0]
        did, pw = "VLM-000001-CAM", "seed-pw"
        out = open(work + "/camsim.out", "w")
        procs.append(subprocess.Popen(inns + [build + "/tools/camsim/camsim", "--init", init, "--did", did,
                                              "--password", pw, "--video", work + "/v.h264", "--video",
                                              work + "/v.h265", "--audio", work + "/a.alaw",
                                              "--records-per-day", "24", "--event-every", "300"],
                                      stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        wait_line(work + "/camsim.out", "camsim ready", 30)
        os.makedirs(work + "/device")
        run(inns + [build + "/fuzz/seeds/seed_recorder", "device", init, did, pw, work + "/device"],
            timeout=120, env=dict(os.environ, TZ="UTC"))
        time.sleep(0.5)
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run(["ip", "netns", "del", ns])
    cut_device(work + "/device", seeds)
    cut_datagrams(udp_payloads(work + "/lo.cap"), seeds)


def packets(data, header, length_at, extra):
    """Whole packets of a channel's bytes: header bytes, a little-endian 32-bit payload length at length_at."""
    out, at = [], 0
    while at + header <= len(data):
        n = struct.unpack("<I", data[at + length_at:at + length_at + 4])[0]
        if at + header + n > len(data):
            break
        out.append(data[at:at + header + n + extra])
        at += header + n + extra
    return out


def runs(items, bound):
    """Consecutive items joined into runs under the bound."""
    out, cur = [], b""
    for it in items:
        if cur and len(cur) + len(it) > bound:
            out.append(cur)
            cur = b""
        cur += it[:bound]
    if cur:
        out.append(cur)
    return out


def cut_device(d, seeds):
    for f in sorted(os.listdir(d)):
        with open(os.path.join(d, f), "rb") as s:
            data = s.read()
        channel = int(f.split("-")[1])
        if channel == 0:
            # The command channel: 8-byte headers, the payload length in the second word. The session's
            # packets in runs, and the first packet of each command alone.
            cmds = packets(data, 8, 4, 0)
            for k, r in enumerate(runs(cmds, LINK_BOUND)):
                seeds.add("sdk/device/corpus/cmd", "seed-session-%d" % k, r)
            seen = set()
            for p in cmds:
                if p[:4] not in seen:
                    seen.add(p[:4])
                    seeds.add("sdk/device/corpus/cmd", "seed-command-%08x" % struct.unpack("<I", p[:4])[0],
                              p[:LINK_BOUND])
            continue
        frames = packets(data, 16, 8, 0)
        for k, r in enumerate(runs(frames, LINK_BOUND)[:6]):
            seeds.add("sdk/device/corpus/frame", "seed-channel%d-%d" % (channel, k), r)
        # Video payloads for the decode front, in its records (selector 0 H.264, 1 HEVC).
        video = [(0 if fr[0] == 0x4E else 1, fr[16:]) for fr in frames if fr[0] in (0x4E, 0x50)]
        if video:
            seeds.add("media/corpus/video", "seed-channel%d" % channel, front_records(video, FRONT_BOUND))


def cut_datagrams(datagrams, seeds):
    # Up to three distinct datagrams of each message type.
    kept = {}
    for g in datagrams:
        if len(g) < 4 or len(g) > 1500:
            continue
        same = kept.setdefault(g[1], [])
        if len(same) < 3 and g not in same:
            same.append(g)
    for t, gs in sorted(kept.items()):
        for k, g in enumerate(gs):
            seeds.add("p2p/corpus/msg", "seed-type%02x-%d" % (t, k), g)


def ctp_traffic(build, work, seeds):
    os.makedirs(work + "/ctp")
    run([build + "/fuzz/seeds/seed_recorder", "ctp", work + "/ctp"], timeout=120)
    d = work + "/ctp"
    for f in sorted(os.listdir(d)):
        with open(os.path.join(d, f), "rb") as s:
            data = s.read()[:TEXT_BOUND - 2]
        kind, n = f.split("-")
        if kind == "request":
            seeds.add("sdk/ctp/corpus/ctp_request", "seed-" + n, data)
        else:
            # Pieces of 7 bytes (step 7 ends with 0 at the end), a 16 + 40 * 40-byte buffer, body callback
            # on odd connections.
            seeds.add("sdk/ctp/corpus/ctp_response", "seed-" + n, bytes([6, 80 | (int(n) & 1)]) + data)


def merge(fuzz_build, out):
    for corpus, target in TARGETS.items():
        staged = os.path.join(out, corpus)
        if not os.path.isdir(staged):
            continue
        binary = os.path.join(fuzz_build, target)
        dest = os.path.join(ROOT, "fuzz", corpus)
        r = subprocess.run([binary, "-merge=1", "-max_len=1048576", dest, staged],
                           capture_output=True, text=True)
        added = [l for l in r.stderr.splitlines() if "MERGE-OUTER:" in l and "new files" in l]
        print("%s: %s" % (corpus, added[-1] if added else r.stderr[-400:]))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--capture":
        capture(sys.argv[2])
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--merge", metavar="FUZZ_BUILD")
    a = ap.parse_args()
    build, out = os.path.abspath(a.build), os.path.abspath(a.out)
    seeds = Seeds(out)
    conformance_seeds(seeds)
    work = tempfile.mkdtemp()
    try:
        device_traffic(build, work, seeds)
        ctp_traffic(build, work, seeds)
    finally:
        shutil.rmtree(work)
    for corpus, n in sorted(seeds.count.items()):
        print("%s: %d seeds" % (corpus, n))
    if a.merge:
        merge(os.path.abspath(a.merge), out)


if __name__ == "__main__":
    main()
