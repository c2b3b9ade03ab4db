// The page's protocol.js, which the build writes, against programs/common/online/protocol.h as its text
// reads: the version, every close with its code and reason (the version mismatch's with the version
// after it), the messages' types, the frames' tags and sizes, the count down's and a seat's spacing.
// No browser: the module is plain data.
//
//   FTF_PAGE     the page's folder (build/web/page)
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const repository = resolve(fileURLToPath(import.meta.url), '../../..');
const pageDir = process.env.FTF_PAGE || join(repository, 'build/web/page');
const header = readFileSync(join(repository, 'programs/common/online/protocol.h'), 'utf8');
// Read as a module whatever the folder's package.json says: Debian's Node 18 takes a .js file outside
// a module package for CommonJS.
const page = await import(
  `data:text/javascript,${encodeURIComponent(readFileSync(join(pageDir, 'protocol.js'), 'utf8'))}`
);

// Each `inline constexpr TYPE NAME = VALUE;` or `inline constexpr Close NAME{CODE, "REASON"};` of the header.
function constants() {
  const found = new Map();
  for (const m of header.matchAll(/^inline constexpr [\w:]+ (\w+) = ([^;]+);/gm)) {
    const text = m[2].replace(/'/g, '');
    found.set(m[1], /^'.'$/.test(m[2]) ? m[2].charCodeAt(1) : text);
  }
  return found;
}
const numbers = constants();
// A constant's value as a number: a literal with digit separators, or a sum and product of others.
function number(name) {
  const text = numbers.get(name);
  assert.ok(text !== undefined, `protocol.h has no ${name}`);
  if (typeof text === 'number') return text;
  const expression = text.replace(/\b[A-Za-z_]\w*/g, (other) => `(${number(other)})`);
  assert.match(expression, /^[\d()+*x\sA-Fa-f]+$/, `${name} = ${text}`);
  return Function(`return ${expression};`)();
}

test('the version and every close are the header\'s', () => {
  assert.equal(page.protocolVersion, number('version'));
  const closes = [...header.matchAll(/^inline constexpr Close (\w+)\{(\d+), "([^"]*)"\};/gm)];
  assert.ok(closes.length > 20);
  assert.deepEqual(Object.keys(page.closes).sort(), closes.map((c) => c[1]).sort());
  for (const [, name, code, reason] of closes) {
    const expected = name === 'versionMismatch' ? `${reason}${number('version')}` : reason;
    assert.deepEqual(page.closes[name], { code: Number(code), reason: expected }, name);
  }
  assert.equal(page.normalClosure, number('normalClosure'));
  assert.equal(page.noStatus, number('noStatus'));
  assert.equal(page.abnormalClosure, number('abnormalClosure'));
});

test('the messages, tags, sizes and spacings are the header\'s', () => {
  const types = header.slice(header.indexOf('namespace message {'), header.indexOf('} // namespace message'));
  const said = Object.fromEntries([...types.matchAll(/std::string_view (\w+) = "([^"]+)";/g)].map((m) => [m[1], m[2]]));
  assert.ok(Object.keys(said).length >= 10);
  assert.deepEqual(page.messages, said);
  for (const [tag, name] of [['pictures', 'picturesTag'], ['keys', 'keysTag'], ['hash', 'hashTag'],
    ['clock', 'clockTag'], ['summary', 'summaryTag']])
    assert.equal(page.tags[tag], number(name), tag);
  const sized = {
    maxPicture: 'maxPicture_bytes', pictureRecord: 'pictureRecord_bytes', unreadablePicture: 'unreadablePicture',
    waitHead: 'waitHead_bytes', maxWaitKeys: 'maxWaitKeys_bytes', maxKeysFrame: 'maxKeysFrame_bytes',
    hashFrame: 'hashFrame_bytes', clockFrame: 'clockFrame_bytes', summaryFrame: 'summaryFrame_bytes',
    maxPicturesFrame: 'maxPicturesFrame_bytes',
  };
  assert.deepEqual(Object.keys(page.sizes).sort(), Object.keys(sized).sort());
  for (const [key, name] of Object.entries(sized)) assert.equal(page.sizes[key], number(name), key);
  assert.equal(page.hashEvery_waits, number('hashEvery_waits'));
  assert.equal(page.maxDelay_waits, number('maxDelay_waits'));
  assert.deepEqual(page.countdown, {
    longest_ms: number('longestCountdown_ms'), clockEvery_ms: number('clockEvery_ms'),
    clocksEnd_ms: number('clocksEnd_ms'), summaryBefore_ms: number('summaryBefore_ms'),
    alignedAtMost_ms: number('alignedAtMost_ms'),
  });
  assert.deepEqual(page.seatBack, {
    kept_ms: number('seatKept_ms'), firstRetry_ms: number('firstRetry_ms'),
    longestRetry_ms: number('longestRetry_ms'), keptSent_frames: number('keptSent_frames'),
  });
});
