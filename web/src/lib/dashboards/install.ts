// Installs the home and statistics dashboards into the library views.

import { provideComponents, provideFeatures } from '../features';
import { libraryHooks } from '../library/actions';
import { homeLoader } from './store.svelte';
import HomeView from '../../dashboards/HomeView.svelte';
import StatsView from '../../dashboards/StatsView.svelte';

libraryHooks.loadHome = (generation) => homeLoader.load(generation);

provideFeatures({
  // The current track or the scan changed while home is shown; failures keep the figures.
  reloadHome: () => homeLoader.load(),
});

provideComponents({ views: { home: HomeView, stats: StatsView } });
