// Run-time style values for an element, set through its style object (the
// page's policy admits no style written into markup). Properties dropped or
// set to null are removed.

export type CssProps = Record<string, string | null | undefined>;

export function cssProps(node: HTMLElement, props: CssProps) {
  let prev: CssProps = {};
  const apply = (next: CssProps) => {
    for (const key of Object.keys(prev)) if (next[key] == null) node.style.removeProperty(key);
    for (const [key, value] of Object.entries(next)) if (value != null) node.style.setProperty(key, value);
    prev = next;
  };
  apply(props);
  return { update: apply };
}
