// What the workers (ovfast, ovvoice, ovtext), their clients in the studio and the engine
// downloads report when work fails, read as a key of the page's texts and its details, so the
// page says it in its own language. A worker answers with a short word ("no arabic model",
// "text too long") or a sentence of its own ("cannot write /x/l1.wav"); the clients with a
// sentence that names the engine and why. A report not known here is shown as it came.
//
// A detail is a string (a number, a count), {ltr} for a path, a name or the worker's own words
// (drawn left to right), or {key, details} for a part that is itself said in words.

const ENGINE_NAMES = {
  'fast voice engine': 'wk_fastEngine',
  'cloned voice engine': 'wk_clonedEngine',
  'text helper': 'wk_textHelper',
};

const engine = (name) => (ENGINE_NAMES[name] ? { key: ENGINE_NAMES[name], details: [] } : { ltr: name });
const ltr = (text) => ({ ltr: text });
const unit = (u) => ({ key: u.startsWith('minute') ? 'wk_minutes' : 'wk_seconds', details: [] });

// Why a worker could not start, as WorkerRestarts words it (or a launch failure of its own).
function startWhy(why) {
  let m;
  if ((m = /^it was not ready within (\d+) (minutes?|seconds?)$/.exec(why))) return { key: 'wk_notReadyWithin', details: [m[1], unit(m[2])] };
  if ((m = /^it sent a (?:reply|line) longer than (\d+) MB$/.exec(why))) return { key: 'wk_sentTooLong', details: [m[1]] };
  if (why === 'it stopped twice before it was ready') return { key: 'wk_stoppedTwice', details: [] };
  return ltr(why);
}

const TRY_AGAIN = {
  'Narrate again to start it once more.': 'wk_tryNarrate',
  'Ask again to start it once more.': 'wk_tryAsk',
};

