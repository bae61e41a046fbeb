// The multipart/form-data body of an upload, built as one Blob whose type
// carries the boundary. The browser sends a Blob body as it stands; a
// FormData body it encodes again at every send, which for a recording costs
// more than the rest of the request.
//
//   uploadBody([[name, value], ...]) -> Blob
//     `value` is a string, or {bytes, filename, type} for a file part; `bytes`
//     is a Uint8Array (taken as it is) or an array of byte values. Parts keep
//     their order. Names and file names are quoted as browsers quote them;
//     line breaks in string values become CRLF.

const CRLF = '\r\n';

const quoted = (text) => String(text).replace(/"/g, '%22').replace(/\r/g, '%0D').replace(/\n/g, '%0A');

function boundary() {
  const random = crypto.getRandomValues(new Uint8Array(16));
  // A Blob's type is lowered to ASCII lowercase: so is the boundary.
  return `----tavrin-${Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

export function uploadBody(entries) {
  const mark = boundary();
  const pieces = [];
  for (const [name, value] of entries) {
    pieces.push(`--${mark}${CRLF}Content-Disposition: form-data; name="${quoted(name)}"`);
    if (typeof value === 'string') {
      pieces.push(`${CRLF}${CRLF}${value.replace(/\r\n|\r|\n/g, CRLF)}${CRLF}`);
    } else {
      const bytes = value.bytes instanceof Uint8Array ? value.bytes : new Uint8Array(value.bytes);
      pieces.push(`; filename="${quoted(value.filename)}"${CRLF}Content-Type: ${value.type}${CRLF}${CRLF}`, bytes, CRLF);
    }
  }
  pieces.push(`--${mark}--${CRLF}`);
  // The browser gathers text and byte pieces into one buffer, grown as it
  // goes: whatever follows the last byte array goes in as a blob of its own,
  // so that the buffer is the exact size of what precedes it.
  const last = pieces.findLastIndex((p) => typeof p !== 'string');
  if (last >= 0 && last < pieces.length - 1) pieces.push(new Blob(pieces.splice(last + 1)));
  return new Blob(pieces, { type: `multipart/form-data; boundary=${mark}` });
}

/** A recording's WAV bytes as the file part `filename`. */
export const wavPart = (bytes, filename) => ({ bytes, filename, type: 'audio/wav' });
