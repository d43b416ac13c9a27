// The page in a real browser: Debian's Chromium, headless, driven through playwright-core as a
// user drives it (files picked, a folder picked, a file dropped, keys pressed, links
// followed). Every file's PNG and PNM downloads must be the native program's bytes for the
// same file, every message the native program's, the ZIP's entries the same PNGs; no console
// error, no request beyond the page's own files, no accessibility violation (axe-core); the
// WebAssembly memory stays under 64 MiB for an 8000 x 8000 24-bit image.
//
// node tests/browser_check.mjs --page DIR --program NATIVE --examples DIR --work DIR
//      --zlib VERSION --screenshots DIR [--server] [--large]
//   --server  open the page through python3's http.server on 127.0.0.1, not from file://
//   --large   also the 8000 x 8000 image (memory)
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {createRequire} from 'node:module';
import {fileURLToPath, pathToFileURL} from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'package.json'));
const {chromium} = require('playwright-core');
const {unzipSync} = require('fflate');

function options() {
  const taken = {server: false, large: false};
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; ++i) {
    const name = args[i].replace(/^--/, '');
    if (name === 'server' || name === 'large') taken[name] = true;
    else taken[name] = args[++i];
  }
  for (const needed of ['page', 'program', 'examples', 'work', 'zlib', 'screenshots'])
    if (taken[needed] === undefined) throw new Error(`--${needed} is needed`);
  return taken;
}
const opts = options();

