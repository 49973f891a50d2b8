// What the page benchmarks watch in the page while it works: its event loop's pauses and
// long tasks, and (OV_BENCH_PROFILE=1) where it spent its time.

// From now on the page keeps window.__long (the long tasks' lengths, ms) and window.__lag.worst
// (the longest an `everyMs` timer was late, ms).
export async function watchEventLoop(page, everyMs) {
  await page.evaluate((every) => {
    window.__long = [];
    new PerformanceObserver((list) => window.__long.push(...list.getEntries().map((e) => Math.round(e.duration))))
      .observe({ type: 'longtask' });
    window.__lag = { worst: 0, last: performance.now() };
    setInterval(() => {
      const now = performance.now();
      window.__lag.worst = Math.max(window.__lag.worst, now - window.__lag.last - every);
      window.__lag.last = now;
    }, every);
  }, everyMs);
}

// A started profiler when OV_BENCH_PROFILE is set, else null.
export async function startProfile(page) {
  if (!process.env.OV_BENCH_PROFILE) return null;
  const profiler = await page.context().newCDPSession(page);
  await profiler.send('Profiler.enable');
  await profiler.send('Profiler.start');
  return profiler;
}

// Stops the profiler (when there is one) and prints the 15 functions that took most time.
export async function printProfile(profiler, indent = '  ') {
  if (!profiler) return;
  const { profile } = await profiler.send('Profiler.stop');
  const self = new Map();
  const dt = new Map();
  profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
  for (const n of profile.nodes) {
    const key = `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt.get(n.id) ?? 0));
  }
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`${indent}${(v / 1000).toFixed(0)} ms  ${k}`);
}
