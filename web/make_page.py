#!/usr/bin/env python3
"""Puts the page together: index.html and page.css as they are, and one script, ileaf2pnm.js,
holding fflate, the workers' source as a string (the program's WebAssembly in base64, the
JavaScript emscripten made to start it, then worker.js), and page.js. One script, so the page
works from file://, where a page may load scripts but not fetch files or start workers from
them."""
import argparse
import base64
import json
import pathlib
import shutil

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument('--engine', required=True, type=pathlib.Path)
parser.add_argument('--fflate', required=True, type=pathlib.Path)
parser.add_argument('--from', dest='source', required=True, type=pathlib.Path)
parser.add_argument('--into', required=True, type=pathlib.Path)
args = parser.parse_args()

args.into.mkdir(parents=True, exist_ok=True)
for name in ('index.html', 'page.css'):
    shutil.copyfile(args.source / name, args.into / name)
wasm = base64.b64encode(args.engine.with_suffix('.wasm').read_bytes()).decode('ascii')
worker_source = (f"const program_wasm = '{wasm}';\n" + args.engine.read_text() + '\n' +
                 (args.source / 'worker.js').read_text())
script = (args.fflate.read_text() + '\n' +
          f'const worker_source = {json.dumps(worker_source)};\n' +
          (args.source / 'page.js').read_text())
temporary = args.into / 'ileaf2pnm.js.part'
temporary.write_text(script)
temporary.replace(args.into / 'ileaf2pnm.js')