let failures = 0;
function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${!ok && detail ? `: ${detail}` : ''}`);
  if (!ok) failures += 1;
  return ok;
}

// ---- Fixtures ------------------------------------------------------------------------------

// An Interleaf image in big-endian order: 8-bit gray (short tail), 8-bit with a 256-entry
// colormap, or 24-bit (long tail); sample(x, y) gives the byte, or [r, g, b] for 24-bit.
function ileaf_image(depth, width, height, sample, colormap = null) {
  const tail = depth === 8 && colormap === null ? 26 : colormap === null ? 31 : 799;
  const header = Buffer.alloc(tail);
  Buffer.from([0x89, 0x4f, 0x50, 0x53]).copy(header, 0);
  header.writeInt16BE(tail === 26 ? 3 : 4, 4); // version: 3 and below have the short tail
  header.writeInt16BE(width, 18);
  header.writeInt16BE(height, 20);
  header.writeInt16BE(depth, 22);
  if (colormap !== null) {
    header.writeInt32BE(0x29000000, 25);
    header.writeInt16BE(256, 29);
    for (let i = 0; i < 256; ++i)
      for (let c = 0; c < 3; ++c) header[31 + 256 * c + i] = colormap(i)[c];
  }
  const planes = depth === 24 ? 3 : 1;
  const plane = width + (width % 2);
  const raster = Buffer.alloc(planes * plane * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) {
      const value = sample(x, y);
      for (let c = 0; c < planes; ++c)
        raster[planes * plane * y + plane * c + x] = planes === 1 ? value : value[c];
    }
  return Buffer.concat([header, raster]);
}

// Repeatable noise, so that the PNG writer tries every filter on it.
function noise(x, y) {
  let h = Math.imul(x * 374761393 + y * 668265263, 1274126177) >>> 0;
  h ^= h >>> 15;
  return h & 255;
}

// Files picked one by one (every example, a truncated, a compressed, a non-Interleaf one) and
// a folder picked whole (examples in two levels, and a text file it must skip).
function make_fixtures(work) {
  fs.rmSync(work, {recursive: true, force: true});
  const picked = path.join(work, 'picked');
  const tree = path.join(work, 'archive');
  fs.mkdirSync(picked, {recursive: true});
  fs.mkdirSync(path.join(tree, 'chapter 2', 'figures'), {recursive: true});
  const examples = fs.readdirSync(opts.examples).filter((n) => n.endsWith('.img')).sort();
  for (const name of examples)
    fs.copyFileSync(path.join(opts.examples, name), path.join(picked, name));
  const sample = fs.readFileSync(path.join(opts.examples, 'gray-le-long-tail.img'));
  fs.writeFileSync(path.join(picked, 'cut-short.img'), sample.subarray(0, sample.length - 5));
  const compressed = Buffer.from(sample);
  compressed[24] = 1;
  fs.writeFileSync(path.join(picked, 'compressed.img'), compressed);
  fs.writeFileSync(path.join(picked, 'notes.txt'), 'Not an image: the figures are in archive/.\n');
  // 31 bytes whose header claims 32767 x 32767 at 24 bits (3.2 GB): refused at once.
  const claim = Buffer.alloc(31);
  Buffer.from([0x89, 0x4F, 0x50, 0x53, 0, 4]).copy(claim);
  claim.writeInt16BE(32767, 18);
  claim.writeInt16BE(32767, 20);
  claim.writeInt16BE(24, 22);
  fs.writeFileSync(path.join(picked, 'claims-3-gb.img'), claim);
  // Wider than the examples, odd widths, smooth and noisy parts: every filter of the PNG
  // writer on rows of 1 and 3 bytes a pixel, with the page's own vector loops and their tails.
  const shade = (x, y) => ((x * 3 + y * 2) & 255) ^ (x > 150 ? noise(x, y) & 31 : 0);
  fs.writeFileSync(path.join(picked, 'gray-333x71.img'), ileaf_image(8, 333, 71, shade));
  fs.writeFileSync(path.join(picked, 'mapped-301x53.img'),
                   ileaf_image(8, 301, 53, (x, y) => (x * y) >> 4 & 255,
                               (i) => [i, (i * 7) & 255, 255 - i]));
  fs.writeFileSync(path.join(picked, 'rgb-211x45.img'),
                   ileaf_image(24, 211, 45, (x, y) => [shade(x, y), x & 255, noise(y, x)]));
  fs.copyFileSync(path.join(opts.examples, 'rgb-be.img'), path.join(tree, 'cover.img'));
  fs.copyFileSync(path.join(opts.examples, 'mapped-le-4-colors.img'),
                  path.join(tree, 'chapter 2', 'figures', 'fig 1.img'));
  fs.copyFileSync(path.join(opts.examples, 'bitmap-be-short-tail.img'),
                  path.join(tree, 'chapter 2', 'figures', 'fig 2.IMG'));
  fs.writeFileSync(path.join(tree, 'chapter 2', 'index.txt'), 'figures: fig 1, fig 2\n');
  const dropped = path.join(work, 'dropped');
  fs.mkdirSync(dropped);
  fs.copyFileSync(path.join(opts.examples, 'gray-be-short-tail.img'),
                  path.join(dropped, 'dropped-figure.img'));
  return {
    picked: fs.readdirSync(picked).sort().map((name) => ({folder: picked, path: name})),
    tree,
    folder: [['cover.img'], ['chapter 2', 'figures', 'fig 1.img'],
             ['chapter 2', 'figures', 'fig 2.IMG']].map((parts) => ({
      folder: work, path: ['archive', ...parts].join('/')})),
    skipped_in_folder: 1,
    dropped: {folder: dropped, path: 'dropped-figure.img'},
  };
}

// What the native program does with a file, run in folder with path as its argument.
function native(folder, file_path) {
  const run = (args) => {
    const done = spawnSync(path.resolve(opts.program), [...args, file_path],
                           {cwd: folder, maxBuffer: 1 << 30});
    return {status: done.status, output: done.stdout,
            messages: done.stderr.toString().split('\n').filter((l) => l !== '')};
  };
  return {png: run(['--png']), pnm: run([])};
}

// The name a run into a folder (--output-dir-mirror) gives the output: the path without its
// last extension.
function output_name(file_path, extension, ended_early) {
  const base = file_path.replace(/(?<=[^/])\.[^./]*$/, '');
  return `${base}${ended_early ? '.truncated' : ''}.${extension}`;
}

function pnm_facts(pnm) {
  const [magic, width, height] = pnm.toString('latin1', 0, 40).split(/\s+/);
  return {magic, width: Number(width), height: Number(height)};
}

// ---- The page ------------------------------------------------------------------------------

async function start_server(folder) {
  const server = spawn('python3',
                       ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', folder,
                        '0'],
                       {stdio: ['ignore', 'pipe', 'pipe']});
  const port = await new Promise((found, failed) => {
    let text = '';
    server.stdout.on('data', (data) => {
      text += data;
      const match = /port (\d+)/.exec(text);
      if (match) found(Number(match[1]));
    });
    server.on('exit', () => failed(new Error('the static server ended')));
  });
  return {server, url: `http://127.0.0.1:${port}/index.html`, base: `http://127.0.0.1:${port}/`};
}

