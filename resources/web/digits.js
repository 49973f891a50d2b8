// Numbers written with Arabic-Indic digits, for the Arabic texts and for i18n.js.
export function toArabicDigits(n) {
  return String(n).replace(/[0-9]/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]);
}
