// Two small books of the shapes structured manuscripts have, in English and in Arabic, written
// as Markdown for pandoc to make HTML, EPUB, Word and ODT of them:
// - a technical book: chapters as second-level headings under the book's title, numbered
//   sections and subsections, note boxes with a bold title ("NOTE …", "ملاحظة …"), figures with
//   captions ("Figure 2.1. …") and code blocks whose lines start with "# " (a root prompt, a
//   comment);
// - a novel: parts as first-level headings, each holding chapters as second-level ones.
//   book: {title, author, chapters: [{title, part?, blocks: [{kind, text}]}]}, with `markdown`.
//   A block's kind: 'p', 'section' (a heading below the chapters), 'note' ({title, text}),
//   'figure' (its caption), 'code' (its lines).

// The blocks of a chapter.
const paragraph = (text) => ({ kind: 'p', text });
const section = (text) => ({ kind: 'section', text });
const note = (title, text) => ({ kind: 'note', title, text });
const figure = (text) => ({ kind: 'figure', text });
const code = (text) => ({ kind: 'code', text });
// A novel's chapter of plain paragraphs, and the part it opens, if it opens one.
const novelChapter = (title, paragraphs, part) => ({ ...(part ? { part } : {}), title, blocks: paragraphs.map(paragraph) });

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
export const figurePng = () => Buffer.from(PNG, 'base64');

const TECH_EN = {
  title: 'Running Your Own Server',
  author: 'Dana Reyes',
  chapters: [
    {
      title: '1. Getting Started',
      blocks: [
        paragraph('This book shows how to set up a small server at home and keep it running for years.'),
        section('1.1. What You Need'),
        paragraph('You need an old computer, a network cable and an afternoon of patience.'),
        note('NOTE Where to find help', 'The mailing lists answer most questions within a day.'),
        paragraph('After the note the main text goes on, and it belongs to the first chapter.'),
        section('1.2. Unpacking the Sources'),
        code(['# tar xf archive.tar.xz', '# cd archive', '$ ls -l', 'total 12']),
        paragraph('The commands above unpack the archive into a folder of its own.'),
      ],
    },
    {
      title: '2. Installing the System',
      blocks: [
        paragraph('The installer asks a few questions and then copies the system to the disk.'),
        figure('Figure 2.1. The first screen of the installer'),
        paragraph('Choose the language first, then the keyboard and the time zone.'),
        note('WARNING Before you upgrade', 'Keep a copy of your files on another disk before any upgrade.'),
        section('2.1. Local Mirrors'),
        code(['# Local mirrors', 'deb http://mirror.example.org/debian stable main', '# apt update']),
        paragraph('A mirror close to you makes every update faster.'),
      ],
    },
    {
      title: '6. Keeping It Running',
      blocks: [
        paragraph('A server that nobody watches fails quietly, so we set up a few checks.'),
        section('6.1. Logs and Alerts'),
        paragraph('The system writes its logs to one place where a small tool reads them every hour.'),
        section('6.2. Backups'),
        paragraph('Copy the configuration and the data every night, and test a restore every month.'),
        note('TIP Test your restore', 'A backup that was never restored is only a hope.'),
      ],
    },
  ],
};

const TECH_AR = {
  title: 'خادمك الخاص',
  author: 'سلمى حداد',
  chapters: [
    {
      title: '1. البداية',
      blocks: [
        paragraph('يشرح هذا الكتاب كيف تبني خادما صغيرا في بيتك وتبقيه يعمل سنوات.'),
        section('1.1. ما تحتاج إليه'),
        paragraph('تحتاج إلى حاسوب قديم وكابل شبكة وبعض الصبر.'),
        note('ملاحظة أين تجد المساعدة', 'تجيب القوائم البريدية عن معظم الأسئلة في يوم واحد.'),
        paragraph('بعد الملاحظة يستمر النص الرئيسي وهو من الفصل الأول.'),
        code(['# tar xf archive.tar.xz', '# cd archive']),
        paragraph('تفك هذه الأوامر الأرشيف في مجلد خاص به.'),
      ],
    },
    {
      title: '2. التثبيت',
      blocks: [
        paragraph('يسألك المثبت بعض الأسئلة ثم ينسخ النظام إلى القرص.'),
        figure('الشكل 2.1. الشاشة الأولى للمثبت'),
        note('تحذير قبل الترقية', 'احفظ نسخة من ملفاتك على قرص آخر قبل أي ترقية.'),
        section('2.1. المرايا المحلية'),
        code(['# Local mirrors', '# apt update']),
        paragraph('المرآة القريبة منك تجعل كل تحديث أسرع.'),
      ],
    },
    {
      title: '14. الصيانة',
      blocks: [
        paragraph('الخادم الذي لا يراقبه أحد يتعطل بصمت، لذلك نضع بعض الفحوص.'),
        section('14.1. السجلات والتنبيهات'),
        paragraph('يكتب النظام سجلاته في مكان واحد تقرؤه أداة صغيرة كل ساعة.'),
        section('14.2. النسخ الاحتياطي'),
        paragraph('انسخ الإعدادات والبيانات كل ليلة، وجرب الاستعادة كل شهر.'),
      ],
    },
  ],
};