async function open_page(browser, url, base, context_options = {}) {
  const context = await browser.newContext({acceptDownloads: true, ...context_options});
  const page = await context.newPage();
  const problems = [];
  const foreign = [];
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning')
      problems.push(`console ${message.type()}: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  context.on('request', (request) => {
    const address = request.url();
    if (!address.startsWith(base) && !address.startsWith('blob:')) foreign.push(address);
  });
  context.on('weberror', (error) => problems.push(`error: ${error.error().message}`));
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('about-program').textContent !== '');
  return {context, page, problems, foreign};
}

async function wait_until_done(page, count) {
  await page.waitForFunction(
      (n) => document.getElementById('progress').textContent.startsWith(`${n} file`) &&
             document.querySelectorAll('#results .state').length === 0,
      count, {timeout: 600000});
}

// Chromium 156 drops the eleventh download a page starts, whatever starts it, and takes the
// ones after it: a click that starts nothing within seconds is made once more.
async function download(page, link) {
  let saved = null;
  for (let attempt = 0; attempt < 2 && saved === null; ++attempt)
    [saved] = await Promise.all([
      page.waitForEvent('download', {timeout: 10000}).catch(() => null), link.click()]);
  if (saved === null) throw new Error('no download started');
  const file = await saved.path();
  return {name: saved.suggestedFilename(), bytes: fs.readFileSync(file)};
}

// Every entry on the page against the native program, by path.
async function check_entries(page, expected_files) {
  const pngs = new Map();
  for (const {folder, path: file_path} of expected_files) {
    const want = native(folder, file_path);
    const item = page.locator(`#results > li[data-path="${file_path.replace(/"/g, '\\"')}"]`);
    if (!check(await item.count() === 1, `${file_path}: one entry on the page`)) continue;
    const messages = await item.locator('.message').allInnerTexts();
    check(JSON.stringify(messages) === JSON.stringify(want.png.messages),
          `${file_path}: the page shows the program's messages ` +
              JSON.stringify(want.png.messages),
          JSON.stringify(messages));
    const links = item.locator('a.download');
    if (want.png.output.length === 0) {
      check(await links.count() === 0 && await item.locator('img').count() === 0,
            `${file_path}: refused, no image and no download`);
      continue;
    }
    const ended_early = want.png.status !== 0;
    const facts = pnm_facts(want.pnm.output);
    const summary = await item.locator('.summary').innerText();
    const layout = {P4: '1-bit black and white', P5: '8-bit gray'}[facts.magic];
    check(summary.startsWith(`${facts.width} x ${facts.height}, `) &&
          (layout === undefined ? /(24-bit color|8-bit, \d+ colors?)$/.test(summary)
                                : summary.endsWith(layout)),
          `${file_path}: the header's size and layout shown: '${summary}'`);
    const png = await download(page, links.nth(0));
    const png_name = output_name(file_path, 'png', ended_early);
    check(png.name === path.basename(png_name), `${file_path}: the PNG downloads as ${png.name}`,
          `want ${path.basename(png_name)}`);
    check(png.bytes.equals(want.png.output),
          `${file_path}: its ${png.bytes.length} PNG bytes are ileaf2pnm --png's${
              ended_early ? ' (padded, as the program writes it)' : ''}`,
          `native ${want.png.output.length} bytes`);
    const pnm = await download(page, links.nth(1));
    check(pnm.name === path.basename(output_name(file_path, 'pnm', ended_early)) &&
          pnm.bytes.equals(want.pnm.output),
          `${file_path}: ${pnm.name}, ${pnm.bytes.length} bytes, is ileaf2pnm's PNM`);
    check(await item.locator('img.preview').evaluate((img) => img.complete && img.naturalWidth) ===
          facts.width, `${file_path}: the preview shows the PNG (${facts.width} wide)`);
    pngs.set(png_name, want.png.output);
  }
  return pngs;
}

