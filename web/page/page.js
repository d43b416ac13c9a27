// The page: takes Files (picked, a picked folder, or dropped), has the workers convert them,
// and shows each with its preview, its facts, the program's messages and its downloads.
// worker_source (the program and web/page/worker.js) and fflate come before this in
// ileaf2pnm.js; the workers are made from that text, since a file:// page may not load a
// worker script from a file.
'use strict';

const worker_url = URL.createObjectURL(new Blob([worker_source], {type: 'text/javascript'}));
const worker_count = Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 4));
const idle_workers = [];
const waiting = [];
const pending = new Map(); // request id -> what to do with the answer
let next_id = 1;
const converted = []; // {png_name, png} of every image with a PNG, in the order shown
const counts = {queued: 0, done: 0, skipped: 0};

for (let i = 0; i < worker_count; ++i) {
  const worker = new Worker(worker_url);
  worker.onmessage = (event) => {
    const answer = pending.get(event.data.id);
    pending.delete(event.data.id);
    answer(event.data);
    idle_workers.push(worker);
    start_waiting();
  };
  idle_workers.push(worker);
}

function start_waiting() {
  while (idle_workers.length > 0 && waiting.length > 0) {
    const {request, answer} = waiting.shift();
    const id = next_id++;
    pending.set(id, answer);
    idle_workers.pop().postMessage({id, ...request});
  }
}

function ask_worker(request) {
  return new Promise((answer) => {
    waiting.push({request, answer});
    start_waiting();
  });
}

function element(tag, properties = {}, children = []) {
  const made = Object.assign(document.createElement(tag), properties);
  for (const child of children) made.append(child);
  return made;
}

function plural(count, one, many) {
  return `${count.toLocaleString('en')} ${count === 1 ? one : many}`;
}

function show_progress() {
  let text = `${plural(counts.done, 'file', 'files')} of ${counts.queued} done`;
  if (counts.skipped > 0)
    text += `; ${plural(counts.skipped, 'file', 'files')} skipped: not Interleaf images`;
  document.getElementById('progress').textContent = text + '.';
  document.getElementById('save-all').disabled = converted.length === 0;
}

function download_link(blob, name, label) {
  return element('a', {href: URL.createObjectURL(blob), download: name.split('/').pop(),
                       textContent: label, className: 'download'});
}

// One list entry, shown at once in the order the files came: the path, then what the header
// says, the program's messages, a preview and the downloads. A truncated image is shown
// padded, with its message; a refused one has only its message.
function add_entry(path) {
  const item = element('li', {}, [element('div', {className: 'about'}, [
    element('h3', {textContent: path}),
    element('p', {className: 'state', textContent: 'Converting…'}),
  ])]);
  item.dataset.path = path;
  document.getElementById('results').append(item);
  return item;
}

// The PNM is made when its link is first followed (most people save the PNG): the worker
// converts the File again, then the link saves what it made.
function pnm_link(request, name) {
  const label = `Save ${name.split('/').pop()}`;
  const link = element('a', {href: '#', textContent: label, className: 'download'});
  link.addEventListener('click', async (event) => {
    if (link.download !== '') return;
    event.preventDefault();
    if (link.dataset.making === 'yes') return;
    link.dataset.making = 'yes';
    link.textContent = `Making ${name.split('/').pop()}…`;
    const answer = await ask_worker({...request, formats: ['pnm']});
    const pnm = answer.result !== undefined ? answer.result.pnm : undefined;
    if (pnm === undefined || pnm.output === null) {
      const why = pnm !== undefined ? pnm.messages.join(' ') : answer.failure;
      link.replaceWith(element('span', {className: 'message', textContent: why}));
      return;
    }
    link.href = URL.createObjectURL(pnm.output);
    link.download = name.split('/').pop();
    link.textContent = label;
    link.click();
  });
  return link;
}

function show_result(item, answer, request) {
  const about = item.querySelector('.about');
  about.querySelector('.state').remove();
  if (answer.failure !== undefined) {
    about.append(element('p', {className: 'message', textContent: answer.failure}));
    return;
  }
  const {about: facts, png} = answer.result;
  if (facts.summary !== '')
    about.append(element('p', {className: 'summary', textContent: facts.summary}));
  for (const line of png.messages)
    about.append(element('p', {className: 'message', textContent: line}));
  item.dataset.memory = png.wasm_bytes;
  item.dataset.pngMilliseconds = answer.result.png_milliseconds.toFixed(1);
  if (png.output === null) return;
  const ended_early = png.status !== 0;
  const png_name = ended_early ? facts.names.truncated_png : facts.names.png;
  const pnm_name = ended_early ? facts.names.truncated_pnm : facts.names.pnm;
  const links = element('p', {className: 'links'}, [
    download_link(png.output, png_name, `Save ${png_name.split('/').pop()}`),
  ]);
  links.append(pnm_link(request, pnm_name));
  about.append(links);
  const preview = element('img', {className: 'preview', src: URL.createObjectURL(png.output),
                                  alt: `${item.dataset.path}, as converted`});
  preview.addEventListener('load', () => {
    if (preview.naturalWidth < preview.clientWidth) preview.classList.add('enlarged');
  });
  item.prepend(preview);
  converted.push({png_name, png: png.output});
}

