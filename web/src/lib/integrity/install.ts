// Installs the integrity badges' rows, their popover, the integrity pass's
// progress and the AI Match dialog.

import { provideComponents } from '../features';
import { libraryHooks } from '../library/actions';
import { listenEvent } from '../runtime';
import { integrity, integrityLoader } from './store.svelte';
import { IntegrityProgress } from './loader';
import IntegrityPopover from '../../integrity/IntegrityPopover.svelte';
import IntegrityProgressView from '../../integrity/IntegrityProgress.svelte';
import AiMatchDialog from '../../identify/AiMatchDialog.svelte';

libraryHooks.reloadIntegrity = () => void integrityLoader.loadRows();

const progress = new IntegrityProgress(integrity, () => void integrityLoader.loadRows());
void listenEvent('analysis:progress', (payload) => progress.onEvent(payload));

provideComponents({ overlays: [IntegrityPopover, IntegrityProgressView, AiMatchDialog] });
