// A terminal program that reads its input as a raw-mode program does
// (readline, vim): no line discipline, every byte as typed. It makes the
// file named by its argument and prints READY once its tty is raw, echoes
// what it reads (other control characters than Escape and Enter as ^X, so
// that a stray one shows), and appends what each read brought to that file,
// in hex, one read a line.
//   node raw_input.mjs OUT
import { appendFileSync, writeFileSync } from 'node:fs';

const out = process.argv[2];
process.stdin.setRawMode(true);
writeFileSync(out, ''); // once the tty is raw: what is typed from now on is read as it comes
process.stdout.write('READY\r\n');
process.stdin.on('data', (bytes) => {
  appendFileSync(out, `${bytes.toString('hex')}\n`);
  const shown = bytes
    .toString('utf8')
    .replace(/\r/g, '\r\n')
    // eslint-disable-next-line no-control-regex
    .replace(/[\x00-\x09\x0b\x0c\x0e-\x1a\x1c-\x1f]/g, (c) => `^${String.fromCharCode(c.charCodeAt(0) + 64)}`);
  process.stdout.write(shown);
});
