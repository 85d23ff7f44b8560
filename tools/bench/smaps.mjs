// Memory of one process from /proc: the totals of smaps_rollup (RSS, PSS and
// USS, the pages only this process maps) and, for a closer look, smaps summed
// by what each mapping holds.
import { closeSync, openSync, readFileSync, readSync } from 'node:fs';

// KiB fields of a smaps block or of smaps_rollup.
function fields(text) {
  const values = {};
  for (const [, name, kib] of text.matchAll(/^(\w+):\s+(\d+) kB$/gm)) values[name] = Number(kib);
  return values;
}

// { rss, pss, uss } in KiB; zeros once the process is gone.
export function rollup(pid) {
  try {
    const values = fields(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return { rss: values.Rss, pss: values.Pss, uss: values.Private_Clean + values.Private_Dirty };
  } catch {
    return { rss: 0, pss: 0, uss: 0 };
  }
}

// What a mapping holds, from its path (or the kernel's name for it) and flags.
function groupOf(path, sizeKiB) {
  if (path === '') {
    // The engine's JavaScript heap and allocator reserve large regions;
    // the rest are thread stacks, malloc arenas and small buffers.
    return sizeKiB >= 16 * 1024 ? 'anonymous, large regions (≥ 16 MiB)' : 'anonymous, smaller';
  }
  if (path === '[heap]') return 'brk heap (main malloc arena)';
  if (path.startsWith('[stack')) return 'main stack';
  if (path.startsWith('[anon:')) return `named ${path}`;
  if (path.startsWith('[')) return `kernel ${path}`;
  if (path.startsWith('/memfd:') || path.startsWith('/dev/shm') || path.includes('(deleted)')) {
    return `shared memory ${path.replace(/\s*\(deleted\)$/, '').replace(/[0-9]+$/, 'N')}`;
  }
  if (/\.(ttf|otf|ttc|pcf|woff2?)(\.gz)?$/i.test(path)) return 'fonts';
  if (path.includes('/fontconfig/') || path.endsWith('.cache-8') || path.endsWith('.cache-9')) return 'font caches';
  if (path.startsWith('/usr/lib/locale') || path.endsWith('.mo')) return 'locale data';
  if (/\.so(\.|$)/.test(path) || path.includes('/webkit2gtk') || path.includes('/webkitgtk')) {
    const base = path.split('/').pop().replace(/\.so.*$/, '');
    return `library ${base}`;
  }
  return `file ${path}`;
}

// Sums of smaps per group: { group: { rss, pss, uss, swap } } in KiB.
export function byMapping(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return {};
  }
  const groups = {};
  const blocks = text.split(/^(?=[0-9a-f]+-[0-9a-f]+ )/m);
  for (const block of blocks) {
    const header = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+[ \t]*(.*)$/m.exec(block);
    if (!header) continue;
    const sizeKiB = (parseInt(header[2], 16) - parseInt(header[1], 16)) / 1024;
    const group = groupOf(header[4].trim(), sizeKiB);
    const values = fields(block);
    const sum = (groups[group] ??= { rss: 0, pss: 0, uss: 0 });
    sum.rss += values.Rss ?? 0;
    sum.pss += values.Pss ?? 0;
    sum.uss += (values.Private_Clean ?? 0) + (values.Private_Dirty ?? 0);
  }
  return groups;
}

// The groups of one process, largest PSS first, as lines of text (MiB).
export function describeMappings(pid, { atLeastKiB = 512 } = {}) {
  const mib = (kib) => (kib / 1024).toFixed(1).padStart(6);
  const entries = Object.entries(byMapping(pid)).sort((a, b) => b[1].pss - a[1].pss);
  const lines = [];
  let rest = { rss: 0, pss: 0, uss: 0, count: 0 };
  for (const [group, sum] of entries) {
    if (sum.pss < atLeastKiB && sum.uss < atLeastKiB) {
      rest = { rss: rest.rss + sum.rss, pss: rest.pss + sum.pss, uss: rest.uss + sum.uss, count: rest.count + 1 };
      continue;
    }
    lines.push(`  PSS ${mib(sum.pss)}  RSS ${mib(sum.rss)}  USS ${mib(sum.uss)}  ${group}`);
  }
  if (rest.count > 0) {
    lines.push(`  PSS ${mib(rest.pss)}  RSS ${mib(rest.rss)}  USS ${mib(rest.uss)}  ${rest.count} smaller groups`);
  }
  return lines;
}

// Resident ranges of a process: [first page, page count] of each mapping
// holding any resident page.
function residentRanges(pid) {
  const ranges = [];
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return ranges;
  }
  let current = null;
  for (const line of text.split('\n')) {
    const header = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
    if (header) {
      const first = parseInt(header[1], 16) / 4096;
      current = [first, parseInt(header[2], 16) / 4096 - first];
      continue;
    }
    if (current && /^Rss:\s+[1-9]/.test(line)) ranges.push(current);
  }
  return ranges;
}

// The physical pages a process maps, from /proc/PID/pagemap; null when the
// page frame numbers are hidden (they are shown to root only).
function physicalPages(pid) {
  const pages = new Set();
  let fd;
  try {
    fd = openSync(`/proc/${pid}/pagemap`, 'r');
  } catch {
    return null;
  }
  try {
    const chunk = Buffer.alloc(8 * 65536);
    let hidden = true;
    for (const [first, count] of residentRanges(pid)) {
      for (let done = 0; done < count; done += 65536) {
        const n = Math.min(65536, count - done);
        const read = readSync(fd, chunk, 0, n * 8, (first + done) * 8);
        for (let i = 0; i + 8 <= read; i += 8) {
          const high = chunk.readUInt32LE(i + 4);
          if ((high & 0x80000000) === 0) continue; // not present
          const frame = (high & 0x7fffff) * 2 ** 32 + chunk.readUInt32LE(i);
          if (frame !== 0) hidden = false;
          pages.add(frame);
        }
      }
    }
    return hidden ? null : pages;
  } catch {
    return null;
  } finally {
    closeSync(fd);
  }
}

// PSS as if no other program ran: each resident page of `pids` is shared only
// among those of them that map it, so the figure does not depend on which
// other programs (other WebKit programs above all) map the same library
// pages. KiB per pid, or null where page frames cannot be read (not root).
export function soloPss(pids) {
  const pagesOf = new Map();
  for (const pid of pids) {
    const pages = physicalPages(pid);
    if (pages === null) return null;
    pagesOf.set(pid, pages);
  }
  const mappers = new Map();
  for (const pages of pagesOf.values()) {
    for (const page of pages) mappers.set(page, (mappers.get(page) ?? 0) + 1);
  }
  const result = new Map();
  for (const [pid, pages] of pagesOf) {
    let kib = 0;
    for (const page of pages) kib += 4 / mappers.get(page);
    result.set(pid, kib);
  }
  return result;
}
