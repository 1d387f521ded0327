# Splits input_bench's tap latency into the service's part (WebSocket message
# -> write on the control socket), the adb server's (-> its write towards the
# phone) and the farm's (-> logged), from a loopback capture taken during the
# run and the bench's INPUT_BENCH_TRACE file:
#
#   ip netns exec NS tcpdump -i lo -s 200 --time-stamp-precision=nano -w cap.pcap 'tcp and less 400' &
#   ip netns exec NS env INPUT_BENCH_TRACE=trace.txt input_bench ...
#   python3 tap_stages.py cap.pcap trace.txt
import struct, sys
pcap, trace = sys.argv[1], sys.argv[2]
offset = 0; taps = []
for line in open(trace):
    f = line.split()
    if f[0] == 'offset_ns': offset = int(f[1])
    elif f[0] == "tap": taps.append((int(f[1]), int(f[2]), int(f[3]), int(f[4])))
data = open(pcap, 'rb').read()
magic = struct.unpack('<I', data[:4])[0]
nano = magic == 0xa1b23c4d
linktype = struct.unpack('<I', data[20:24])[0]
pos = 24
seen = {}  # 64-byte tap bytes -> list of (t_ns, sport, dport)
adb_flows = set()
while pos + 16 <= len(data):
    ts, tfrac, incl, orig = struct.unpack('<IIII', data[pos:pos+16]); pos += 16
    pkt = data[pos:pos+incl]; pos += incl
    t = ts * 10**9 + (tfrac if nano else tfrac * 1000)
    off = 14 if linktype == 1 else (16 if linktype == 113 else 0)
    ip = pkt[off:]
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6: continue
    ihl = (ip[0] & 15) * 4
    tcp = ip[ihl:]
    sport, dport = struct.unpack('>HH', tcp[:4])
    doff = (tcp[12] >> 4) * 4
    payload = tcp[doff:]
    # adb packets name their command first; both directions of such a
    # connection are adb server <-> phone.
    if payload[:4] in (b'WRTE', b'OKAY', b'CNXN', b'OPEN', b'CLSE'):
        adb_flows.update({(sport, dport), (dport, sport)})
    i = 0
    while True:
        i = payload.find(b'\x02\x00', i)
        if i < 0 or i + 64 > len(payload): break
        msg = bytes(payload[i:i+64])
        if msg[32] == 2 and msg[33] == 1:
            seen.setdefault(msg, []).append((t, sport, dport, i))
        i += 1
by_x = {}
for msg, hits in seen.items():
    x = struct.unpack('>i', msg[10:14])[0]
    by_x.setdefault(x, []).append(sorted(hits))
rows = []
for k, x, sent, recv in taps:
    # the service may scale x to the device: take the closest one
    want = x * 1080 / 272
    cands = [(0, x)] if x in by_x else [(abs(dx - want), dx) for dx in by_x]
    if not cands: continue
    d, dx = min(cands)
    if d > 4: continue
    # the copy of this tap: the first one seen after it was sent
    later = [h for h in by_x[dx] if h[0][0] - offset >= sent]
    if not later: continue
    hits = min(later, key=lambda h: h[0][0])[:2]
    b = hits[0][0] - offset
    c = hits[-1][0] - offset
    rows.append((k, (b - sent) / 1e6, (c - b) / 1e6, (recv - c) / 1e6, (recv - sent) / 1e6, len(hits)))
def pct(v, q):
    v = sorted(v); return v[min(len(v) - 1, int(q * len(v)))]
names = ['service (ws send -> control write)', 'adb server (-> write to phone)', 'sim (-> logged)', 'total']
for j, n in enumerate(names):
    v = [r[1 + j] for r in rows]
    print(f'{n:40s} p50 {pct(v,.5):6.2f}  p90 {pct(v,.9):6.2f}  p99 {pct(v,.99):6.2f}  max {max(v):6.2f} ms (n={len(v)})')
print('slowest taps (k, service, adb, sim, total, hits):')
for r in sorted(rows, key=lambda r: -r[4])[:6]:
    print('  %3d  %6.2f %6.2f %6.2f %6.2f  %d' % r)
# Broadcasts: every phone's copy as the service wrote it (the bare message on
# a forward socket) and as the adb server passed it on (on a connection that
# carries adb packets: to a phone), from the send; per broadcast the first
# and the last of each, since the last phone is what the goal is about.
bsent = [int(l.split()[2]) for l in open(trace) if l.startswith('broadcast')]
if bsent:
    svc, adb = {}, {}
    for msg, hits in seen.items():
        for t, sp, dp, off in hits:
            tm = t - offset
            k = max((i for i, s in enumerate(bsent) if s <= tm), default=None)
            if k is None or tm - bsent[k] > 150e6: continue
            (adb if (sp, dp) in adb_flows else svc).setdefault(k, []).append((tm - bsent[k]) / 1e6)
    for n, d in (('service', svc), ('adb server', adb)):
        for what, v in (('first', [min(x) for x in d.values()]), ('last', [max(x) for x in d.values()]),
                        ('every phone', [y for x in d.values() for y in x])):
            label = f'broadcast, {n} write, {what}'
            if v: print(f'{label:44s} p50 {pct(v,.5):6.2f}  p90 {pct(v,.9):6.2f}  p99 {pct(v,.99):6.2f}  max {max(v):6.2f} ms (n={len(v)})')
