// Where the page ends sentences and cuts lines, on a set of sentence-boundary cases of every kind
// a reader meets (short forms, times and years, lists, quotes and citations, ellipses, one-word
// replies, long words, verse numbers, cuts for length), in English and Arabic. A split where a
// reader hears none makes a fragment line and fails the test; a missed split only makes a longer
// line, and at most one case in ten may miss one. Prints the counts.
//
//   node sentence_ends_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { pageRun } from './harness.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node sentence_ends_test.mjs WEB_ROOT');
  process.exit(2);
}

// A word longer than most but within a line, and a paragraph of numbered Arabic verses.
const ADDRESS = `https://maps.example.org/survey/${'north-ridge-'.repeat(21)}sheet-4`;
const VERSES = ['سار الركب في الليل الطويل تحت نجوم الصيف', 'وغنى الحادي للنجوم حتى تعب الصوت', 'ثم بدا الفجر فوق التلال البعيدة',
  'فنزل القوم عند البئر القديمة', 'وسقوا الإبل من مائها البارد', 'واستراحوا في ظل النخيل حتى العصر'];
const numbered = (n) => VERSES.map((v, i) => `${v} (${n(i + 1)})`);
const arabicDigits = (n) => String(n).replace(/[0-9]/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]);

// [what, how the page cuts it ("sentences" of a paragraph, "lines" of a paragraph, or the lines of
// a book whose paragraphs these are), the pieces a reader hears]; the text is the pieces joined.
const CASES = [
  // Short forms, times and years: decided by what follows them.
  ['et al. before a year', 'sentences', ['Reyes et al. (2014) counted the nests twice.', 'The second count was lower.']],
  ['et al. at a real end', 'sentences', ['The method came from Okafor et al.', 'Later groups changed it.']],
  ['et al. before a citation number', 'sentences', ['The standard of Wexler et al. [12] was used for every sample.', 'It held up.']],
  ['c. before a year', 'sentences', ['The tower was raised c. 1320 and fell in a storm.', 'Its stones built the mill.']],
  ['ca. before a year', 'sentences', ['The abbey dates from ca. 900 or a little later.', 'Monks lived there until the fire.']],
  ['Eq. before its number', 'sentences', ['Putting the load into Eq. 7 gives the speed at the rim.', 'The rest follows.']],
  ['Fig. opening a sentence', 'sentences', ['Fig. 2 shows the harbour at low tide.', 'Boats lie on the mud.']],
  ['a time opening a sentence, before a title', 'sentences', ['Before 9 a.m. Mrs. Osei had sold all the bread.', 'The queue went home.']],
  ['a time at a real end', 'sentences', ['The last train left at 11 p.m.', 'We walked home.']],
  ['a time before a small word', 'sentences', ['They met at 7 a.m. sharp at the gate.', 'Nobody was late.']],
  ['a time in capitals at a real end', 'sentences', ['The ferry left at 10 P.M.', 'Nobody saw it go.']],
  ['a time before a time zone', 'sentences', ['The shop opens at 8 a.m. EST on weekdays.', 'It closes at noon.']],
  ['a time with minutes opening a sentence', 'sentences', ['At 6:30 p.m. Mr. Berg locked the hall.', 'The keys went missing.']],
  ['an Arabic quotation before the verb that says it', 'sentences', ['«هل ستأتي غدا؟» سألته أمها عند الباب.', 'فلم تجب.', '«لا أدري» قالت.']],
  ['a day before its date, after a time', 'sentences', ['He paid for the coffee at 7:30 p.m. on Fri. Oct. 3 and left.', 'The barista smiled.']],
  ['a day before a date that opens it', 'sentences', ['The fair runs until Sat. 12 May in the old square.', 'Entry is free.']],
  ['sat and sun as words at a real end', 'sentences', ['The cat sat.', 'Then it slept in the Sun.', 'Nobody woke it.']],
  ['a time before the days it holds on', 'sentences', ['The store opens at 9 a.m. Mondays through Fridays.', 'It shuts at noon.']],
  ['c. before an era', 'sentences', ['The font was carved c. AD 900 by a local mason.', 'It survives.']],
  ['an old short form of a first name', 'sentences', ['The deed was signed by Wm. Harlow and his brother.', 'It was lost.']],
  ['a dash that runs on to a capital after an end mark: a new sentence, kept with the one before', 'sentences',
    ['"Ungrateful!--', 'What do you mean?"', 'I do not want to know what you mean.--', 'Where is my father?\u2014', 'When are we to begin?']],
  ['a dash inside a sentence, or after a short form, or before a small letter ends nothing', 'sentences',
    ['She calls me dear Mrs.--Jennings, you see--and Mr.\u2014Elton too.--', 'How prettily she writes!--aye, that was proper.']],
  ['an interjection alone calls out the sentence after it, in both scripts', 'sentences',
    ['"Oh! Miss Woodhouse, what can we do about that?"', 'Ah! I see.', 'Alas! poor Yorick.', '"Oh!" she said.', 'آه! لقد تأخرنا كثيرا.', 'قال ذلك وخرج.']],
  ['an answer or an exclamation of more than a cry still ends its sentence', 'sentences',
    ['No!', 'I will not.', 'Well!', 'That is done.', 'Good heavens!', 'Who is she?']],
  ['old short forms of first names in a letter\'s signature, in capitals too', 'sentences',
    ['Yours, etc., EDW. GARDINER.', 'The second letter came by Robt. Ferrars and Jno. Knightley on Monday.', 'Benj. Saml. Hale signed it.']],
  ['No. before a number', 'sentences', ['The letter went to house No. 14 on Quay Street.', 'It came back unopened.']],
  ['No. as a reply', 'sentences', ['Was he coming back?', 'No.', 'He had sold the boat.']],
  ['N°. before a number', 'sentences', ['Her flat is N°. 5 on the third floor.', 'The lift is broken.']],
  ['an era at a real end', 'sentences', ['The city fell in 146 B.C.', 'Its harbour silted up.']],
  ['an era opening a sentence', 'sentences', ['By 1650 A.D. Dutch ships ruled the straits.', 'Then came the English.']],
  ['titles before names', 'sentences', ['Dr. Lind and Prof. Amari signed the paper.', 'St. Helena was far away.']],
  ['i.e. inside a sentence', 'sentences', ['The vote went against them, i.e. the motion failed.', 'They appealed.']],
  ['د. before a name', 'sentences', ['وقد كتب د. سمير حداد تقريرا عن المرض.', 'ثم سافر إلى بيروت.']],
  ['م. before where', 'sentences', ['ولد الشاعر سنة ١٩٠٥ م. في قرية صغيرة قرب النهر.', 'ثم انتقل إلى المدينة.']],
  ['هـ. before the other calendar', 'sentences', ['بني المسجد سنة ٦٥ هـ. الموافق ٦٨٥ م. على يد الوالي.', 'وما زال قائما.']],
  ['ص. before a page number', 'sentences', ['انظر ص. ٤٥ من الكتاب الثاني.', 'ففيه الجواب.']],
  ['م. at a real end', 'sentences', ['توفي الرحالة سنة ١٣٧٧ م.', 'وقد ترك كتابا كبيرا.']],
  ['م. opening a sentence', 'sentences', ['في عام ١٩٤٨ م. انتقلت العائلة إلى عمان.', 'وهناك ولد ابنها.']],
  ['م. of an evening hour at a real end', 'sentences', ['انتهى الاجتماع في الساعة ٩ م.', 'وعاد الجميع إلى بيوتهم.']],
  ['م. before a name', 'sentences', ['أصلح م. خالد السيارة في ورشته.', 'ثم أعادها إلى صاحبها.']],
  ['م. in a span of years', 'sentences', ['استمرت الرحلة من ٦٢٢ م. إلى ٦٣٠ م. تقريبا.', 'ثم عادوا.']],
  ['م. after a century opening a sentence', 'sentences', ['في القرن ١٩ م. كانت المدينة صغيرة.', 'ثم كبرت.']],
  ['هـ. at a real end', 'sentences', ['فتحت المدينة سنة ٩٢ هـ.', 'وبقيت في أيديهم قرونا.']],
  // Lists inside a paragraph: a marker starts its item.
  ['numbered items', 'sentences', ['1. Pack the tent', '2. Fill the water cans', '3. Check the tyres']],
  ['items after a colon', 'sentences', ['Before you leave: 1. lock the shed', '2. feed the goats']],
  ['items of one word', 'sentences', ['Buy these: a. apples', 'b. pears', 'c. plums.', 'That was all.']],
  ['"1.)" markers', 'sentences', ['1.) Sweep the floor', '2.) Wash the cups']],
  ['lettered items', 'sentences', ['a. Read the notice', 'b. Sign the form', 'c. Hand it in']],
  ['bulleted numbers', 'sentences', ['• 9. Tents and poles', '• 10. Stoves and fuel']],
  ['Roman numerals', 'sentences', ['iii. The northern road', 'iv. The coast road']],
  ['a number that ends a sentence', 'sentences', ['She counted up to 3.', 'Then she opened her eyes.']],
  ['items of whole sentences', 'sentences', ['Steps for the morning.', '1. Open the shutters.', '2. Light the stove.']],
  ['Arabic lettered items', 'sentences', ['أ. اغسل الخضار', 'ب. قطعها قطعا صغيرة', 'ج. ضعها في القدر']],
  ['Arabic numbered items', 'sentences', ['١. افتح النافذة', '٢. أطفئ الموقد']],
  ['a count at a real end', 'sentences', ['The tally stood at 2.', 'Nobody added a third.']],
  ['a middle initial that is also a short form', 'sentences', ['The fix came from Mary C. Lindqvist of the harbour office.', 'She was right.']],
  ['initials are no list', 'sentences', ['A. B. Smith wrote the report on the flood.', 'It ran to forty pages.']],
  // Quotes, brackets and citations.
  ['a quote with an elision before its citation', 'sentences', ['"The well was dry by June [...]" (Haddad 44).', 'The village left in August.']],
  ['a question quoted before its speaker', 'sentences', ['"Where is the key?" asked the boy.', 'Nobody knew.']],
  ['a sentence in parentheses', 'sentences', ['The law was passed in haste.', '(Few had read it.)', 'It failed within a year.']],
  ['a closing quote before a citation', 'sentences', ['"Nobody leaves the island in winter." (Tarek 1931).', 'The boats stay ashore.']],
  ['a closing quote at a real end', 'sentences', ['The sign read "Closed."', 'The door was open.']],
  ['Arabic quote and citation', 'sentences', ['«كان النهر أعلى من أي عام مضى...» (سالم ٢٠).', 'ثم انخفض الماء.']],
  ['Arabic quote at a real end', 'sentences', ['قال الشيخ: «لن نبيع الأرض.»', 'ثم خرج من المجلس.']],
  ['an attribution closing a paragraph', 'sentences', ['The old default stays as it was. (Noted by the night crew)']],
  ['a footnote number after the stop', 'sentences', ['The storm broke the sea wall. [4]', 'Repairs took a year.']],
  // Ellipses.
  ['a spaced ellipsis inside a sentence', 'sentences', ['and the trouble is . . . I never asked her.', 'She left in May.']],
  ['a spaced ellipsis at an end', 'sentences', ['He looked at the sea for a long time . . .', 'Then he went in.']],
  ['ellipses before small words', 'sentences', ['The road went on . . . and on . . . and on.']],
  ['an elision in brackets', 'sentences', ['She wrote that the harvest [...] was the worst in memory.', 'Prices rose.']],
  ['four dots', 'sentences', ['Wait for it....', 'There it is.']],
  ['"…" at an end', 'sentences', ['Wait…', 'Did you hear that?']],
  ['an Arabic pause', 'sentences', ['كان يريد أن يقول... لكنه سكت.']],
  ['a trailing-off that starts anew', 'sentences', ['I was going to tell the...', 'The bell rang.']],
  ['a spaced ellipsis and a stop', 'sentences', ['Well . . . .', 'That was the end of it.']],
  // One-word replies in dialogue: a paragraph of their own.
  ['"No." between two speakers', 'book', ['Did you see him at the harbour?', 'No.', 'What did you do then?']],
  ['"لا." between two speakers', 'book', ['هل رأيته عند الميناء؟', 'لا.', 'وماذا فعلت بعد ذلك؟']],
  ['"Yes." between two speakers', 'book', ['Are you ready to go down to the boats?', 'Yes.', 'Then take the lamp.']],
  ['a lone number goes with its paragraph', 'book', ['12. The boats came in at dawn.']],
  // Long words and cuts for length.
  ['a long address near a sentence\'s start', 'lines', ['According to the map', ADDRESS,
    'the river was crossed three times by the survey party during the long winter of that year, and every crossing was written down in the log that the captain kept in his own hand until the spring came again to the valley.']],
  ['a cut between words before a clause', 'lines', ['It was resolved by the merchants of the city and by the several gentlemen of the bar who had long been concerned in the matter of the duties imposed upon the trade and commerce of the United States in that Kingdom of Great Britain',
    'and Ireland to send a memorial to the Congress praying relief from the said duties and from the other burdens laid upon them by the late acts of the Parliament of the said Kingdom in the years before the peace.']],
  ['a name at the bound stays whole', 'lines', ['The old road ran from the gate of the customs house past the long heavy sheds of the wool merchants and the yards of the rope makers along the water to the narrow ferry landing by the stone quay for the boats of the far shore waiting through the long winter months for travellers bound north',
    'to New Amsterdam by the upper river valley road past the farms of the settlers from the old country beyond the hills.']],
  ['an Arabic cut before a clause', 'lines', ['كان الطريق إلى القرية طويلا يمر بين الحقول الواسعة التي زرعها الفلاحون قمحا وشعيرا منذ زمن بعيد وكانت الشمس تميل نحو الغروب حين وصل المسافرون إلى الجسر القديم الذي بناه أهل القرية من الحجارة السوداء قبل مئة عام وعبروا النهر واحدا بعد الآخر حتى اجتمعوا على الضفة الأخرى تحت شجرة التوت الكبيرة',
    'التي يستريح تحتها كل من يأتي من المدينة في أيام الصيف الحارة قبل أن يكمل طريقه إلى البيوت']],
  // Verse numbers in parentheses.
  ['verses numbered in Arabic-Indic digits', 'sentences', numbered(arabicDigits)],
  ['verses numbered in Western digits', 'sentences', numbered(String)],
  ['a run of numbered verses as lines', 'lines', [...numbered(arabicDigits), ...numbered((n) => arabicDigits(n + 6))]],
  ['a short paragraph of numbered verses as lines', 'lines', ['سار الركب في الليل (١)', 'وغنى الحادي للنجوم (٢)', 'ثم بدا الفجر (٣)']],
  ['a short paragraph with a table\'s number is one line', 'lines', ['انظر الجدول (٣) في آخر الكتاب. ففيه الأرقام كلها.']],
  ['a table\'s number in Arabic prose', 'sentences', ['انظر الجدول (٣) في آخر الكتاب.', 'ففيه الأرقام كلها.']],
  ['two paragraph numbers in Arabic prose', 'sentences', ['ذكر ذلك في الفقرة (٢) ثم في الفقرة (٣) من التقرير.']],
  ['clause numbers in English', 'sentences', ['The clauses (1) and (2) were struck out.', 'Clause (3) stayed.']],
  // Dialogue tags after a quoted question or exclamation: a speaker and a verb of speech, in
  // either order, go on with the quotation; a capital with no such verb starts anew.
  ['a name and a past verb after a question', 'sentences', ['"Where to?" Margaret asked.', 'The driver shrugged.']],
  ['a name and a verb after an exclamation', 'sentences', ['"Stop!" Peter yelled.', 'The dog ran on.']],
  ['a title, a name and a verb', 'sentences', ['"Come in!" Dr. Reyes called.', 'The door opened.']],
  ['a rank, a name and a verb', 'sentences', ['"Are you sure?" Sergeant Cole pressed.', 'She nodded.']],
  ['a pronoun in capitals and a verb', 'sentences', ['"Is it far?" I asked.', 'Nobody knew the way.']],
  ['a verb before the speaker', 'sentences', ['"What now?" Whispered Tom, and he went out.', 'It was dark.']],
  ['a present verb', 'sentences', ['"Can we go home?" Lily asks.', 'Her father smiles.']],
  ['a speaker of three words', 'sentences', ['"Who is there?" The old woman demanded.', 'Nobody answered.']],
  ['an adverb between speaker and verb', 'sentences', ['"Really?" Anna finally replied.', 'She turned away.']],
  ['single quotes and a verb', 'sentences', ["'Why not?' Mother snapped.", 'We went to bed.']],
  ['curly quotes and a verb in the present', 'sentences', ['\u201cHelp!\u201d Jonas shouts.', 'The wind takes his voice.']],
  ['other verbs of speech', 'sentences', ['"Now!" Corporal Diaz barked.', '"Again?" Mrs. Lowe sighed.', '"No way!" Rafi laughed.']],
  ['a capital and no verb of speech', 'sentences', ['"Why not?"', 'The answer came slowly.']],
  ['a name and a verb that is no speech', 'sentences', ['"Run!"', 'Maria ran to the gate.']],
  ['a noun that is a verb too, after "The"', 'sentences', ['"Where is it?"', 'The answer was in the drawer.']],
  ['an Arabic verb of asking before the speaker', 'sentences', ['«أين كنت؟» تساءل الأب.', 'فلم يجب الولد.']],
  ['an Arabic present verb before the speaker', 'sentences', ['«هل نذهب؟» يسأل الطفل.', 'ثم ينام.']],
  ['an Arabic verb with "و"', 'sentences', ['«لماذا تأخرت؟» وصاحت الأم من المطبخ.', 'لم يرد أحد.']],
  ['an Arabic verb with "ف" and an object', 'sentences', ['«متى تعود؟» فأجابها بصوت خافت.', 'ثم خرج.']],
  ['an Arabic verb in the plural', 'sentences', ['«إلى أين؟» تساءلوا جميعا.', 'وساروا خلفه.']],
  ['an Arabic speaker before the verb', 'sentences', ['«هل انتهينا؟» الطفل يسأل.', 'لا أحد يجيب.']],
  ['an Arabic verb in the first person', 'sentences', ['«من أنت؟» قلت له.', 'فابتسم.']],
  ['an Arabic quote and a new sentence', 'sentences', ['«هل انتهى الدرس؟»', 'خرج الطلاب إلى الساحة.']],
  ['a conjunction and a speaker open a sentence', 'sentences', ['"Do you know the limit?"', 'And I said, "Yes, but not today."']],
  ['a verb that opens a new quotation', 'sentences', ['"The fish has flopped out of the net!', 'How will it live?"', 'The other said, "When you are out, I will tell you."']],
  ['a question quoted as the name of a thing', 'sentences', ['Try the "Are you sure? Think again." approach with him.', 'It works.']],
  ['old quotes opened by a grave accent', 'sentences', ["`Come, my head's free at last!' said Alice.", "`What did they live on?' asked the Dormouse.", 'Nobody knew.']],
  // Law and references.
  ['v. between two names', 'sentences', ['In Miller v. Ohio the court held the search unlawful.', 'The state appealed.']],
  ['v. in a short citation', 'sentences', ['The rule comes from Smith v. Jones and its sequels.', 'It still holds.']],
  ['v. before a name of several words', 'sentences', ['The ruling in Brown v. Board of Education changed the schools.', 'It took years.']],
  ['v. as a list letter after u.', 'sentences', ['u. Wash the jars', 'v. Fill them', 'w. Seal them']],
  // Times before the word that goes on with them.
  ['a time before a zone named in words', 'sentences', ['The launch is at 7 p.m. Central time on Friday.', 'Tickets are sold out.']],
  ['a time before a zone named with "time"', 'sentences', ['The call starts at 8 a.m. Mountain time.', 'Bring the notes.']],
  ['a time before a zone in three words', 'sentences', ['Polls close at 9 p.m. Eastern Standard Time in most states.', 'Counting starts then.']],
  ['a time before a zone short form', 'sentences', ['The match starts at 3 p.m. PT and ends late.', 'It is sold out.']],
  ['a time before another zone short form', 'sentences', ['Doors open at 6 p.m. CEST sharp.', 'Come early.']],
  ['a time before "UTC" with an offset', 'sentences', ['The update runs at 2 a.m. UTC+3 each night.', 'Nothing stops.']],
  ['a time before a name that is no zone', 'sentences', ['The shop closed at 6 p.m.', 'Tom went home.']],
  ['a time in capitals before a zone', 'sentences', ['The ferry leaves at 10 A.M. Pacific time.', 'Be there.']],
  // Lists by their sequence.
  ['items after a noun that counts', 'sentences', ['1. Buy the first item', '2. Buy the second item', '3. Pay for both']],
  ['items after a page number', 'sentences', ['1. Read page 4', '2. Copy the table', '3. Hand it in']],
  ['letter items after nouns', 'sentences', ['a. Fill in part', 'b. Sign the form', 'c. Post it']],
  ['numbers after dash bullets', 'sentences', ['\u20434. Tents and poles', '\u20435. Stoves and fuel', '\u20436. Ropes']],
  ['items past nine', 'sentences', ['9. Lock the gate after the last chapter', '10. Leave the keys', '11. Go home']],
  ['Step and its number open a sentence', 'sentences', ['Step 1. Whisk the eggs.', 'Step 2. Add the flour.']],
  ['Part and a Roman number open a sentence', 'sentences', ['Part II. The road north was closed.', 'We turned back.']],
  ['Chapter and its number open a sentence', 'sentences', ['Chapter 3. The rain kept on.', 'Nobody left the house.']],
  ['Arabic step and its number', 'sentences', ['الخطوة ١. اخلط الدقيق بالماء.', 'الخطوة ٢. اترك العجين ساعة.']],
  ['a number out of the sequence', 'sentences', ['1. Count the chairs up to 9.', 'Then stop.']],
  ['a count after "to" with no list', 'sentences', ['She counted to 2.', 'Then she ran.']],
  // Numbers in parentheses that name what they number.
  ['Arabic paragraph numbers', 'sentences', ['وتشمل الخطة ثلاث مراحل: الفقرة (١) تحدد الهدف والفقرة (٢) تحدد الوسائل والفقرة (٣) تحدد المدة.', 'وقد أقرت الخطة.']],
  ['Arabic article numbers', 'sentences', ['نصت المادة (٤) على الحق والمادة (٥) على الواجب والمادة (٦) على العقوبة.', 'ثم صدر القانون.']],
  ['Arabic figure and table numbers', 'sentences', ['يبين الشكل (١) الموقع والشكل (٢) الحدود والجدول (٣) الأرقام.', 'وكلها حديثة.']],
  ['Arabic clause numbers with "ب"', 'sentences', ['عملا بالبند (٧) والبند (٨) والبند (٩) من العقد.', 'انتهى الاتفاق.']],
  // Arabic eras and times by what follows.
  ['م. before a place', 'sentences', ['توفي عام ١٣٣٢ م. بدمشق بعد مرض طويل.', 'ودفن في المقبرة القديمة.']],
  ['ص. before the day', 'sentences', ['يبدأ الدرس الساعة ٨ ص. يوم الأحد.', 'ويستمر ساعتين.']],
  ['م. before a time zone', 'sentences', ['تبدأ المباراة الساعة ٩ م. بتوقيت مكة.', 'فلا تتأخروا.']],
  ['هـ. before a cause', 'sentences', ['توفي الإمام سنة ٢٤١ هـ. إثر مرض قصير.', 'وحزن الناس عليه.']],
  ['م. before "ثم"', 'sentences', ['بنيت القلعة سنة ١١٨٣ م.', 'ثم رممت بعد قرون.']],
  ['م. before "كان"', 'sentences', ['ولد الكاتب سنة ١٨٨٩ م.', 'كان أبوه تاجرا.']],
  ['ص. before "و"', 'sentences', ['وصل القطار الساعة ٦ ص.', 'وكان المطر غزيرا.']],
  // A lone short form at a paragraph's end.
  ['ART. closing a paragraph', 'sentences', ['…the envoys signed the treaty at noon. ART.']],
  ['Sec. closing a paragraph', 'sentences', ['The tax was raised by the act of that year. Sec.']],
  ['Vol. closing a paragraph', 'sentences', ['The letters were printed after his death. Vol.']],
  ['"No." closing a paragraph of dialogue', 'sentences', ['Did he come back after the storm?', 'No.']],
  ['a paragraph of ART. and its article', 'book', ['The envoys signed the treaty at noon in the great hall of the palace, and the bells of the city rang for an hour while the crowds went home through the rain and the guards shut the gates behind the last of them. ART.', 'II. The ports shall be opened to the ships of both nations.']],
  // Plain ends.
  ['plain ends', 'sentences', ['It rained all night.', 'By morning the river had risen.']],
  ['Arabic question and answer', 'sentences', ['هل وصلت الرسالة؟', 'نعم، وصلت أمس.']],
  ['an exclamation and a question', 'sentences', ['Stop!', 'Who goes there?']],
];

