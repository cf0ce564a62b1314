// The onnxruntime side of bench/vad_real_peer.py: the real Silero network
// (ONNX) on the same chunks, each 4096-sample chunk as its eight 512-sample
// windows with 64 samples of context and the state carried on, as the
// network is meant to be run. Prints one JSON line like vad_real_bench.
//
//   node vad_real_peer.mjs MODEL.onnx SAMPLES.f32 REPETITIONS THREADS
// (onnxruntime-node found through NODE_PATH)
import { createRequire } from "node:module";
import fs from "node:fs";

const require = createRequire(import.meta.url);
const ort = require("onnxruntime-node");
const [model, samplesFile, repetitionsText, threadsText] = process.argv.slice(2);
const repetitions = Number(repetitionsText), threads = Number(threadsText);
const CHUNK = 4096, WINDOW = 512, CONTEXT = 64;

const bytes = fs.readFileSync(samplesFile);
const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
const chunks = Math.floor(samples.length / CHUNK);

const loadStart = process.hrtime.bigint();
const session = await ort.InferenceSession.create(model, {
  intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: "sequential", graphOptimizationLevel: "all",
});
const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
const sr = new ort.Tensor("int64", BigInt64Array.from([16000n]), []);
const input = new Float32Array(CONTEXT + WINDOW);
const inputTensor = new ort.Tensor("float32", input, [1, CONTEXT + WINDOW]);

const times = [];
let checksum = 0;
for (let rep = -1; rep < repetitions; ++rep) {
  let state = new ort.Tensor("float32", new Float32Array(256), [2, 1, 128]);
  input.fill(0);
  for (let c = 0; c < chunks; ++c) {
    const start = process.hrtime.bigint();
    let best = -Infinity;
    for (let w = 0; w < CHUNK / WINDOW; ++w) {
      input.copyWithin(0, WINDOW, WINDOW + CONTEXT);
      input.set(samples.subarray(c * CHUNK + w * WINDOW, c * CHUNK + (w + 1) * WINDOW), CONTEXT);
      const out = await session.run({ input: inputTensor, state, sr });
      best = Math.max(best, out.output.data[0]);
      state = out.stateN;
    }
    if (rep >= 0) times.push(Number(process.hrtime.bigint() - start) / 1e3);
    checksum += best;
  }
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ chunks, repetitions, min_us: times[0], median_us: times[times.length >> 1], load_ms: loadMs,
                             checksum }));
