// Bridge benchmark page: measures round trips and byte-array transfers in
// both directions, then reports the figures to the native side.
const ipc = window.__TAVRIN_IPC__;

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  // The page's clock ticks in whole milliseconds: the mean shows what is below.
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  return { median_ms: at(0.5), p99_ms: at(0.99), mean_ms: Number(mean.toFixed(3)), n: s.length };
}

async function timeIt(fn, n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await fn();
    out.push(performance.now() - t0);
  }
  return out;
}

async function main() {
  // Byte arrays of the binary path go through the page extension when it is loaded.
  const report = { page_extension: typeof window.__TAVRIN_BYTES__ === 'object' };
  await timeIt(() => ipc.invoke('bench_echo', {}), 50); // warm up
  report.small_round_trip = stats(await timeIt(() => ipc.invoke('bench_echo', {}), 1000));

  let length = 0;
  const down = await timeIt(async () => {
    const bytes = await ipc.invoke('bench_bytes', {});
    length = bytes.length;
  }, 5);
  report.native_to_page = { bytes: length, ...stats(down) };

  const wav = new Array(length);
  for (let i = 0; i < length; i++) wav[i] = (i * 31) & 255;
  const up = await timeIt(() => ipc.invoke('bench_take', { wav }), 5);
  report.page_to_native = { bytes: length, ...stats(up) };

  // The binary path: a Uint8Array both ways, the command taking and giving bytes.
  let binaryLength = 0;
  const downBinary = await timeIt(async () => {
    const bytes = await ipc.invoke('bench_bytes', {}, { binary: true });
    if (!(bytes instanceof Uint8Array)) throw new Error('not a Uint8Array');
    binaryLength = bytes.length;
  }, 10);
  report.native_to_page_binary = { bytes: binaryLength, ...stats(downBinary) };
  const u8 = Uint8Array.from(wav);
  const upBinary = await timeIt(() => ipc.invoke('bench_take', { wav: u8 }, { binary: true }), 10);
  report.page_to_native_binary = { bytes: u8.length, ...stats(upBinary) };
  // Floor: a copy of the bytes, about a millisecond per 5.76 MB.
  const floorMs = u8.length / 5.76e6;
  report.binary_ratio_to_floor = {
    native_to_page: Number((report.native_to_page_binary.median_ms / floorMs).toFixed(1)),
    page_to_native: Number((report.page_to_native_binary.median_ms / floorMs).toFixed(1)),
  };

  await ipc.invoke('bench_report', { report: JSON.stringify(report) });
}

main().catch((e) => ipc.invoke('bench_report', { report: JSON.stringify({ error: String(e) }) }));
