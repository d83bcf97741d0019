// Prints, as JSON with sorted keys, what EXPRESSION gives for each object of
// KIND (every object for "*") in a rendered file, one line each; the object
// is `o` in it.
//
//   node value.mjs RENDERED.yaml KIND 'o.spec.template.spec.priorityClassName'
import { readFileSync } from "node:fs";
import yaml from "js-yaml";

const [file, kind, expression] = process.argv.slice(2);
const of = new Function("o", `return (${expression});`);
const sorted = (value) =>
  Array.isArray(value) ? value.map(sorted)
  : value && typeof value === "object" ? Object.fromEntries(Object.keys(value).sort().map((k) => [k, sorted(value[k])]))
  : value;
for (const doc of yaml.loadAll(readFileSync(file, "utf8")).filter(Boolean)) {
  if (kind === "*" || doc.kind === kind) console.log(JSON.stringify(sorted(of(doc) ?? null)));
}