const NOVEL_EN = {
  title: 'The Salt Road',
  author: 'Omar Lindqvist',
  chapters: [
    novelChapter('Chapter 1: The Harbour', [
      'The boats came in before dawn, heavy with fish and loud with gulls.',
      'Mira counted them from the wall, as her father had taught her, and there were eleven.',
    ], 'Part One: The Coast'),
    novelChapter('Chapter 2: The Storm', [
      'By noon the sky had turned the colour of slate.',
      '"Stay inside," her mother said, but Mira was already at the door.',
    ]),
    novelChapter('Chapter 3: Leaving', [
      'They left in the spring with two mules and a letter nobody could read.',
    ], 'Part Two: The Road'),
    novelChapter('Chapter 4: The Inn', [
      'The inn at the crossroads had no name, only a lamp that burned all night.',
    ]),
  ],
};

const NOVEL_AR = {
  title: 'طريق الملح',
  author: 'ليلى منصور',
  chapters: [
    novelChapter('الفصل الأول: الميناء', [
      'عادت القوارب قبل الفجر محملة بالسمك وحولها النوارس.',
      'عدتها ميرا من فوق السور كما علمها أبوها، فكانت إحدى عشرة.',
    ], 'الجزء الأول: الساحل'),
    novelChapter('الفصل الثاني: العاصفة', [
      'عند الظهر صارت السماء بلون الرصاص.',
    ]),
    novelChapter('الفصل الثالث: الرحيل', [
      'رحلوا في الربيع ومعهم بغلان ورسالة لم يستطع أحد قراءتها.',
    ], 'الجزء الثاني: الطريق'),
  ],
};

// The book as pandoc Markdown: the technical book's chapters are second-level headings, the
// novel's parts first-level ones and its chapters second-level ones.
function markdownOf(book) {
  const out = ['---', `title: "${book.title}"`, `author: "${book.author}"`, '---', ''];
  for (const c of book.chapters) {
    if (c.part) out.push(`# ${c.part}`, '');
    out.push(`## ${c.title}`, '');
    for (const b of c.blocks) {
      if (b.kind === 'p') out.push(b.text, '');
      if (b.kind === 'section') out.push(`### ${b.text}`, '');
      if (b.kind === 'note') out.push('::: note', `**${b.title}**`, '', b.text, ':::', '');
      if (b.kind === 'figure') out.push(`![${b.text}](figure.png)`, '');
      if (b.kind === 'code') out.push('```', ...b.text, '```', '');
    }
  }
  return out.join('\n');
}

const words = (text) => text.split(/\s+/).filter(Boolean);

// Every word of the book after its title and author, in order.
function wordsOf(book) {
  return book.chapters.flatMap((c) => [
    ...(c.part ? words(c.part) : []),
    ...words(c.title),
    ...c.blocks.flatMap((b) => (b.kind === 'note' ? [...words(b.title), ...words(b.text)] : words([b.text].flat().join(' ')))),
  ]);
}

// Chapter titles no book has: a command or comment, a caption, a note's title, a number alone.
export function badChapterTitle(title) {
  return /^[#$]\s/.test(title) || /^(?:Figure|الشكل)\s/u.test(title) || /^(?:NOTE|WARNING|TIP|ملاحظة|تحذير)\b/u.test(title) ||
    /^[\d.\s]*$/.test(title);
}

export function structuredBooks() {
  const books = { 'technical book': TECH_EN, 'Arabic technical book': TECH_AR, novel: NOVEL_EN, 'Arabic novel': NOVEL_AR };
  return Object.entries(books).map(([name, book]) => ({ name, ...book, markdown: markdownOf(book), words: wordsOf(book) }));
}
