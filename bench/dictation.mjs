// Time from the second hotkey press of a dictation to its text arriving in
// the focused probe entry, for recordings of several lengths, with the
// stand-in service answering at once. The recording is whatever the virtual
// microphone gives while nobody plays into it (silence). Also prints where
// the time goes, from the page's log lines (times since the press, in ms):
// "captured N bytes WAV total", "[id8] staged pending", "[id8] transcribed
// in", "[id8] pasted". Run by bench/dictation.sh (with_dictation_env.sh).
//   node bench/dictation.mjs [RUNS] [SECONDS...]
import { Client, Probe, control, pendingFiles, pressHotkey, startDictation, waitUntil } from '../tests/e2e/dictation_harness.mjs';
import { privateEnv, sleep } from '../tests/e2e/driver.mjs';

const runs = Number(process.argv[2] ?? 5);
const lengths = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [10, 60];
const TEXT = 'Benchmark dictation text.';

const stages = [
  ['captured', /^captured \d+ bytes WAV total$/],
  ['staged', /^\[[0-9a-f]{8}\] staged pending /],
  ['transcribed', /^\[[0-9a-f]{8}\] transcribed in /],
  ['pasted', /^\[[0-9a-f]{8}\] pasted \(/],
];

function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  const mid = v.length >> 1;
  const median = v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return { median: Math.round(median), min: Math.round(v[0]), max: Math.round(v.at(-1)) };
}

const envInfo = privateEnv();
const client = new Client(envInfo.env);
let probe;
try {
  await client.launch();
  await client.signIn('bench.user@example.org');
  probe = await Probe.start('Dictation bench probe');
  for (const seconds of lengths) {
    const samples = [];
    for (let i = 0; i < runs; i++) {
      await probe.set('');
      await control('POST', '/__control/transcripts', { texts: [TEXT] });
      await startDictation(client, probe);
      await sleep(seconds * 1000);
      const changes = probe.texts.length;
      const pressedAt = Date.now();
      pressHotkey();
      const text = await probe.waitForChange(changes, 120000);
      if (text !== TEXT) throw new Error(`the probe got "${text}"`);
      const sample = { total: probe.lastChangeAt - pressedAt };
      const lines = (await client.timedLines()).filter(([at]) => at >= pressedAt);
      for (const [name, re] of stages) {
        const hit = lines.find(([, l]) => re.test(l));
        if (hit) sample[name] = hit[0] - pressedAt;
        if (name === 'captured' && hit) sample.wav_bytes = Number(/\d+/.exec(hit[1])[0]);
      }
      samples.push(sample);
      // The delivery ends with the history record: the queue is empty again.
      await waitUntil('the delivery to finish', () => pendingFiles(envInfo.env).length === 0, 30000);
      console.error(`${seconds} s run ${i + 1}: ${JSON.stringify(sample)}`);
    }
    const out = { recording_s: seconds, runs, press_to_text_in_entry_ms: summary(samples.map((s) => s.total)) };
    for (const [name] of stages) {
      const v = samples.map((s) => s[name]).filter((x) => x !== undefined);
      if (v.length) out[`press_to_${name}_ms`] = summary(v);
    }
    out.wav_bytes = samples[0].wav_bytes;
    console.log(JSON.stringify(out));
  }
} finally {
  probe?.stop();
  await client.driver?.stop();
  envInfo.cleanup();
}
