// The page's worker: converts one File at a time with the program itself (its main, run with
// the arguments a command line would give), so the page never waits on a conversion.
//
// Each run gets a fresh instance of the program: nothing of one image's run is left in the
// next. The WebAssembly is compiled once per worker. The program reads the File in blocks
// (FileReaderSync on File.slice, 8 MiB) and hands over each block of output as it writes it;
// the blocks become a Blob, outside the WebAssembly memory, which stays small whatever the
// image's size.
'use strict';

const reader = new FileReaderSync();
const read_ahead = 8 << 20;

// What the program's system calls reach (see the browser form of platform/system_browser.cpp):
// the File under its path, descriptor 1 for the image, 2 for the messages.
function make_io(path, file) {
  const no_such_file = -1, unreadable = -2, bad_descriptor = -3;
  const open_files = new Map();
  let next_descriptor = 3;
  const io = {
    image: [],
    image_bytes: 0,
    messages: '',
    decoder: new TextDecoder(),
    open(name) {
      if (name !== path) return no_such_file;
      open_files.set(next_descriptor, {position: 0});
      return next_descriptor++;
    },
    read(fd, target) {
      const state = open_files.get(fd);
      if (state === undefined) return bad_descriptor;
      try {
        // Each FileReaderSync call costs about a millisecond beyond its bytes: the File is
        // read 8 MiB at a time and the program's smaller reads served from that.
        const ahead = state.ahead;
        if (ahead === undefined || state.position < ahead.start ||
            state.position >= ahead.start + ahead.bytes.length) {
          const start = state.position;
          state.ahead = {start, bytes: new Uint8Array(reader.readAsArrayBuffer(
              file.slice(start, start + Math.max(target.length, read_ahead))))};
        }
        const {start, bytes} = state.ahead;
        const from = state.position - start;
        const count = Math.min(target.length, bytes.length - from);
        target.set(bytes.subarray(from, from + count));
        state.position += count;
        return count;
      } catch (error) {
        return unreadable; // the File changed or went away since it was picked
      }
    },
    write(fd, bytes) {
      if (fd === 1) {
        io.image.push(bytes.slice());
        io.image_bytes += bytes.length;
      } else if (fd === 2) {
        io.messages += io.decoder.decode(bytes, {stream: true});
      } else {
        return bad_descriptor;
      }
      return bytes.length;
    },
    size(fd) {
      return open_files.has(fd) ? file.size : bad_descriptor;
    },
    seek(fd, offset) {
      const state = open_files.get(fd);
      if (state === undefined) return bad_descriptor;
      state.position = offset;
      return 0;
    },
    tell(fd) {
      const state = open_files.get(fd);
      return state === undefined ? bad_descriptor : state.position;
    },
    close(fd) {
      if (fd === 1 || fd === 2) return 0;
      return open_files.delete(fd) ? 0 : bad_descriptor;
    },
  };
  return io;
}

// The program's WebAssembly (program_wasm, base64, put before this by make_page.py), compiled
// once for the worker's life: each run only instantiates it.
const program_module = WebAssembly.compile(
    Uint8Array.from(atob(program_wasm), (character) => character.charCodeAt(0)));

async function start_program(path, file) {
  const io = make_io(path, file);
  const compiled = await program_module;
  const program = await create_ileaf2pnm({
    ileaf: io,
    print() {},
    printErr() {},
    instantiateWasm(imports, started) {
      WebAssembly.instantiate(compiled, imports).then((instance) => started(instance, compiled));
      return {};
    },
  });
  return {program, io};
}

// One run of the program: its exit status, its output as a Blob and its messages, a line each.
async function run_program(path, file, args, type) {
  const {program, io} = await start_program(path, file);
  const status = program.callMain(args.concat([path]));
  return {
    status,
    output: io.image_bytes > 0 ? new Blob(io.image, {type}) : null,
    messages: io.messages.split('\n').filter((line) => line !== ''),
    wasm_bytes: program.HEAPU8.length,
  };
}

async function describe(path, file) {
  const {program} = await start_program(path, file);
  const name = (extension, ended_early) =>
      program.ccall('ileaf_output_name', 'string', ['string', 'string', 'number'],
                    [path, extension, ended_early ? 1 : 0]);
  const [interleaf, summary, pnm_bytes] =
      program.ccall('ileaf_describe', 'string', ['string'], [path]).split('\t');
  return {
    interleaf: interleaf === '1',
    summary,
    pnm_bytes: Number(pnm_bytes),
    names: {png: name('png', false), pnm: name('pnm', false),
            truncated_png: name('png', true), truncated_pnm: name('pnm', true)},
  };
}

// A PNM is held whole in the worker's memory before it is saved: beyond this the page refuses
// to make it.
const largest_pnm = 1024 * 1048576;

async function convert(request) {
  const {path, file, only_interleaf, formats} = request;
  const about = await describe(path, file);
  if (only_interleaf && !about.interleaf) return {skipped: true, about};
  const result = {about};
  const started = performance.now();
  if (formats.includes('png')) result.png = await run_program(path, file, ['--png'], 'image/png');
  result.png_milliseconds = performance.now() - started;
  if (formats.includes('pnm')) {
    // The PNM is made only when asked for, and not when it would not fit in the page's memory.
    if (about.pnm_bytes > largest_pnm) {
      result.pnm = {status: 1, output: null, wasm_bytes: 0, messages: [
        `ileaf2pnm: its PNM would take ${Math.round(about.pnm_bytes / 1048576)} MiB, more ` +
        `than the page holds (${largest_pnm / 1048576} MiB); convert it with the program`]};
    } else {
      result.pnm = await run_program(path, file, [], 'image/x-portable-anymap');
    }
  }
  return result;
}

// The program's own name and version (--version), and its zlib's.
async function versions() {
  const {program, io} = await start_program('', new Blob([]));
  program.callMain(['--version']);
  return {
    program: io.decoder.decode(new Uint8Array(await new Blob(io.image).arrayBuffer())).trim(),
    zlib: program.ccall('ileaf_zlib_version', 'string', [], []),
  };
}

self.onmessage = async (event) => {
  const {id} = event.data;
  try {
    const result = event.data.versions ? await versions() : await convert(event.data);
    self.postMessage({id, result});
  } catch (error) {
    self.postMessage({id, failure: String(error && error.message ? error.message : error)});
  }
};