// Classes of short form and list, each a table of its own; every case is cut exactly as given.
const CLASSES = {
  // Titles and ranks before a name, of each class and in the plural, in both languages.
  titles: [
    ['civil titles', ['The bill came from Sen. Whitlock and Rep. Amaro of the river district.', 'It passed.']],
    ['a civil title of two short forms', ['The memo reached Lt. Gov. Haldane before noon.', 'He signed it.']],
    ['police ranks', ['Insp. Varga and Det. Sgt. Kwan searched the flat.', 'They found nothing.']],
    ['local office', ['Ald. Brennan sat beside Cllr. Obi at the meeting.', 'Both voted no.']],
    ['a superior and a commissioner', ['The order was signed by Supt. Marsh and Commr. Oyelaran.', 'It came into force at once.']],
    ['military ranks of two short forms', ['Maj. Gen. Ostrowski reviewed the troops with Lt. Col. Baines.', 'The band played.']],
    ['naval ranks', ['Orders came from Adm. Kessler through Cmdr. Yilmaz and Capt. Roe.', 'Nobody argued.']],
    ['enlisted ranks', ['Cpl. Nwosu and Pvt. Lund held the bridge with Pfc. Garza.', 'The rest fell back.']],
    ['plural ranks', ['Sgts. Ferris and Ode were decorated with Gens. Lamb and Ortiz.', 'The hall cheered.']],
    ['academic titles in the plural', ['Profs. Lindgren and Achebe led the survey with Drs. Haas and Moretti.', 'It took a year.']],
    ['an assistant professor', ['Asst. Prof. Tanaka gave the last talk.', 'Questions ran late.']],
    ['religious titles', ['Fr. Doyle and Rev. Mensah read the lessons.', 'The choir sang.']],
    ['higher religious titles', ['Msgr. Albani met Abp. Kowal and Bp. Stroud at the door.', 'They spoke in Latin.']],
    ['religious titles in the plural', ['The Revs. Hale and Ivers shared the pulpit.', 'Nobody slept.']],
    ['an Arabic professor and doctor', ['حاضر أ.د. سامي الخطيب في القاعة الكبرى.', 'ثم ناقش الطلاب.']],
    ['an Arabic assistant professor and doctor', ['أشرف أ.م.د. ليلى حسن على الرسالة.', 'وقد نوقشت أمس.']],
    ['an Arabic assistant lecturer', ['قدم م.م. رامي يوسف الورقة الأولى.', 'ثم تلاه زملاؤه.']],
    ['a title at a real end before a word that starts sentences', ['He left the army with the rank of Brig. Gen.', 'The war was over by then.']],
  ],
  // Short forms inside names and measures, and the same forms where the name or measure is over.
  names: [
    ['a street before the building named after it', ['The parade left the Lake Blvd. Community Hall at noon.', 'It ended at the pier.']],
    ['a road before a name that goes on', ['She rented a room in the Mill Rd. Lodging House for a week.', 'It was cheap.']],
    ['a street at a real end', ['They moved to a flat on Cedar Ave.', 'The rent was lower.']],
    ['a company short form before its works', ['The Atlas Mfg. Co. Foundry closed in May.', 'Its workers moved away.']],
    ['brothers in a firm name', ['He joined Brandt Bros. Hardware as a clerk.', 'The pay was poor.']],
    ['a body\'s short forms', ['The Natl. Assn. Board met twice that winter.', 'Nothing was decided.']],
    ['a standard and its number', ['Each crate is tested to Mil. Std. 810 before it ships.', 'Few fail.']],
    ['a university before its library', ['The grant went to the State Univ. Library for new shelves.', 'The books arrived in June.']],
    ['a measure of two units', ['Cut a board 6 ft. 4 in. long for the shelf.', 'Sand the edges.']],
    ['a unit before a capitalised product', ['Use 12 mm. o.d. Copper pipe for the drain.', 'Seal each joint.']],
    ['weights', ['The parcel weighed 3 lbs. 6 oz. when it left.', 'It arrived lighter.']],
    ['a measure at a real end', ['The well is 30 ft.', 'The pump sits at the bottom.']],
  ],
  // Short forms that close a sentence before a word that starts one, and go on before a name.
  closing: [
    ['a company at a real end', ['He bought the mill from Fenwick & Co.', 'They had run it for forty years.']],
    ['an incorporated firm at a real end', ['The patent belongs to Orbis Inc.', 'Its lawyers are busy.']],
    ['a limited company at a real end', ['She kept the books for Marlow Ltd.', 'Her brother did too.']],
    ['a son\'s name at a real end', ['The deed names Thomas Reid Jr.', 'His father signed it first.']],
    ['a son\'s name before a park named after him', ['The Thomas Reid Jr. Memorial Park opened in June.', 'Children play there.']],
    ['a list closed by etc.', ['We packed tents, ropes, stoves, etc.', 'Then we left.']],
    ['a time at a real end before a pronoun', ['The shift ended at 4 a.m.', 'We slept until noon.']],
    ['a country at a real end', ['They flew back to the U.S.', 'It was snowing in Boston.']],
    ['another country at a real end', ['He studied law in the U.K.', 'Then he came home.']],
    ['a city at a real end', ['She works in Washington, D.C.', 'Her office is near the river.']],
    ['a country before the name it is part of', ['The U.S. Navy sent two ships to the strait.', 'They arrived late.']],
    ['initials before a surname', ['The poem is by W.H. Auden and nobody else.', 'It is short.']],
  ],
  // Numbered lists inside a sentence: the number of a noun that takes one ends its item when the
  // next marker follows.
  lists: [
    ['a section number before the next marker', ['Plan: 1. Revise section 2.', '2. Do exercise 3.', '3. Rest.']],
    ['lesson and unit numbers', ['The order of work: 1. Finish lesson 2.', '2. Start unit 3.', '3. Sleep.']],
    ['article and page numbers', ['To appeal: 1. Cite article 2.', '2. Attach page 3.', '3. Sign it.']],
    ['a question number', ['Today: 1. Answer question 2.', '2. Mark it.']],
    ['an item\'s number before more of its item', ['Tonight: 1. Learn verse 2.', 'Say it twice.', '2. Learn verse 3.', '3. Sleep.']],
    ['Arabic chapter and exercise numbers', ['الخطة: ١. اقرأ الفصل ٢.', '٢. حل التمرين ٣.', '٣. راجع الدرس.']],
    ['a number after a noun that is no next marker', ['Homework: a. Read part 2.', 'b. Copy item 4.', 'c. Rest.']],
  ],
  // Dialogue tags with the forms of speech verbs the spelling rules make.
  verbs: [
    ['a doubled consonant after a short vowel', ['"Please stay!" Ruth begged.', 'He left anyway.']],
    ['a doubled consonant in a stressed last syllable', ['"I took it!" Jonah admitted.', 'Nobody was surprised.']],
    ['more doubled consonants', ['"Hurry up!" Mother nagged.', '"Why?" Leo quipped.', '"Stop it!" Ada snapped.']],
    ['no doubling after an unstressed syllable', ['"Who knows?" Ian muttered.', '"Tea?" Ola offered.', '"Out!" Sam bellowed.']],
    ['"-ied" after a consonant and "y"', ['"Really?" Nell queried.', '"Yes!" Tom cried.', '"Fine?" Kim replied.']],
    ['"-d" after "e"', ['"Is that all?" Joan teased.', '"Go now!" Pia urged.', '"At last!" Lu breathed.']],
    ['present forms', ['"Please?" Ruth begs.', '"Fine!" Jonah admits.', '"Why?" Kim queries.']],
  ],
};

