// The smart-playlist editor's reactive state. The rule is replaced whole on
// every edit, never changed in place.

import { defaultRule, type SmartRule } from './smartRule';
import type { RefusalPlace, SmartEditorState } from './smartEditor';

class SmartEditorStore implements SmartEditorState {
  open: { playlistId: number | null } | null = $state.raw(null);
  rule: SmartRule = $state.raw(defaultRule());
  name = $state('');
  error: string | null = $state(null);
  saving = $state(false);
  count: number | null = $state(null);
  countError: string | null = $state(null);
  refusal: RefusalPlace | null = $state.raw(null);
}

export const smartState = new SmartEditorStore();