async function check_zip(page, pngs) {
  const zip = await download(page, page.locator('#save-all'));
  const entries = unzipSync(new Uint8Array(zip.bytes));
  const names = Object.keys(entries).sort();
  const wanted = [...pngs.keys()].sort();
  check(JSON.stringify(names) === JSON.stringify(wanted),
        `Save all: ${zip.name} holds every PNG under its path: ${names.join(', ')}`,
        `want ${wanted.join(', ')}`);
  check(names.every((name) => pngs.has(name) && Buffer.from(entries[name]).equals(pngs.get(name))),
        `Save all: every entry is ileaf2pnm --png's bytes`);
}

// A keyboard alone: Tab to the file picker, Enter opens it, Tab on to the first download and
// Enter saves it.
async function check_keyboard(page, file) {
  await page.locator('body').focus();
  let focused = '';
  for (let i = 0; i < 10 && focused !== 'pick-files'; ++i) {
    await page.keyboard.press('Tab');
    focused = await page.evaluate(() => document.activeElement.id);
  }
  if (!check(focused === 'pick-files', 'keyboard: Tab reaches the file picker')) return;
  // Chromium is told to hand file choosers to the test when the first listener is added, and
  // the telling is not awaited: a round trip to the page first, so that Enter's chooser is
  // not the headless browser's, which opens nothing.
  const chooser = new Promise((taken) => page.once('filechooser', taken));
  await page.evaluate(() => document.readyState);
  await page.keyboard.press('Enter');
  await (await chooser).setFiles(file);
  await wait_until_done(page, 1);
  let on_link = false;
  for (let i = 0; i < 10 && !on_link; ++i) {
    await page.keyboard.press('Tab');
    on_link = await page.evaluate(() => document.activeElement.classList.contains('download'));
  }
  if (!check(on_link, 'keyboard: Tab reaches the first download')) return;
  const [saved] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
  check(saved.suggestedFilename().endsWith('.png'),
        `keyboard: Enter saves ${saved.suggestedFilename()}`);
}

async function check_accessibility(browser, url, base, files) {
  // axe's script is added to the page, which the page's own policy forbids: this context
  // alone sets the policy aside.
  const {context, page} = await open_page(browser, url, base, {bypassCSP: true});
  await page.setInputFiles('#pick-files', files);
  await wait_until_done(page, files.length);
  await page.screenshot({path: path.join(opts.screenshots, 'page-window.png')});
  await page.addScriptTag({path: path.join(root, 'node_modules', 'axe-core', 'axe.min.js')});
  const violations = await page.evaluate(async () => (await axe.run()).violations.map(
      (v) => `${v.id} (${v.nodes.length}): ${v.help}`));
  check(violations.length === 0, 'axe-core: no accessibility violation', violations.join('; '));
  // 200% zoom of a 1280-pixel window: the page at 640 CSS pixels, twice the device pixels.
  await page.setViewportSize({width: 640, height: 800});
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth -
                                              document.documentElement.clientWidth);
  check(overflow <= 0, 'at 200% zoom nothing is wider than the window', `${overflow} px too wide`);
  await context.close();
}

async function check_large(browser, url, base, work) {
  const {context, page, problems} = await open_page(browser, url, base);
  const file = path.join(work, 'large-8000x8000-rgb.img');
  fs.writeFileSync(file, ileaf_image(24, 8000, 8000, (x, y) => [(x >> 5) & 255, (y >> 5) & 255,
                                                                 ((x + y) >> 6) & 255]));
  await page.setInputFiles('#pick-files', file);
  await wait_until_done(page, 1);
  const item = page.locator('#results > li').first();
  const memory = Number(await item.getAttribute('data-memory'));
  check(memory > 0 && memory < 64 * 1024 * 1024,
        `8000 x 8000 24-bit: WebAssembly memory ${(memory / 1048576).toFixed(1)} MiB, ` +
            'under 64 MiB');
  const want = native(work, path.basename(file));
  const png = await download(page, item.locator('a.download').first());
  check(png.bytes.equals(want.png.output),
        `8000 x 8000 24-bit: its ${png.bytes.length} PNG bytes are ileaf2pnm --png's`);
  check(problems.length === 0, '8000 x 8000 24-bit: no console error', problems.join('; '));
  fs.rmSync(file);
  await context.close();
}

