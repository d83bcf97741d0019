// What the kubelet makes of a container's command and args: each $(VAR) of
// the container's own env (plain values) replaced by its value, $$ by $,
// and a reference to no such variable left as it is.
export function expanded(container, field) {
  const values = Object.fromEntries((container.env ?? []).filter((e) => e.value !== undefined).map((e) => [e.name, e.value]));
  return (container[field] ?? []).map((text) =>
    String(text).replace(/\$\$|\$\(([A-Za-z_][A-Za-z0-9_.-]*)\)/g, (all, name) =>
      all === "$$" ? "$" : name in values ? values[name] : all));
}
