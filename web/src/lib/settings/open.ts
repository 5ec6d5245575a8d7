// Opening the settings from anywhere in the page: the now-playing bar's
// button, the menu's Settings item. The settings feature decides what opens.
import { features } from '../features';

export function openSettings(): void {
  features.openSettings();
}
