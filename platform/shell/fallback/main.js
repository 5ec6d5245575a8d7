// Stand-in page until the front end is built: shows that the bridge answers
// (the player's version) and the last event the back end sent.
import { hasBridge, invokeCommand, listenEvent } from './bridge.js';

const status = document.getElementById('status');
const version = document.getElementById('version');
const lastEvent = document.getElementById('last-event');

const EVENTS = [
  'av:position',
  'av:playing',
  'av:paused',
  'av:ended',
  'scan:progress',
  'watch:sync',
  'watch:error',
  'kavro://remote-command',
];

if (!hasBridge) {
  status.textContent = 'This page needs the address the player printed when it started.';
} else {
  invokeCommand('app:info')
    .then((info) => {
      version.textContent = info.version;
      status.textContent = 'Connected to the player.';
    })
    .catch((error) => {
      status.textContent = `The player did not answer: ${error}`;
    });
  for (const name of EVENTS) {
    listenEvent(name, (payload) => {
      lastEvent.textContent = `${name} ${JSON.stringify(payload)}`;
    }).catch(() => {});
  }
}
