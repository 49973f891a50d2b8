// The resident size, in MB, of the browser's page renderers that descend from process `root`
// (every renderer on the machine when no root is known).
import fs from 'node:fs';

export function rendererRssMB(root) {
  let total = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('--type=renderer')) continue;
      if (root && !descends(Number(pid), root)) continue;
      total += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

function descends(pid, root) {
  for (let i = 0; i < 6 && pid > 1; i++) {
    if (pid === root) return true;
    try {
      pid = Number(/PPid:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1]);
    } catch {
      return false;
    }
  }
  return pid === root;
}
