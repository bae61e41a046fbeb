// A recording's WAV bytes as the file part of an upload: a Uint8Array is
// taken as it is, any other array of byte values is copied into one.
export function wavBlob(bytes) {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  return new Blob([u8], { type: 'audio/wav' });
}
