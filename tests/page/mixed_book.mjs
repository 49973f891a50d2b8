// A mixed book of the shapes real manuscripts have, written as Markdown (front matter, "# "
// headings, an empty "# Part Two") and as a plain-text e-text (a title block, "CHAPTER I." and
// "الفصل الرابع" lines): English speeches hard-wrapped at 72 columns and unwrapped, fully
// vowelled Arabic verses ending in markers (a verse a paragraph, and run on in one), Arabic prose
// punctuated only with "،", and an English chapter with an Arabic paragraph inside.
//   chapters: [{title, paragraphs: [{text, lang}]}]; markdown, etext: the two files' texts.

// A paragraph hard-wrapped at `width` columns, as e-texts are.
export const wrap = (text, width = 72) => {
  const out = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line && line.length + 1 + word.length > width) {
      out.push(line);
      line = word;
    } else line = line ? `${line} ${word}` : word;
  }
  if (line) out.push(line);
  return out.join('\n');
};

const arabicDigits = (n) => String(n).replace(/[0-9]/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]);

const FIRST = [
  'Mr. Speaker, in 1871 the U.S. Senate took up H.R. 1234, a bill to settle the claims of the settlers along the northern border; the House had passed it in the 2d Sess. of the 41st Cong. without a word of debate, and the members who had voted for it went home believing the matter closed for good.',
  'It was not closed. The committee met again on the morning of the next day, April 20. They read the bill aloud, clause by clause, and the clerk wrote down each change that was asked for; Rep. Dawes of Massachusetts asked for most of them, and the chair allowed every one.',
  'Art. 3 of the treaty was read twice. Sec. 4 was struck out . . . and nobody objected to that, since nobody understood it.',
  'I ask the House to consider what this means for the men and women who live along that border, who have waited twenty years for a title to the land they farm, who have built their houses and their schools and their churches on the faith of a promise made to them by this Government, and who now learn that the promise may be broken by a vote taken in haste, in the last days of a session, on a bill that few members have read and fewer understand; I ask the House to consider it, and to vote as if those men and women were watching from the gallery, for in a sense they are.',
];

const SECOND = [
  'Gentlemen, I shall be brief. The question before us is not new, and the arguments on either side are known to every member of this body.',
  'We have heard it said that the Government cannot afford to keep its word, that the treasury is empty, that the claims are old and the claimants are few, and that the time has come to close the books and begin again; we have heard it said that the settlers knew the risks when they went west, that no promise was ever made in writing, that the maps were wrong and the surveys careless, and that the whole business is better forgotten; and we have heard it said, most often of all, that whatever we do will be undone by the next Congress, so that nothing we do here matters very much. I do not believe a word of it, and I do not believe that the members who say it believe it either, for if they did they would not have spent three days saying it.',
  'ART. II. The claims shall be heard by a board of three commissioners, one named by the President, one by the Senate, and one by the House.',
];

const VERSES = [
  'وَالشَّمْسِ وَضُحَاهَا',
  'وَالْقَمَرِ إِذَا تَلَاهَا',
  'وَالنَّهَارِ إِذَا جَلَّاهَا',
  'وَاللَّيْلِ إِذَا يَغْشَاهَا',
  'وَالسَّمَاءِ وَمَا بَنَاهَا',
  'وَالْأَرْضِ وَمَا طَحَاهَا',
  'وَنَفْسٍ وَمَا سَوَّاهَا',
  'فَأَلْهَمَهَا فُجُورَهَا وَتَقْوَاهَا',
];
const verse = (i) => `${VERSES[i % VERSES.length]} ﴿${arabicDigits(i + 1)}﴾`;

const CLAUSES = ['كان الطريق طويلا والمطر ينهمر بلا توقف على المدينة القديمة', 'وكان الناس يسرعون إلى بيوتهم قبل أن يحل الظلام',
  'والأطفال يلعبون في الأزقة الضيقة غير مبالين بالبرد', 'والباعة يجمعون بضاعتهم من الأرصفة المبللة'];

export function mixedBook() {
  const chapters = [
    { title: 'The First Address', lang: 'en', wrapped: true, paragraphs: FIRST.map((text) => ({ text, lang: 'en' })) },
    { title: 'The Second Address', lang: 'en', wrapped: false, paragraphs: SECOND.map((text) => ({ text, lang: 'en' })) },
    { title: 'سورة الشمس', lang: 'ar', part: 'Part Two', paragraphs: Array.from({ length: 15 }, (_, i) => ({ text: verse(i), lang: 'ar' })) },
    { title: 'آيات متصلة', lang: 'ar', paragraphs: [{ text: Array.from({ length: 120 }, (_, i) => verse(i)).join(' '), lang: 'ar' }] },
    { title: 'المدينة', lang: 'ar', paragraphs: [{ text: `${Array.from({ length: 24 }, (_, i) => CLAUSES[i % CLAUSES.length]).join('، ')}.`, lang: 'ar' }] },
    {
      title: 'Letters', lang: 'en', wrapped: true, paragraphs: [
        { text: 'She wrote to her brother from the harbour town, where the ships came in every morning and left every night, and where nobody asked who you were.', lang: 'en' },
        { text: 'وصلت الرسالة في الصباح، وقرأها أخوها مرتين قبل أن يطويها ويضعها في جيبه.', lang: 'ar' },
        { text: 'He did not answer for a month. When he did, his letter was short.', lang: 'en' },
      ],
    },
  ];
  const ROMAN = ['I', 'II', 'III', 'IV', 'V', 'VI'];
  const ARABIC_ORDINAL = ['الأول', 'الثاني', 'الثالث', 'الرابع', 'الخامس', 'السادس'];
  const body = (c) => c.paragraphs.map((p) => (c.wrapped ? wrap(p.text) : p.text)).join('\n\n');
  let markdown = '---\ntitle: Two Shores\nauthor: N. Sahil\n---\n\n';
  let etext = 'TWO SHORES\n\nSpeeches and Verses\n\nby N. Sahil\n\n\n\n';
  chapters.forEach((c, i) => {
    if (c.part) {
      markdown += `# ${c.part}\n\n`;
      etext += `${c.part.toUpperCase()}.\n\n\n`;
    }
    markdown += `# ${c.title}\n\n${body(c)}\n\n`;
    const heading = c.lang === 'ar' ? `الفصل ${ARABIC_ORDINAL[i]} — ${c.title}` : `CHAPTER ${ROMAN[i]}.\n${c.title.toUpperCase()}`;
    etext += `${heading}\n\n${body(c)}\n\n\n`;
  });
  return { title: 'Two Shores', author: 'N. Sahil', chapters, markdown, etext };
}