async function main() {
  const work = path.resolve(opts.work);
  const fixtures = make_fixtures(work);
  const page_folder = path.resolve(opts.page);
  let server = null;
  let url = pathToFileURL(path.join(page_folder, 'index.html')).href;
  let base = pathToFileURL(page_folder).href + '/';
  if (opts.server) ({server, url, base} = await start_server(page_folder));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // A fresh profile, and none of Chromium's own calls home, which a closed network refuses.
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  try {
    const where = opts.server ? `from ${base}` : 'from file://';
    console.log(`-- the page ${where}`);
    const {context, page, problems, foreign} = await open_page(browser, url, base);
    const footer = await page.locator('#about-program').innerText();
    check(footer.includes(`zlib ${opts.zlib},`),
          `the page's zlib is the native program's (${opts.zlib}): '${footer}'`);
    await page.setInputFiles('#pick-files',
                             fixtures.picked.map((f) => path.join(f.folder, f.path)));
    await wait_until_done(page, fixtures.picked.length);
    await page.setInputFiles('#pick-folder', fixtures.tree);
    await wait_until_done(page, fixtures.picked.length + fixtures.folder.length);
    // A file dropped on the page, as a script drops one: its bytes made into a File there.
    const dropped = fixtures.dropped;
    await page.evaluate(({name, bytes}) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(bytes)], name));
      document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true,
                                                         cancelable: true}));
    }, {name: dropped.path, bytes: [...fs.readFileSync(path.join(dropped.folder, dropped.path))]});
    await wait_until_done(page, fixtures.picked.length + fixtures.folder.length + 1);
    const progress = await page.locator('#progress').innerText();
    check(progress.includes(`${fixtures.skipped_in_folder} file skipped: not Interleaf images`),
          `the folder's other file is skipped, and said: '${progress}'`);
    fs.mkdirSync(opts.screenshots, {recursive: true});
    const shot = path.join(opts.screenshots, opts.server ? 'page-served.png' : 'page.png');
    await page.screenshot({path: shot, fullPage: true});
    console.log(`     screenshot: ${shot}`);
    const pngs = await check_entries(page,
                                     [...fixtures.picked, ...fixtures.folder, fixtures.dropped]);
    await check_zip(page, pngs);
    const claim = page.locator('#results > li[data-path="claims-3-gb.img"]');
    const claim_memory = Number(await claim.getAttribute('data-memory'));
    check(claim_memory > 0 && claim_memory < 32 * 1048576,
          `a 31-byte claim of 3.2 GB: refused in ${(claim_memory / 1048576).toFixed(1)} MiB of ` +
              'WebAssembly memory');
    check(problems.length === 0, 'no console error or warning', problems.join('; '));
    check(foreign.length === 0, `no request but the page's own files (${base}, blob:)`,
          foreign.join(', '));
    await context.close();
    if (opts.large) await check_large(browser, url, base, work);
    if (!opts.server) {
      const keyboard = await open_page(browser, url, base);
      await check_keyboard(keyboard.page, path.join(opts.examples, 'rgb-le-with-colormap.img'));
      await keyboard.context.close();
      await check_accessibility(browser, url, base,
                                fixtures.picked.map((f) => path.join(f.folder, f.path)));
    }
  } finally {
    await browser.close();
    if (server !== null) server.kill();
  }
  console.log(failures === 0 ? 'all checks passed' : `${failures} checks FAILED`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((error) => {
  console.log(`FAIL ${error.stack || error}`);
  process.exit(1);
});