// Hard-wrapped lines ending in a hyphen: [what, the printed lines, the paragraph they make].
const HYPHEN_ENDS = [
  ['a dash after a whole word before a sentence', ['the charter was read aloud, proclaiming-', 'Second. That every town shall elect its council.'],
    'the charter was read aloud, proclaiming- Second. That every town shall elect its council.'],
  ['a dash before a capitalised name', ['and there at the gate stood-', 'Margaret, pale and silent.'], 'and there at the gate stood- Margaret, pale and silent.'],
  ['a compound cut after its first part', ['a bridge of hand-', 'made bricks.'], 'a bridge of hand-made bricks.'],
  ['a prefix before a capital', ['the oldest pre-', 'Columbian maps.'], 'the oldest pre-Columbian maps.'],
  ['a combining form before a capital', ['an Anglo-', 'Norman castle.'], 'an Anglo-Norman castle.'],
  ['a capitalised compound name', ['printed by Harcourt-', 'Brace in Boston.'], 'printed by Harcourt-Brace in Boston.'],
  ['a word before capitals', ['keep the session-', 'IDs apart.'], 'keep the session-IDs apart.'],
  ['a cut before a number', ['set the encoding to UTF-', '8 first.'], 'set the encoding to UTF-8 first.'],
  ['a dash before a list marker', ['the steps were these-', '1. Open the valve.'], 'the steps were these- 1. Open the valve.'],
];

