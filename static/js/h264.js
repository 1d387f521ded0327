// H.264 helpers for the decoder: NAL units of an Annex-B access unit and the
// WebCodecs codec string ("avc1.PPCCLL") read from a sequence parameter set.

const NAL_SPS = 7;

// Yields [start, end) of each NAL unit's payload (after its start code).
export function* nalUnits(bytes) {
  const n = bytes.length;
  let i = 0;
  let start = -1;
  while (i + 2 < n) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      if (start >= 0) {
        // A four-byte start code leaves one zero byte before this one.
        let end = i;
        if (end > start && bytes[end - 1] === 0) end -= 1;
        yield [start, end];
      }
      i += 3;
      start = i;
    } else {
      i += 1;
    }
  }
  if (start >= 0 && start < n) yield [start, n];
}

const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

// "avc1.PPCCLL" from the first SPS of the access unit, or null without one.
export function codecFromAccessUnit(bytes) {
  for (const [start, end] of nalUnits(bytes)) {
    if ((bytes[start] & 0x1f) !== NAL_SPS || end - start < 4) continue;
    return `avc1.${hex2(bytes[start + 1])}${hex2(bytes[start + 2])}${hex2(bytes[start + 3])}`;
  }
  return null;
}
