// The page side of the command bridge (src/platform/gtk/ipc.js) against a
// scripted native handler, with and without the page extension's byte
// carrier: how byte arrays leave the page and how byte answers come back.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const source = readFileSync(join(import.meta.dirname, '..', '..', 'src', 'platform', 'gtk', 'ipc.js'), 'utf8');

// Runs the script in a window of its own; `replies` answers each posted
// message in turn (a string, or a function of the message).
function load({ replies = [], carrier, document: doc } = {}) {
  const posted = [];
  const log = [];
  const win = {
    webkit: {
      messageHandlers: {
        tavrin: {
          postMessage(msg) {
            posted.push(msg);
            log.push('post');
            const reply = replies.shift();
            return Promise.resolve(typeof reply === 'function' ? reply(msg) : reply);
          },
        },
      },
    },
  };
  if (carrier) win.__TAVRIN_BYTES__ = carrier(log);
  if (doc) Object.assign(win, { document: doc, MutationObserver });
  new Function('window', source)(win);
  return { ipc: win.__TAVRIN_IPC__, posted, log };
}

// A carrier that keeps what the page puts and hands out `sent` by id.
function fakeCarrier(sent = {}) {
  return (log) => {
    const put = [];
    let next = 40;
    return {
      put(u8) {
        if (!(u8 instanceof Uint8Array)) throw new Error('bridge: only a Uint8Array can be put');
        put.push(u8);
        log.push('put');
        return ++next;
      },
      take(id, resolve, reject) {
        log.push(`take ${id}`);
        if (id in sent) resolve(sent[id]);
        else reject('bridge: the bytes of the answer did not arrive within 5000 ms');
      },
      put_: put,
    };
  };
}

describe('the bridge with the page extension', () => {
  it('sends Uint8Array arguments as transfers ahead of the call that names them', async () => {
    const wav = Uint8Array.of(1, 2, 3);
    const empty = new Uint8Array(0);
    const { ipc, posted, log } = load({ replies: ['1"ok"'], carrier: fakeCarrier() });
    await expect(ipc.invoke('pending_save', { wav, style: 's', empty }, { binary: true })).resolves.toBe('ok');
    expect(log).toEqual(['put', 'put', 'post']);
    expect(posted[0]).toMatchObject({
      call: 'pending_save\n{"style":"s"}',
      byteKeys: ['wav', 'empty'],
      byteIds: [41, 42],
      binary: true,
      carrier: true,
    });
    expect(posted[0].byteBlobs).toBeUndefined();
  });

  it('takes byte answers by the id the reply names, alone or as the first item', async () => {
    const bytes = Uint8Array.of(9, 8, 7);
    const { ipc, log } = load({
      replies: ['3null\n7', '3[null,5]\n8', '3null\n7'],
      carrier: fakeCarrier({ 7: bytes, 8: bytes }),
    });
    const alone = await ipc.invoke('stop_recording', {}, { binary: true });
    expect(alone).toBe(bytes);
    await expect(ipc.invoke('snapshot_chunk_wav', {}, { binary: true })).resolves.toEqual([bytes, 5]);
    // A caller without the binary path gets plain integers.
    await expect(ipc.invoke('pending_load', {})).resolves.toEqual([9, 8, 7]);
    expect(log.filter((l) => l.startsWith('take'))).toEqual(['take 7', 'take 8', 'take 7']);
  });

  it('rejects with the carrier\'s text when the bytes do not come, and on a malformed reply', async () => {
    const { ipc } = load({ replies: ['3null\n99', '3"x"\n7', '3null'], carrier: fakeCarrier({ 7: new Uint8Array(1) }) });
    await expect(ipc.invoke('stop_recording', {}, { binary: true })).rejects.toBe(
      'bridge: the bytes of the answer did not arrive within 5000 ms',
    );
    await expect(ipc.invoke('stop_recording', {}, { binary: true })).rejects.toBe('bridge: malformed reply');
    await expect(ipc.invoke('stop_recording', {}, { binary: true })).rejects.toBe('bridge: malformed reply');
  });
});

describe('the bridge without the page extension', () => {
  it('sends Uint8Array arguments as Base64 beside the text and takes Base64 answers', async () => {
    const { ipc, posted } = load({ replies: ['2null\nAQID', '2[null,1]\n'] });
    await expect(ipc.invoke('pending_save', { wav: Uint8Array.of(1, 2, 3) }, { binary: true })).resolves.toEqual(
      Uint8Array.of(1, 2, 3),
    );
    expect(posted[0]).toMatchObject({ byteKeys: ['wav'], byteBlobs: ['AQID'], binary: true });
    expect(posted[0].byteIds).toBeUndefined();
    expect(posted[0].carrier).toBeUndefined();
    await expect(ipc.invoke('x', {}, { binary: true })).resolves.toEqual([new Uint8Array(0), 1]);
  });

  it('refuses a reply that names a transfer', async () => {
    const { ipc } = load({ replies: ['3null\n7'] });
    await expect(ipc.invoke('stop_recording', {}, { binary: true })).rejects.toBe('bridge: malformed reply');
  });
});

describe('the document\'s language', () => {
  it('is told to the native side at each change of the root\'s lang, and only then', async () => {
    const doc = document.implementation.createHTMLDocument('');
    doc.documentElement.lang = 'ru';
    doc.body.innerHTML = '<p lang="de">x</p>';
    const { posted } = load({ document: doc, replies: ['1null', '0the dialog language must be "ru" or "en"', '1null'] });
    const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
    await settled();
    expect(posted).toEqual([]); // the markup's own language is the native side's too
    doc.documentElement.lang = 'en';
    await settled();
    doc.querySelector('p').lang = 'fr';
    await settled();
    doc.documentElement.lang = 'xx'; // refused there, nothing thrown here
    await settled();
    doc.documentElement.lang = 'ru';
    await settled();
    expect(posted).toEqual([
      'fw:app.set_dialog_language\n{"lang":"en"}',
      'fw:app.set_dialog_language\n{"lang":"xx"}',
      'fw:app.set_dialog_language\n{"lang":"ru"}',
    ]);
  });
});
