// Installs the visualiser overlay (level ring, bars, pulse and the object view).

import '../../styles/visualizer.css';
import { provideComponents } from '../features';
import VisualizerRoot from '../../visualizer/VisualizerRoot.svelte';

provideComponents({ overlays: [VisualizerRoot] });
