// Prints the objects of a rendered file in one canonical form (keys sorted,
// objects in order of kind and name, no comments), so that two renders of
// the same objects, by kustomize and by Helm, print the same text.
//
//   node canonical.mjs RENDERED.yaml
import { readFileSync } from "node:fs";
import yaml from "js-yaml";

const key = (doc) => `${doc.kind}/${doc.metadata?.name}`;
const docs = yaml.loadAll(readFileSync(process.argv[2], "utf8")).filter(Boolean);
docs.sort((a, b) => key(a).localeCompare(key(b)));
process.stdout.write(docs.map((doc) => yaml.dump(doc, { sortKeys: true })).join("---\n"));
