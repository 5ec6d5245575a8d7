// Support actions reached from the menu: the problem report, the diagnostics
// export, the manual and the donation link.

import { invokeCommand } from './runtime';
import { getAppName, getAppVersion, openUrl, promptDialog, saveDialog } from './platform';
import { PRODUCT_NAME, SUPPORT_EMAIL, DONATION_URL } from './identity';
import { language, manualCode, translate } from './i18n/index.svelte';
import { notify } from './state.svelte';
import {
  clipboardDraft,
  diagnosticsFileName,
  mailtoAddress,
  metadataOrFallback,
  reportBody,
  reportSubject,
  type BugReportMetadata,
} from './report';

function uuidV4(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** Prepares the report e-mail; never fails visibly. */
export async function reportProblem(): Promise<void> {
  let reply: Partial<BugReportMetadata> | null = null;
  try {
    reply = await invokeCommand('bug_report_metadata');
  } catch {
    reply = null;
  }
  let name: string | null = null;
  let version: string | null = null;
  if (!reply) {
    name = await getAppName().catch(() => null);
    version = await getAppVersion().catch(() => null);
  }
  const meta = metadataOrFallback(reply, name, version, PRODUCT_NAME);
  const subject = reportSubject(meta);
  const body = reportBody(meta, language(), uuidV4(), translate);
  const address = mailtoAddress(SUPPORT_EMAIL, subject, body);
  try {
    await openUrl(address);
    return;
  } catch {
    /* no mail program: fall back to the clipboard */
  }
  const draft = clipboardDraft(SUPPORT_EMAIL, subject, body);
  let copied = false;
  try {
    await navigator.clipboard.writeText(draft);
    copied = true;
  } catch {
    copied = false;
  }
  const key = copied ? 'settings.bugReport.fallbackCopied' : 'settings.bugReport.fallbackCopyFailed';
  await promptDialog(translate(key, { email: SUPPORT_EMAIL }) + '\n\n' + SUPPORT_EMAIL, draft);
}

/** Asks where to save and has the back end write the diagnostics report there. */
export async function exportDiagnostics(): Promise<void> {
  const path = await saveDialog({
    defaultPath: diagnosticsFileName(Date.now()),
    filters: [{ name: translate('common.jsonFile'), extensions: ['json'] }],
  });
  if (!path) return;
  try {
    await invokeCommand('diagnostics_export', { path });
    notify(translate('note.exportedDiagnostics', { destination: path }));
  } catch (e) {
    notify(translate('err.export', { error: String(e) }));
  }
}

/** Opens the manual in the interface language; a failure is not shown. */
export async function openManual(): Promise<void> {
  try {
    await invokeCommand('open_manual', { lang: manualCode() });
  } catch {
    /* the manual window is optional */
  }
}

/** Opens the measurer's donation page; the caller reports a failure. */
export function openDonationPage(): Promise<unknown> {
  return invokeCommand('open_donation_url', { url: DONATION_URL });
}
