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

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
export const figurePng = () => Buffer.from(PNG, 'base64');

const TECH_EN = {
  title: 'Running Your Own Server',
  author: 'Dana Reyes',
  chapters: [
    {
      title: '1. Getting Started',
      blocks: [
        { kind: 'p', text: 'This book shows how to set up a small server at home and keep it running for years.' },
        { kind: 'section', text: '1.1. What You Need' },
        { kind: 'p', text: 'You need an old computer, a network cable and an afternoon of patience.' },
        { kind: 'note', title: 'NOTE Where to find help', text: 'The mailing lists answer most questions within a day.' },
        { kind: 'p', text: 'After the note the main text goes on, and it belongs to the first chapter.' },
        { kind: 'section', text: '1.2. Unpacking the Sources' },
        { kind: 'code', text: ['# tar xf archive.tar.xz', '# cd archive', '$ ls -l', 'total 12'] },
        { kind: 'p', text: 'The commands above unpack the archive into a folder of its own.' },
      ],
    },
    {
      title: '2. Installing the System',
      blocks: [
        { kind: 'p', text: 'The installer asks a few questions and then copies the system to the disk.' },
        { kind: 'figure', text: 'Figure 2.1. The first screen of the installer' },
        { kind: 'p', text: 'Choose the language first, then the keyboard and the time zone.' },
        { kind: 'note', title: 'WARNING Before you upgrade', text: 'Keep a copy of your files on another disk before any upgrade.' },
        { kind: 'section', text: '2.1. Local Mirrors' },
        { kind: 'code', text: ['# Local mirrors', 'deb http://mirror.example.org/debian stable main', '# apt update'] },
        { kind: 'p', text: 'A mirror close to you makes every update faster.' },
      ],
    },
    {
      title: '6. Keeping It Running',
      blocks: [
        { kind: 'p', text: 'A server that nobody watches fails quietly, so we set up a few checks.' },
        { kind: 'section', text: '6.1. Logs and Alerts' },
        { kind: 'p', text: 'The system writes its logs to one place where a small tool reads them every hour.' },
        { kind: 'section', text: '6.2. Backups' },
        { kind: 'p', text: 'Copy the configuration and the data every night, and test a restore every month.' },
        { kind: 'note', title: 'TIP Test your restore', text: 'A backup that was never restored is only a hope.' },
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
        { kind: 'p', text: 'يشرح هذا الكتاب كيف تبني خادما صغيرا في بيتك وتبقيه يعمل سنوات.' },
        { kind: 'section', text: '1.1. ما تحتاج إليه' },
        { kind: 'p', text: 'تحتاج إلى حاسوب قديم وكابل شبكة وبعض الصبر.' },
        { kind: 'note', title: 'ملاحظة أين تجد المساعدة', text: 'تجيب القوائم البريدية عن معظم الأسئلة في يوم واحد.' },
        { kind: 'p', text: 'بعد الملاحظة يستمر النص الرئيسي وهو من الفصل الأول.' },
        { kind: 'code', text: ['# tar xf archive.tar.xz', '# cd archive'] },
        { kind: 'p', text: 'تفك هذه الأوامر الأرشيف في مجلد خاص به.' },
      ],
    },
    {
      title: '2. التثبيت',
      blocks: [
        { kind: 'p', text: 'يسألك المثبت بعض الأسئلة ثم ينسخ النظام إلى القرص.' },
        { kind: 'figure', text: 'الشكل 2.1. الشاشة الأولى للمثبت' },
        { kind: 'note', title: 'تحذير قبل الترقية', text: 'احفظ نسخة من ملفاتك على قرص آخر قبل أي ترقية.' },
        { kind: 'section', text: '2.1. المرايا المحلية' },
        { kind: 'code', text: ['# Local mirrors', '# apt update'] },
        { kind: 'p', text: 'المرآة القريبة منك تجعل كل تحديث أسرع.' },
      ],
    },
    {
      title: '14. الصيانة',
      blocks: [
        { kind: 'p', text: 'الخادم الذي لا يراقبه أحد يتعطل بصمت، لذلك نضع بعض الفحوص.' },
        { kind: 'section', text: '14.1. السجلات والتنبيهات' },
        { kind: 'p', text: 'يكتب النظام سجلاته في مكان واحد تقرؤه أداة صغيرة كل ساعة.' },
        { kind: 'section', text: '14.2. النسخ الاحتياطي' },
        { kind: 'p', text: 'انسخ الإعدادات والبيانات كل ليلة، وجرب الاستعادة كل شهر.' },
      ],
    },
  ],
};

const NOVEL_EN = {
  title: 'The Salt Road',
  author: 'Omar Lindqvist',
  chapters: [
    { part: 'Part One: The Coast', title: 'Chapter 1: The Harbour', blocks: [
      { kind: 'p', text: 'The boats came in before dawn, heavy with fish and loud with gulls.' },
      { kind: 'p', text: 'Mira counted them from the wall, as her father had taught her, and there were eleven.' },
    ] },
    { title: 'Chapter 2: The Storm', blocks: [
      { kind: 'p', text: 'By noon the sky had turned the colour of slate.' },
      { kind: 'p', text: '"Stay inside," her mother said, but Mira was already at the door.' },
    ] },
    { part: 'Part Two: The Road', title: 'Chapter 3: Leaving', blocks: [
      { kind: 'p', text: 'They left in the spring with two mules and a letter nobody could read.' },
    ] },
    { title: 'Chapter 4: The Inn', blocks: [
      { kind: 'p', text: 'The inn at the crossroads had no name, only a lamp that burned all night.' },
    ] },
  ],
};

const NOVEL_AR = {
  title: 'طريق الملح',
  author: 'ليلى منصور',
  chapters: [
    { part: 'الجزء الأول: الساحل', title: 'الفصل الأول: الميناء', blocks: [
      { kind: 'p', text: 'عادت القوارب قبل الفجر محملة بالسمك وحولها النوارس.' },
      { kind: 'p', text: 'عدتها ميرا من فوق السور كما علمها أبوها، فكانت إحدى عشرة.' },
    ] },
    { title: 'الفصل الثاني: العاصفة', blocks: [
      { kind: 'p', text: 'عند الظهر صارت السماء بلون الرصاص.' },
    ] },
    { part: 'الجزء الثاني: الطريق', title: 'الفصل الثالث: الرحيل', blocks: [
      { kind: 'p', text: 'رحلوا في الربيع ومعهم بغلان ورسالة لم يستطع أحد قراءتها.' },
    ] },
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
