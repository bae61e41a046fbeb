// The length of a recording from its WAV bytes.

/**
 * Seconds of audio in a WAV (a canonical 44-byte header, then the samples):
 * its data bytes over the header's byte rate (sample rate × channels × bytes
 * per sample). Bytes without a readable RIFF/WAVE header count as 16-bit mono
 * at 48 kHz.
 */
export function wavDurationSec(wav) {
  const length = wav?.length ?? 0;
  const data = Math.max(0, length - 44);
  const u16 = (at) => wav[at] | (wav[at + 1] << 8);
  const u32 = (at) => (u16(at) + u16(at + 2) * 65536);
  const tag = (at) => String.fromCharCode(wav[at], wav[at + 1], wav[at + 2], wav[at + 3]);
  if (length >= 44 && tag(0) === 'RIFF' && tag(8) === 'WAVE') {
    const byteRate = u32(24) * u16(22) * (u16(34) / 8);
    if (byteRate > 0) return data / byteRate;
  }
  return data / 96000;
}
