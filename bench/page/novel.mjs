// The benchmark's novel: a Markdown book of 40 chapters and 6,000 sentences, hard-wrapped at
// 72 columns, the same on every run. Run on its own, it writes the book to a file:
//   node novel.mjs OUT.md
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

// A deterministic novel: words from a small list, sentences of 8–22 words, paragraphs of 3–6
// sentences, 150 sentences a chapter, wrapped at 72 columns.
export function novel() {
  let seed = 7;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const words = ('the lantern keeper climbed stairs of old tower with heavy heart wind said otherwise sea below was black ' +
    'and restless light above turned slowly as it had every night for forty years harbour woke before sun fishermen ' +
    'untied boats called to each other across water voices thin in cold air').split(' ');
  const wrap = (text) => {
    const out = [];
    let line = '';
    for (const w of text.split(' ')) {
      if (line && line.length + 1 + w.length > 72) {
        out.push(line);
        line = w;
      } else line = line ? `${line} ${w}` : w;
    }
    out.push(line);
    return out.join('\n');
  };
  let text = '---\ntitle: The Long Night\nauthor: Bench Writer\n---\n\n';
  let sentences = 0;
  for (let c = 1; c <= 40; c++) {
    text += `# Chapter ${c}\n\n`;
    let left = 150;
    while (left > 0) {
      const n = Math.min(left, 3 + rand(4));
      const para = [];
      for (let s = 0; s < n; s++) {
        const len = 8 + rand(15);
        const ws = Array.from({ length: len }, () => words[rand(words.length)]);
        ws[0] = ws[0][0].toUpperCase() + ws[0].slice(1);
        para.push(`${ws.join(' ')}${['.', '.', '.', '?', '!'][rand(5)]}`);
      }
      left -= n;
      sentences += n;
      text += `${wrap(para.join(' '))}\n\n`;
    }
  }
  return { text, sentences };
}


if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (!process.argv[2]) {
    console.error('usage: node novel.mjs OUT.md');
    process.exit(2);
  }
  fs.writeFileSync(process.argv[2], novel().text);
}
