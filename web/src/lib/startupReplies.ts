// How the replies of the first start-up commands become settings: anything
// the back end answers outside the known values counts as the default.

import type { CrossfeedMode, LfeGain, MultichannelOutput } from './state.svelte';

export function multichannelFrom(reply: unknown): MultichannelOutput {
  return reply === 'binaural' || reply === 'spatial' ? reply : 'downmix';
}

const LFE_VALUES: readonly LfeGain[] = ['off', '0', '-3', '-6', '-10'];

export function lfeGainFrom(reply: unknown): LfeGain {
  const text = typeof reply === 'number' && Number.isFinite(reply) ? String(reply) : reply;
  return (LFE_VALUES as readonly unknown[]).includes(text) ? (text as LfeGain) : '-6';
}

export function crossfeedFrom(reply: unknown): CrossfeedMode {
  return reply === 'mild' || reply === 'medium' || reply === 'strong' ? reply : 'off';
}

export function eqStateFrom(reply: unknown): { enabled: boolean; profileId: string | null } {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  return {
    enabled: r.enabled === true,
    profileId: typeof r.profileId === 'string' && r.profileId.length ? r.profileId : null,
  };
}

export function oggSupportFrom(reply: unknown): 'supported' | 'unsupported' | 'samplesUnavailable' | null {
  const state = reply && typeof reply === 'object' ? (reply as Record<string, unknown>).state : undefined;
  return state === 'supported' || state === 'unsupported' || state === 'samplesUnavailable' ? state : null;
}

/** Sidebar resize: below 180 px the rail form; otherwise a width of 272 … 420. */
export const RAIL_THRESHOLD = 180;
export const SIDEBAR_MIN = 272;
export const SIDEBAR_MAX = 420;
export const RAIL_WIDTH = 64;

/**
 * Below this width the content would be squeezed beside a full sidebar, so the
 * sidebar is shown as the rail without touching the stored form; the collapse
 * button then opens the full sidebar over the content until it is closed or a
 * view is chosen.
 */
export const NARROW_WINDOW_QUERY = '(max-width: 760px)';

export interface SidebarForm {
  /** The sidebar draws its rail form. */
  rail: boolean;
  /** The full sidebar lies over the content (narrow windows only). */
  overlay: boolean;
  /** The width of the frame's sidebar column in pixels. */
  column: number;
}

export function sidebarForm(storedRail: boolean, width: number, narrow: boolean, openedNarrow: boolean): SidebarForm {
  if (!narrow) return { rail: storedRail, overlay: false, column: storedRail ? RAIL_WIDTH : width };
  return { rail: !openedNarrow, overlay: openedNarrow, column: RAIL_WIDTH };
}

export function resizeStep(x: number): { rail: true } | { rail: false; width: number } {
  if (x < RAIL_THRESHOLD) return { rail: true };
  return { rail: false, width: Math.min(Math.max(Math.round(x), SIDEBAR_MIN), SIDEBAR_MAX) };
}