const letters = (s) => s.replace(/\s+/g, '');
// Where pieces end, counted in characters but spaces from the start (a cut inside a word is one).
const ends = (pieces) => {
  const out = new Set();
  let n = 0;
  for (const p of pieces.slice(0, -1)) out.add((n += letters(p).length));
  return out;
};

const run = await pageRun(webRoot);
await run.check('sentence ends and cuts a reader would agree with: no wrong split, at most one case in ten missing one', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const got = await page.evaluate(async (cases) => {
    const { sentences, linesOfParagraph, lineLength, LINE_BOUND } = await import('./narration_lines.js');
    const { bookFromManuscript } = await import('./book.js');
    // As `joined` below, here in the page.
    const joined = (want) => want.map((p, k) => (k && !/(?:--|\u2014)$/u.test(want[k - 1]) ? ` ${p}` : p)).join('');
    const pieces = cases.map(([, how, want]) => {
      if (how === 'sentences') return sentences(joined(want));
      if (how === 'lines') return linesOfParagraph(want.join(' '));
      const doc = bookFromManuscript({ title: 'Talk', file: 'talk.docx', chapters: [{ title: '', text: `# One\n${want.join('\n')}\n` }] }, 'b1');
      return doc.chapters[0].lines.map((l) => l.text);
    });
    return { pieces, longest: Math.max(...cases.flatMap(([, how], i) => (how === 'sentences' ? [] : pieces[i].map(lineLength)))), bound: LINE_BOUND };
  }, CASES);
  assert.ok(got.longest <= got.bound, `a line of ${got.longest} characters`);
  const wrong = [];
  const missed = [];
  let boundaries = 0;
  CASES.forEach(([what, , want], i) => {
    const pieces = got.pieces[i];
    assert.equal(letters(pieces.join('')), letters(want.join('')), `${what}: every word in order, once`);
    const [w, g] = [ends(want), ends(pieces)];
    boundaries += w.size;
    if ([...g].some((e) => !w.has(e))) wrong.push(`${what}: ${JSON.stringify(pieces)}`);
    if ([...w].some((e) => !g.has(e))) missed.push(`${what}: ${JSON.stringify(pieces)}`);
  });
  const english = CASES.filter(([, , p]) => !/[\u0600-\u06FF]/u.test(p.join(' '))).length;
  console.log(`${CASES.length} cases (${english} English, ${CASES.length - english} Arabic), ${boundaries} boundaries: ` +
    `${wrong.length} cases with a wrong split, ${missed.length} missing a split`);
  for (const m of missed) console.log(`  missed: ${m}`);
  assert.deepEqual(wrong, [], 'no wrong split');
  assert.ok(missed.length * 10 <= CASES.length, `at most one case in ten misses a split: ${missed.length}`);
});
await run.check('each class of title, short form, list and speech verb is cut exactly as given', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const got = await page.evaluate(async (classes) => {
    const { sentences } = await import('./narration_lines.js');
    const joined = (want) => want.map((p, k) => (k && !/(?:--|\u2014)$/u.test(want[k - 1]) ? ` ${p}` : p)).join('');
    return Object.fromEntries(Object.entries(classes).map(([name, cases]) => [name, cases.map(([, want]) => sentences(joined(want)))]));
  }, CLASSES);
  const wrong = [];
  for (const [name, cases] of Object.entries(CLASSES)) {
    cases.forEach(([what, want], i) => {
      if (JSON.stringify(got[name][i]) !== JSON.stringify(want)) wrong.push(`${name}, ${what}: ${JSON.stringify(got[name][i])}`);
    });
  }
  console.log(`${Object.values(CLASSES).flat().length} cases in ${Object.keys(CLASSES).length} classes, ${wrong.length} cut otherwise`);
  assert.deepEqual(wrong, []);
});

