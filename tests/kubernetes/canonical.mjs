// Prints the objects of a rendered file in one canonical form (keys sorted,
// objects in order of kind and name, no comments), so that two renders of
// the same objects, by kustomize and by Helm, print the same text. The two
// labels that only Helm sets (app.kubernetes.io/managed-by: Helm and
// helm.sh/chart) are left out of every object and pod template; the test
// checks them on the Helm render apart.
//
//   node canonical.mjs RENDERED.yaml
import { readFileSync } from "node:fs";
import yaml from "js-yaml";

const helmOnly = ["app.kubernetes.io/managed-by", "helm.sh/chart"];
const withoutHelmLabels = (metadata) => {
  for (const label of helmOnly) delete metadata?.labels?.[label];
};
const key = (doc) => `${doc.kind}/${doc.metadata?.name}`;
const docs = yaml.loadAll(readFileSync(process.argv[2], "utf8")).filter(Boolean);
for (const doc of docs) {
  withoutHelmLabels(doc.metadata);
  withoutHelmLabels(doc.spec?.template?.metadata);
}
docs.sort((a, b) => key(a).localeCompare(key(b)));
process.stdout.write(docs.map((doc) => yaml.dump(doc, { sortKeys: true })).join("---\n"));