async function convert_all(entries) {
  counts.queued += entries.length;
  show_progress();
  // Each shown at once; a folder's file that turns out not to be an Interleaf image goes again.
  await Promise.all(entries.map(async ({file, path, from_folder}) => {
    const item = add_entry(path);
    const request = {file, path, only_interleaf: from_folder};
    const answer = await ask_worker({...request, formats: ['png']});
    if (answer.result !== undefined && answer.result.skipped) {
      counts.skipped += 1;
      counts.queued -= 1;
      item.remove();
    } else {
      counts.done += 1;
      show_result(item, answer, request);
    }
    show_progress();
  }));
}

function picked(input, from_folder) {
  const entries = Array.from(input.files, (file) => ({
    file, path: from_folder && file.webkitRelativePath !== '' ? file.webkitRelativePath : file.name,
    from_folder,
  }));
  input.value = '';
  return convert_all(entries);
}

// A dropped folder's files, all the way down, with their paths from the folder dropped.
async function files_below(entry, entries, from_folder) {
  if (entry.isFile) {
    const file = await new Promise((taken, failed) => entry.file(taken, failed));
    entries.push({file, path: entry.fullPath.replace(/^\//, ''), from_folder});
    return;
  }
  const reader = entry.createReader();
  for (;;) {
    const batch = await new Promise((taken, failed) => reader.readEntries(taken, failed));
    if (batch.length === 0) return;
    for (const below of batch) await files_below(below, entries, true);
  }
}

async function dropped(event) {
  event.preventDefault();
  document.body.classList.remove('dragging');
  // The items are readable only while the event is handled: taken at once, the folders walked
  // after. An item without a file system entry (made by a script) is a file all the same.
  const entries = [];
  const dropped_items = Array.from(event.dataTransfer.items, (item) => ({
    entry: item.webkitGetAsEntry(), file: item.kind === 'file' ? item.getAsFile() : null,
  }));
  for (const {entry, file} of dropped_items) {
    if (entry !== null)
      await files_below(entry, entries, false);
    else if (file !== null)
      entries.push({file, path: file.name, from_folder: false});
  }
  await convert_all(entries);
}

// Every PNG in one ZIP, under its output name, folders kept. PNG data is compressed already:
// stored as it is. The PNGs are read one at a time.
async function save_all() {
  const button = document.getElementById('save-all');
  button.disabled = true;
  try {
    await save_zip();
  } finally {
    button.disabled = false;
  }
}

async function save_zip() {
  const parts = [];
  const finished = new Promise((done, failed) => {
    const zip = new fflate.Zip((error, chunk, final) => {
      if (error) return failed(error);
      parts.push(chunk);
      if (final) done();
    });
    (async () => {
      const seen = new Set();
      const in_order = [...converted].sort((a, b) => (a.png_name < b.png_name ? -1 : 1));
      for (const {png_name, png} of in_order) {
        if (seen.has(png_name)) continue; // the same file picked twice
        seen.add(png_name);
        const entry = new fflate.ZipPassThrough(png_name);
        zip.add(entry);
        entry.push(new Uint8Array(await png.arrayBuffer()), true);
      }
      zip.end();
    })().catch(failed);
  });
  await finished;
  const link = element('a', {href: URL.createObjectURL(new Blob(parts, {type: 'application/zip'})),
                             download: 'ileaf2pnm-images.zip'});
  document.body.append(link);
  link.click();
  link.remove();
}

ask_worker({versions: true}).then(({result}) => {
  if (result !== undefined)
    document.getElementById('about-program').textContent =
        `${result.program}, with zlib ${result.zlib}, running in this page as WebAssembly.`;
});
document.getElementById('pick-files').addEventListener('change', (e) => picked(e.target, false));
document.getElementById('pick-folder').addEventListener('change', (e) => picked(e.target, true));
document.getElementById('save-all').addEventListener('click', save_all);
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) document.body.classList.remove('dragging');
});
document.addEventListener('drop', dropped);
