// The texts of the voice choices' Supertonic, natural and built-in cloned voices, in English
// and Arabic (merged into i18n.js's texts). Numbers come already written in the page's digits.

export const voiceKindTexts = {
  en: {
    voiceGroup_supertonic: 'Supertonic voices',
    voiceGroup_natural: 'Natural voices',
    voiceGroup_builtin: 'Built-in cloned voices',
    packVoice_supertonic: (pack, n) => `${pack} voice ${n}`,
    packVoice_natural: (pack, n) => `${pack} voice ${n}`,
    packVoice_mixed: (pack, n) => `${pack} mixed voice ${n}`,
    chapterVoice: 'Voice',
  },
  ar: {
    voiceGroup_supertonic: 'أصوات سوبرتونك',
    voiceGroup_natural: 'الأصوات الطبيعية',
    voiceGroup_builtin: 'أصوات مستنسخة مدمجة',
    packVoice_supertonic: (pack, n) => `${pack} صوت ${n}`,
    packVoice_natural: (pack, n) => `${pack} صوت ${n}`,
    packVoice_mixed: (pack, n) => `${pack} صوت ممزوج ${n}`,
    chapterVoice: 'الصوت',
  },
};
