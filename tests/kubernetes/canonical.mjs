// Prints the objects of a rendered file in one canonical form (keys sorted,
// objects in order of kind and name, no comments), so that two renders of
// the same objects, by kustomize and by Helm, print the same text. What only
// Helm sets is left out: the labels app.kubernetes.io/managed-by: Helm and
// helm.sh/chart of every object and pod template, the run's labels
// heatspindle/run and heatspindle/node of the Jobs and their pods, the annotation
// helm.sh/resource-policy, and the run's hash that ends the names of the
// Jobs and the exclusive pod; the test checks them on the Helm render apart.
//
//   node canonical.mjs RENDERED.yaml
import { readFileSync } from "node:fs";
import yaml from "js-yaml";

const helmOnly = ["app.kubernetes.io/managed-by", "helm.sh/chart", "heatspindle/run", "heatspindle/node"];
const withoutHelmLabels = (metadata) => {
  for (const label of helmOnly) delete metadata?.labels?.[label];
  delete metadata?.annotations?.["helm.sh/resource-policy"];
  if (metadata?.annotations && Object.keys(metadata.annotations).length === 0) delete metadata.annotations;
};
const hashed = ["Job", "Pod"];
const key = (doc) => `${doc.kind}/${doc.metadata?.name}`;
const docs = yaml.loadAll(readFileSync(process.argv[2], "utf8")).filter(Boolean);
for (const doc of docs) {
  if (hashed.includes(doc.kind)) doc.metadata.name = doc.metadata.name.replace(/-[0-9a-f]{8}$/, "");
  withoutHelmLabels(doc.metadata);
  withoutHelmLabels(doc.spec?.template?.metadata);
}
docs.sort((a, b) => key(a).localeCompare(key(b)));
process.stdout.write(docs.map((doc) => yaml.dump(doc, { sortKeys: true })).join("---\n"));
