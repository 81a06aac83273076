// The vocabulary of the Word documents the end-to-end tests make.
import { withPreviews } from './previewDialog.mjs';

export const WORD_MIME = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
export const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
export const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
export const XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';

/** One paragraph of one run of the text. */
export const para = (text) => `<w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;

/** The account's previews of the given Word files. */
export const withWordPreviews = (entries, body) => withPreviews(entries, body, WORD_MIME);
