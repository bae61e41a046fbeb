// The multipart/form-data body of an upload, built as one byte array with
// its content type, which carries the boundary. Bytes go with their request
// and are freed when it ends; a Blob would be copied into the network
// process at its creation and kept there until the page's garbage collector
// finds it, a whole recording for a final upload.
//
//   uploadBody([[name, value], ...]) -> {body: Uint8Array, contentType}
//     `value` is a string, or {bytes, filename, type} for a file part; `bytes`
//     is a Uint8Array or an array of byte values. Parts keep their order.
//     Names and file names are quoted as browsers quote them; line breaks in
//     string values become CRLF.
//   uploadInit(form) -> the fetch options that send it: body and Content-Type

const CRLF = '\r\n';

const quoted = (text) => String(text).replace(/"/g, '%22').replace(/\r/g, '%0D').replace(/\n/g, '%0A');

function boundary() {
  const random = crypto.getRandomValues(new Uint8Array(16));
  // A Blob's type is lowered to ASCII lowercase: so is the boundary.
  return `----tavrin-${Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

export function uploadBody(entries) {
  const mark = boundary();
  const text = new TextEncoder();
  const pieces = [];
  for (const [name, value] of entries) {
    pieces.push(`--${mark}${CRLF}Content-Disposition: form-data; name="${quoted(name)}"`);
    if (typeof value === 'string') {
      pieces.push(`${CRLF}${CRLF}${value.replace(/\r\n|\r|\n/g, CRLF)}${CRLF}`);
    } else {
      const bytes = value.bytes instanceof Uint8Array ? value.bytes : Uint8Array.from(value.bytes);
      pieces.push(`; filename="${quoted(value.filename)}"${CRLF}Content-Type: ${value.type}${CRLF}${CRLF}`, bytes, CRLF);
    }
  }
  pieces.push(`--${mark}--${CRLF}`);
  const encoded = pieces.map((p) => (typeof p === 'string' ? text.encode(p) : p));
  const body = new Uint8Array(encoded.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of encoded) {
    body.set(p, at);
    at += p.length;
  }
  return { body, contentType: `multipart/form-data; boundary=${mark}` };
}

export const uploadInit = (form) => ({ body: form.body, headers: { 'Content-Type': form.contentType } });

/** A recording's WAV bytes as the file part `filename`. */
export const wavPart = (bytes, filename) => ({ bytes, filename, type: 'audio/wav' });
