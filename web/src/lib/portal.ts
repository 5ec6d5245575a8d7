// Moves an element to the top level of the page, outside every scrolling,
// clipping or backdrop-filtered container (which would otherwise become the
// containing block of a fixed-position menu or tooltip).
export function portal(node: HTMLElement): { destroy(): void } {
  document.body.appendChild(node);
  return { destroy: () => node.remove() };
}
