import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

export default {
  preprocess: vitePreprocess(),
  compilerOptions: {
    // Component styles go into the one emitted style sheet, never into
    // injected <style> elements, which the page's policy would block.
    css: 'external',
  },
};
