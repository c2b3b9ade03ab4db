// The SyncTest on the page's machine: the desktop's SyncTest program built as WebAssembly and run under
// node, where a snapshot keeps the game's execution state as ASYNCIFY unwinds it. At every wait the whole
// game is put back 1 or 8 waits and run forward again, over the golden script and a virtual hour of the
// soak's random play, and every wait must come out as it did the first time, with nothing allocated in
// random play; with a piece the game changes left out of the snapshot, the run must say it came out
// otherwise.
//
//   FTF_WEB_BUILD  the web preset's build folder (build/web)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const repository = resolve(fileURLToPath(import.meta.url), '../../..');
const webBuild = process.env.FTF_WEB_BUILD || join(repository, 'build/web');
const program = join(webBuild, 'tests/web/synctest_game.js');
const goldenScript = join(repository, 'tests/golden/meeting.script');

const scratch = mkdtempSync(join(tmpdir(), 'ftf-synctest-'));
for (const p of ['a_sprita.pi1', 'a_ringen.pi1']) copyFileSync(join(webBuild, 'page', p), join(scratch, p));
after(() => rmSync(scratch, { recursive: true, force: true }));

function run(args) {
  const result = spawnSync(process.execPath, [program, ...args], { cwd: scratch, encoding: 'utf8', timeout: 300_000 });
  const report = {};
  for (const line of result.stderr.split('\n')) {
    const m = /^([a-z-]+) (\d+)$/.exec(line);
    if (m) report[m[1]] = Number(m[2]);
  }
  return { status: result.status, out: result.stdout, err: result.stderr, report };
}

describe('the SyncTest on the page\'s machine', () => {
  const rows = [
    { name: 'golden script back one wait', back: 1, args: [goldenScript], waits: 70 },
    { name: 'golden script back eight waits', back: 8, args: [goldenScript], waits: 70 },
    { name: 'an hour of random play back one wait', back: 1, args: ['--soak', '1', '60'], waits: 179_000 },
    { name: 'an hour of random play back eight waits', back: 8, args: ['--soak', '1', '60'], waits: 179_000 },
  ];
  for (const row of rows) {
    test(`${row.name}: every wait run again comes out as the first time`, () => {
      const { status, out, err, report } = run([String(row.back), ...row.args]);
      assert.equal(status, 0, err);
      assert.equal(out, 'Thanks for playing Face to Face!\r\n');
      assert.ok(report.waits >= row.waits, err);
      // Every wait from the rollback's on goes back, and each the whole way.
      assert.equal(report.reruns, report.waits - row.back, err);
      assert.equal(report['rerun-waits'], (report.waits - row.back) * row.back, err);
      // The golden script's shots make strings of their own; random play allocates nothing.
      if (row.args[0] === '--soak') assert.equal(report['heap-news'], 0, err);
    });
  }

  test('a piece left out of the snapshot is noticed', () => {
    for (const piece of ['firstFigure', 'devices', 'video window']) {
      const { status, err } = run(['2', goldenScript, '--leave-out', piece]);
      assert.equal(status, 1, `${piece}: ${err}`);
      assert.match(err, /run again from wait \d+/, piece);
    }
  });
});
