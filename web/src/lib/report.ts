// The problem report as a prepared e-mail: pure text building, kept apart
// from the page so that the exact lines and the address encoding can be
// checked on their own.

import type { BugReportMetadataWire } from './contract';

/** What "bug_report_metadata" replies. */
export type BugReportMetadata = BugReportMetadataWire;

export type Translate = (path: string, values?: Record<string, unknown>) => string;

export function reportSubject(meta: BugReportMetadata): string {
  // The prefix is the same in every language so that reports sort together.
  return `[Beta Bug] ${meta.appDisplayName} ${meta.version}`;
}

export function reportBody(meta: BugReportMetadata, language: string, reportId: string, t: Translate): string {
  const l = (k: string) => t(`settings.bugReport.${k}`);
  return [
    l('whatHappened') + ':',
    '[' + l('whatHappenedPrompt') + ']',
    '',
    l('expected') + ':',
    '[' + l('expectedPrompt') + ']',
    '',
    l('steps') + ':',
    '[' + l('stepsPrompt') + ']',
    '',
    l('frequency') + ':',
    '[' + l('frequencyPrompt') + ']',
    '',
    '---',
    l('app') + ': ' + meta.appDisplayName,
    l('versionBuild') + ': ' + meta.version + ' (' + meta.build + ')',
    l('macOS') + ': ' + meta.macOSVersion,
    l('architecture') + ': ' + meta.architecture,
    l('language') + ': ' + language,
    l('reportID') + ': ' + reportId,
  ].join('\n');
}

/** "mailto:" address with subject and body form-encoded, spaces as %20 (never "+"). */
export function mailtoAddress(email: string, subject: string, body: string): string {
  const query = new URLSearchParams([
    ['subject', subject],
    ['body', body],
  ])
    .toString()
    .replace(/\+/g, '%20');
  return `mailto:${email}?${query}`;
}

export function clipboardDraft(email: string, subject: string, body: string): string {
  return `To: ${email}\nSubject: ${subject}\n\n${body}`;
}

/** Fills in whatever the back end could not tell. */
export function metadataOrFallback(
  reply: Partial<BugReportMetadata> | null,
  appName: string | null,
  appVersion: string | null,
  productName: string,
): BugReportMetadata {
  if (reply) {
    const text = (v: unknown) => (typeof v === 'string' && v.length ? v : 'unknown');
    return {
      appDisplayName: typeof reply.appDisplayName === 'string' && reply.appDisplayName ? reply.appDisplayName : productName,
      version: text(reply.version),
      build: text(reply.build),
      macOSVersion: text(reply.macOSVersion),
      architecture: text(reply.architecture),
    };
  }
  return {
    appDisplayName: appName || productName,
    version: appVersion || 'unknown',
    build: 'unknown',
    macOSVersion: 'unknown',
    architecture: 'unknown',
  };
}

export function diagnosticsFileName(nowMs: number): string {
  return `kavro-player-diagnostics-${nowMs}.json`;
}