await run.check('a line ending in a hyphen goes on without a space only in a cut word', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const got = await page.evaluate(async (cases) => {
    const { paragraphsOf } = await import('./manuscript_text.js');
    return cases.map(([, lines]) => paragraphsOf(lines, 'text'));
  }, HYPHEN_ENDS);
  HYPHEN_ENDS.forEach(([what, , want], i) => assert.deepEqual(got[i], [want], what));
});
// Sentence boundaries judged by hand on text nobody here wrote (fiction with dialogue, Arabic
// prose, a licence; the fixture names its sources): at most one wrong split per thousand
// boundaries, and at most one in ten missed. Prints the counts of each part.
// Sentences joined by a space, but after a dash that runs on to the next ("mean.--Where").
const joined = (want) => want.map((p, k) => (k && !/(?:--|\u2014)$/u.test(want[k - 1]) ? ` ${p}` : p)).join('');
const FIXTURE = fs.readFileSync(new URL('./fixtures/sentence_boundaries.txt', import.meta.url), 'utf8');
function judgedParagraphs(text) {
  const out = [];
  let kind = '';
  let sentences = [];
  const end = () => {
    if (sentences.length) out.push({ kind, sentences });
    sentences = [];
  };
  for (const line of text.split('\n')) {
    if (line.startsWith('## ')) {
      end();
      kind = /^## (\w+)/.exec(line)[1];
    } else if (line.startsWith('#')) continue;
    else if (!line.trim()) end();
    else sentences.push(line);
  }
  end();
  return out;
}

