// The hand-built multipart body: its exact bytes, and a parser's reading of it.
import { describe, expect, it } from 'vitest';
import { uploadBody, wavPart } from '../src/main/upload-body.js';

const bytesOf = async (blob) => new Uint8Array(await blob.arrayBuffer());
const latin1 = (u8) => Array.from(u8, (b) => String.fromCharCode(b)).join('');
const markOf = (form) => /^multipart\/form-data; boundary=(.+)$/.exec(form.contentType)[1];

describe('uploadBody', () => {
  it('lays out the parts as a browser form does, byte for byte', async () => {
    const body = uploadBody([
      ['audio', wavPart([82, 73, 13, 10], 'final.wav')],
      ['postprocess', 'true'],
    ]);
    const mark = markOf(body);
    expect(mark).toMatch(/^----tavrin-[0-9a-f]{32}$/);
    expect(body.body).toBeInstanceOf(Uint8Array);
    expect(latin1(body.body)).toBe(
      `--${mark}\r\nContent-Disposition: form-data; name="audio"; filename="final.wav"\r\n` +
        `Content-Type: audio/wav\r\n\r\nRI\r\n\r\n` +
        `--${mark}\r\nContent-Disposition: form-data; name="postprocess"\r\n\r\ntrue\r\n` +
        `--${mark}--\r\n`,
    );
    expect(markOf(uploadBody([]))).not.toBe(mark);
  });

  it('reads back as the same entries: every byte value, line breaks, quotes in names', async () => {
    const all = Uint8Array.from({ length: 1024 }, (_, i) => (i * 7) % 256);
    all.set([13, 10, 45, 45], 100); // a line break and "--" inside the file
    const body = uploadBody([
      ['audio', wavPart(all, 'a "b".wav')],
      ['style', 'one\ntwo\r\nthree\rfour'],
      ['we"ird\nname', 'é ü 😀'],
    ]);
    const form = await new Response(body.body, { headers: { 'content-type': body.contentType } }).formData();
    const entries = [...form.entries()];
    expect(entries.map(([name]) => name)).toEqual(['audio', 'style', 'we"ird\nname']);
    const file = entries[0][1];
    expect([file.name, file.type]).toEqual(['a "b".wav', 'audio/wav']);
    expect(await bytesOf(file)).toEqual(all);
    expect(entries[1][1]).toBe('one\r\ntwo\r\nthree\r\nfour');
    expect(entries[2][1]).toBe('é ü 😀');
  });
});
