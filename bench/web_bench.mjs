// The page against the native program on 8000 x 8000 24-bit images, and the page's size:
// see bench/web.sh, which builds what this needs and runs it.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {createRequire} from 'node:module';
import {fileURLToPath, pathToFileURL} from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const {chromium} = createRequire(path.join(root, 'package.json'))('playwright-core');

const opts = {runs: '5'};
for (let i = 2; i < process.argv.length; i += 2)
  opts[process.argv[i].slice(2)] = process.argv[i + 1];
const runs = Number(opts.runs);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function native_milliseconds(file) {
  const times = [];
  const sink = fs.openSync('/dev/null', 'w');
  for (let i = 0; i < runs; ++i) {
    const started = process.hrtime.bigint();
    const done = spawnSync(opts.program, ['--png', file], {stdio: ['ignore', sink, 'inherit']});
    if (done.status !== 0) throw new Error(`${opts.program} --png ${file}: status ${done.status}`);
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  fs.closeSync(sink);
  return median(times);
}

async function page_milliseconds(browser, file) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const page = await browser.newPage();
    await page.goto(pathToFileURL(path.join(path.resolve(opts.page), 'index.html')).href);
    await page.setInputFiles('#pick-files', file);
    await page.waitForSelector('#results > li[data-png-milliseconds]', {timeout: 600000});
    times.push(Number(await page.locator('#results > li').first()
                                .getAttribute('data-png-milliseconds')));
    await page.close();
  }
  return median(times);
}

fs.mkdirSync(opts.data, {recursive: true});
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const goals = [];
console.log(`8000 x 8000 24-bit to PNG, medians of ${runs} runs`);
console.log('image          native ms    page ms   page/native');
for (const kind of ['rgb-photo', 'rgb-chart']) {
  const file = path.join(opts.data, `${kind}-8000x8000.img`);
  if (!fs.existsSync(file)) spawnSync(opts.make, [kind, '8000', '8000', file], {stdio: 'inherit'});
  const native = native_milliseconds(file);
  const page = await page_milliseconds(browser, file);
  const ratio = page / native;
  console.log(`${kind.padEnd(14)}${native.toFixed(0).padStart(10)}${page.toFixed(0).padStart(11)}` +
              `${ratio.toFixed(2).padStart(13)}`);
  goals.push([`${kind}: the page within 2x the native time (${ratio.toFixed(2)}x)`, ratio <= 2]);
}
await browser.close();

let compressed = 0;
console.log('\nthe page, gzip -9:');
for (const name of fs.readdirSync(opts.page).sort()) {
  const bytes = fs.readFileSync(path.join(opts.page, name));
  const size = zlib.gzipSync(bytes, {level: 9}).length;
  compressed += size;
  console.log(`  ${name.padEnd(14)}${String(bytes.length).padStart(9)} bytes, ${size} compressed`);
}
goals.push([`the page and its script within 300 KB compressed (${(compressed / 1000).toFixed(1)}` +
                ' KB)',
            compressed <= 300000]);
console.log('\ngoals:');
for (const [what, met] of goals) console.log(`  ${met ? 'met   ' : 'MISSED'} ${what}`);
