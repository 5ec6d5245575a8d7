import './styles/fonts.css';
import './styles/base.css';
import './styles/themes.css';
import './styles/glass.css';
import './styles/shell.css';
import './styles/components.css';
import './styles/library.css';
import './styles/nowplaying.css';
import './styles/playlists.css';
import './styles/settings.css';
import './styles/dashboards.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { language, loadLanguage } from './lib/i18n/index.svelte';
import './lib/library/install';
import './lib/nowplaying/install';
import './lib/playlists/install';
import './lib/settings/install';
import './lib/dashboards/install';
import './lib/integrity/install';
import './lib/visualizer/install';

const target = document.getElementById('root');
if (!target) throw new Error('the page has no #root element');

// The stored language's texts come before the first paint; without them the
// page starts in English.
await loadLanguage(language()).catch(() => {});

export default mount(App, { target });