await run.check('sentence ends on real text judged by hand: at most 1 wrong split per 1,000 boundaries, at most 1 in 10 missed', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const paragraphs = judgedParagraphs(FIXTURE);
  const got = await page.evaluate(async (texts) => {
    const { sentences } = await import('./narration_lines.js');
    return texts.map((t) => sentences(t));
  }, paragraphs.map((p) => joined(p.sentences)));
  const tally = {};
  const wrong = [];
  paragraphs.forEach(({ kind, sentences: want }, i) => {
    assert.equal(letters(got[i].join('')), letters(want.join('')), 'every word in order, once');
    const [w, g] = [ends(want), ends(got[i])];
    const t = (tally[kind] ??= { boundaries: 0, wrong: 0, missed: 0 });
    t.boundaries += w.size;
    const bad = [...g].filter((e) => !w.has(e)).length;
    t.wrong += bad;
    t.missed += [...w].filter((e) => !g.has(e)).length;
    if (bad) wrong.push(JSON.stringify(got[i]));
  });
  const all = Object.values(tally).reduce((a, t) => ({ boundaries: a.boundaries + t.boundaries, wrong: a.wrong + t.wrong, missed: a.missed + t.missed }));
  for (const [kind, t] of Object.entries(tally)) console.log(`  ${kind}: ${t.boundaries} boundaries, ${t.wrong} wrong, ${t.missed} missed`);
  console.log(`real text: ${all.boundaries} boundaries; per 1,000: ${(all.wrong * 1000 / all.boundaries).toFixed(1)} wrong, ` +
    `${(all.missed * 1000 / all.boundaries).toFixed(1)} missed`);
  assert.ok(all.boundaries >= 300, 'the fixture holds at least 300 boundaries');
  assert.ok(all.wrong * 1000 <= all.boundaries, `at most 1 wrong split per 1,000 boundaries:\n${wrong.join('\n')}`);
  assert.ok(all.missed * 10 <= all.boundaries, `at most 1 in 10 missed: ${all.missed}`);
});
await run.finish();
