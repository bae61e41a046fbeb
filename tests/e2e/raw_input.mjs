// A terminal program that reads its input as a raw-mode program does
// (readline, vim): no line discipline, every byte as typed. It prints
// READY once its tty is raw and appends what each read brought, in hex, one
// read a line, to the file named by its argument.
//   node raw_input.mjs OUT
import { appendFileSync, writeFileSync } from 'node:fs';

const out = process.argv[2];
writeFileSync(out, '');
process.stdin.setRawMode(true);
process.stdout.write('READY\r\n');
process.stdin.on('data', (bytes) => appendFileSync(out, `${bytes.toString('hex')}\n`));