// [pattern, key, details from the match]; the first that matches the whole report wins.
const WORDS = [
  // The fast voice worker.
  [/^empty( text)?$/, 'wk_empty'],
  [/^text too long$/, 'wk_textTooLong'],
  [/^no audio( produced)?$/, 'wk_noAudio'],
  [/^no arabic model$/, 'wk_noArabicModel'],
  // The page's own word for a line of a language no installed voice speaks (see narration.js).
  [/^no english model$/, 'wk_noEnglishModel'],
  [/^arabic model$/, 'wk_arabicModel'],
  [/^bad pack$/, 'wk_badPack'],
  [/^pack (.+) missing$/, 'wk_packMissing', (m) => [ltr(m[1])]],
  [/^pack (.+)$/, 'wk_packUnreadable', (m) => [ltr(m[1])]],
  [/^parts$/, 'wk_parts'],
  [/^rate$/, 'wk_rate'],
  [/^cannot write the file$/, 'wk_cannotWrite'],
  [/^cannot write (.+)$/, 'wk_cannotWritePath', (m) => [ltr(m[1])]],
  [/^disk full$/, 'wk_diskFull'],
  [/^The disk is full: (.+)$/, 'wk_diskFullAt', (m) => [ltr(m[1])]],
  [/^out of memory$/, 'wk_outOfMemory'],
  [/^internal error$/, 'wk_internal'],
  [/^(bad json|unknown cmd|missing out|bake needs audio and dir)$/, 'wk_badRequest'],
  [/^bad reply$/, 'wk_badReply'],
  // The cloned-voice worker.
  [/^voice sample shorter than 5 seconds$/, 'wk_sampleShort'],
  [/^cannot read the voice sample$/, 'wk_sampleUnreadable'],
  [/^voice sample rate (\d+) Hz is outside (\d+) to (\d+) Hz$/, 'wk_sampleRate', (m) => [m[1], m[2], m[3]]],
  [/^voice sample longer than (\d+) seconds$/, 'wk_sampleLong', (m) => [m[1]]],
  [/^voice sample (.+)$/, 'wk_sampleUnreadableWhy', (m) => [ltr(m[1])]],
  [/^T3 GGUF has no voice encoder$/, 'wk_noVoiceEncoder'],
  [/^(voice encoder|speech tokenizer|speaker embedding|prompt features) failed$/, 'wk_bakeFailed'],
  [/^(prompt eval|step eval|vocoder) failed$/, 'wk_speechFailed'],
  [/^voice (cond_prompt_speech_tokens|speaker_emb|\S+ has the wrong element type)/, 'wk_voiceDamaged'],
  [/^language not supported: (.+)$/, 'wk_langUnsupported', (m) => [ltr(m[1])]],
  // The text worker.
  [/^model$/, 'wk_model'],
  [/^too long$/, 'wk_tooLongForTool'],
  [/^template$/, 'wk_template'],
  [/^wav$/, 'wk_wav'],
  [/^whisper$/, 'wk_whisper'],
  [/^decode$/, 'wk_decode'],
  // The studio's clients of the workers.
  [/^(engine stopped|engine)$/, 'wk_engineStopped'],
  [/^helper stopped$/, 'wk_helperStopped'],
  [/^no answer within (\d+) (minutes?|seconds?)$/, 'wk_noAnswer', (m) => [m[1], unit(m[2])]],
  [/^a reply longer than (\d+) MB$/, 'wk_replyTooLong', (m) => [m[1]]],
  [/^The text helper sent nothing for (\d+) (minutes?|seconds?)\.$/, 'wk_helperSilent', (m) => [m[1], unit(m[2])]],
  [/^The text helper sent a line longer than (\d+) MB\.$/, 'wk_helperTooLong', (m) => [m[1]]],
  [/^The (.+?) program could not be started\.$/, 'wk_cannotLaunch', (m) => [engine(m[1])]],
  [/^The text helper could not be started\.$/, 'wk_cannotLaunch', () => [engine('text helper')]],
  [/^The (.+?) could not start: ([^]+?)\.(?: It said: ([^]*))?$/, 'wk_couldNotStart',
   (m) => [engine(m[1]), startWhy(m[2]), saidDetail(m[3])]],
  [/^The (.+?) stopped: it ended (\d+) times in a row without finishing any work, so it is not started again by itself\. (.+?\.)(?: It said: ([^]*))?$/,
   'wk_gaveUp', (m) => [engine(m[1]), m[2], TRY_AGAIN[m[3]] ? { key: TRY_AGAIN[m[3]], details: [] } : ltr(m[3]), saidDetail(m[4])]],
  // The engine downloads.
  [/^the server answered with status (\d+)$/, 'wk_httpStatus', (m) => [m[1]]],
  [/^the server sent (\d+) of the (\d+) bytes of a piece$/, 'wk_httpShort', (m) => [m[1], m[2]]],
  [/^the connection failed: (.+)$/, 'wk_connection', (m) => [ltr(m[1])]],
  [/^the piece could not be written to disk(?:: (.+))?$/, 'wk_pieceWrite', (m) => [m[1] ? ltr(m[1]) : '']],
  [/^the downloaded file did not match its checksum$/, 'wk_checksum'],
  [/^the downloaded archive could not be unpacked$/, 'wk_unzip'],
  [/^the downloaded file could not be put in place$/, 'wk_move'],
  [/^the list of engine files names too few pieces$/, 'wk_piecesMissing'],
];

// What the worker said of itself after a sentence ("It said: …"), kept in its own words.
function saidDetail(text) {
  return text ? { key: 'wk_itSaid', details: [ltr(text)] } : '';
}

// {key, details} for a report of the workers, or null when it is not one of theirs.
export function workerWords(raw) {
  if (typeof raw !== 'string') return null;
  const text = raw.trim();
  if (!text) return null;
  for (const [pattern, key, details] of WORDS) {
    const m = pattern.exec(text);
    if (m) return { key, details: details ? details(m) : [] };
  }
  return null;
}
