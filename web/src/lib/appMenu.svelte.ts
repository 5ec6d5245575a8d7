// The in-page application menu's state: the back end's installed menu, read
// again whenever the page changed it (language, check mark) or opens it.

import { hasBridge, hasNativeMenu, invokeCommand } from './runtime';
import { notify } from './state.svelte';
import { translate } from './i18n/index.svelte';
import { AppMenuController, type MenuModel, type PageMenuEntry, type PageRole } from './appMenuModel';

export const appMenu: { model: MenuModel | null } = $state({ model: null });

function runRole(role: PageRole): void {
  switch (role) {
    case 'cut':
    case 'copy':
      document.execCommand(role);
      return;
    case 'selectAll':
      document.execCommand('selectAll');
      return;
    case 'fullScreen':
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
      else void document.documentElement.requestFullscreen().catch(() => {});
      return;
  }
}

const controller = new AppMenuController({
  invoke: (cmd, args) => invokeCommand(cmd, args as never),
  runRole,
  fail: (e) => notify(translate('ui.appMenu.failed', { error: String(e) })),
  publish: (model) => (appMenu.model = model),
});

/** The page draws the menu only when no native menu bar does. */
export const drawsAppMenu = hasBridge && !hasNativeMenu;

export function refreshAppMenu(): void {
  if (drawsAppMenu) void controller.refresh();
}

export function chooseAppMenuEntry(entry: PageMenuEntry): void {
  void controller.choose(entry);
}
